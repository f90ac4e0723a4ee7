/*
 * Reads a WAV file into mono float samples and delivers them at 16 kHz and 24 kHz.
 * load_voice_recording reads the whole file, decode_wav walks its chunks and averages the
 * channels, and resample is then run once per target rate on the decoded samples. Errors travel
 * back as values, and the first one ends the load.
 */
#include "engine/tts/voiceprint/voice_recording.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include <soxr.h>

namespace kavrel::tts::cosy::engine {

namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
// With this code the header keeps the real sample format further on, in the extension of the
// format chunk.
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

// Builds the value byte by byte, so the result is little-endian on any host and needs no
// alignment. Neither this nor u32_at checks bounds; callers must have done so.
std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
bool tag_at(std::span<const std::uint8_t> b, std::size_t at, const char* tag) {
  return b.size() >= at + 4 && std::memcmp(b.data() + at, tag, 4) == 0;
}

// decode_wav fills this by position, so the order of the fields must not change.
struct Format {
  std::uint16_t code = 0;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t bits = 0;
};

// Scales integers to the range -1 to just under 1. Expects a format decode_wav has accepted: the
// default case takes everything other than 8, 16 and 24 bits as 32-bit integers.
float sample_at(std::span<const std::uint8_t> data, std::size_t at, const Format& f) {
  if (f.code == kFormatFloat) {
    const std::uint32_t bits = u32_at(data, at);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  switch (f.bits) {
    // 8-bit WAV samples are unsigned with silence at 128, so 0 becomes -1 and 128 becomes 0.
    case 8: return (static_cast<float>(data[at]) - 128.0F) / 128.0F;
    case 16: return static_cast<float>(static_cast<std::int16_t>(u16_at(data, at))) / 32768.0F;
    case 24: {
      std::int32_t v = static_cast<std::int32_t>(data[at] | (data[at + 1] << 8) | (data[at + 2] << 16));
      // Extends the sign of the 24-bit value: 0xFFFFFF becomes -1 and 0x800000 becomes -8388608,
      // which scales to -1.0.
      if (v & 0x800000) v -= 0x1000000;
      return static_cast<float>(v) / 8388608.0F;
    }
    default: return static_cast<float>(static_cast<std::int32_t>(u32_at(data, at))) / 2147483648.0F;
  }
}

}  // namespace

// Accepts 8, 16, 24 and 32-bit PCM and 32-bit float, and returns at the first data chunk. Chunks
// of other kinds are skipped.
std::expected<MonoWav, std::string> decode_wav(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 12 || !tag_at(bytes, 0, "RIFF") || !tag_at(bytes, 8, "WAVE")) {
    return std::unexpected(std::string{"not a WAV file"});
  }
  std::optional<Format> format;
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::uint32_t size = u32_at(bytes, at + 4);
    const std::size_t body = at + 8;
    const std::size_t left = bytes.size() - body;
    if (tag_at(bytes, at, "fmt ")) {
      // Both the declared size and the bytes really left are checked, since the reads below go up
      // to body + 15.
      if (size < 16 || left < 16) return std::unexpected(std::string{"format chunk cut short"});
      Format f{u16_at(bytes, body), u16_at(bytes, body + 2), u32_at(bytes, body + 4), u16_at(bytes, body + 14)};
      // The first two bytes of the sub-format, at offset 24, hold the real code, so at least 26
      // bytes are needed. In a shorter chunk the extensible code stays and is refused later as
      // unsupported.
      if (f.code == kFormatExtensible && size >= 26 && left >= 26) f.code = u16_at(bytes, body + 24);
      format = f;
    } else if (tag_at(bytes, at, "data")) {
      if (!format) return std::unexpected(std::string{"data chunk before the format chunk"});
      const Format& f = *format;
      if (f.channels == 0) return std::unexpected(std::string{"header declares 0 channels"});
      if (f.rate == 0) return std::unexpected(std::string{"header declares a sample rate of 0"});
      const bool pcm = f.code == kFormatPcm && (f.bits == 8 || f.bits == 16 || f.bits == 24 || f.bits == 32);
      const bool flt = f.code == kFormatFloat && f.bits == 32;
      if (!pcm && !flt) {
        return std::unexpected("unsupported sample format " + std::to_string(f.code) + " with " +
                               std::to_string(f.bits) + " bits");
      }
      // A cut-off recording is refused as a whole, not decoded up to the point where it ends.
      if (size > left) {
        return std::unexpected("data chunk cut short: " + std::to_string(left) + " of " + std::to_string(size) +
                               " bytes");
      }
      const std::size_t width = f.bits / 8;
      const std::span<const std::uint8_t> data = bytes.subspan(body, size);
      const std::size_t count = data.size() / width;  // a trailing partial sample is skipped
      MonoWav out;
      out.rate = f.rate;
      const std::size_t c = f.channels;
      out.samples.reserve((count + c - 1) / c);
      // Each step averages one sample per channel. Stereo 16-bit data of 10 bytes holds 5 samples,
      // giving 3 outputs, the last being its single sample divided by 2.
      for (std::size_t first = 0; first < count; first += c) {
        float sum = 0.0F;
        for (std::size_t k = first; k < std::min(first + c, count); ++k) sum += sample_at(data, k * width, f);
        out.samples.push_back(sum / static_cast<float>(c));  // a last partial group is divided by c too
      }
      return out;
    }
    // Chunks are padded to an even size.
    const std::size_t next = body + static_cast<std::size_t>(size) + (size & 1U);
    // Stops if the sum wrapped around where size_t is 32 bits, which could otherwise loop forever.
    if (next <= at) break;
    at = next;
  }
  return std::unexpected(std::string{format ? "no data chunk" : "no format chunk"});
}

std::expected<VoiceRecording, CosyError> load_voice_recording(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(CosyError::audio(path.string() + ": cannot open the file"));
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::unexpected(CosyError::audio(path.string() + ": read failed"));
  auto wav = decode_wav(bytes);
  if (!wav) return std::unexpected(CosyError::audio(path.string() + ": " + wav.error()));
  VoiceRecording out;
  // Both versions come from the decoded samples, so the 24 kHz one does not lose the band that 16
  // kHz cannot hold.
  auto at16k = resample(wav->samples, wav->rate, 16000);
  if (!at16k) return std::unexpected(std::move(at16k.error()));
  auto at24k = resample(wav->samples, wav->rate, 24000);
  if (!at24k) return std::unexpected(std::move(at24k.error()));
  out.at16k = std::move(*at16k);
  out.at24k = std::move(*at24k);
  return out;
}

std::expected<std::vector<float>, CosyError> resample(std::span<const float> samples, std::uint32_t from,
                                                      std::uint32_t to) {
  // Equal rates return a plain copy with no filtering.
  if (from == to) return std::vector<float>(samples.begin(), samples.end());
  if (from == 0 || to == 0) return std::unexpected(CosyError::audio("resampler: a sample rate of 0"));
  // The length is rounded to the nearest sample: 44100 samples at 44100 Hz become 16000 at 16 kHz.
  // One sample going from 48 kHz to 16 kHz rounds to 0 and gives an empty result.
  const auto wanted = static_cast<std::size_t>(
      std::llround(static_cast<double>(samples.size()) * static_cast<double>(to) / static_cast<double>(from)));
  std::vector<float> out(wanted);
  if (samples.empty() || wanted == 0) return out;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  std::size_t produced = 0;
  const soxr_error_t error = soxr_oneshot(from, to, 1, samples.data(), samples.size(), nullptr, out.data(),
                                          out.size(), &produced, &io, &quality, nullptr);
  if (error) return std::unexpected(CosyError::audio(std::string{"resample: "} + error));
  // The resampler reports how many samples it wrote; cutting to that count drops the unwritten
  // zeros at the end.
  out.resize(std::min(produced, wanted));
  return out;
}

}  // namespace kavrel::tts::cosy::engine
