/*
 * Appends formatted lines to a file and rolls it by size. sink_it_ runs under the mutex of
 * base_sink, which also guards the descriptor and the size count. An fd_ of -1 means no file is
 * open, and the next line tries again.
 */
#include "core/log/rolling_file_sink.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavrel::log {

std::expected<std::shared_ptr<RollingFileSink>, std::string> RollingFileSink::open(
    const std::filesystem::path& dir, const std::string& base_name, std::size_t max_bytes,
    std::size_t max_old_files) {
  std::shared_ptr<RollingFileSink> sink(new RollingFileSink(dir / base_name, max_bytes, max_old_files));
  if (auto opened = sink->open_current(); !opened) return std::unexpected(opened.error());
  return sink;
}

RollingFileSink::~RollingFileSink() {
  if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path RollingFileSink::numbered(std::size_t n) const {
  auto p = path_;
  p += ".";
  p += std::to_string(n);
  return p;
}

std::expected<void, std::string> RollingFileSink::open_current() {
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_APPEND keeps the content
  // of an earlier run.
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected("cannot open " + path_.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = errno;
    ::close(fd);
    return std::unexpected("cannot open " + path_.string() + ": " +
                           (S_ISREG(st.st_mode) ? std::strerror(err) : "not a regular file"));
  }
  fd_ = fd;
  // Starts from the existing size, so the limit also holds across restarts.
  size_ = static_cast<std::size_t>(st.st_size);
  return {};
}

void RollingFileSink::roll() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (max_old_files_ == 0) {
    ::unlink(path_.c_str());
  } else {
    ::unlink(numbered(max_old_files_).c_str());
    // Goes from the highest number down so that no rename overwrites a file still to be moved:
    // with 3 kept, .3 is deleted, .2 becomes .3, .1 becomes .2, then the current file becomes .1.
    for (std::size_t n = max_old_files_; n > 1; --n) ::rename(numbered(n - 1).c_str(), numbered(n).c_str());
    ::rename(path_.c_str(), numbered(1).c_str());
  }
  if (auto opened = open_current(); !opened && !reported_error_) {
    reported_error_ = true;
    std::fprintf(stderr, "kavrel: log file: %s\n", opened.error().c_str());
  }
}

void RollingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  if (fd_ < 0) {
    if (!open_current()) return;  // still cannot open: the line is lost, the next one retries
  } else if (size_ > 0 && size_ + line.size() > max_bytes_) {
    // With a limit of 100 and 90 bytes written, a 10-byte line still fits and a 20-byte line rolls
    // first. An empty file is not rolled, so an overlong line is written whole.
    roll();
    if (fd_ < 0) return;
  }
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    // write may accept only part of the line; the loop sends the rest.
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The flag is shared with roll() and never cleared, so stderr gets at most one message per
      // sink.
      if (!reported_error_) {
        reported_error_ = true;
        std::fprintf(stderr, "kavrel: log file: cannot write %s: %s\n", path_.c_str(), std::strerror(errno));
      }
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
    size_ += static_cast<std::size_t>(n);
  }
}

}  // namespace kavrel::log
