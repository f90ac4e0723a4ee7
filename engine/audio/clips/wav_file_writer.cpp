#include "engine/audio/clips/wav_file_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace kavrel::audio::dev_recorder {

namespace {

constexpr std::size_t kChunkBytes = 16 * 1024;
constexpr std::uint64_t kHeaderBytes = 44;

std::string os_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::expected<void, std::string> write_all_at(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t at) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("write"));
    }
    if (n == 0) return std::unexpected(std::string("write: no progress"));
    data += n;
    size -= static_cast<std::size_t>(n);
    at += static_cast<std::uint64_t>(n);
  }
  return {};
}

void le(std::array<std::uint8_t, kHeaderBytes>& h, std::size_t at, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) h[at + i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF);
}

}  // namespace

std::expected<WavFileWriter, std::string> WavFileWriter::create(const std::filesystem::path& path,
                                                                std::uint32_t sample_rate,
                                                                std::uint16_t channels) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error("open"));
  return WavFileWriter(fd, sample_rate, channels == 0 ? std::uint16_t{1} : channels);
}

WavFileWriter::WavFileWriter(int fd, std::uint32_t rate, std::uint16_t channels)
    : fd_(fd), rate_(rate), channels_(channels) {
  buffer_.reserve(kChunkBytes);
}

WavFileWriter::WavFileWriter(WavFileWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      rate_(other.rate_),
      channels_(other.channels_),
      written_(other.written_),
      buffer_(std::move(other.buffer_)) {}

WavFileWriter& WavFileWriter::operator=(WavFileWriter&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    rate_ = other.rate_;
    channels_ = other.channels_;
    written_ = other.written_;
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

WavFileWriter::~WavFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> WavFileWriter::write_sample(std::int16_t sample) {
  const auto v = static_cast<std::uint16_t>(sample);
  buffer_.push_back(static_cast<std::uint8_t>(v & 0xFF));
  buffer_.push_back(static_cast<std::uint8_t>(v >> 8));
  if (buffer_.size() >= kChunkBytes) return flush();
  return {};
}

std::expected<void, std::string> WavFileWriter::flush() {
  if (buffer_.empty()) return {};
  // The RIFF size fields are 32-bit: a recording past 4 GiB stops growing instead of
  // writing sizes that wrap.
  constexpr std::uint64_t kMaxData = std::numeric_limits<std::uint32_t>::max() - 36;
  if (written_ + buffer_.size() > kMaxData) {
    buffer_.clear();
    return std::unexpected(std::string("file would pass the WAV size limit"));
  }
  auto wrote = write_all_at(fd_, buffer_.data(), buffer_.size(), kHeaderBytes + written_);
  if (wrote) written_ += buffer_.size();
  buffer_.clear();  // on failure the chunk is lost; the data stays contiguous
  return wrote;
}

std::expected<void, std::string> WavFileWriter::finalize() {
  if (fd_ < 0) return std::unexpected(std::string("file is not open"));
  auto flushed = flush();
  std::array<std::uint8_t, kHeaderBytes> h{};
  std::memcpy(h.data(), "RIFF", 4);
  le(h, 4, static_cast<std::uint32_t>(36 + written_), 4);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  le(h, 16, 16, 4);
  le(h, 20, 1, 2);
  le(h, 22, channels_, 2);
  le(h, 24, rate_, 4);
  le(h, 28, rate_ * channels_ * 2, 4);
  le(h, 32, static_cast<std::uint32_t>(channels_ * 2), 2);
  le(h, 34, 16, 2);
  std::memcpy(h.data() + 36, "data", 4);
  le(h, 40, static_cast<std::uint32_t>(written_), 4);
  auto header = write_all_at(fd_, h.data(), h.size(), 0);
  if (!flushed) return flushed;
  if (!header) return header;
  if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) return std::unexpected(os_error("fsync"));
  return {};
}

}  // namespace kavrel::audio::dev_recorder
