#pragma once
// Small records that exercise each feature of the JSON layer.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/io.h"

namespace fx {

enum class Color { Red, Green, Blue };
enum class Single { Only };
enum class Nothing {};
enum class Lenient { Known, Other };  // every unknown word reads as Other

// Every leaf kind, each optional so one key can be tested at a time.
struct Kinds {
  std::optional<std::string> s;
  std::optional<bool> b;
  std::optional<std::uint8_t> u8;
  std::optional<std::uint16_t> u16;
  std::optional<std::uint32_t> u32;
  std::optional<std::uint64_t> u64;
  std::optional<std::size_t> usize;
  std::optional<std::int8_t> i8;
  std::optional<std::int16_t> i16;
  std::optional<std::int32_t> i32;
  std::optional<std::int64_t> i64;
  std::optional<float> f32;
  std::optional<double> f64;
  std::optional<std::vector<std::string>> list;
  std::optional<std::map<std::string, std::int32_t>> map;
  std::optional<Color> color;
  std::optional<Lenient> lenient;
  kavrel::json::Value raw;
};

// Required, defaulted and optional fields; array form with a defaulted tail.
struct Mixed {
  std::int32_t a = 0;
  std::string b;
  std::uint32_t c = 0;
  std::optional<bool> d;
  friend bool operator==(const Mixed&, const Mixed&) = default;
};

struct Inner {
  std::int32_t v = 0;
  friend bool operator==(const Inner&, const Inner&) = default;
};
struct Outer {
  Inner inner;
  std::vector<Inner> many;
  std::optional<Inner> maybe;
};

// Refuse unknown keys with 0, 1, 2 and 3 fields.
struct Strict0 {};
struct Strict1 {
  std::string language;
};
struct Strict2 {
  bool a = false;
  bool b = false;
};
struct Strict3 {
  bool a = false;
  bool b = false;
  bool c = false;
};

// Aliases, fields left out when none, declared key order "b", "a", "C".
struct AreaCheck {
  bool available = false;
  std::uint32_t line_count = 0;
  std::vector<std::string> lines;
};
struct Ordered {
  std::int32_t b = 0;
  std::int32_t a = 0;
  std::int32_t c_upper = 0;
  std::optional<std::string> speaker;  // left out when none
  std::optional<std::string> note;     // written as null when none
};

struct ActiveSources {
  bool mic = false;
  bool desktop = false;
};

// Enumerations with data.
struct Empty {};
struct Circle {
  double r = 0;
};
struct Rect {
  double w = 0;
  double h = 0;
};
using Shape = std::variant<Empty, Circle, Rect>;

struct Pending {};
struct Downloading {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};
struct Failed {
  std::string message;
};
using State = std::variant<Pending, Downloading, Failed>;  // tagged by "state"

struct HasShape {
  Shape shape;
  std::optional<State> state;
};

// Read from an object only, each with its own text for any other shape.
struct Boxed {
  std::int32_t v = 0;
};
using Job = std::variant<Pending, Downloading>;  // tagged by "state"

}  // namespace fx

KAVREL_JSON_DECLARE(fx::Color);
KAVREL_JSON_DECLARE(fx::Single);
KAVREL_JSON_DECLARE(fx::Nothing);
KAVREL_JSON_DECLARE(fx::Lenient);
KAVREL_JSON_DECLARE(fx::Kinds);
KAVREL_JSON_DECLARE(fx::Mixed);
KAVREL_JSON_DECLARE(fx::Inner);
KAVREL_JSON_DECLARE(fx::Outer);
KAVREL_JSON_DECLARE(fx::Strict0);
KAVREL_JSON_DECLARE(fx::Strict1);
KAVREL_JSON_DECLARE(fx::Strict2);
KAVREL_JSON_DECLARE(fx::Strict3);
KAVREL_JSON_DECLARE(fx::AreaCheck);
KAVREL_JSON_DECLARE(fx::Ordered);
KAVREL_JSON_DECLARE(fx::ActiveSources);
KAVREL_JSON_DECLARE(fx::Shape);
KAVREL_JSON_DECLARE(fx::State);
KAVREL_JSON_DECLARE(fx::HasShape);
KAVREL_JSON_DECLARE(fx::Boxed);
KAVREL_JSON_DECLARE(fx::Job);
