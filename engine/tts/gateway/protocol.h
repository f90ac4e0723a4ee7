#pragma once
// The wire of the cloud synthesis gateway ("ktts/1"): where the gateway lives,
// the upgrade request's headers, the wait after a refused upgrade, and every
// message in either direction. One conversation is one WebSocket connection;
// every message is one text frame holding one compact JSON object whose key
// "t" names it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/io.h"

namespace kavrel::tts::gateway {

inline constexpr std::string_view kSynthesisProtocol = "ktts/1";
// Speech tokens are 0..6560; a value from here up ends the sentence's speech.
inline constexpr std::int32_t kSpeechCodebookSize = 6561;

// ---- the gateway's address ----

// The synthesis URL beside a speech gateway URL: trimmed of Unicode white space, a URL ending in
// "/v1/stream" with at least one character before it has that tail replaced by "/v1/tts". Anything
// else has no synthesis gateway.
std::optional<std::string> tts_url_for(std::string_view speech_gateway);
// tts_url_for the speech gateway of the current endpoint set, read at every call.
std::optional<std::string> tts_url();

// ---- the upgrade request ----

using HeaderList = std::vector<std::pair<std::string, std::string>>;  // the same as http::HeaderMap

// "Authorization" ("Bearer " + token), "Sec-WebSocket-Protocol" and "X-Client-Version", in that
// order; a header whose value holds a control byte other than tab, or DEL, is left out.
HeaderList upgrade_headers(std::string_view token, std::string_view protocol, std::string_view client_version);

// ---- a refused upgrade ----

// A wait as the gateway's callers keep it: whole seconds and nanoseconds. Nothing here overflows:
// conversions and instants saturate at the largest value their type holds.
struct RetryWait {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;

  static RetryWait of_seconds(std::uint64_t s) noexcept { return RetryWait{s, 0}; }
  // The wait as a steady-clock duration, at most the clock's largest duration.
  std::chrono::steady_clock::duration duration() const noexcept;
  // `from` + the wait, at most the clock's last instant.
  std::chrono::steady_clock::time_point after(std::chrono::steady_clock::time_point from) const noexcept;
  friend bool operator==(const RetryWait&, const RetryWait&) = default;
};

// The seconds of a "Retry-After" value in its number form: digits with one optional leading "+",
// nothing else, at most 2^64 - 1. A date, a space, a sign "-" or a larger number: none.
std::optional<std::uint64_t> retry_after_seconds(std::string_view value);

// The wait after an HTTP answer to the upgrade: the "Retry-After" seconds when the first such
// header (any case) holds a number, else 60 s for 401, else `default_seconds`.
RetryWait refusal_wait(int status, const HeaderList& headers, std::uint64_t default_seconds);
// "gateway answered " + the status in decimal.
std::string refusal_message(int status);

// ---- engine to gateway ----

struct Hello {
  std::string lease;
  std::string client;
};
struct Say {
  std::uint64_t id = 0;
  std::string text;
  std::uint32_t seed = 0;
  // Only to a node that accepts it; when none the key is left out.
  std::optional<std::string> lang;
};
struct Cancel {
  std::uint64_t id = 0;
};
struct Ping {
  std::uint64_t ts = 0;
};
using TtsClientMsg = std::variant<Hello, Say, Cancel, Ping>;

// The compact JSON text, "t" first, the keys in their fixed order. Fails only on text that is not
// valid UTF-8, with the writer's message.
std::expected<std::string, std::string> encode(const TtsClientMsg& message);

// ---- gateway to engine ----

struct TtsMs {
  std::uint32_t queue = 0;
  std::uint32_t first = 0;
  std::uint32_t total = 0;
};

struct Ready {
  std::string node;
  std::string region;
  std::uint64_t lease_exp = 0;
  std::uint64_t max_text_chars = 0;
  std::vector<std::string> features;
  // A feature entry exactly "anchor": the node takes "lang" and reports "anchored".
  bool anchors() const noexcept;
};
struct Tokens {
  std::uint64_t id = 0;
  std::vector<std::int32_t> tokens;
};
struct Done {
  std::uint64_t id = 0;
  std::uint64_t n = 0;
  std::uint64_t text_tokens = 0;
  TtsMs ms;
  bool anchored = false;
};
struct Dropped {
  std::uint64_t id = 0;
  std::string reason;
};
struct Drain {
  std::string reason;
  std::uint64_t reconnect_after_ms = 0;
};
struct Error {
  std::string code;
  std::string message;
};
struct Pong {
  std::uint64_t ts = 0;
  std::uint64_t node_ts = 0;
};

struct TtsServerMsg {
  using Variant = std::variant<Ready, Tokens, Done, Dropped, Drain, Error, Pong>;
  Variant value;

  // One frame's text: exactly one JSON object (white space around it allowed) tagged by "t".
  // Unknown keys are ignored; an unknown tag, a missing or repeated field, a wrong type or a
  // number outside its width fails with the reader's message.
  static json::Result<TtsServerMsg> deserialize(std::string_view text);
  // The index of a "t" value among "ready", "tokens", "done", "dropped", "drain", "error", "pong",
  // or the reader's text for an unknown one (naming the seven).
  static std::expected<std::size_t, std::string> visit_variant(std::string_view tag);
};

}  // namespace kavrel::tts::gateway

KAVREL_JSON_DECLARE(kavrel::tts::gateway::TtsMs);
KAVREL_JSON_DECLARE(kavrel::tts::gateway::TtsClientMsg);
KAVREL_JSON_DECLARE(kavrel::tts::gateway::TtsServerMsg::Variant);
