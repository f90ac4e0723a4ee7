#pragma once
// Readers of the exports' arguments. Each gives the value or the failure that
// the export reports (status and last-error text naming the parameter).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value_fwd.h"
#include "engine/capi/status.h"

namespace kavrel::capi {

// A required C string: null gives 1 "{name} is NULL", bytes that are not UTF-8 give 3
// "{name} is not UTF-8", an empty or Unicode-blank text gives 2 "{name} is empty". The text is
// used as given, untrimmed.
std::expected<std::string_view, Failure> read_c_str(const char* text, std::string_view name);

// An optional C string: null is absent; bytes that are not UTF-8 give 3; any valid text (the
// empty one included) is taken as given.
std::expected<std::optional<std::string_view>, Failure> read_opt_c_str(const char* text, std::string_view name);

// A JSON argument: null, empty or blank text is the value null; bytes that are not UTF-8 give 3;
// a text that is not one complete JSON value, or that gives one object key twice, gives 2
// "{name}: {reader error}" (e.g. "args_json: duplicate field `api_base` at line 1 column 24").
std::expected<json::Value, Failure> read_json_arg(const char* text, std::string_view name);

// A required pointer that is not a string: null gives 1 "{name} is NULL".
inline std::optional<Failure> require_ptr(const void* p, std::string_view name) {
  if (p) return std::nullopt;
  return Failure{StatusCode::NullArgument, std::string(name) + " is NULL"};
}

}  // namespace kavrel::capi
