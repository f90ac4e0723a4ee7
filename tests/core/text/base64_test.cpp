#include "core/text/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kavrel::text {
namespace {

TEST(Base64, CanonicalInputOnly) {
  using A = Base64Alphabet;
  const struct {
    const char* in;
    A alphabet;
    std::optional<std::string> out;
  } cases[] = {
      {"", A::standard, ""},
      {"aGk=", A::standard, "hi"},
      {"aGk", A::standard, "hi"},           // padding is optional
      {"aGVsbG8h", A::standard, "hello!"},
      {"+/8=", A::standard, "\xfb\xff"},
      {"-_8", A::url_safe, "\xfb\xff"},
      {"+/8", A::url_safe, std::nullopt},   // the other alphabet's characters
      {"-_8=", A::standard, std::nullopt},
      {"aGk=", A::url_safe, std::nullopt},  // URL-safe text carries no padding
      {"aG=k", A::standard, std::nullopt},  // padding only at the end
      {"aGl=", A::standard, std::nullopt},  // unused tail bits set
      {"a", A::standard, std::nullopt},     // no Base64 text has this length
      {"aGk\n", A::standard, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(decode_base64(c.in, c.alphabet), c.out);
  }
}

TEST(Base64, EncodesStandardWithPadding) {
  const std::string all_bytes = [] {
    std::string s;
    for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
    return s;
  }();
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff", "+/8="},
  };
  auto bytes = [](const std::string& s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(encode_base64(bytes(c.in)), c.out);
  }
  // Every byte value survives the way back.
  EXPECT_EQ(decode_base64(encode_base64(bytes(all_bytes)), Base64Alphabet::standard), all_bytes);
}

}  // namespace
}  // namespace kavrel::text
