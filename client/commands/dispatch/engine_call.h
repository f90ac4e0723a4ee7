#pragma once
// One engine operation called from a command body: the call, the wait for its
// reply without holding a thread, and the reply read into the record the
// command expects. Every failure comes back as one line of text:
//
//   auto calling = ops::call_op<MultiLanguageInfo>(engine, "asr.multi_language", json::Value::object());
//   auto info = co_await std::move(calling);
//   if (!info) co_return std::unexpected(std::move(info.error()));
//
// Reply types: json::Value (taken as it is), bool, std::string,
// std::optional<std::string>, std::vector<std::string>, any declared record T,
// std::optional<T> (null reads as none) and std::vector<T>.
//
// The call keeps nothing once it returns. It has no time-out of its own: the
// engine client gives up on every call after its call bound.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "client/engine_client/engine_ops.h"
#include "client/engine_client/op_errors.h"
#include "core/json/io.h"

namespace kavrel::ops {

// "{op}: unexpected reply: {e}"
std::string unexpected_reply_text(std::string_view op, std::string_view error);

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// "invalid type: {what the value is}, expected {expected}"
std::string wrong_kind(const json::Value& value, std::string_view expected);
std::string describe(const json::Error& error);

// The reply read as T, or the reader's description of the mismatch.
template <class T>
std::expected<T, std::string> read_reply(const json::Value& reply) {
  if constexpr (std::is_same_v<T, json::Value>) {
    return reply;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!reply.is_boolean()) return std::unexpected(wrong_kind(reply, "a boolean"));
    return reply.get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!reply.is_string()) return std::unexpected(wrong_kind(reply, "a string"));
    return reply.get<std::string>();
  } else if constexpr (is_optional<T>::value) {
    if (reply.is_null()) return T{};
    auto inner = read_reply<typename T::value_type>(reply);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return T(std::move(*inner));
  } else if constexpr (is_vector<T>::value) {
    if (!reply.is_array()) return std::unexpected(wrong_kind(reply, "a sequence"));
    T out;
    out.reserve(reply.size());
    for (const auto& element : reply) {
      auto item = read_reply<typename T::value_type>(element);
      if (!item) return std::unexpected(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  } else {
    static_assert(json::Codable<T>, "a reply type is a JSON value, bool, text, a declared record, or an optional or "
                                    "list of one of these");
    auto read = json::from_value<T>(reply);
    if (!read) return std::unexpected(describe(read.error()));
    return std::move(*read);
  }
}

}  // namespace detail

// Calls `op` with `args` and reads its reply as T. The engine's error becomes
// to_cmd_error's text; a reply of another shape "{op}: unexpected reply: {e}".
template <class T>
boost::asio::awaitable<std::expected<T, std::string>> call_op(client::engine_client::EngineOps& engine,
                                                              std::string op, json::Value args) {
  auto sent = engine.call(op, std::move(args));
  auto reply = co_await std::move(sent);
  if (!reply) co_return std::unexpected(to_cmd_error(reply.error()));
  auto read = detail::read_reply<T>(*reply);
  if (!read) co_return std::unexpected(unexpected_reply_text(op, read.error()));
  co_return std::move(*read);
}

}  // namespace kavrel::ops
