#pragma once
// A 16-bit PCM WAV file written as samples arrive: the data goes out in
// buffered chunks after a 44-byte header that only finalize() fills in, so
// the file is a valid WAV only once finalized.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace kavrel::audio::dev_recorder {

class WavFileWriter {
 public:
  // Creates (or truncates) the file.
  static std::expected<WavFileWriter, std::string> create(const std::filesystem::path& path,
                                                          std::uint32_t sample_rate, std::uint16_t channels);
  WavFileWriter(WavFileWriter&& other) noexcept;
  WavFileWriter& operator=(WavFileWriter&& other) noexcept;
  WavFileWriter(const WavFileWriter&) = delete;
  WavFileWriter& operator=(const WavFileWriter&) = delete;
  ~WavFileWriter();

  // Appends one sample. An error means the buffered chunk it completed was lost.
  std::expected<void, std::string> write_sample(std::int16_t sample);
  // Writes what is buffered and the header with the final sizes; the file stays open until
  // the writer is destroyed. A second call only rewrites the header.
  std::expected<void, std::string> finalize();

  std::uint64_t data_bytes() const { return written_; }

 private:
  WavFileWriter(int fd, std::uint32_t rate, std::uint16_t channels);
  std::expected<void, std::string> flush();

  int fd_ = -1;
  std::uint32_t rate_ = 0;
  std::uint16_t channels_ = 1;
  std::uint64_t written_ = 0;  // data bytes that reached the file
  std::vector<std::uint8_t> buffer_;
};

}  // namespace kavrel::audio::dev_recorder
