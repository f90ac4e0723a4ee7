#pragma once
// Small helpers of the downloader's file work: an owned descriptor and the
// error code of errno.

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kavrel::download::detail {

inline std::error_code errno_code(int e) { return {e, std::generic_category()}; }

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace kavrel::download::detail
