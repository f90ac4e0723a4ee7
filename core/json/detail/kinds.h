#pragma once
// What both sources of the record readers (JSON text, in-memory value) say
// about the value at hand.

#include <cstdint>

namespace kavrel::json::detail {

enum class Kind : std::uint8_t { Null, Bool, Number, String, Object, Array, Other };

struct Number {
  enum class Type : std::uint8_t { Unsigned, Signed, Float };
  Type type = Type::Unsigned;
  std::uint64_t u = 0;  // Unsigned
  std::int64_t i = 0;   // Signed (always negative when read from text)
  double f = 0;         // Float
};

}  // namespace kavrel::json::detail
