#include "client/commands/dispatch/engine_call.h"

#include <fmt/format.h>

namespace kavrel::ops {

std::string unexpected_reply_text(std::string_view op, std::string_view error) {
  return fmt::format("{}: unexpected reply: {}", op, error);
}

namespace detail {

std::string wrong_kind(const json::Value& value, std::string_view expected) {
  std::string found;
  switch (value.type()) {
    case json::Value::value_t::null: found = "null"; break;
    case json::Value::value_t::boolean: found = fmt::format("boolean `{}`", value.get<bool>()); break;
    case json::Value::value_t::string: found = fmt::format("string {}", value.dump()); break;
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float: found = fmt::format("number {}", value.dump()); break;
    case json::Value::value_t::array: found = "sequence"; break;
    case json::Value::value_t::object: found = "map"; break;
    default: found = "byte array"; break;
  }
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string describe(const json::Error& error) { return error.message; }

}  // namespace detail

}  // namespace kavrel::ops
