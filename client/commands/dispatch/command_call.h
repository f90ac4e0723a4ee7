#pragma once
// Inside the command path: what a command body sees of its call, the argument
// readers with their error texts, and the reply helpers. Only the command
// bodies include this.
//
// An asynchronous body is a coroutine, a synchronous one a plain function; both
// take the call and return an Outcome:
//
//   boost::asio::awaitable<Outcome> set_voice(Call& call) {
//     auto voice = call.arg<std::string>("voice");
//     if (!voice) co_return std::unexpected(voice.error());
//     ...
//     co_return reply_null();
//   }
//
// Arguments are read in the order of the body's parameters, and the first one
// that fails ends the command with its error, before the body's work starts.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "client/commands/dispatch/handler.h"
#include "client/commands/dispatch/invocation.h"
#include "core/json/io.h"

namespace kavrel::commands {

// The compact JSON text of the reply, or the error text (sent as a JSON string).
using Outcome = std::expected<std::string, std::string>;

using AsyncBody = boost::asio::awaitable<Outcome> (*)(class Call&);
using SyncBody = Outcome (*)(class Call&);

// "command {command} missing required key {key}"
std::string missing_key_text(std::string_view command, std::string_view key);
// "command {command} expected a value for key {key} but the IPC call used a bytes payload"
std::string bytes_payload_text(std::string_view command, std::string_view key);
// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);
// "{command}: the {service} service is not available in this build"
std::string not_available_text(std::string_view command, std::string_view service);

namespace detail {
// Reads one value from the start of `text` (what follows it is not read).
// Nothing, or the JSON reader's description of the fault.
std::optional<std::string> read_value_at(std::string_view text, json::detail::TextReadFn read, void* out);
// Plain argument types: bool, std::string, the integers of 8 to 64 bits, float,
// double, json::Value and std::vector<std::string>.
template <class T>
bool read_plain(json::detail::TextSource& source, void* out);
}  // namespace detail

class Call {
 public:
  Call(const Services& services, const Invocation& invocation) : services_(services), invocation_(invocation) {}

  const Services& services() const { return services_; }
  const std::string& command() const { return invocation_.command(); }
  const std::string& window_label() const { return invocation_.window_label(); }

  // A required argument. The error is the full "invalid args ..." text.
  template <class T>
  std::expected<T, std::string> arg(std::string_view key) const {
    auto found = find(key);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::unexpected(invalid_args_text(key, command(), missing_key_text(command(), key)));
    T out{};
    if (auto fault = read_at(**found, out)) return std::unexpected(invalid_args_text(key, command(), *fault));
    return out;
  }

  // An optional argument: absent and null are both "not given".
  template <class T>
  std::expected<std::optional<T>, std::string> optional_arg(std::string_view key) const {
    auto found = find(key);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found || found->value().starts_with("null")) return std::optional<T>{};
    T out{};
    if (auto fault = read_at(**found, out)) return std::unexpected(invalid_args_text(key, command(), *fault));
    return std::optional<T>(std::move(out));
  }

 private:
  // The text of the payload member `key` from its value on; nullopt when the key
  // is absent (or the payload is no object). Fails for a bytes payload and for
  // payload text that is not JSON.
  std::expected<std::optional<std::string_view>, std::string> find(std::string_view key) const;

  template <class T>
  static std::optional<std::string> read_at(std::string_view text, T& out) {
    if constexpr (json::Codable<T>)
      return detail::read_value_at(text, &json::detail::read_text_thunk<T>, &out);
    else
      return detail::read_value_at(text, &detail::read_plain<T>, &out);
  }

  const Services& services_;
  const Invocation& invocation_;
};

// Replies.
inline Outcome reply_null() { return std::string("null"); }
Outcome reply_bool(bool value);
// A JSON string holding `text` (bytes that are not UTF-8 become U+FFFD).
std::string json_string(std::string_view text);

// The tray of the call's services (an AbsentTray when none was given).
client::tray::TraySink& tray_of(const Services& services);

}  // namespace kavrel::commands
