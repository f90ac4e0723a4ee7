#include "core/log/redacted.h"

#include <string>

#include <gtest/gtest.h>

namespace kavrel::log {
namespace {

TEST(Redacted, ShowsCharacterCountButNeverTheText) {
  struct Case {
    std::string text;
    std::size_t chars;
  };
  const Case cases[] = {
      {"", 0},
      {"héllo", 5},                       // six bytes, five characters
      {"hunter2", 7},
      {"こんにちは、世界", 8},
      {"😀 ok", 4},                       // four-byte sequence counts once
      {"{} {:x} }{", 10},                 // format syntax in the text is not interpreted
      {std::string("nul\0inside", 10), 10},
      {"bad\xff\xfe", 5},                 // each stray byte counts as one
      {"\xe3\x81", 2},                    // a cut sequence: its bytes count singly
      {"\xed\xa0\x80", 3},                // an encoded surrogate is not a character
      {std::string(5000, 'q'), 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(Redacted(c.text).chars(), c.chars);
    const std::string out = fmt::format("{}", Redacted(c.text));
    EXPECT_EQ(out, "<redacted " + std::to_string(c.chars) + " chars>");
    if (c.text.size() >= 4) {
      EXPECT_EQ(out.find(c.text.substr(0, 4)), std::string::npos);
    }
  }
}

TEST(Redacted, OutlivesItsText) {
  std::string text = "secret phrase";
  const Redacted r(text);
  text.assign(100, 'x');
  EXPECT_EQ(fmt::format("[ASR] {}", r), "[ASR] <redacted 13 chars>");
}

}  // namespace
}  // namespace kavrel::log
