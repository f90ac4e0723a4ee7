/*
 * Checks what goes into an operation and what comes out. On the way in, read_args accepts an
 * object or null and hands it to a record reader, whose failure becomes invalid_args. On the way
 * out, reply walks the finished value and refuses content without a JSON form, so the failure
 * shows as an engine error here and not when the text is written. reply_list ends in that check,
 * while the string helpers repair bad bytes instead.
 */
#include "core/json/op_reply.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text/utf8.h"

namespace kavrel::ops {

namespace {

std::optional<std::string> check_text(std::string_view s, std::string_view what) {
  const std::size_t bad = text::find_invalid_utf8(s);
  if (bad == std::string_view::npos) return std::nullopt;
  return fmt::format("{} is not valid UTF-8 (byte 0x{:02X} at offset {})", what,
                     static_cast<unsigned char>(s[bad]), bad);
}

// Why a value cannot be written as JSON text, if it cannot. Iterative, so a
// deeply nested value built in code cannot exhaust the stack.
std::optional<std::string> unwritable(const json::Value& root) {
  // Holds pointers into `root`, which stays unchanged during the walk. The last child pushed is
  // looked at first, so in a flat array with several bad strings the last of them is reported.
  std::vector<const json::Value*> pending{&root};
  while (!pending.empty()) {
    const json::Value* v = pending.back();
    pending.pop_back();
    switch (v->type()) {
      case json::Value::value_t::string:
        // The pointer is not null, because the type has just been matched, and it saves copying
        // the string.
        if (auto e = check_text(*v->get_ptr<const json::Value::string_t*>(), "string")) return e;
        break;
      case json::Value::value_t::object:
        for (const auto& [key, member] : *v->get_ptr<const json::Value::object_t*>()) {
          if (auto e = check_text(key, "object key")) return e;
          pending.push_back(&member);
        }
        break;
      case json::Value::value_t::array:
        for (const auto& element : *v->get_ptr<const json::Value::array_t*>()) pending.push_back(&element);
        break;
      case json::Value::value_t::binary: return "binary data has no JSON form";
      case json::Value::value_t::discarded: return "a discarded value has no JSON form";
      default: break;
    }
  }
  return std::nullopt;
}

// Null and objects would fall to the default, but args_object returns for both before it asks.
const char* kind_of(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::boolean: return "a boolean";
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float: return "a number";
    case json::Value::value_t::string: return "a string";
    case json::Value::value_t::array: return "an array";
    default: return "a value";
  }
}

}  // namespace

OpResult args_object(const json::Value& args) {
  if (args.is_null()) return json::Value::object();
  if (args.is_object()) return args;
  return std::unexpected(OpError::invalid_args(fmt::format("arguments must be a JSON object, not {}", kind_of(args))));
}

namespace detail {

std::optional<OpError> read_args(const json::Value& args, json::detail::ValueReadFn read, void* out) {
  std::optional<json::Error> err;
  if (args.is_null()) {
    // Null reads as an empty object, so a required field is reported as missing. An object is
    // passed on by reference below, which saves the copy that args_object makes.
    err = json::detail::read_value(json::Value::object(), read, out);
  } else if (args.is_object()) {
    err = json::detail::read_value(args, read, out);
  } else {
    // The arguments are neither null nor an object here, so args_object is certain to hold an
    // error.
    return args_object(args).error();
  }
  if (err) return OpError::invalid_args(std::move(err->message));
  return std::nullopt;
}

}  // namespace detail

OpResult reply(json::Value value) {
  if (auto why = unwritable(value)) return std::unexpected(OpError::engine("serialising reply: " + *why));
  return value;
}

OpResult reply_list(std::span<const std::string> items) {
  json::Value out = json::Value::array();
  // Filled through the array itself, so that it can be reserved once; reply checks the strings
  // afterwards.
  auto& elements = *out.get_ptr<json::Value::array_t*>();
  elements.reserve(items.size());
  for (const auto& item : items) elements.emplace_back(item);
  return reply(std::move(out));
}

OpResult reply_string(std::string text) {
  // Valid text is moved on without a copy. The check in reply is not needed, as the text is valid
  // UTF-8 by the next line.
  if (text::find_invalid_utf8(text) != std::string_view::npos) text = text::lossy_utf8(text);
  return json::Value(std::move(text));
}

OpResult reply_str(std::string_view text) { return reply_string(std::string(text)); }

}  // namespace kavrel::ops
