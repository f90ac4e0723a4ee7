#pragma once
// 16 kHz mono 16-bit PCM WAV: in-memory clips and files written chunk by chunk.
// A sample is clamped to -1..1, multiplied by 32,767 and truncated toward zero
// (a NaN sample is written as silence).

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kavrel::pipeline::collect {

inline constexpr std::uint32_t kWavRate = 16000;
inline constexpr std::size_t kWavHeaderBytes = 44;

// The 44-byte header followed by one little-endian 16-bit value per sample.
std::vector<std::uint8_t> encode_mono16(std::span<const float> samples);

// A WAV file whose header carries placeholder sizes until finalize() writes the
// real ones. finalize() also runs from the destructor when it was not called.
class WavFileWriter {
 public:
  // Creates or truncates the file; the error text is the system's.
  static std::expected<WavFileWriter, std::string> create(const std::filesystem::path& path);

  WavFileWriter(WavFileWriter&&) noexcept = default;
  WavFileWriter& operator=(WavFileWriter&&) noexcept = default;
  ~WavFileWriter();

  std::expected<void, std::string> write(std::span<const float> samples);
  // Fixes up the header sizes and closes the file; later calls do nothing.
  std::expected<void, std::string> finalize();

  std::uint64_t samples_written() const noexcept { return samples_; }

 private:
  struct Closer {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
  };
  explicit WavFileWriter(std::FILE* f) : file_(f) {}

  std::unique_ptr<std::FILE, Closer> file_;
  std::uint64_t samples_ = 0;
};

}  // namespace kavrel::pipeline::collect
