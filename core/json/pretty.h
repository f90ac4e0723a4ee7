#pragma once
// The pretty form of the engine's JSON files: two blanks of indentation per
// level, one member or element per line, a colon and one blank between key and
// value, "{}" and "[]" for empty containers and no line break after the last
// brace. Keys keep the order of the compact text they come from.

#include <string>
#include <string_view>

#include "core/json/io.h"

namespace kavrel::json {

// Re-indents compact JSON text (as to_text and dump write it).
std::string pretty(std::string_view compact);

// T in the pretty form with its keys in declared order.
template <Codable T>
Result<std::string> to_pretty_text(const T& value) {
  auto compact = to_text(value);
  if (!compact) return compact;
  return pretty(*compact);
}

}  // namespace kavrel::json
