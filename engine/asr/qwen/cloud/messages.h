#pragma once
// The JSON text messages of the speech gateway ("kasr/1" and "kasr-audio/1"): what the engine
// sends (`ClientMsg`) and what a recognition node sends back (`ServerMsg`). Every message is one
// WebSocket text frame holding one JSON object whose key "t" names it; the binary recognition and
// audio frames beside them are engine/asr/qwen/wire.h's.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/io.h"

namespace kavrel::asr::qwen::cloud {

inline constexpr std::string_view kStreamProtocol = "kasr/1";
inline constexpr std::string_view kAudioProtocol = "kasr-audio/1";

// ---- engine to node ----

namespace client {
struct Hello {
  std::string lease;  // always empty
  std::string client;
  std::vector<std::string> lang_names;
  std::uint32_t units = 1;
  // Written only when set: the key is left out, never written as null.
  std::optional<std::string> model;
};
struct BiasingSet {
  std::uint64_t hash = 0;
  std::string terms;
};
struct Cancel {
  std::uint64_t req_id = 0;
};
struct Ping {
  std::uint64_t ts = 0;
};
}  // namespace client

struct ClientMsg {
  using Variant = std::variant<client::Hello, client::BiasingSet, client::Cancel, client::Ping>;
  Variant value;

  // Compact JSON, "t" first, the fields in their fixed order. Never fails: text that is not valid
  // UTF-8 is written with each bad sequence as U+FFFD.
  std::string to_json() const;
};

// The hash a "biasing_set" carries: the 64-bit FNV-1a hash of the terms' bytes, 1 when that comes
// out as 0 or 1 (0 means "no biasing" in recognition frames).
std::uint64_t biasing_set_hash(std::string_view terms) noexcept;

// ---- node to engine ----

struct ResultMs {
  std::uint32_t wait = 0;
  std::uint32_t prefill = 0;
  std::uint32_t gen = 0;
  std::uint32_t total = 0;
  std::optional<std::uint32_t> enc;
  std::optional<std::uint32_t> enc_wait;
};

namespace server {
struct Ready {
  std::string node;
  std::string region;
  std::uint64_t lease_exp = 0;
  std::optional<std::string> model;
};
struct Result {
  std::uint64_t req_id = 0;
  std::uint64_t stream_id = 0;
  std::uint64_t seq_no = 0;
  bool is_final = false;
  std::string text;
  std::optional<std::string> verdict;
  std::optional<float> conf;
  std::uint64_t n_tokens = 0;
  std::uint8_t passes = 0;
  ResultMs ms;
};
struct Dropped {
  std::uint64_t req_id = 0;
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
}  // namespace server

struct ServerMsg {
  using Variant =
      std::variant<server::Ready, server::Result, server::Dropped, server::Drain, server::Error, server::Pong>;
  Variant value;

  // One message's text: one JSON object tagged by "t" (anywhere in it). Unknown keys are skipped;
  // an unknown or missing tag, a repeated key, a missing required field, a wrong type, an integer
  // outside its width or written with a fraction or exponent fail with the reader's message.
  static ::kavrel::json::Result<ServerMsg> deserialize(std::string_view text);
  // The index of a "t" value among "ready", "result", "dropped", "drain", "error", "pong", or the
  // reader's text for any other word.
  static std::expected<std::size_t, std::string> variant_of(std::string_view tag);
};

}  // namespace kavrel::asr::qwen::cloud

KAVREL_JSON_DECLARE(kavrel::asr::qwen::cloud::ResultMs);
KAVREL_JSON_DECLARE(kavrel::asr::qwen::cloud::ClientMsg::Variant);
KAVREL_JSON_DECLARE(kavrel::asr::qwen::cloud::ServerMsg::Variant);
