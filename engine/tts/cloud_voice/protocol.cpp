/*
 * Turns the voice messages into JSON text and back, and unpacks the binary audio frames into float
 * samples. The Describe specialisations are tables that tie each struct member to its key; encode
 * and VoiceServerMsg::deserialize hand the two message variants to the JSON library, which works
 * from those tables. Audio does not pass through JSON: decode_voice_frame reads its header and
 * samples byte by byte. The functions keep no state between calls, and bad input comes back as an
 * error value whose text the caller can report.
 */
#include "engine/tts/cloud_voice/protocol.h"

#include <array>
#include <cstring>

#include "core/endpoints/endpoints.h"
#include "core/json/record.h"

namespace v = kavrel::tts::cloud_voice;

// ---- engine to node ----

template <>
struct kavrel::json::Describe<v::Hello> {
  using T = v::Hello;
  static constexpr std::string_view name = "Hello";
  static constexpr auto fields = std::tuple{field("lease", &T::lease), field("client", &T::client)};
};
template <>
struct kavrel::json::Describe<v::Say> {
  using T = v::Say;
  static constexpr std::string_view name = "Say";
  // A Say without a seed is written with no "seed" key at all, rather than with a null.
  static constexpr auto fields = std::tuple{field("id", &T::id), field("text", &T::text), field("lang", &T::lang),
                                            field("voice", &T::voice), field("seed", &T::seed).omit_if_none()};
};
template <>
struct kavrel::json::Describe<v::Cancel> {
  using T = v::Cancel;
  static constexpr std::string_view name = "Cancel";
  static constexpr auto fields = std::tuple{field("id", &T::id)};
};
template <>
struct kavrel::json::Describe<v::Ping> {
  using T = v::Ping;
  static constexpr std::string_view name = "Ping";
  static constexpr auto fields = std::tuple{field("ts", &T::ts)};
};
template <>
struct kavrel::json::Describe<v::VoiceClientMsg> {
  static constexpr std::string_view name = "VoiceClientMsg";
  static constexpr std::string_view tag = "t";
  // These words carry no type of their own, so they pair with the alternatives of VoiceClientMsg
  // by position: index 1 is "say" and Say. Reordering one list without the other would send
  // messages under the wrong tag.
  static constexpr std::array<std::string_view, 5> words = {"hello", "say", "cancel", "flush", "ping"};
};
// Comes after the descriptions of the alternatives, because C++ wants a specialisation declared
// before the first use that would instantiate it.
KAVREL_JSON_DEFINE(v::VoiceClientMsg);

// ---- node to engine ----

template <>
struct kavrel::json::Describe<v::AudioFormat> {
  using T = v::AudioFormat;
  static constexpr std::string_view name = "AudioFormat";
  static constexpr auto fields =
      std::tuple{field("rate", &T::rate), field("format", &T::format), field("frame_samples", &T::frame_samples)};
};
// AudioFormat and FrameCap are members of Ready, VoiceMs and VoiceEndReason of End, so all four
// are described before the messages that hold them.
KAVREL_JSON_DEFINE(v::AudioFormat);

template <>
struct kavrel::json::Describe<v::FrameCap> {
  using T = v::FrameCap;
  static constexpr std::string_view name = "FrameCap";
  static constexpr auto fields = std::tuple{field("per_weight", &T::per_weight), field("base", &T::base),
                                            field("min", &T::min), field("max", &T::max)};
};
KAVREL_JSON_DEFINE(v::FrameCap);

template <>
struct kavrel::json::Describe<v::VoiceMs> {
  using T = v::VoiceMs;
  static constexpr std::string_view name = "VoiceMs";
  static constexpr auto fields =
      std::tuple{field("queue", &T::queue), field("synth", &T::synth), field("total", &T::total)};
};
KAVREL_JSON_DEFINE(v::VoiceMs);

template <>
struct kavrel::json::Describe<v::VoiceEndReason> {
  using E = v::VoiceEndReason;
  static constexpr std::string_view name = "VoiceEndReason";
  // Each word names its enumerator, so unlike the tag lists this one does not depend on the order
  // of the enum.
  static constexpr std::array words = {word("done", E::Done),       word("cancelled", E::Cancelled),
                                       word("cap", E::Cap),         word("busy", E::Busy),
                                       word("refused", E::Refused), word("error", E::Error)};
};
KAVREL_JSON_DEFINE(v::VoiceEndReason);

template <>
struct kavrel::json::Describe<v::Ready> {
  using T = v::Ready;
  static constexpr std::string_view name = "Ready";
  // A node may leave out "features", which then reads as an empty list. Reading checks shape only:
  // "proto" is taken as any string and is not compared with kVoiceProtocol here.
  static constexpr auto fields = std::tuple{
      field("node", &T::node),
      field("region", &T::region),
      field("lease_exp", &T::lease_exp),
      field("proto", &T::proto),
      field("features", &T::features).defaulted(),
      field("langs", &T::langs),
      field("voices", &T::voices),
      field("audio", &T::audio),
      field("max_text_chars", &T::max_text_chars),
      field("max_inflight", &T::max_inflight),
      field("cap", &T::cap)};
};
template <>
struct kavrel::json::Describe<v::Start> {
  using T = v::Start;
  static constexpr std::string_view name = "Start";
  static constexpr auto fields = std::tuple{field("id", &T::id), field("queue_ms", &T::queue_ms)};
};
template <>
struct kavrel::json::Describe<v::End> {
  using T = v::End;
  static constexpr std::string_view name = "End";
  static constexpr auto fields =
      std::tuple{field("id", &T::id),         field("reason", &T::reason),
                 field("code", &T::code),     field("audio_ms", &T::audio_ms),
                 field("frames", &T::frames), field("chunks", &T::chunks),
                 field("ms", &T::ms),         field("retry_after_s", &T::retry_after_s)};
};
template <>
struct kavrel::json::Describe<v::Drain> {
  using T = v::Drain;
  static constexpr std::string_view name = "Drain";
  static constexpr auto fields = std::tuple{field("reason", &T::reason), field("retry_after_s", &T::retry_after_s)};
};
template <>
struct kavrel::json::Describe<v::Error> {
  using T = v::Error;
  static constexpr std::string_view name = "Error";
  static constexpr auto fields = std::tuple{field("code", &T::code), field("message", &T::message)};
};
template <>
struct kavrel::json::Describe<v::Pong> {
  using T = v::Pong;
  static constexpr std::string_view name = "Pong";
  static constexpr auto fields = std::tuple{field("ts", &T::ts), field("node_ts", &T::node_ts)};
};
template <>
struct kavrel::json::Describe<v::VoiceServerMsg::Variant> {
  static constexpr std::string_view name = "VoiceServerMsg";
  static constexpr std::string_view tag = "t";
  // Same order as the alternatives of VoiceServerMsg::Variant, since the position picks the type
  // to read.
  static constexpr std::array<std::string_view, 6> words = {"ready", "start", "end", "drain", "error", "pong"};
  // A frame holds an object, never the array form of a tagged record.
  static constexpr std::string_view object_only = "invalid type: expected an object";
};
KAVREL_JSON_DEFINE(v::VoiceServerMsg::Variant);

namespace kavrel::tts::cloud_voice {

std::optional<std::string> voice_url_for(std::string_view speech_gateway) {
  return endpoint::gateway_service_url(speech_gateway, "/v1/voice");
}

// The voice service has no endpoint entry of its own here; its address is derived from
// asr_gateway, so a change of that entry moves the voice URL too.
std::optional<std::string> voice_url() { return voice_url_for(host::endpoints().asr_gateway); }

std::expected<std::string, std::string> encode(const VoiceClientMsg& message) {
  auto text = json::to_text(message);
  if (!text) return std::unexpected(text.error().text());
  return std::move(*text);
}

// Reads the bare variant, the type that has a description, and wraps it afterwards; the reader's
// error is passed on unchanged.
json::Result<VoiceServerMsg> VoiceServerMsg::deserialize(std::string_view text) {
  auto value = json::from_text<Variant>(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return VoiceServerMsg{std::move(*value)};
}

}  // namespace kavrel::tts::cloud_voice

namespace kavrel::wire {

std::expected<VoiceFrame, std::string> decode_voice_frame(std::span<const std::byte> bytes) {
  // Must come first: the header reads below index up to byte 15 without a check, and the payload
  // size is a subtraction that would wrap on a shorter frame.
  if (bytes.size() < kVoiceFrameHeader) return std::unexpected(std::string("audio frame shorter than its header"));
  // Widened to 64 bits before any shift, because the id's last byte is shifted by 56, which would
  // be undefined on a 32-bit int.
  auto byte = [&](std::size_t i) { return std::to_integer<std::uint64_t>(bytes[i]); };
  // Builds a number from its lowest byte up, whatever the byte order of the machine: bytes 34 12
  // in hex give 0x34 | 0x12 << 8 = 0x1234.
  auto little = [&](std::size_t at, std::size_t count) {
    std::uint64_t out = 0;
    for (std::size_t i = 0; i < count; ++i) out |= byte(at + i) << (8 * i);
    return out;
  };
  const auto version = static_cast<unsigned>(byte(0));
  if (version != 1) return std::unexpected("audio frame version " + std::to_string(version));
  // A frame of 19 bytes has 3 payload bytes and is refused; one of exactly 16 passes and yields no
  // samples, so a frame can carry the last flag alone.
  if ((bytes.size() - kVoiceFrameHeader) % 2 != 0)
    return std::unexpected(std::string("audio frame payload is not whole s16 samples"));
  VoiceFrame frame;
  // Only bit 0 is looked at; the other flag bits and the reserved bytes 2 and 3 are ignored,
  // whatever they hold.
  frame.last = (byte(1) & 1U) != 0;
  frame.seq = static_cast<std::uint32_t>(little(4, 4));
  frame.id = little(8, 8);
  const std::size_t count = (bytes.size() - kVoiceFrameHeader) / 2;
  frame.samples.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto raw = static_cast<std::uint16_t>(little(kVoiceFrameHeader + 2 * i, 2));
    // The step through int16_t restores the sign: 0x8000 becomes -32768 and then -1.0, while
    // 0x7FFF becomes 32767 / 32768, just under 1. Without it, negative samples would come out
    // between 1 and 2.
    frame.samples[i] = static_cast<float>(static_cast<std::int16_t>(raw)) / 32768.0F;
  }
  return frame;
}

std::expected<VoiceFrame, std::string> decode_voice_frame(std::string_view bytes) {
  // Views the same memory as bytes without copying. The returned frame owns its samples, so the
  // text buffer need not outlive the call.
  return decode_voice_frame(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

}  // namespace kavrel::wire
