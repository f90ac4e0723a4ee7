/*
 * Encodes float samples as PCM WAV data, either as one block in memory or into a file that grows
 * by chunks. Both ways share the header builder and the sample encoder. For a file, create()
 * writes a header for zero samples, write() appends and counts, and finalize() goes back to
 * overwrite the header with the counted size.
 */
#include "engine/pipeline/collect/wav.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

namespace kavrel::pipeline::collect {
namespace {

void put_u16(std::uint8_t* out, std::uint16_t v) {
  out[0] = static_cast<std::uint8_t>(v & 0xFF);
  out[1] = static_cast<std::uint8_t>(v >> 8);
}

// Bytes are placed one by one, lowest first, so the result does not depend on the machine's byte
// order: 44 becomes 2C 00 00 00.
void put_u32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF);
}

// The header for `data_bytes` of samples (sizes saturate at the format's 32-bit limit).
std::array<std::uint8_t, kWavHeaderBytes> wav_header(std::uint64_t data_bytes) {
  // Leaves room for the 36 added to the RIFF size below, which would otherwise wrap around in 32
  // bits.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max() - 36;
  const auto data = static_cast<std::uint32_t>(std::min(data_bytes, kMax));
  std::array<std::uint8_t, kWavHeaderBytes> h{};
  std::memcpy(h.data(), "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the samples.
  put_u32(h.data() + 4, 36 + data);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  put_u32(h.data() + 16, 16);
  put_u16(h.data() + 20, 1);  // PCM
  put_u16(h.data() + 22, 1);  // mono
  put_u32(h.data() + 24, kWavRate);
  // Bytes per second: 16,000 samples of 2 bytes make 32,000.
  put_u32(h.data() + 28, kWavRate * 2);
  put_u16(h.data() + 32, 2);
  put_u16(h.data() + 34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  put_u32(h.data() + 40, data);
  return h;
}

std::int16_t pcm16(float sample) {
  // NaN passes through clamp unchanged, and converting it to an integer is undefined, so it is
  // caught first.
  if (std::isnan(sample)) return 0;
  const float clamped = std::clamp(sample, -1.0f, 1.0f);
  return static_cast<std::int16_t>(clamped * 32767.0f);  // truncates toward zero
}

void encode_samples(std::span<const float> samples, std::uint8_t* out) {
  for (std::size_t i = 0; i < samples.size(); ++i) put_u16(out + 2 * i, static_cast<std::uint16_t>(pcm16(samples[i])));
}

// Call it straight after the failing operation, before another library call can change errno.
std::string errno_text() { return std::strerror(errno); }

}  // namespace

// Three samples give 44 + 6 = 50 bytes.
std::vector<std::uint8_t> encode_mono16(std::span<const float> samples) {
  std::vector<std::uint8_t> out(kWavHeaderBytes + 2 * samples.size());
  const auto header = wav_header(2 * static_cast<std::uint64_t>(samples.size()));
  std::memcpy(out.data(), header.data(), header.size());
  encode_samples(samples, out.data() + kWavHeaderBytes);
  return out;
}

std::expected<WavFileWriter, std::string> WavFileWriter::create(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return std::unexpected(errno_text());
  // The writer owns the file from here on, so a failed header write still closes it.
  WavFileWriter writer(f);
  const auto header = wav_header(0);
  if (std::fwrite(header.data(), 1, header.size(), f) != header.size()) return std::unexpected(errno_text());
  return writer;
}

// A destructor cannot report an error; a caller who wants to know calls finalize() first. A
// moved-from writer holds no file, so nothing happens.
WavFileWriter::~WavFileWriter() { (void)finalize(); }

std::expected<void, std::string> WavFileWriter::write(std::span<const float> samples) {
  if (!file_) return std::unexpected(std::string("the file is already finalised"));
  std::vector<std::uint8_t> bytes(2 * samples.size());
  encode_samples(samples, bytes.data());
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) != bytes.size()) {
    return std::unexpected(errno_text());
  }
  // Counted only after the whole chunk was taken, because finalize() derives the header's sizes
  // from this number.
  samples_ += samples.size();
  return {};
}

std::expected<void, std::string> WavFileWriter::finalize() {
  if (!file_) return {};
  // Moving the handle out closes the file on every return path and turns later write() calls into
  // errors.
  auto file = std::move(file_);
  const auto header = wav_header(2 * samples_);
  if (std::fseek(file.get(), 0, SEEK_SET) != 0 ||
      std::fwrite(header.data(), 1, header.size(), file.get()) != header.size() || std::fflush(file.get()) != 0) {
    return std::unexpected(errno_text());
  }
  return {};
}

}  // namespace kavrel::pipeline::collect
