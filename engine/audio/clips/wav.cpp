#include "engine/audio/clips/wav.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kavrel::audio::wav {

namespace {

void put_u16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v & 0xFF);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF);
}

void put_tag(std::vector<std::uint8_t>& out, std::size_t at, const char (&tag)[5]) {
  std::copy_n(tag, 4, out.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

std::int16_t to_pcm16(float sample) noexcept {
  // NaN compares false both ways and would survive a clamp: it becomes silence.
  if (std::isnan(sample)) return 0;
  const float clamped = std::clamp(sample, -1.0F, 1.0F);
  return static_cast<std::int16_t>(clamped * 32767.0F);  // conversion truncates toward zero
}

std::vector<std::uint8_t> pcm16_bytes(std::span<const float> samples) {
  std::vector<std::uint8_t> out(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto v = static_cast<std::uint16_t>(to_pcm16(samples[i]));
    put_u16(out, 2 * i, v);
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, WavError> encode_mono16(std::span<const float> samples, std::uint32_t rate) {
  constexpr std::uint64_t kMaxData = std::numeric_limits<std::uint32_t>::max() - 36;
  if (std::uint64_t{samples.size()} * 2 > kMaxData)
    return std::unexpected(WavError{"too many samples for a WAV file: " + std::to_string(samples.size())});

  std::vector<std::uint8_t> out(kHeaderBytes, 0);
  put_tag(out, 0, "RIFF");
  put_tag(out, 8, "WAVE");
  put_tag(out, 12, "fmt ");
  put_u32(out, 16, 16);
  put_u16(out, 20, 1);  // integer PCM
  put_u16(out, 22, 1);  // mono
  put_u32(out, 24, rate);
  put_u32(out, 28, rate * 2);
  put_u16(out, 32, 2);
  put_u16(out, 34, 16);
  put_tag(out, 36, "data");

  std::vector<std::uint8_t> data = pcm16_bytes(samples);
  out.insert(out.end(), data.begin(), data.end());
  const auto data_bytes = static_cast<std::uint32_t>(data.size());
  put_u32(out, 4, 36 + data_bytes);
  put_u32(out, 40, data_bytes);
  return out;
}

}  // namespace kavrel::audio::wav
