// Reading records: field kinds, integer ranges, records, enumerations. Every
// table runs through both sources (JSON text and a parsed value) and expects
// the same message from each.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/json/io.h"
#include "core/json/record.h"
#include "tests/core/json/fixtures.h"

namespace json = kavrel::json;
using namespace fx;

namespace {

// Reads JSON into the fixture types and checks either the resulting value or the exact error
// message. The helpers reduce a read to one string, "<ok>" or the message, so a table row needs
// just a text and its expected outcome. Checks on repeated keys and overflowing numbers go through
// the text reader alone where parsing into a value first would drop or reject what is being
// tested. The tests after the tables look at the fields themselves, since "<ok>" says nothing
// about what was stored.
template <class T>
std::string text_error(std::string_view text) {
  auto r = json::from_text<T>(text);
  return r ? std::string("<ok>") : r.error().message;
}

// Value::parse throws on malformed text, so rows used here must be valid JSON that a value can
// hold; the outcome tested is that of the conversion to T.
template <class T>
std::string value_error(std::string_view text) {
  auto r = json::from_value<T>(json::Value::parse(text));
  if (!r) {
    // EXPECT is needed here, since the ASSERT macros return without a value and do not compile in
    // a function that returns a string.
    EXPECT_FALSE(r.error().has_position()) << "errors from a value carry no position";
    return r.error().message;
  }
  return "<ok>";
}

struct ErrorCase {
  const char* text;
  const char* message;  // "<ok>" when the text reads
};

// T cannot be deduced from the row, so callers name it. The trace adds the input text to a
// failure, which would otherwise show just this shared line and not the row it came from.
template <class T>
void expect_both(const ErrorCase& c) {
  SCOPED_TRACE(c.text);
  EXPECT_EQ(text_error<T>(c.text), c.message);
  EXPECT_EQ(value_error<T>(c.text), c.message);
}

}  // namespace

TEST(JsonRead, WrongKindPerFieldKind) {
  // Each row sets a single field of Kinds, which works because absent fields are accepted. Scalars
  // are quoted in the message, while maps and sequences are named without their content. A fault
  // inside a list or map is reported against the element's type: in ["a", 1] the 1 is "expected a
  // string", not "expected a sequence".
  const ErrorCase cases[] = {
      {R"({"s": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"s": true})", "invalid type: boolean `true`, expected a string"},
      {R"({"s": {}})", "invalid type: map, expected a string"},
      {R"({"b": "yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"b": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"u32": "5"})", "invalid type: string \"5\", expected u32"},
      {R"({"u32": false})", "invalid type: boolean `false`, expected u32"},
      {R"({"i64": []})", "invalid type: sequence, expected i64"},
      {R"({"f32": "1.5"})", "invalid type: string \"1.5\", expected f32"},
      {R"({"f64": {}})", "invalid type: map, expected f64"},
      {R"({"list": "a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"list": ["a", 1]})", "invalid type: integer `1`, expected a string"},
      {R"({"map": []})", "invalid type: sequence, expected a map"},
      {R"({"map": {"k": "v"}})", "invalid type: string \"v\", expected i32"},
      // The found text is escaped inside its quotes.
      {R"({"b": "a\"b\\c\n"})", "invalid type: string \"a\\\"b\\\\c\\n\", expected a boolean"},
  };
  for (const auto& c : cases) expect_both<Kinds>(c);
}

TEST(JsonRead, LeafValuesAndNull) {
  // The line break inside the raw string is part of the input and counts as white space between
  // two members.
  auto r = json::from_text<Kinds>(
      R"({"s":"h\u00e9","b":false,"u8":255,"i8":-128,"f32":1,"f64":-2.5,"list":[],"map":{"x":-1},
          "color":"blue","lenient":"something new","raw":{"b":[1,{"z":null}],"a":"x"},"u64":null})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->s, "h\xC3\xA9");
  EXPECT_EQ(r->b, false);
  EXPECT_EQ(r->u8, 255);
  EXPECT_EQ(r->i8, -128);
  // An integer literal is accepted for a float field, although the reverse is refused even for
  // 3.0.
  EXPECT_EQ(r->f32, 1.0f);
  EXPECT_EQ(r->f64, -2.5);
  EXPECT_EQ(r->list, std::vector<std::string>{});
  EXPECT_EQ(r->map->at("x"), -1);
  EXPECT_EQ(r->color, Color::Blue);
  // Lenient has a catch-all, so a word it does not know reads as Other where Color would report an
  // unknown variant.
  EXPECT_EQ(r->lenient, Lenient::Other);
  // Key order plays no part in this comparison: the input has "b" before "a", the expected text
  // the reverse. The null nested inside a raw value is kept, unlike a null given for an optional
  // field.
  EXPECT_EQ(r->raw, json::Value::parse(R"({"a":"x","b":[1,{"z":null}]})"));
  EXPECT_FALSE(r->u64.has_value()) << "null reads as none";
  EXPECT_FALSE(r->u16.has_value()) << "absent reads as none";
}

TEST(JsonRead, IntegerRanges) {
  // "invalid value" means the right kind but out of range, and "invalid type" means the wrong
  // kind. For i64, 9223372036854775808 still fits an unsigned 64-bit integer, so it is a range
  // error, while -9223372036854775809 fits no 64-bit integer and becomes floating point. Rounding
  // to a double then gives -9223372036854775808.0, which is why the message shows a different
  // number from the input.
  const ErrorCase cases[] = {
      {R"({"u8": 255})", "<ok>"},
      {R"({"u8": 256})", "invalid value: integer `256`, expected u8"},
      {R"({"u8": -1})", "invalid value: integer `-1`, expected u8"},
      {R"({"u16": 65535})", "<ok>"},
      {R"({"u16": 65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"u32": 4294967295})", "<ok>"},
      {R"({"u32": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"u32": -3})", "invalid value: integer `-3`, expected u32"},
      {R"({"u64": 18446744073709551615})", "<ok>"},
      {R"({"u64": -1})", "invalid value: integer `-1`, expected u64"},
      // Beyond 64 bits a number is a floating-point number.
      {R"({"u64": 18446744073709551616})",
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {R"({"usize": -1})", "invalid value: integer `-1`, expected usize"},
      {R"({"usize": 1.5})", "invalid type: floating point `1.5`, expected usize"},
      {R"({"i8": -128})", "<ok>"},
      {R"({"i8": 127})", "<ok>"},
      {R"({"i8": 128})", "invalid value: integer `128`, expected i8"},
      {R"({"i8": -129})", "invalid value: integer `-129`, expected i8"},
      {R"({"i16": 32768})", "invalid value: integer `32768`, expected i16"},
      {R"({"i16": -32769})", "invalid value: integer `-32769`, expected i16"},
      {R"({"i32": 2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"i32": -2147483649})", "invalid value: integer `-2147483649`, expected i32"},
      {R"({"i64": -9223372036854775808})", "<ok>"},
      {R"({"i64": 9223372036854775807})", "<ok>"},
      {R"({"i64": 9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"i64": -9223372036854775809})",
       "invalid type: floating point `-9223372036854775808.0`, expected i64"},
      // Fractions and exponents are floating point even when integral.
      {R"({"u32": 1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"u32": 3.0})", "invalid type: floating point `3.0`, expected u32"},
      {R"({"i32": 1e2})", "invalid type: floating point `100.0`, expected i32"},
      {R"({"u8": -0})", "<ok>"},
  };
  for (const auto& c : cases) expect_both<Kinds>(c);
}

TEST(JsonRead, Floats) {
  // 1e300 is finite as f64 but beyond the largest f32, so it is refused rather than turned into
  // infinity. Losing precision is no error: the largest u64 reads as an f32 although it has to be
  // rounded.
  const ErrorCase cases[] = {
      {R"({"f32": 1e300})", "invalid value: floating point `1e+300`, expected f32"},
      {R"({"f64": 1e300})", "<ok>"},
      {R"({"f32": -3})", "<ok>"},
      {R"({"f32": 18446744073709551615})", "<ok>"},
  };
  for (const auto& c : cases) expect_both<Kinds>(c);

  auto r = json::from_text<Kinds>(R"({"f32": 0.1, "f64": 0.1})");
  ASSERT_TRUE(r);
  // The literal must be 0.1f, because the f32 nearest to 0.1 differs from the f64 nearest to it.
  EXPECT_EQ(*r->f32, 0.1f) << "rounded to the nearest f32";
  EXPECT_EQ(*r->f64, 0.1);
  // Text that underflows reads as zero; text that overflows is refused.
  EXPECT_EQ(json::from_text<Kinds>(R"({"f64": 1e-400})")->f64, 0.0);
  // This goes through the text reader alone, because Value::parse would throw on the overflowing
  // number before a record could be read.
  EXPECT_EQ(text_error<Kinds>(R"({"f64": 1e400})"), "number out of range");
}

TEST(JsonRead, MissingAndDefaultedFields) {
  // Null is not taken as an empty object at this level; that leniency belongs to the reading of
  // operation arguments.
  const ErrorCase cases[] = {
      {R"({})", "missing field `a`"},
      {R"({"b": "x"})", "missing field `a`"},  // first in declaration order
      {R"({"a": 1})", "missing field `b`"},
      {R"({"a": 1, "b": "x"})", "<ok>"},
      {R"(null)", "invalid type: null, expected struct Mixed"},
      {R"("a")", "invalid type: string \"a\", expected struct Mixed"},
      {R"(5)", "invalid type: integer `5`, expected struct Mixed"},
  };
  for (const auto& c : cases) expect_both<Mixed>(c);

  // Keys may come in any order: "b" before "a" still fills the right members. The two left out get
  // their defaults, 7 for the third and none for the fourth.
  auto r = json::from_text<Mixed>(R"({"b": "x", "a": -4})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Mixed{-4, "x", 7, std::nullopt}));
}

TEST(JsonRead, ArrayForm) {
  // Elements fill the fields in declaration order, and the last two may be left off because they
  // have defaults, so lengths 2, 3 and 4 read. Surplus elements are counted to the end before the
  // error is given: six elements report length 6, not 5.
  const ErrorCase cases[] = {
      {"[1, \"x\", 3, true]", "<ok>"},
      {"[1, \"x\", 3]", "<ok>"},
      {"[1, \"x\"]", "<ok>"},
      {"[1]", "invalid length 1, expected struct Mixed with 4 elements"},
      {"[]", "invalid length 0, expected struct Mixed with 4 elements"},
      {"[1, \"x\", 3, true, 5]", "invalid length 5, expected fewer elements in array"},
      {"[1, \"x\", 3, true, 5, 6]", "invalid length 6, expected fewer elements in array"},
      {"[\"x\", 1]", "invalid type: string \"x\", expected i32"},
  };
  for (const auto& c : cases) expect_both<Mixed>(c);

  EXPECT_EQ(*json::from_text<Mixed>("[1, \"x\"]"), (Mixed{1, "x", 7, std::nullopt}));
  // A third element given as 3 replaces the default 7 that the shorter array leaves in place.
  EXPECT_EQ(*json::from_text<Mixed>("[1, \"x\", 3, false]"), (Mixed{1, "x", 3, false}));
}

TEST(JsonRead, UnknownKeysSkippedOrRefused) {
  // A skipped key may hold a whole nested value, which has to be consumed up to its end so that
  // the key after it is found.
  expect_both<Mixed>({R"({"a": 1, "b": "x", "extra": [1, {"deep": [null]}], "extra2": "y"})", "<ok>"});
  // Keys match by exact case, so "Language" is unknown and not another spelling of "language".
  const ErrorCase strict1[] = {
      {R"({"language": "en", "extra": 1})", "unknown field `extra`, expected `language`"},
      {R"({"Language": "en"})", "unknown field `Language`, expected `language`"},
  };
  for (const auto& c : strict1) expect_both<Strict1>(c);
  // The expected part changes with the number of known fields: none, one, two joined by "or", and
  // "one of" for three.
  expect_both<Strict0>({R"({"x": 1})", "unknown field `x`, expected there are no fields"});
  expect_both<Strict0>({R"({})", "<ok>"});
  expect_both<Strict2>({R"({"z": 1})", "unknown field `z`, expected `a` or `b`"});
  expect_both<Strict3>({R"({"z": 1})", "unknown field `z`, expected one of `a`, `b`, `c`"});
}

TEST(JsonRead, DuplicateKeysFromTextButNotFromValue) {
  constexpr std::string_view text = R"({"a": 1, "b": "x", "a": 2})";
  EXPECT_EQ(text_error<Mixed>(text), "duplicate field `a`");
  // Value::parse has already reduced the object to {"a": 2, "b": "x"}, so the record reader has no
  // repeat left to see. Refusing duplicates therefore depends on reading from text.
  auto from_value = json::from_value<Mixed>(json::Value::parse(text));
  ASSERT_TRUE(from_value);
  EXPECT_EQ(from_value->a, 2) << "the parsed value keeps the last";

  // A repeated unknown key is skipped like any unknown key.
  EXPECT_EQ(text_error<Mixed>(R"({"a": 1, "b": "x", "z": 1, "z": 2})"), "<ok>");
  // A key and its alias name the same field: a duplicate from either source.
  expect_both<AreaCheck>({R"({"available": true, "lineCount": 1, "line_count": 2, "lines": []})",
                          "duplicate field `lineCount`"});
  // Escaped and plain spellings of one key are the same key.
  EXPECT_EQ(text_error<Mixed>(R"({"a": 1, "b": "x", "\u0061": 2})"), "duplicate field `a`");
}

TEST(JsonRead, AliasKey) {
  // The alias fills the same member as "lineCount", and error messages use the main name whichever
  // spelling was given.
  auto r = json::from_text<AreaCheck>(R"({"available": true, "line_count": 2, "lines": ["a", "b"]})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->line_count, 2u);
  expect_both<AreaCheck>({R"({"available": true, "lineCount": 1, "lines": [1]})",
                          "invalid type: integer `1`, expected a string"});
}

TEST(JsonRead, NestedRecords) {
  // The object and array forms may be mixed within one list, as in [{"v": 2}, [3]]. Null is
  // accepted for the optional "maybe" but refused for the required "inner". A missing field inside
  // an element is reported by its own name, without the path that leads to it.
  const ErrorCase cases[] = {
      {R"({"inner": {"v": 1}, "many": [{"v": 2}, [3]], "maybe": null})", "<ok>"},
      {R"({"inner": null})", "invalid type: null, expected struct Inner"},
      {R"({"inner": {"v": 1}, "many": [{}]})", "missing field `v`"},
      {R"({"inner": {"v": 1}, "maybe": 5})", "invalid type: integer `5`, expected struct Inner"},
      {R"({"many": []})", "missing field `inner`"},
  };
  for (const auto& c : cases) expect_both<Outer>(c);
  auto r = json::from_text<Outer>(R"({"inner": {"v": 1}, "many": [{"v": 2}, [3]], "maybe": [4]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->many, (std::vector<Inner>{{2}, {3}}));
  // The array form also works behind an optional field: [4] becomes an Inner with 4 in its one
  // field.
  EXPECT_EQ(r->maybe, Inner{4});
}

TEST(JsonRead, EnumerationForms) {
  struct Case {
    const char* text;
    // Empty when the text must be refused; the message is then the one compared.
    std::optional<Color> color;
    const char* message;
  };
  // A variant without data may be a plain word or a map from that word to null. The map must hold
  // exactly one key, so {} and a map of two valid words fail alike, and anything but null under
  // the key is "expected unit". Words match by exact case in both forms.
  const Case cases[] = {
      {R"("green")", Color::Green, ""},
      {R"({"blue": null})", Color::Blue, ""},
      {R"("Green")", {}, "unknown variant `Green`, expected one of `red`, `green`, `blue`"},
      {R"("")", {}, "unknown variant ``, expected one of `red`, `green`, `blue`"},
      {R"({"Red": null})", {}, "unknown variant `Red`, expected one of `red`, `green`, `blue`"},
      {R"({})", {}, "invalid value: map, expected map with a single key"},
      {R"({"red": null, "green": null})", {}, "invalid value: map, expected map with a single key"},
      {R"({"red": 1})", {}, "invalid type: integer `1`, expected unit"},
      {R"({"red": {}})", {}, "invalid type: map, expected unit"},
      {R"(1)", {}, "invalid type: integer `1`, expected string or map"},
      {R"(null)", {}, "invalid type: null, expected string or map"},
      {R"(["red"])", {}, "invalid type: sequence, expected string or map"},
      {R"(true)", {}, "invalid type: boolean `true`, expected string or map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Both results have the same type, so one loop puts the text reader and the value reader
    // through identical checks.
    for (auto r : {json::from_text<Color>(c.text), json::from_value<Color>(json::Value::parse(c.text))}) {
      if (c.color) {
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(*r, *c.color);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.message);
      }
    }
  }
  // As with unknown fields, the wording follows the number of choices: a lone word is named
  // directly, and an enumeration without variants says so.
  EXPECT_EQ(text_error<Single>(R"("two")"), "unknown variant `two`, expected `only`");
  EXPECT_EQ(text_error<Nothing>(R"("x")"), "unknown variant `x`, expected there are no variants");
  // The catch-all takes unknown words in both forms, but not other kinds.
  EXPECT_EQ(*json::from_text<Lenient>(R"({"brand new": null})"), Lenient::Other);
  EXPECT_EQ(*json::from_text<Lenient>(R"("known")"), Lenient::Known);
  EXPECT_EQ(text_error<Lenient>("3"), "invalid type: integer `3`, expected string or map");
}

TEST(JsonRead, EnumerationWithData) {
  struct Case {
    const char* text;
    // Failure rows hold 0 here, but it is not looked at once a message is set.
    std::size_t index;  // alternative on success
    const char* message;
  };
  // A variant with fields has to be written as a map, so the bare word "circle" is refused while
  // "empty" reads. The content of a variant follows the record rules: {"rect": [1, 2]} is
  // positional, and a short array reports its length under the variant's name.
  const Case cases[] = {
      {R"("empty")", 0, ""},
      {R"({"empty": null})", 0, ""},
      {R"({"circle": {"r": 2}})", 1, ""},
      {R"({"rect": [1, 2]})", 2, ""},
      {R"("circle")", 0, "invalid type: unit variant, expected struct variant Shape::Circle"},
      {R"({"circle": 5})", 0, "invalid type: integer `5`, expected struct variant Shape::Circle"},
      {R"({"circle": {}})", 0, "missing field `r`"},
      {R"({"rect": [1]})", 0, "invalid length 1, expected struct variant Shape::Rect with 2 elements"},
      {R"({"empty": 1})", 0, "invalid type: integer `1`, expected unit"},
      {R"({"tri": null})", 0, "unknown variant `tri`, expected one of `empty`, `circle`, `rect`"},
      {R"({"empty": null, "circle": {"r": 1}})", 0, "invalid value: map, expected map with a single key"},
      {R"(4)", 0, "invalid type: integer `4`, expected string or map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    for (auto r : {json::from_text<Shape>(c.text), json::from_value<Shape>(json::Value::parse(c.text))}) {
      // The message decides between success and failure, because index 0 is also a valid result
      // and could not mark a refusal.
      if (*c.message == '\0') {
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->index(), c.index);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.message);
      }
    }
  }
  // In the array form the second element goes to h, which shows that the order of elements is
  // kept.
  EXPECT_EQ(std::get<Rect>(*json::from_text<Shape>(R"({"rect": [1, 2]})")).h, 2.0);
}

TEST(JsonRead, InternallyTaggedEnumeration) {
  // The tag sits among the variant's own fields, so the fields to expect are unknown until it is
  // found, and it may come last. A tag of the wrong kind is reported as a bad variant identifier,
  // an absent one as a missing field. Surplus keys are ignored, even by a variant that has no
  // fields.
  const ErrorCase cases[] = {
      {R"({"state": "pending"})", "<ok>"},
      {R"({"state": "pending", "ignored": 1})", "<ok>"},
      {R"({"done": 1, "state": "downloading", "total": 2})", "<ok>"},  // tag anywhere
      {R"({"state": "downloading", "done": 1})", "missing field `total`"},
      {R"({"state": "downloading", "done": "x", "total": 2})", "invalid type: string \"x\", expected u64"},
      {R"({"state": 5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"state": null})", "invalid type: null, expected variant identifier"},
      {R"({"done": 1})", "missing field `state`"},
      {R"({"state": "paused"})", "unknown variant `paused`, expected one of `pending`, `downloading`, `error`"},
      {R"("pending")", "invalid type: string \"pending\", expected internally tagged enum State"},
      {R"({"state": "error", "message": "disk full"})", "<ok>"},
  };
  for (const auto& c : cases) expect_both<State>(c);

  auto r = json::from_text<State>(R"({"done": 1, "state": "downloading", "total": 2})");
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<Downloading>(*r).total, 2u);
  // Checked from text alone, because a parsed value would have kept just the last "state".
  EXPECT_EQ(text_error<State>(R"({"state": "pending", "state": "error"})"), "duplicate field `state`");
  // Inside a record, and with the tag after a nested value that uses the
  // reader's scratch space.
  auto nested = json::from_text<HasShape>(
      R"({"shape": "empty", "state": {"done": 3, "x": "a\nb", "total": 4, "state": "downl\u006fading"}})");
  ASSERT_TRUE(nested) << nested.error().text();
  EXPECT_EQ(std::get<Downloading>(*nested->state).done, 3u);
}

TEST(JsonRead, ObjectOnlyTypesRefuseEveryOtherShapeWithTheirOwnText) {
  // Any shape but an object gets the type's own sentence in place of the usual "invalid type"
  // message. Once an object is seen, its fields are read and reported as usual.
  const ErrorCase boxes[] = {
      {R"({"v": 1})", "<ok>"},
      {"[1]", "a box is an object"},  // the array form of a record
      {"1", "a box is an object"},
      {"null", "a box is an object"},
      {R"("v")", "a box is an object"},
      {R"({"v": "1"})", "invalid type: string \"1\", expected i32"},  // its fields as any record's
  };
  for (const auto& c : boxes) expect_both<Boxed>(c);
  // The same holds for a tagged enumeration: arrays and bare words are refused with its sentence,
  // but an object without the tag still gets the ordinary missing-field message.
  const ErrorCase jobs[] = {
      {R"({"done": 1, "state": "downloading", "total": 2})", "<ok>"},
      {R"(["downloading", 1, 2])", "a job is an object"},  // the array form of a tagged record
      {"[]", "a job is an object"},
      {R"("pending")", "a job is an object"},
      {"true", "a job is an object"},
      {R"({"done": 1})", "missing field `state`"},
  };
  for (const auto& c : jobs) expect_both<Job>(c);
}

TEST(JsonRead, VariantIndexFindsAWordAsTheReaderDoes) {
  // The index is the word's position in the list of variants, counted from 0, and needs no JSON
  // document to look it up.
  EXPECT_EQ(json::variant_index<State>("pending"), 0u);
  EXPECT_EQ(json::variant_index<State>("error"), 2u);
  EXPECT_EQ(json::variant_index<Shape>("rect"), 2u);
  const auto unknown = json::variant_index<State>("paused");
  ASSERT_FALSE(unknown);
  // The lookup and the reader must word this failure identically, so the expected text is taken
  // from a real read instead of being written out again.
  EXPECT_EQ(unknown.error(), text_error<State>(R"({"state": "paused"})"));
  // Case matters here too, and the two variants of Job give the "or" form of the list.
  EXPECT_EQ(json::variant_index<Job>("Pending").error(),
            "unknown variant `Pending`, expected `pending` or `downloading`");
}
