#pragma once
// Clips as in-memory WAV files: 16 kHz, mono, 16-bit integer PCM, and the
// sample conversion shared with the utterance audio.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace kavrel::audio::wav {

inline constexpr std::uint32_t kClipRate = 16000;
inline constexpr std::size_t kHeaderBytes = 44;

struct WavError {
  std::string message;
};

// A float sample as 16-bit PCM: clamped to [-1, 1], times 32767, toward zero (never -32768).
std::int16_t to_pcm16(float sample) noexcept;

// The samples as signed 16-bit little-endian bytes, each through to_pcm16.
std::vector<std::uint8_t> pcm16_bytes(std::span<const float> samples);

// A complete WAV file of the samples at `rate` (16 kHz when not given). Fails only when the data
// would not fit the format's 32-bit size fields.
std::expected<std::vector<std::uint8_t>, WavError> encode_mono16(std::span<const float> samples,
                                                                 std::uint32_t rate = kClipRate);

}  // namespace kavrel::audio::wav
