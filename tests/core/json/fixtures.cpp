/*
 * Describes the fixture types to the JSON layer as compile-time data: records list their keys with
 * member pointers, enumerations and variants list their words. Each KAVREL_JSON_DEFINE pairs with
 * a KAVREL_JSON_DECLARE in the header. C++ requires a specialization to be declared before
 * anything that would instantiate it, so a description stands ahead of the DEFINE that uses it.
 */
#include "tests/core/json/fixtures.h"

#include "core/json/record.h"

using namespace fx;
using kavrel::json::Describe;

template <>
struct kavrel::json::Describe<Color> {
  static constexpr std::string_view name = "Color";
  static constexpr std::array words = {word("red", Color::Red), word("green", Color::Green),
                                       word("blue", Color::Blue)};
};
KAVREL_JSON_DEFINE(Color);

template <>
struct kavrel::json::Describe<Single> {
  static constexpr std::string_view name = "Single";
  static constexpr std::array words = {word("only", Single::Only)};
};
KAVREL_JSON_DEFINE(Single);

template <>
struct kavrel::json::Describe<Nothing> {
  static constexpr std::string_view name = "Nothing";
  // An empty list gives the compiler nothing to deduce the element type from, so it is spelled out
  // here.
  static constexpr std::array<kavrel::json::VariantWord<Nothing>, 0> words{};
};
KAVREL_JSON_DEFINE(Nothing);

template <>
struct kavrel::json::Describe<Lenient> {
  static constexpr std::string_view name = "Lenient";
  static constexpr std::array words = {word("known", Lenient::Known)};
  // Other has no word of its own in the list; it is reached through words that are not listed.
  static constexpr Lenient catch_all = Lenient::Other;
};
KAVREL_JSON_DEFINE(Lenient);

template <>
struct kavrel::json::Describe<Kinds> {
  using T = Kinds;
  static constexpr std::string_view name = "Kinds";
  // All members but raw are std::optional, so an input may hold just the key under test; raw is a
  // plain Value and needs defaulted() for the same effect. On common 64-bit Linux std::size_t and
  // std::uint64_t are one type, so usize() is what sets that field apart from u64.
  static constexpr auto fields = std::tuple{
      field("s", &T::s),         field("b", &T::b),
      field("u8", &T::u8),       field("u16", &T::u16),
      field("u32", &T::u32),     field("u64", &T::u64),
      field("usize", &T::usize).usize(),
      field("i8", &T::i8),       field("i16", &T::i16),
      field("i32", &T::i32),     field("i64", &T::i64),
      field("f32", &T::f32),     field("f64", &T::f64),
      field("list", &T::list),   field("map", &T::map),
      field("color", &T::color), field("lenient", &T::lenient),
      field("raw", &T::raw).defaulted(),
  };
};
KAVREL_JSON_DEFINE(Kinds);

template <>
struct kavrel::json::Describe<Mixed> {
  using T = Mixed;
  static constexpr std::string_view name = "Mixed";
  // a and b are required, and d may be missing because its type is optional. A missing c reads as
  // 7, not as the 0 of the struct's initializer, so a test can tell the two apart. In the array
  // form the order of these lines gives the positions.
  static constexpr auto fields = std::tuple{
      field("a", &T::a),
      field("b", &T::b),
      field("c", &T::c).defaulted(7u),
      field("d", &T::d),
  };
};
KAVREL_JSON_DEFINE(Mixed);

template <>
struct kavrel::json::Describe<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::tuple{field("v", &Inner::v)};
};
KAVREL_JSON_DEFINE(Inner);

template <>
struct kavrel::json::Describe<Outer> {
  using T = Outer;
  static constexpr std::string_view name = "Outer";
  // Covers a nested record in three places: required, inside a list that may be missing, and
  // optional by type.
  static constexpr auto fields = std::tuple{
      field("inner", &T::inner),
      field("many", &T::many).defaulted(),
      field("maybe", &T::maybe),
  };
};
KAVREL_JSON_DEFINE(Outer);

template <>
struct kavrel::json::Describe<Strict0> {
  static constexpr std::string_view name = "Strict0";
  static constexpr bool refuse_unknown = true;
  // With no fields every key is unknown, so an object has to be empty to pass.
  static constexpr std::tuple<> fields{};
};
KAVREL_JSON_DEFINE(Strict0);

template <>
struct kavrel::json::Describe<Strict1> {
  static constexpr std::string_view name = "Strict1";
  static constexpr bool refuse_unknown = true;
  // The one field is required, so an empty object is refused here as well as an unknown key.
  static constexpr auto fields = std::tuple{field("language", &Strict1::language)};
};
KAVREL_JSON_DEFINE(Strict1);

template <>
struct kavrel::json::Describe<Strict2> {
  static constexpr std::string_view name = "Strict2";
  static constexpr bool refuse_unknown = true;
  // Both fields may be missing, so an empty object passes and a refusal comes from an unknown key
  // or a bad value.
  static constexpr auto fields = std::tuple{field("a", &Strict2::a).defaulted(), field("b", &Strict2::b).defaulted()};
};
KAVREL_JSON_DEFINE(Strict2);

template <>
struct kavrel::json::Describe<Strict3> {
  static constexpr std::string_view name = "Strict3";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{field("a", &Strict3::a).defaulted(), field("b", &Strict3::b).defaulted(),
                                            field("c", &Strict3::c).defaulted()};
};
KAVREL_JSON_DEFINE(Strict3);

template <>
struct kavrel::json::Describe<AreaCheck> {
  using T = AreaCheck;
  static constexpr std::string_view name = "AreaCheck";
  // alias() adds line_count as a second key for the same member, beside the main key lineCount.
  static constexpr auto fields = std::tuple{
      field("available", &T::available),
      field("lineCount", &T::line_count).alias("line_count"),
      field("lines", &T::lines),
  };
};
KAVREL_JSON_DEFINE(AreaCheck);

template <>
struct kavrel::json::Describe<Ordered> {
  using T = Ordered;
  static constexpr std::string_view name = "Ordered";
  // The order is part of the fixture: b, a, C is not sorted, so sorting these lines would change
  // what it tests. With both optionals empty, note is still written as null while speaker has no
  // key at all.
  static constexpr auto fields = std::tuple{
      field("b", &T::b),
      field("a", &T::a),
      field("C", &T::c_upper),
      field("speaker", &T::speaker).omit_if_none(),
      field("note", &T::note),
  };
};
KAVREL_JSON_DEFINE(Ordered);

template <>
struct kavrel::json::Describe<ActiveSources> {
  static constexpr std::string_view name = "ActiveSources";
  static constexpr auto fields = std::tuple{field("mic", &ActiveSources::mic),
                                            field("desktop", &ActiveSources::desktop)};
};
KAVREL_JSON_DEFINE(ActiveSources);

// Circle and Rect have no DEFINE of their own. They are described for use as cases of Shape, so
// they have to stand before its DEFINE.
template <>
struct kavrel::json::Describe<Circle> {
  static constexpr std::string_view name = "Circle";
  static constexpr auto fields = std::tuple{field("r", &Circle::r)};
};
template <>
struct kavrel::json::Describe<Rect> {
  static constexpr std::string_view name = "Rect";
  static constexpr auto fields = std::tuple{field("w", &Rect::w), field("h", &Rect::h)};
};
template <>
struct kavrel::json::Describe<Shape> {
  static constexpr std::string_view name = "Shape";
  // Words match the alternatives of the variant by position: "empty" is Empty, "circle" is Circle,
  // "rect" is Rect. Reordering either list alone would tie words to the wrong types.
  static constexpr std::array<std::string_view, 3> words = {"empty", "circle", "rect"};
};
KAVREL_JSON_DEFINE(Shape);

template <>
struct kavrel::json::Describe<Downloading> {
  static constexpr std::string_view name = "Downloading";
  static constexpr auto fields = std::tuple{field("done", &Downloading::done), field("total", &Downloading::total)};
};
template <>
struct kavrel::json::Describe<Failed> {
  // The described name differs from the C++ type Failed, and also from the lower-case word "error"
  // that selects it in State.
  static constexpr std::string_view name = "Error";
  static constexpr auto fields = std::tuple{field("message", &Failed::message)};
};
template <>
struct kavrel::json::Describe<State> {
  static constexpr std::string_view name = "State";
  // The value under this key picks the alternative: "error" is the third word, so it selects
  // Failed, the third type of the variant. Shape sets no tag and so covers the other form.
  static constexpr std::string_view tag = "state";
  static constexpr std::array<std::string_view, 3> words = {"pending", "downloading", "error"};
};
KAVREL_JSON_DEFINE(State);

template <>
struct kavrel::json::Describe<HasShape> {
  static constexpr std::string_view name = "HasShape";
  // Puts an untagged and a tagged variant in one record; shape is required, state may be missing.
  static constexpr auto fields = std::tuple{field("shape", &HasShape::shape), field("state", &HasShape::state)};
};
KAVREL_JSON_DEFINE(HasShape);

template <>
struct kavrel::json::Describe<Boxed> {
  static constexpr std::string_view name = "Boxed";
  static constexpr auto fields = std::tuple{field("v", &Boxed::v)};
  // Turns off the array form that records such as Mixed have: [5] is refused with this text
  // instead of being read as v.
  static constexpr std::string_view object_only = "a box is an object";
};
KAVREL_JSON_DEFINE(Boxed);

template <>
struct kavrel::json::Describe<Job> {
  static constexpr std::string_view name = "Job";
  static constexpr std::string_view tag = "state";
  // Shares the tag, the first two words and the description of Downloading with State, but "error"
  // is no word of this variant.
  static constexpr std::array<std::string_view, 2> words = {"pending", "downloading"};
  static constexpr std::string_view object_only = "a job is an object";
};
KAVREL_JSON_DEFINE(Job);
