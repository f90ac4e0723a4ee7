/*
 * Reads a regular file into a string: open, check type and size, then read until end of file. The
 * reported size only rejects early and picks the first buffer size; the limit is enforced again on
 * the bytes really read.
 */
#include "core/fs/read_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavrel::fs {
namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

FsError too_large(const std::filesystem::path& path, std::size_t max_bytes) {
  return FsError{FsErrc::too_large, path, 0, "limit " + std::to_string(max_bytes) + " bytes"};
}

}  // namespace

std::expected<std::string, FsError> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (f.fd < 0) {
    int err = errno;
    auto code = (err == ENOENT || err == ENOTDIR) ? FsErrc::not_found : FsErrc::unreadable;
    return std::unexpected(FsError{code, path, err, {}});
  }
  struct stat st {};
  // Asked of the descriptor, not the path, so the checks concern the very file being read even if
  // the name is replaced meanwhile.
  if (::fstat(f.fd, &st) != 0) return std::unexpected(FsError{FsErrc::unreadable, path, errno, {}});
  if (S_ISDIR(st.st_mode)) return std::unexpected(FsError{FsErrc::unreadable, path, EISDIR, {}});
  if (!S_ISREG(st.st_mode)) return std::unexpected(FsError{FsErrc::unreadable, path, 0, "not a regular file"});
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::unexpected(too_large(path, max_bytes));

  // Read one byte past the limit so growth while reading is noticed.
  const std::size_t cap = max_bytes < SIZE_MAX ? max_bytes + 1 : max_bytes;
  std::string out;
  // A 10-byte file gets 11 bytes (limit permitting), so the read that finds the end still has room
  // and the buffer need not grow. A read into zero bytes would return 0 and look like the end.
  out.resize(std::min<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, cap));
  std::size_t got = 0;
  while (true) {
    if (got == out.size()) {
      // A full buffer larger than the limit means that limit + 1 bytes have arrived, as cap lets
      // it grow no further.
      if (out.size() > max_bytes) return std::unexpected(too_large(path, max_bytes));
      out.resize(std::min<std::size_t>(cap, out.size() * 2 + 4096));
    }
    ssize_t n = ::read(f.fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FsError{FsErrc::unreadable, path, errno, {}});
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes) return std::unexpected(too_large(path, max_bytes));
  out.resize(got);
  return out;
}

}  // namespace kavrel::fs
