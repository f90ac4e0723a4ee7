#include "core/log/redacted.h"

#include <openssl/sha.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace kavrel::log {
namespace {

TEST(Redacted, ShowsLengthAndHashButNeverTheText) {
  const std::string inputs[] = {
      "hunter2",
      "sk-live-4f9a8b7c6d5e",
      "こんにちは、世界",            // UTF-8: the length is in bytes
      "Привет, как дела?",
      "{} {:x} }{",                 // format syntax in the text is not interpreted
      std::string(5000, 'q') + "tail",
      std::string("nul\0inside", 10),
  };
  const std::regex shape(R"(<redacted len=(\d+) h=([0-9a-f]{8})>)");
  for (const auto& text : inputs) {
    SCOPED_TRACE(text.substr(0, 40));
    std::string out = fmt::format("{}", Redacted(text));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m, shape)) << out;
    EXPECT_EQ(std::stoul(m[1]), text.size());
    EXPECT_EQ(out.find(text), std::string::npos);
    EXPECT_EQ(out.find(text.substr(0, 4)), std::string::npos);
  }
}

TEST(Redacted, EmptyTextSaysLengthZero) {
  std::string out = fmt::format("{}", Redacted(""));
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(<redacted len=0 h=[0-9a-f]{8}>)"))) << out;
}

TEST(Redacted, HashMatchesEqualTextsAndIsSalted) {
  EXPECT_EQ(Redacted("hunter2").hash_hex(), Redacted(std::string("hunter") + "2").hash_hex());
  EXPECT_NE(Redacted("hunter2").hash_hex(), Redacted("hunter3").hash_hex());

  // Without the per-process salt the hash would be the plain SHA-256 prefix,
  // which anyone could look up for short secrets.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  const std::string secret = "hunter2";
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), digest);
  std::string plain = fmt::format("{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
  EXPECT_NE(Redacted(secret).hash_hex(), plain);
}

}  // namespace
}  // namespace kavrel::log
