/*
 * Puts bytes on disk in two ways that share one write loop. write_file_atomic makes the parent
 * folders, fills an exclusively created temporary file, then flushes, closes and renames it and
 * flushes the folder. That order matters: a rename ahead of the file's flush could leave an
 * incomplete target after a crash. write_whole_file writes straight into the target, so a failure
 * there can leave it empty or half written.
 */
#include "core/fs/atomic_write.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <string>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs/private_dir.h"

namespace kavrel::fs {
namespace {

// "<name>.<pid>-<counter>-<random>.tmp", with the name shortened so the whole
// stays within the file-name limit even for long target names.
std::string temp_name(const std::string& target_name) {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char suffix[80];
  std::snprintf(suffix, sizeof suffix, ".%ld-%llu-%08llx.tmp", static_cast<long>(::getpid()),
                static_cast<unsigned long long>(counter.fetch_add(1)),
                static_cast<unsigned long long>(rng() & 0xffffffffULL));
  std::string s(suffix);
  // Only the name is cut, since the suffix carries the uniqueness: with NAME_MAX at 255 and a
  // 30-byte suffix, a 250-byte name keeps its first 225 bytes.
  std::size_t room = NAME_MAX > s.size() ? NAME_MAX - s.size() : 0;
  return target_name.substr(0, room) + s;
}

// One write may take fewer bytes than asked or be interrupted by a signal, so the loop goes on
// from where it stopped. On false, errno holds the reason until the next system call.
bool write_all(int fd, const std::byte* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

std::expected<void, FsError> write_file_atomic(const std::filesystem::path& path,
                                               std::span<const std::byte> bytes) {
  const std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::unexpected(FsError{FsErrc::invalid_path, path, 0, {}});
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (auto made = create_dirs_private(dir); !made) return std::unexpected(made.error());

  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = dir / temp_name(name.string());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected(FsError{FsErrc::create_temp, path, errno, {}});

  // The error number comes in as a value because close and unlink may overwrite errno.
  auto fail = [&](FsErrc code, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(FsError{code, path, err, {}});
  };
  // The mode asked of open() may have been narrowed by the file-creation mask.
  if (::fchmod(fd, 0600) != 0) return fail(FsErrc::write, errno);
  if (!write_all(fd, bytes.data(), bytes.size())) return fail(FsErrc::write, errno);
  if (::fsync(fd) != 0) return fail(FsErrc::sync, errno);
  int closed = ::close(fd);
  // Cleared even when close reported an error, so that fail does not close the same number again
  // after another thread may have been given it.
  fd = -1;
  if (closed != 0) return fail(FsErrc::write, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(FsErrc::rename, errno);

  // The target is already replaced and no temporary file is left, so errors from here on bypass
  // fail and name the folder instead.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return std::unexpected(FsError{FsErrc::sync, dir, errno, {}});
  int synced = ::fsync(dfd);
  int err = errno;
  ::close(dfd);
  if (synced != 0) return std::unexpected(FsError{FsErrc::sync, dir, err, {}});
  return {};
}

std::expected<void, FsError> write_json_atomic(const std::filesystem::path& path, std::string_view text) {
  return write_file_atomic(path, std::as_bytes(std::span(text.data(), text.size())));
}

std::expected<void, int> write_whole_file(const std::filesystem::path& path, std::string_view text, bool sync,
                                          unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(errno);
  if (!write_all(fd, reinterpret_cast<const std::byte*>(text.data()), text.size()) || (sync && ::fsync(fd) != 0)) {
    // Saved before close can change it; the truncated or partly written file stays.
    const int e = errno;
    ::close(fd);
    return std::unexpected(e);
  }
  if (::close(fd) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace kavrel::fs
