#pragma once
// Helpers every engine operation handler uses: taking the argument document
// apart and turning replies into the operation's result.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json/io.h"
#include "core/json/op_error.h"
#include "core/json/value_fwd.h"

namespace kavrel::ops {

// The reply value of an operation, or its error.
using OpResult = std::expected<json::Value, OpError>;

// The argument object of an argument document: null gives {}, an object is
// returned unchanged; any other kind fails with invalid_args "arguments must
// be a JSON object, not {kind}" ("a boolean", "a number", "a string",
// "an array").
OpResult args_object(const json::Value& args);

namespace detail {
std::optional<OpError> read_args(const json::Value& args, json::detail::ValueReadFn read, void* out);
}  // namespace detail

// Reads an argument record: args_object first, then the record from the
// object. A reading failure is invalid_args with the reading message alone.
template <json::Codable T>
std::expected<T, OpError> read_args(const json::Value& args) {
  T out{};
  if (auto err = detail::read_args(args, &json::detail::read_value_thunk<T>, &out)) {
    return std::unexpected(std::move(*err));
  }
  return out;
}

// A reply built as a value. A value that cannot be written as JSON text (a
// string that is not UTF-8) fails with engine "serialising reply: {error}".
OpResult reply(json::Value value);

// A reply record, written as a value (keys in byte order).
template <json::Codable T, class V = json::Value>
std::expected<V, OpError> reply(const T& record) {
  V value;
  json::Codec<T>::write_value(value, record);
  return reply(std::move(value));
}

// The texts as a JSON array of strings, in order; fails like reply.
OpResult reply_list(std::span<const std::string> items);

// The text as a JSON string. Cannot fail: bytes that are not UTF-8 become
// U+FFFD.
OpResult reply_string(std::string text);
OpResult reply_str(std::string_view text);

}  // namespace kavrel::ops
