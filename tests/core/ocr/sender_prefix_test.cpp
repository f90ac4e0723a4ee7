#include "core/ocr/sender_prefix.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::ocr::sender_prefix {
namespace {

TEST(TimestampLen, MeasuresALeadingTimeStamp) {
  struct Case {
    std::string_view text;
    std::optional<std::size_t> len;
  };
  const Case cases[] = {
      {"12:30 hi", 5},
      {"9:5 x", 3},
      {"09:05", 5},
      {"1:02:33 hi", 7},
      {"1:2:3:4", 5},  // at most two colons are read
      {"12\uFF1A30", 7},  // full-width colon
      {"12\u223630 hi", 7},
      {"\uFF0812\uFF1A30\uFF09 hi", 13},  // three-byte brackets and colon
      {"\u301012:30\u3011 x", 11},
      {"(12:30) x", 7},
      {"[9:30 PM] <Bob>", 9},
      {"[9:30 ] x", 7},  // white space before the closing bracket
      {"12:30pm hi", 7},
      {"12:30 PM hi", 8},
      {"12:30\u00A0am", 9},  // Unicode white space before the meridiem
      {"12:30 Pm hi", 5},    // mixed case is not taken
      {"12:30 PMS", std::nullopt},  // the meridiem is taken, then a letter follows it
      {"12:30. hi", 5},
      {"12:30\u3002", 5},  // punctuation may follow
      {"12", std::nullopt},
      {"12: hi", std::nullopt},  // a colon without a following group
      {"7:", std::nullopt},
      {"12:30: hi", std::nullopt},
      {"12:345", std::nullopt},  // a third digit ends the reading; a digit follows
      {"123:45", std::nullopt},
      {"12:30x", std::nullopt},
      {"12:30pmx", std::nullopt},
      {"12:30\u00E9", std::nullopt},  // any Unicode letter
      {"12:30\u4E2D", std::nullopt},
      {"12:30\u0663", std::nullopt},  // any Unicode digit
      {"\uFF0812\uFF1A30\uFF09hi", std::nullopt},
      {"[12:30", std::nullopt},
      {"[12:30)", std::nullopt},  // wrong closing bracket
      {"<12:30>", std::nullopt},  // not a time-stamp bracket
      {"[ 12:30]", std::nullopt},
      {"[7]", std::nullopt},
      {"[7", std::nullopt},
      {"7", std::nullopt},
      {"", std::nullopt},
      {"hi 12:30", std::nullopt},
      {"\xEF\xBC", std::nullopt},  // truncated UTF-8
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timestamp_len(c.text), c.len) << "text: '" << c.text << "'";
  }
}

TEST(RedactionPrefix, FindsNamesAndWhereThePrefixEnds) {
  struct Case {
    std::string_view line;
    std::vector<std::string> names;  // empty: no prefix
    std::size_t end = 0;
  };
  const Case cases[] = {
      {"[21:04] Alice: hi", {"Alice"}, 14},
      {"\u2022 21:04 Bob: yo", {"Bob"}, 14},
      {"\u00BBBob: hi", {"Bob"}, 6},
      {"12:30 Alice: hi", {"Alice"}, 12},
      {"Alice:hi", {"Alice"}, 6},
      {"Big Boss Man: hi", {"Big Boss Man"}, 13},  // a first plain name may have three words
      {"Alice \uFF1A hi", {"Alice"}, 9},             // full-width colon; the name is trimmed
      {"[9:30 PM] <Bob> hello", {"Bob"}, 15},
      {"<Bob>: hello", {"Bob"}, 5},  // the colon after ">" is not taken
      {"[Guild] Alice: hi", {"Guild", "Alice"}, 14},
      {"[Guild] : hi", {"Guild"}, 9},  // a colon after "]" is taken
      {"[ Alice ] hi", {"Alice"}, 9},
      {"\u3010\u516C\u4F1A\u3011 \u5C0F\u660E\uFF1A\u4F60\u597D", {"\u516C\u4F1A", "\u5C0F\u660E"}, 22},
      {"\uFF3BTeam\uFF3D hi", {"Team"}, 10},
      {"[Alice Bob Carol Dave] hi", {"Alice Bob Carol Dave"}, 22},  // brackets lift the word limit
      {"[Guild] [Team] Big Boss Man: hi", {"Guild", "Team"}, 14},
      {"[Guild] <Big Boss Man> hi", {"Guild"}, 7},  // three words stop a later name, bracketed too
      {"[Guild] [www] Bob: hi", {"Guild"}, 7},      // a stop keeps the earlier result
      {"[Guild] 12:30 hi", {"Guild"}, 7},           // a time stamp alone adds nothing
      {"Alice: Bob: hi", {"Alice", "Bob"}, 11},
      {"[a] [b] [c] [d] [e] [f] [g] hi", {"a", "b", "c", "d", "e", "f"}, 23},  // six passes
      {"12:00 [a] [b] [c] [d] [e] [f] hi", {"a", "b", "c", "d", "e"}, 25},    // a stamp takes a pass
      {"Alice Bob Carol Dave: hi", {}},
      {"go to ftp://files now", {}},
      {"Meet at 12:30 please", {}},
      {"https: x", {}},
      {"Alice", {}},
      {"[Alice", {}},
      {"<Bob", {}},
      {"<>: hi", {}},
      {"a/b: hi", {}},
      {"a=b: hi", {}},
      {"Bob\x01: hi", {}},
      {": hi", {}},
      {"12:30", {}},
      {"[12:30] hi", {}},
      {"", {}},
      {"\u3010\xE3\x80", {}},  // truncated UTF-8 inside a bracket
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("line: '") + std::string(c.line) + "'");
    const auto prefix = redaction_prefix(c.line);
    if (c.names.empty()) {
      EXPECT_FALSE(prefix.has_value());
      continue;
    }
    ASSERT_TRUE(prefix.has_value());
    EXPECT_EQ(prefix->names, c.names);
    EXPECT_EQ(prefix->end, c.end);
  }
}

TEST(IsPlausibleName, RefusesWhatCannotBeASpeaker) {
  std::string chars64;
  for (int i = 0; i < 64; ++i) chars64 += "\u00E9";  // 64 characters, 128 bytes
  const std::string chars65 = chars64 + "e";

  struct Case {
    std::string candidate;
    bool bracketed;
    bool plausible;
  };
  const Case cases[] = {
      {"Alice", false, true},
      {"  Alice  ", false, true},
      {"\u0663", false, true},  // a Unicode digit is alphanumeric
      {"\u5C0F\u660E", false, true},
      {"files", false, true},
      {"one two three", false, true},
      {"one two three four", false, false},
      {"one\u3000two\u3000three\u3000four", false, false},  // Unicode white space separates words
      {"one two three four", true, true},
      {chars64, true, true},
      {chars65, true, false},  // characters are counted, not bytes
      {"  " + chars64 + "  ", true, true},
      {"", true, false},
      {" \u00A0 ", true, false},
      {"!!!", true, false},
      {"a/b", true, false},
      {"a=b", true, false},
      {"a\\b", true, false},
      {"a\tb", true, false},  // a control character, though also white space
      {"a\x7F b", true, false},
      {"a\u0085b", true, false},
      {"a\u009Fb", true, false},
      {"a\u00A0b", true, true},
      {"WWW", true, false},
      {"Https", true, false},
      {"http", false, false},
      {"file", true, false},
      {" file ", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_plausible_name(c.candidate, c.bracketed), c.plausible)
        << "candidate: '" << c.candidate << "' bracketed: " << c.bracketed;
  }
}

TEST(SkipSeparators, SkipsWhiteSpaceAndOnlyALeadingBullet) {
  struct Case {
    std::string_view line;
    std::size_t start;
    std::size_t result;
  };
  const Case cases[] = {
      {"\u2022 Bob", 0, 4},
      {"\u00B7Bob", 0, 2},
      {"\u00BB  Bob", 0, 4},
      {"\u2022 \u2022 Bob", 0, 4},  // only the first character may be a bullet
      {" \u2022 Bob", 0, 1},        // a bullet after white space is text
      {"a \u2022 b", 1, 2},         // or anywhere but the very start
      {"\u2022 a \u2022 b", 6, 6},
      {"\u3000\u00A0Bob", 0, 5},
      {"Bob", 0, 0},
      {"   ", 0, 3},
      {"", 0, 0},
      {"Bob", 7, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(skip_separators(c.line, c.start), c.result) << "line: '" << c.line << "' start: " << c.start;
  }
}

}  // namespace
}  // namespace kavrel::ocr::sender_prefix
