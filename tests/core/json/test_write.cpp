// Writing records: declared-order text, sorted in-memory values, float texts,
// enumerations, and the debug form.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/json/io.h"
#include "tests/core/json/fixtures.h"

namespace json = kavrel::json;
using namespace fx;

namespace {

// The result of dump is dereferenced unchecked, so pass only values known to be writable.
std::string value_text(const json::Value& v) { return *json::dump(v); }

}  // namespace

// The two empty optionals differ: speaker is left out entirely, while note is written as null. In
// the value form "C" comes before "a" because its byte, 0x43, is below 0x61.
TEST(JsonWrite, TextKeepsDeclaredOrderValueSortsByteWise) {
  Ordered o{.b = 1, .a = 2, .c_upper = 3, .speaker = std::nullopt, .note = std::nullopt};
  EXPECT_EQ(*json::to_text(o), R"({"b":1,"a":2,"C":3,"note":null})");
  EXPECT_EQ(value_text(json::to_value(o)), R"({"C":3,"a":2,"b":1,"note":null})");
  // Once set, speaker takes its declared place before note in the text, but sorts after it in the
  // value.
  o.speaker = "Ann";
  o.note = "n";
  EXPECT_EQ(*json::to_text(o), R"({"b":1,"a":2,"C":3,"speaker":"Ann","note":"n"})");
  EXPECT_EQ(value_text(json::to_value(o)), R"({"C":3,"a":2,"b":1,"note":"n","speaker":"Ann"})");
}

TEST(JsonWrite, FloatsAreShortestInTextWidenedInValuesAndNonFiniteIsNull) {
  struct Case {
    std::optional<float> f32;
    std::optional<double> f64;
    const char* f32_text;
    const char* f64_text;
    const char* f32_value_text;
  };
  constexpr double inf = std::numeric_limits<double>::infinity();
  // The text column holds the fewest digits that read back to the same float, and whole numbers
  // keep ".0". The value column shows the same float after widening to a double, so 0.1f gains the
  // digits 0.10000000149011612. NaN and both infinities have no JSON number and become null.
  const Case cases[] = {
      {0.85f, 0.85, "0.85", "0.85", "0.8500000238418579"},
      {1.0f, 3.0, "1.0", "3.0", "1.0"},
      {-0.1f, 1e21, "-0.1", "1e+21", "-0.10000000149011612"},
      {1e-7f, 5e-324, "1e-07", "5e-324", "1.0000000116860974e-07"},
      {std::numeric_limits<float>::quiet_NaN(), inf, "null", "null", "null"},
      {-std::numeric_limits<float>::infinity(), -inf, "null", "null", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.f32_text) + " " + c.f64_text);
    Kinds k;
    k.f32 = c.f32;
    k.f64 = c.f64;
    const std::string text = *json::to_text(k);
    // Matching both neighbouring fields up to the closing comma keeps a longer number such as
    // 0.85000002 from passing as 0.85. It relies on f32 and f64 being declared side by side with
    // another field after them.
    EXPECT_NE(text.find(std::string("\"f32\":") + c.f32_text + ",\"f64\":" + c.f64_text + ","), std::string::npos)
        << text;
    // The in-memory value holds the f32 widened to a double, as every value
    // built by hand does, so 0.85f reads 0.8500000238418579 there.
    const json::Value v = json::to_value(k);
    EXPECT_EQ(value_text(v["f32"]), c.f32_value_text);
    // A double needs no widening, so text and value must show the same digits.
    EXPECT_EQ(value_text(v["f64"]), c.f64_text);
  }
  // An integer read into a float field is written as a float.
  auto read = json::from_text<Kinds>(R"({"f32": 1, "f64": 2})");
  ASSERT_TRUE(read);
  EXPECT_NE(json::to_text(*read)->find(R"("f32":1.0,"f64":2.0)"), std::string::npos);
}

TEST(JsonWrite, RoundTripsThroughBothForms) {
  Kinds k;
  k.s = "tab\t quote\" back\\ ctl\x01 \xE2\x82\xAC";
  k.b = true;
  // 18446744073709551615 is far above 2^53, so a detour through a double would lose digits.
  k.u64 = std::numeric_limits<std::uint64_t>::max();
  // The magnitude of this minimum does not fit in an int64, so code that negates before printing
  // would overflow.
  k.i64 = std::numeric_limits<std::int64_t>::min();
  // A field set to zero must be written as 0, not as the null of an unset one.
  k.u8 = 0;
  k.f32 = 0.3f;
  k.list = std::vector<std::string>{"x", ""};
  k.map = std::map<std::string, std::int32_t>{{"b", 2}, {"a", -1}};
  k.color = Color::Green;
  // The key "z" is given first, yet the text expects "a" first: an embedded value is sorted even
  // inside declared-order text.
  k.raw = json::Value::parse(R"({"z":[1,2.5,"q"],"a":null})");
  const std::string text = *json::to_text(k);
  EXPECT_EQ(text,
            R"({"s":"tab\t quote\" back\\ ctl\u0001 )"
            "\xE2\x82\xAC"
            R"(","b":true,"u8":0,"u16":null,"u32":null,"u64":18446744073709551615,"usize":null,"i8":null,)"
            R"("i16":null,"i32":null,"i64":-9223372036854775808,"f32":0.3,"f64":null,"list":["x",""],)"
            R"("map":{"a":-1,"b":2},"color":"green","lenient":null,"raw":{"a":null,"z":[1,2.5,"q"]}})");
  // The same checks run on the text path and on the in-memory path.
  for (auto back : {json::from_text<Kinds>(text), json::from_value<Kinds>(json::to_value(k))}) {
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->s, k.s);
    EXPECT_EQ(back->u64, k.u64);
    EXPECT_EQ(back->i64, k.i64);
    // Exact comparison holds on both paths: 0.3 reads back to the same float, and a widened float
    // narrows back without loss.
    EXPECT_EQ(back->f32, k.f32);
    EXPECT_EQ(back->map, k.map);
    EXPECT_EQ(back->raw, k.raw);
  }
}

TEST(JsonWrite, InvalidUtf8FailsTheTextWriter) {
  Kinds k;
  // 0xC3 opens a two-byte sequence that never continues. The offset 2 in the expected message
  // counts the two bytes of "ok".
  k.s = "ok\xC3";
  auto r = json::to_text(k);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "string is not valid UTF-8 (byte 0xC3 at offset 2)");
  Kinds m;
  // Map keys are checked as well as string members.
  m.map = std::map<std::string, std::int32_t>{{"\xFF", 1}};
  EXPECT_FALSE(json::to_text(m));
  Kinds raw;
  raw.raw = std::string("\xFF");
  EXPECT_EQ(json::to_text(raw).error().message, "invalid UTF-8 byte at index 0: 0xFF");
}

TEST(JsonWrite, InvalidUtf8CanBeReplacedInsteadOfFailingTheTextWriter) {
  const json::WriteOptions replace{.replace_invalid_utf8 = true};
  Kinds k;
  k.s = "ok\xC3";
  // Each bad byte gets its own replacement, so the pair 0xFF 0xFE yields two. The literal is split
  // before "b" because b is a hex digit and would be read as part of the escape.
  k.list = std::vector<std::string>{"a\xFF\xFE" "b", "fine"};
  k.map = std::map<std::string, std::int32_t>{{"\xFF", 1}};
  auto r = json::to_text(k, replace);
  ASSERT_TRUE(r) << r.error().text();
  // UTF-8 bytes of U+FFFD, the replacement character.
  const std::string bad = "\xEF\xBF\xBD";
  EXPECT_NE(r->find(R"("s":"ok)" + bad + R"(")"), std::string::npos) << *r;
  EXPECT_NE(r->find(R"("list":["a)" + bad + bad + R"(b","fine"])"), std::string::npos) << *r;
  EXPECT_NE(r->find(R"("map":{")" + bad + R"(":1})"), std::string::npos) << *r;
  EXPECT_TRUE(json::from_text<Kinds>(*r));
  // Valid text is written the same either way; raw values are written as they are.
  k.s = "ok";
  // The list and the map still hold bad bytes, so the strict writer in the comparison below would
  // fail unless they are cleared.
  k.list.reset();
  k.map.reset();
  EXPECT_EQ(json::to_text(k, replace).value(), json::to_text(k).value());
  Kinds raw;
  raw.raw = std::string("\xFF");
  EXPECT_FALSE(json::to_text(raw, replace));
}

TEST(JsonWrite, Enumerations) {
  EXPECT_EQ(*json::to_text(Color::Blue), R"("blue")");
  EXPECT_EQ(value_text(json::to_value(Color::Red)), R"("red")");
  EXPECT_EQ(*json::to_text(Lenient::Known), R"("known")");
  // The catch-all has no word of its own.
  EXPECT_FALSE(json::to_text(Lenient::Other));

  // An alternative without content is written as a bare word, one with content as an object under
  // its tag.
  EXPECT_EQ(*json::to_text(Shape{Empty{}}), R"("empty")");
  EXPECT_EQ(*json::to_text(Shape{Circle{2}}), R"({"circle":{"r":2.0}})");
  EXPECT_EQ(value_text(json::to_value(Shape{Rect{1, 2}})), R"({"rect":{"h":2.0,"w":1.0}})");

  // Internally tagged: the tag first in text, sorted in values.
  EXPECT_EQ(*json::to_text(State{Downloading{1, 2}}), R"({"state":"downloading","done":1,"total":2})");
  EXPECT_EQ(*json::to_text(State{Pending{}}), R"({"state":"pending"})");
  // The tag word is "error" although the type is called Failed, and "message" sorts ahead of
  // "state".
  EXPECT_EQ(value_text(json::to_value(State{Failed{"x"}})), R"({"message":"x","state":"error"})");
  for (const State& s : {State{Pending{}}, State{Downloading{5, 9}}, State{Failed{"disk"}}}) {
    auto back = json::from_text<State>(*json::to_text(s));
    ASSERT_TRUE(back);
    // Only the chosen alternative is compared here, not its members.
    EXPECT_EQ(back->index(), s.index());
  }
}

TEST(JsonWrite, DebugForm) {
  EXPECT_EQ(json::debug_string(ActiveSources{.mic = true, .desktop = false}),
            "ActiveSources { mic: true, desktop: false }");
  Outer o{.inner = {1}, .many = {{2}, {3}}, .maybe = std::nullopt};
  // An empty optional prints as None, a filled one as Some(...) around its content.
  EXPECT_EQ(json::debug_string(o),
            "Outer { inner: Inner { v: 1 }, many: [Inner { v: 2 }, Inner { v: 3 }], maybe: None }");
  o.maybe = Inner{4};
  EXPECT_NE(json::debug_string(o).find("maybe: Some(Inner { v: 4 })"), std::string::npos);
  // Camel-case keys show as member names; text is quoted.
  AreaCheck a{.available = true, .line_count = 2, .lines = {"a\"b"}};
  EXPECT_EQ(json::debug_string(a), R"(AreaCheck { available: true, line_count: 2, lines: ["a\"b"] })");
  EXPECT_EQ(json::debug_string(Strict0{}), "Strict0");
  // The alternative prints under its own name, with no mention of the surrounding variant.
  EXPECT_EQ(json::debug_string(Shape{Circle{0.5}}), "Circle { r: 0.5 }");
  // Enumerations print the word used in JSON, not the enumerator's name.
  EXPECT_EQ(json::debug_string(Color::Green), "green");
}
