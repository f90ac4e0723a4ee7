#pragma once
// The binary WebSocket frames of the speech gateway and the cloud voice service: the audio upload
// frame "KAPC", the recognition request frame "KASR" (encoder output, or audio uploaded before),
// and the synthesis audio frame the voice service sends back. Every multi-byte field is
// little-endian; audio is mono. The encoders build complete messages; sending them is the caller's.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::asr::qwen::wire {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kAudioFrameHeaderBytes = 28;
inline constexpr std::size_t kRequestHeaderBytes = 42;
inline constexpr std::size_t kSynthesisHeaderBytes = 16;
// The most samples one "KAPC" frame carries.
inline constexpr std::size_t kAudioFrameSamples = 32768;

// "KASR" flag bits.
inline constexpr std::uint8_t kFlagFinal = 1;
inline constexpr std::uint8_t kFlagEncoderOutput = 2;
inline constexpr std::uint8_t kFlagLanguages = 4;
inline constexpr std::uint8_t kFlagUploadedAudio = 8;

// A float sample as sent: round-half-away-from-zero of clamp(x, -1, 1) x 32767; not a number
// gives 0.
std::int16_t to_s16(float x);
std::vector<std::int16_t> to_s16(std::span<const float> samples);

// The biasing hash of the "KASR" header: 0 when the text is blank, else the 64-bit FNV-1a hash of
// its bytes, 1 when that comes out below 2.
std::uint64_t biasing_hash(std::string_view biasing_text);

// One "KAPC" frame: header, then the samples.
Bytes encode_audio_frame(std::uint64_t upload_tag, std::uint64_t upload_key, std::uint32_t first_sample,
                         std::span<const std::int16_t> samples);

// The samples cut into "KAPC" frames of at most 32768 samples; each frame's first sample index is
// the start index plus the samples before it, wrapping at 32 bits. No samples give no frames.
std::vector<Bytes> audio_frames(std::uint64_t upload_tag, std::uint64_t upload_key, std::uint32_t first_sample,
                                std::span<const std::int16_t> samples);

// The encoder-output "KASR" frame: floor(values / width) rows of `width` half floats (width 0 or 1
// means 1; a trailing partial row is dropped). The 16-bit row and index counts are kept within
// range: at most 65535 rows and 65535 language indices are sent.
Bytes encode_embedding_frame(bool final, std::uint64_t request_number, std::uint64_t stream_id,
                             std::uint64_t attempt, std::uint64_t biasing_hash, std::span<const std::int16_t> languages,
                             std::span<const float> values, std::size_t width);

// The uploaded-audio "KASR" frame's request.
struct CloudAudioRequest {
  std::vector<std::int16_t> languages;
  std::uint64_t request_number = 0;
  std::uint64_t stream_id = 0;
  std::uint64_t attempt = 0;
  std::uint64_t biasing_hash = 0;
  std::uint64_t audio_id = 0;
  std::uint32_t sample_count = 0;
  std::uint8_t final = 0;  // OR-ed into the flags byte
};
Bytes encode_cloud_audio_frame(const CloudAudioRequest& request);

struct FrameError {
  enum class Kind : std::uint8_t { TooShort, BadVersion, OddPayload };
  Kind kind = Kind::TooShort;
  std::uint8_t version = 0;  // the version read, for BadVersion

  std::string fmt() const;
  bool operator==(const FrameError&) const = default;
};

struct SynthesisAudio {
  std::uint64_t request_id = 0;
  std::uint32_t sequence = 0;
  bool last = false;
  std::vector<float> samples;  // s16 / 32768
};

// A synthesis audio frame of the cloud voice service.
std::expected<SynthesisAudio, FrameError> parse_audio_frame(std::span<const std::uint8_t> bytes);

// IEEE 754 half precision, round to nearest even.
std::uint16_t to_half(float x);

}  // namespace kavrel::asr::qwen::wire
