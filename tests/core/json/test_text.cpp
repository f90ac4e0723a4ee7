// Reading JSON text: error positions, syntax errors, limits, and input that
// must fail cleanly (truncated, not UTF-8, too deep, too large, mutated).

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "core/json/io.h"
#include "tests/core/json/fixtures.h"

namespace json = kavrel::json;
using namespace fx;

namespace {

// Feeds malformed, oversized and randomly edited JSON to the text reader and checks what it
// reports. Tables pair an input with its message, line and column, and one helper compares these
// and the combined text form. Depending on the case, the input goes through plain parsing, through
// a read into a fixture record, or through both, since the limits and syntax rules apply to each.
// Later tests cut or edit a valid document instead of listing faults by hand.
struct PositionCase {
  std::string text;
  const char* message;
  std::size_t line;
  std::size_t column;
};

// The message and position are checked apart as well as joined, so a failure shows which part is
// wrong. EXPECT lets the remaining comparisons run after a mismatch.
void expect_error_at(const json::Error& e, const PositionCase& c) {
  EXPECT_EQ(e.message, c.message);
  EXPECT_EQ(e.line, c.line);
  EXPECT_EQ(e.column, c.column);
  EXPECT_EQ(e.text(), std::string(c.message) + " at line " + std::to_string(c.line) + " column " +
                          std::to_string(c.column));
}

}  // namespace

TEST(JsonText, RecordErrorsCarryTheirPosition) {
  // In the first row the brace is column 1, the key takes 2 to 4, the colon is 5 and the space 6,
  // which puts the value's opening quote at 7.
  const PositionCase cases[] = {
      // A value error points at the value's first byte.
      {R"({"a": "x", "b": "y"})", "invalid type: string \"x\", expected i32", 1, 7},
      {"{\n  \"a\": 1,\n  \"b\": 2\n}", "invalid type: integer `2`, expected a string", 3, 8},
      // Key errors point at the key's opening quote.
      {"{\"a\": 1,\n \"b\": \"x\",\n    \"a\": 2}", "duplicate field `a`", 3, 5},
      {R"({"language": "en", "extra": 1})", "unknown field `extra`, expected `language`", 1, 20},
      // A missing field is found at the closing brace.
      {"{\"a\": 1\n}", "missing field `b`", 2, 1},
      // Length errors at the closing bracket.
      {"[1]", "invalid length 1, expected struct Mixed with 4 elements", 1, 3},
      {"[1, \"x\", 3, true, 5]", "invalid length 5, expected fewer elements in array", 1, 20},
      // Columns count bytes: the two-byte character before the fault counts 2.
      {"{\"b\": \"\xC3\xA9\", \"a\": true}", "invalid type: boolean `true`, expected i32", 1, 18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The two branches give results of different types, so the error is copied out to outlive them
    // and be checked once below.
    std::optional<json::Error> err;
    // The rows share one table, and the word "language" in the text is what selects Strict1; a new
    // row for Strict1 must contain it, and a row for Mixed must not.
    if (c.text.find("language") != std::string::npos) {
      auto r = json::from_text<Strict1>(c.text);
      ASSERT_FALSE(r);
      err = r.error();
    } else {
      auto r = json::from_text<Mixed>(c.text);
      ASSERT_FALSE(r);
      err = r.error();
    }
    expect_error_at(*err, c);
  }
}

TEST(JsonText, SyntaxErrors) {
  // Input that ends too early is reported one column past its last byte: "{" gives column 2. A
  // wrong byte is reported where it stands, so "nulx" fails at its fourth byte, and a trailing
  // comma at the bracket after it. A bad surrogate points back at the backslash that began the
  // escape. In "01" the 0 is already a complete number, so the 1 is a trailing character.
  const PositionCase cases[] = {
      {"", "EOF while parsing a value", 1, 1},
      {"   \n  ", "EOF while parsing a value", 2, 3},
      {"{", "EOF while parsing an object", 1, 2},
      {"{\"a\"", "EOF while parsing an object", 1, 5},
      {"{\"a\":", "EOF while parsing a value", 1, 6},
      {"{\"a\": 1", "EOF while parsing an object", 1, 8},
      {"[1, 2", "EOF while parsing a list", 1, 6},
      {"\"abc", "EOF while parsing a string", 1, 5},
      {"{\"a\" 1}", "expected `:`", 1, 6},
      {"{\"a\": 1 \"b\": 2}", "expected `,` or `}`", 1, 9},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"{\"a\": 1,}", "trailing comma", 1, 9},
      {"[1,]", "trailing comma", 1, 4},
      {"{a: 1}", "key must be a string", 1, 2},
      {"{} x", "trailing characters", 1, 4},
      {"{}{}", "trailing characters", 1, 3},
      {"nul", "EOF while parsing a value", 1, 4},
      {"nulx", "invalid literal", 1, 4},
      {"tru", "EOF while parsing a value", 1, 4},
      {"'a'", "expected value", 1, 1},
      {"01", "trailing characters", 1, 2},
      {"1.", "EOF while parsing a value", 1, 3},
      {"1.e5", "invalid number", 1, 3},
      {"-", "EOF while parsing a value", 1, 2},
      {"-a", "invalid number", 1, 2},
      {"1e", "EOF while parsing a value", 1, 3},
      {"+1", "expected value", 1, 1},
      {"NaN", "expected value", 1, 1},
      {"\"a\\x\"", "invalid escape", 1, 4},
      {"\"\\u12G4\"", "invalid escape", 1, 6},
      {"\"\\ud800\"", "unpaired surrogate in \\u escape", 1, 2},
      {"\"\\udc00\"", "unpaired surrogate in \\u escape", 1, 2},
      {"\"\\ud800\\u0041\"", "unpaired surrogate in \\u escape", 1, 2},
      {"\"a\tb\"", "control character in string", 1, 3},
      {"\"a\nb\"", "control character in string", 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = json::parse(c.text);
    ASSERT_FALSE(r);
    expect_error_at(r.error(), c);
  }
}

TEST(JsonText, InvalidUtf8InAndOutsideStrings) {
  // A faulty sequence is reported at its first byte, even when a later byte makes it invalid.
  // Columns count source bytes, not decoded characters: after "x\n" written as an escape, the bad
  // byte is at 5. Outside strings, a stray byte simply fails the syntax expected at that place.
  const PositionCase cases[] = {
      {"\"a\xFF\"", "invalid UTF-8 in string", 1, 3},
      {"\"\xC0\xAF\"", "invalid UTF-8 in string", 1, 2},          // overlong
      {"\"\xED\xA0\x80\"", "invalid UTF-8 in string", 1, 2},      // surrogate
      {"\"\xF4\x90\x80\x80\"", "invalid UTF-8 in string", 1, 2},  // above U+10FFFF
      {"\"\xE2\x82\"", "invalid UTF-8 in string", 1, 2},          // truncated
      {"\"x\\n\xFF\"", "invalid UTF-8 in string", 1, 5},          // after an escape
      {"{\"\xFF\": 1}", "invalid UTF-8 in string", 1, 3},         // in a key
      {"\xEF\xBB\xBF{}", "expected value", 1, 1},                 // byte-order mark
      {"{\"a\": 1}\xFF", "trailing characters", 1, 9},
      {"[\xFF]", "expected value", 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = json::parse(c.text);
    ASSERT_FALSE(r);
    expect_error_at(r.error(), c);
  }
  // Valid multi-byte text and escapes (with a surrogate pair) read back.
  auto ok = json::parse("\"\xE2\x82\xAC \\u00e9 \\ud83d\\ude00 \xF0\x9F\x98\x80\"");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->get<std::string>(), "\xE2\x82\xAC \xC3\xA9 \xF0\x9F\x98\x80 \xF0\x9F\x98\x80");
  // A record skips an unknown key's bad string as strictly as a read one.
  EXPECT_EQ(json::from_text<Mixed>("{\"a\": 1, \"b\": \"x\", \"z\": \"\xFF\"}").error().message,
            "invalid UTF-8 in string");
}

TEST(JsonText, NestingLimit) {
  // 128 levels read; the 129th opening bracket is refused, wherever the
  // nesting sits: plain parsing, a raw value field, a skipped unknown key.
  EXPECT_TRUE(json::parse(std::string(128, '[') + std::string(128, ']')));
  // Far deeper than the limit, so the error must come at the 129th level, well before the closing
  // brackets are reached.
  const std::string deep = std::string(10'000, '[') + std::string(10'000, ']');
  EXPECT_EQ(json::parse(deep).error().text(), "recursion limit exceeded at line 1 column 129");
  // The outer object takes one level, so the 128th bracket is refused. The text before the
  // brackets is 8 bytes long, and 8 + 128 = 136.
  EXPECT_EQ(json::from_text<Kinds>("{\"raw\": " + deep + "}").error().text(),
            "recursion limit exceeded at line 1 column 136");
  // Here 27 bytes come before the brackets, and 27 + 128 = 155: a skipped value counts its levels
  // like one that is kept.
  EXPECT_EQ(json::from_text<Mixed>("{\"a\": 1, \"b\": \"x\", \"skip\": " + deep + "}").error().text(),
            "recursion limit exceeded at line 1 column 155");
  std::string objects;
  for (int i = 0; i < 10'000; ++i) objects += "{\"a\":";
  // Each level is 5 bytes, so the 129th brace is at 128 * 5 + 1 = 641. The objects are left
  // unclosed, but the limit is hit before the end of the text can be.
  EXPECT_EQ(json::parse(objects).error().text(), "recursion limit exceeded at line 1 column 641");
}

TEST(JsonText, SizeLimitIsCheckedBeforeParsing) {
  // 65 MiB of white space around a valid value: refused without a parse.
  std::string huge(std::size_t{65} << 20, ' ');
  // Overwriting two spaces keeps the size at 65 * 1048576 = 68157440 bytes, which the message
  // below quotes.
  huge.replace(0, 2, "{}");
  auto r = json::from_text<Strict0>(huge);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "JSON text of 68157440 bytes is over the limit of 67108864 bytes");
  // The check looks at the size alone, so there is no place in the text to point at.
  EXPECT_FALSE(r.error().has_position());
  EXPECT_FALSE(json::parse(huge));
  // The limit is the caller's.
  json::ReadOptions small{.max_bytes = 10};
  EXPECT_TRUE(json::from_text<Strict0>("{}", small));
  EXPECT_EQ(json::parse("[1,2,3,4,5,6]", small).error().message,
            "JSON text of 13 bytes is over the limit of 10 bytes");
  // A text of exactly the permitted size is accepted; only a larger one is refused.
  EXPECT_TRUE(json::parse(huge, {.max_bytes = huge.size()}));
}

TEST(JsonText, EveryTruncationFails) {
  // An object has no valid proper prefix, because its last brace is needed. A bare number would
  // not do: "1" is a valid start of "12".
  const std::string full =
      R"({"s": "h\u00e9llo \"w\"", "b": true, "u64": 18446744073709551615, "f64": -1.5e-3,)"
      R"( "list": ["a", "b"], "map": {"k": -1}, "color": {"red": null}, "raw": [null, {"x": [1.0]}]})";
  // Shows that the whole text reads, so each failure below comes from the cut and not from the
  // document.
  ASSERT_TRUE(json::from_text<Kinds>(full));
  for (std::size_t n = 0; n < full.size(); ++n) {
    // The bytes after the cut are still in memory behind the view, so a reader that ran past its
    // length would find the rest and wrongly succeed.
    const std::string_view prefix(full.data(), n);
    auto r = json::from_text<Kinds>(prefix);
    ASSERT_FALSE(r) << prefix;
    EXPECT_TRUE(r.error().has_position()) << prefix;
    EXPECT_FALSE(json::parse(prefix)) << prefix;
  }
}

TEST(JsonText, MutatedInputNeverCrashes) {
  // Random byte edits of a valid document: each read either succeeds or
  // returns an error; the point is that none crashes (run under sanitizers).
  const std::string base =
      R"({"inner": {"v": 1}, "many": [{"v": 2}, [3]], "maybe": null, "x": "\u00e9\n", "y": [1e5, -0.5]})";
  // The fixed seed and the direct use of the generator's numbers give the same edits on every run,
  // so a crash can be reproduced.
  std::mt19937 rng(12345);
  const char alphabet[] = "{}[]\":,\\u0123456789eE+-.ntfrlsa \n\xFF\xC3\xA9\x80";
  int failures = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string text = base;
    // One to four edits per round. The base is far longer than that, so erasing cannot empty the
    // text and the modulo by its size stays valid.
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % text.size();
      // The - 1 leaves out the literal's terminating zero byte, so NUL is never picked.
      const char c = alphabet[rng() % (sizeof alphabet - 1)];
      // Overwrites a byte, inserts one before it, or removes it.
      switch (rng() % 3) {
        case 0: text[at] = c; break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default: text.erase(at, 1); break;
      }
    }
    auto r = json::from_text<Outer>(text);
    auto p = json::parse(text);
    if (!r) ++failures;
    if (p) {
      // Whatever parses also reads (or fails) from the value without trouble.
      (void)json::from_value<Outer>(*p);
    }
  }
  // Guards against edits so harmless that no error path would have been exercised.
  EXPECT_GT(failures, 0);
}

TEST(JsonText, ParseKeepsTheLastOfRepeatedKeysAndDumpsSorted) {
  auto v = json::parse(R"({"b": 1, "a": [true, null, -2, 1.5, "s"], "b": 2, "C": {}})");
  ASSERT_TRUE(v);
  // The first "b" is gone and its later value 2 is kept; "C" sorts before the lower-case keys by
  // byte value.
  EXPECT_EQ(*json::dump(*v), R"({"C":{},"a":[true,null,-2,1.5,"s"],"b":2})");
  json::Value bad = std::string("a\xFF");
  auto d = json::dump(bad);
  // dump returns the failure as a result rather than throwing. The index in its message counts
  // from 0, so the byte after "a" is at 1.
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "invalid UTF-8 byte at index 1: 0xFF");
}

TEST(JsonText, ParseCanRefuseRepeatedKeysAtAnyDepth) {
  // Repeated keys are accepted by default, so plain parsing has to ask for this check.
  const json::ReadOptions strict{.refuse_duplicate_keys = true};
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {R"({"a": 1, "b": {"a": 2}, "c": [{"a": 3}, {"a": 4}]})", nullptr},
      {R"({"a": 1, "a": 1})", "duplicate field `a` at line 1 column 10"},
      {"[{\"x\": {\n \"k\": 1, \"k\": 2}}]", "duplicate field `k` at line 2 column 10"},
      {R"({"\u0061": 1, "a": 2})", "duplicate field `a` at line 1 column 15"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text, strict);
    if (!c.error) {
      EXPECT_TRUE(v) << c.text;
      continue;
    }
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().text(), c.error) << c.text;
    // The same text must parse without the option, which shows that the repeated key was the sole
    // reason for the refusal.
    EXPECT_TRUE(json::parse(c.text)) << "without the option: " << c.text;
  }
}

TEST(JsonText, ObjectOnlyTextPointsAtTheFirstByteEvenOfNoValue) {
  // The first byte after white space decides: unless it opens an object, the type's own sentence
  // is given before the byte is judged as JSON, so "x" is not "expected value". With nothing but
  // white space there is no byte to judge and the end-of-input error remains. In the last row the
  // object itself reads, and the bracket after it at column 10 is the fault.
  const PositionCase cases[] = {
      {" \n  [1]", "a box is an object", 2, 3},
      {"\t x", "a box is an object", 1, 3},            // a byte that starts no value
      {"\xEF\xBB\xBF{}", "a box is an object", 1, 1},  // a byte order mark
      {"  ", "EOF while parsing a value", 1, 3},
      {R"({"v": 1} [)", "trailing characters", 1, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = json::from_text<Boxed>(c.text);
    ASSERT_FALSE(r);
    expect_error_at(r.error(), c);
  }
}
