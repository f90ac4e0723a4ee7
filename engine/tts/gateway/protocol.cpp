/*
 * Defines the JSON form of the messages exchanged with a synthesis node, the headers of the
 * upgrade request, and how long to wait after a refusal. The Describe specializations name each
 * record's fields, and the two message variants add a tag "t" that selects the record. encode()
 * writes client messages and TtsServerMsg::deserialize() reads server messages through these
 * descriptions. They must stand before the code that uses them, as a template cannot be
 * specialized after its first implicit instantiation.
 */
#include "engine/tts/gateway/protocol.h"

#include <algorithm>
#include <array>
#include <limits>

#include "core/endpoints/endpoints.h"
#include "core/http/api_headers.h"
#include "core/http/response.h"
#include "core/json/record.h"

namespace g = kavrel::tts::gateway;

// ---- the records ----

template <>
struct kavrel::json::Describe<g::Hello> {
  using T = g::Hello;
  static constexpr std::string_view name = "Hello";
  static constexpr auto fields = std::tuple{field("lease", &T::lease), field("client", &T::client)};
};
template <>
struct kavrel::json::Describe<g::Say> {
  using T = g::Say;
  static constexpr std::string_view name = "Say";
  // Without a language the "lang" key is left out entirely rather than written as null.
  static constexpr auto fields = std::tuple{field("id", &T::id), field("text", &T::text), field("seed", &T::seed),
                                            field("lang", &T::lang).omit_if_none()};
};
template <>
struct kavrel::json::Describe<g::Cancel> {
  using T = g::Cancel;
  static constexpr std::string_view name = "Cancel";
  static constexpr auto fields = std::tuple{field("id", &T::id)};
};
template <>
struct kavrel::json::Describe<g::Ping> {
  using T = g::Ping;
  static constexpr std::string_view name = "Ping";
  static constexpr auto fields = std::tuple{field("ts", &T::ts)};
};
template <>
struct kavrel::json::Describe<g::TtsClientMsg> {
  static constexpr std::string_view name = "TtsClientMsg";
  static constexpr std::string_view tag = "t";
  // The words have no type beside them, so their order is what ties them to the message types:
  // hello, say, cancel, ping. A new message needs its word at the matching position.
  static constexpr std::array<std::string_view, 4> words = {"hello", "say", "cancel", "ping"};
};
KAVREL_JSON_DEFINE(g::TtsClientMsg);

template <>
struct kavrel::json::Describe<g::TtsMs> {
  using T = g::TtsMs;
  static constexpr std::string_view name = "TtsMs";
  static constexpr auto fields =
      std::tuple{field("queue", &T::queue), field("first", &T::first), field("total", &T::total)};
};
KAVREL_JSON_DEFINE(g::TtsMs);

template <>
struct kavrel::json::Describe<g::Ready> {
  using T = g::Ready;
  static constexpr std::string_view name = "Ready";
  static constexpr auto fields =
      std::tuple{field("node", &T::node), field("region", &T::region), field("lease_exp", &T::lease_exp),
                 field("max_text_chars", &T::max_text_chars), field("features", &T::features).defaulted()};
};
template <>
struct kavrel::json::Describe<g::Tokens> {
  using T = g::Tokens;
  static constexpr std::string_view name = "Tokens";
  static constexpr auto fields = std::tuple{field("id", &T::id), field("tokens", &T::tokens)};
};
template <>
struct kavrel::json::Describe<g::Done> {
  using T = g::Done;
  static constexpr std::string_view name = "Done";
  static constexpr auto fields =
      std::tuple{field("id", &T::id), field("n", &T::n), field("text_tokens", &T::text_tokens),
                 field("ms", &T::ms), field("anchored", &T::anchored).defaulted(false)};
};
template <>
struct kavrel::json::Describe<g::Dropped> {
  using T = g::Dropped;
  static constexpr std::string_view name = "Dropped";
  static constexpr auto fields = std::tuple{field("id", &T::id), field("reason", &T::reason)};
};
template <>
struct kavrel::json::Describe<g::Drain> {
  using T = g::Drain;
  static constexpr std::string_view name = "Drain";
  static constexpr auto fields =
      std::tuple{field("reason", &T::reason), field("reconnect_after_ms", &T::reconnect_after_ms)};
};
template <>
struct kavrel::json::Describe<g::Error> {
  using T = g::Error;
  static constexpr std::string_view name = "Error";
  static constexpr auto fields = std::tuple{field("code", &T::code), field("message", &T::message)};
};
template <>
struct kavrel::json::Describe<g::Pong> {
  using T = g::Pong;
  static constexpr std::string_view name = "Pong";
  static constexpr auto fields = std::tuple{field("ts", &T::ts), field("node_ts", &T::node_ts)};
};

template <>
struct kavrel::json::Describe<g::TtsServerMsg::Variant> {
  static constexpr std::string_view name = "TtsServerMsg";
  static constexpr std::string_view tag = "t";
  // Order matters here as it does for the client's words: a word out of place would decode a
  // message as the wrong record.
  static constexpr std::array<std::string_view, 7> words = {"ready", "tokens", "done", "dropped",
                                                            "drain", "error",  "pong"};
};
KAVREL_JSON_DEFINE(g::TtsServerMsg::Variant);

namespace kavrel::tts::gateway {

// ---- the gateway's address ----

std::optional<std::string> tts_url_for(std::string_view speech_gateway) {
  // The synthesis address is derived from the speech gateway's address and this path. An empty
  // result is passed on for the caller to handle.
  return endpoint::gateway_service_url(speech_gateway, "/v1/tts");
}

std::optional<std::string> tts_url() { return tts_url_for(host::endpoints().asr_gateway); }

// ---- the upgrade request ----

HeaderList upgrade_headers(std::string_view token, std::string_view protocol, std::string_view client_version) {
  HeaderList out;
  auto add = [&out](std::string_view name, std::string value) {
    // A value that cannot stand in a header is left out without an error, so the request then goes
    // out lacking that header.
    if (http::is_valid_header_value(value)) out.emplace_back(std::string(name), std::move(value));
  };
  add("Authorization", "Bearer " + std::string(token));
  add("Sec-WebSocket-Protocol", std::string(protocol));
  add("X-Client-Version", std::string(client_version));
  return out;
}

// ---- a refused upgrade ----

std::chrono::steady_clock::duration RetryWait::duration() const noexcept {
  using D = std::chrono::steady_clock::duration;
  using Rep = D::rep;
  constexpr Rep kMax = std::numeric_limits<Rep>::max();
  constexpr Rep kPerSecond = std::chrono::duration_cast<D>(std::chrono::seconds(1)).count();
  // Compares before multiplying, because signed overflow is undefined. On a clock that counts
  // nanoseconds, 9223372036 s still fits and one second more gives D::max().
  if (seconds > static_cast<std::uint64_t>(kMax / kPerSecond)) return D::max();
  const Rep whole = static_cast<Rep>(seconds) * kPerSecond;
  const Rep part = std::chrono::duration_cast<D>(std::chrono::nanoseconds(nanos)).count();
  // The seconds may fit while the sum does not: 9223372036 s leaves room for 854775807 ns, so
  // 900000000 ns on top gives D::max().
  if (part > kMax - whole) return D::max();
  return D(whole + part);
}

std::chrono::steady_clock::time_point RetryWait::after(std::chrono::steady_clock::time_point from) const noexcept {
  using TP = std::chrono::steady_clock::time_point;
  const auto wait = duration();
  // Checks the room left before TP::max() instead of adding first. A saturated wait thus becomes
  // the latest time point and does not wrap into the past.
  if (wait > TP::max() - from) return TP::max();
  return from + wait;
}

std::optional<std::uint64_t> retry_after_seconds(std::string_view value) {
  // One leading plus sign is accepted, so "+120" gives 120. A lone "+" is empty after this and
  // gives no value.
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t out = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : value) {
    // Anything but digits rejects the whole value: "1.5", " 5" and the HTTP date form all give
    // nullopt, and refusal_wait then falls back to the status.
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests whether out * 10 + digit would pass the maximum. With out at 1844674407370955161, a 5
    // still fits and a 6 gives nullopt.
    if (out > (kMax - digit) / 10) return std::nullopt;
    out = out * 10 + digit;
  }
  return out;
}

RetryWait refusal_wait(int status, const HeaderList& headers, std::uint64_t default_seconds) {
  // A readable "Retry-After" comes first, even for a 401, and a value of 0 means no wait. Without
  // one, a 401 waits 60 s whatever the default, and a 503 with default 30 waits 30 s.
  if (auto value = http::find_header(headers, "Retry-After")) {
    if (auto seconds = retry_after_seconds(*value)) return RetryWait::of_seconds(*seconds);
  }
  if (status == 401) return RetryWait::of_seconds(60);
  return RetryWait::of_seconds(default_seconds);
}

std::string refusal_message(int status) { return "gateway answered " + std::to_string(status); }

// ---- the messages ----

std::expected<std::string, std::string> encode(const TtsClientMsg& message) {
  auto text = json::to_text(message);
  if (!text) return std::unexpected(text.error().text());
  return std::move(*text);
}

bool Ready::anchors() const noexcept {
  // Looks for the exact word "anchor"; open_task stores the answer in the link, and speak_task
  // uses it to decide whether to send a language.
  return std::find(features.begin(), features.end(), "anchor") != features.end();
}

json::Result<TtsServerMsg> TtsServerMsg::deserialize(std::string_view text) {
  auto value = json::from_text<Variant>(text);
  // Malformed text comes back as an error, which read_next reports as "bad frame: ".
  if (!value) return std::unexpected(std::move(value.error()));
  return TtsServerMsg{std::move(*value)};
}

// Maps a tag word to its position among the server messages without needing a message body.
std::expected<std::size_t, std::string> TtsServerMsg::visit_variant(std::string_view tag) {
  return json::variant_index<Variant>(tag);
}

}  // namespace kavrel::tts::gateway
