/*
 * Moves a file out of the way under a time-stamped name in the same folder. The rename itself
 * refuses an occupied target, so there is no gap between checking a name and taking it. The stamp
 * counts whole seconds, and a numbered suffix settles collisions.
 */
#include "core/fs/set_aside.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavrel::fs {
namespace {

std::string utc_stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace

std::expected<std::filesystem::path, FsError> set_aside(const std::filesystem::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    const int e = errno;
    return std::unexpected(FsError{e == ENOENT || e == ENOTDIR ? FsErrc::not_found : FsErrc::unreadable, file, e, {}});
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(FsError{FsErrc::unreadable, file, 0, "not a regular file"});

  const std::string base = file.string() + ".corrupt-" + utc_stamp();
  int err = 0;
  // The first try uses the plain stamped name, later ones add -2 up to -999; if all are taken,
  // EEXIST is reported.
  for (int n = 1; n < 1000; ++n) {
    const std::string target = n == 1 ? base : base + "-" + std::to_string(n);
    // Never over an earlier aside copy of the same second.
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      // A bare file name has no parent part, so the folder to flush is the current one.
      const std::filesystem::path dir = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
      // The move reaches the disk before whatever the caller writes in the old name.
      if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
      }
      return std::filesystem::path(target);
    }
    err = errno;
    // Another name helps only when this one is taken; other errors end the search at once.
    if (err != EEXIST) break;
  }
  return std::unexpected(FsError{FsErrc::rename, file, err, "setting it aside"});
}

}  // namespace kavrel::fs
