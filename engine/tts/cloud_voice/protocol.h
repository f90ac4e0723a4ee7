#pragma once
// The wire of the cloud voice ("kvoice/1"): where the voice service lives, every
// message in either direction and the binary audio frame. One connection per
// synthesis worker; text frames hold one JSON object each, tagged by "t", binary
// frames carry the audio of a sentence.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/io.h"

namespace kavrel::tts::cloud_voice {

inline constexpr std::string_view kVoiceProtocol = "kvoice/1";
// The rest after a refused upgrade that neither "Retry-After" nor a 401 decides.
inline constexpr std::uint64_t kRefusalRestSeconds = 600;

// ---- the address ----

// The voice URL beside a speech gateway URL: trimmed of Unicode white space, a URL ending in
// "/v1/stream" with at least one character before it has that tail replaced by "/v1/voice".
// Anything else has no voice URL.
std::optional<std::string> voice_url_for(std::string_view speech_gateway);
// voice_url_for the speech gateway of the current endpoint set, read at every call.
std::optional<std::string> voice_url();

// ---- engine to node ----

struct Hello {
  std::string lease;  // always empty from this engine
  std::string client;
};
struct Say {
  std::uint64_t id = 0;
  std::string text;
  std::string lang;
  std::string voice;
  std::optional<std::uint32_t> seed;  // left out when none
};
struct Cancel {
  std::uint64_t id = 0;
};
struct Flush {};
struct Ping {
  std::uint64_t ts = 0;
};
using VoiceClientMsg = std::variant<Hello, Say, Cancel, Flush, Ping>;

// The compact JSON text, "t" first, the keys in their fixed order. Fails only on text that is not
// valid UTF-8, with the writer's message.
std::expected<std::string, std::string> encode(const VoiceClientMsg& message);

// ---- node to engine ----

struct AudioFormat {
  std::uint32_t rate = 0;
  std::string format;
  std::uint32_t frame_samples = 0;
};
struct FrameCap {
  float per_weight = 0;
  float base = 0;
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  friend bool operator==(const FrameCap&, const FrameCap&) = default;
};
// The device's own cap, which a node's is compared with.
inline constexpr FrameCap kDeviceFrameCap{4.0F, 80.0F, 150, 900};

struct VoiceMs {
  std::uint32_t queue = 0;
  std::uint32_t synth = 0;
  std::uint32_t total = 0;
};
enum class VoiceEndReason { Done, Cancelled, Cap, Busy, Refused, Error };

struct Ready {
  std::string node;
  std::string region;
  std::uint64_t lease_exp = 0;
  std::string proto;
  std::vector<std::string> features;
  std::vector<std::string> langs;
  std::vector<std::string> voices;
  AudioFormat audio;
  std::uint64_t max_text_chars = 0;
  std::uint32_t max_inflight = 0;
  FrameCap cap;
};
struct Start {
  std::uint64_t id = 0;
  std::uint32_t queue_ms = 0;
};
struct End {
  std::uint64_t id = 0;
  VoiceEndReason reason = VoiceEndReason::Done;
  std::optional<std::string> code;
  std::uint32_t audio_ms = 0;
  std::uint32_t frames = 0;
  std::uint32_t chunks = 0;
  VoiceMs ms;
  std::optional<std::uint32_t> retry_after_s;
};
struct Drain {
  std::string reason;
  std::uint32_t retry_after_s = 0;
};
struct Error {
  std::string code;
  std::string message;
};
struct Pong {
  std::uint64_t ts = 0;
  std::uint64_t node_ts = 0;
};

struct VoiceServerMsg {
  using Variant = std::variant<Ready, Start, End, Drain, Error, Pong>;
  Variant value;

  // One frame's text: exactly one JSON object (space, tab, CR and LF around it allowed) tagged by
  // "t" anywhere in it. Unknown keys are ignored; an unknown tag, a missing or repeated field, a
  // wrong type or a number outside its width fails with the reader's message.
  static json::Result<VoiceServerMsg> deserialize(std::string_view text);
};

}  // namespace kavrel::tts::cloud_voice

namespace kavrel::wire {

// One binary audio frame: a 16-byte header (version 1, flags with bit 0 for the sentence's last
// frame, two reserved bytes, seq and id, little-endian) and then signed 16-bit samples.
struct VoiceFrame {
  std::uint64_t id = 0;
  std::uint32_t seq = 0;
  bool last = false;
  std::vector<float> samples;  // each sample / 32768
};
inline constexpr std::size_t kVoiceFrameHeader = 16;

// "audio frame shorter than its header", "audio frame version N" or "audio frame payload is not
// whole s16 samples".
std::expected<VoiceFrame, std::string> decode_voice_frame(std::span<const std::byte> bytes);
std::expected<VoiceFrame, std::string> decode_voice_frame(std::string_view bytes);

}  // namespace kavrel::wire

KAVREL_JSON_DECLARE(kavrel::tts::cloud_voice::AudioFormat);
KAVREL_JSON_DECLARE(kavrel::tts::cloud_voice::FrameCap);
KAVREL_JSON_DECLARE(kavrel::tts::cloud_voice::VoiceMs);
KAVREL_JSON_DECLARE(kavrel::tts::cloud_voice::VoiceEndReason);
KAVREL_JSON_DECLARE(kavrel::tts::cloud_voice::VoiceClientMsg);
KAVREL_JSON_DECLARE(kavrel::tts::cloud_voice::VoiceServerMsg::Variant);
