/*
 * Builds folder chains that only their owner may enter. create_dirs_private walks the path from
 * the front and makes what is missing; ensure_private_dir runs it, then checks type, owner and
 * mode of the last folder, leaving existing parents untouched.
 */
#include "core/fs/private_dir.h"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace kavrel::fs {
namespace {

bool is_dir(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::expected<void, FsError> create_dirs_private(const std::filesystem::path& path) {
  if (path.empty() || is_dir(path)) return {};
  std::filesystem::path prefix;
  for (const auto& part : path) {
    prefix /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      // The file-creation mask may have taken owner bits away.
      if (::chmod(prefix.c_str(), 0700) != 0) return std::unexpected(FsError{FsErrc::create_dir, prefix, errno, {}});
      continue;
    }
    int err = errno;
    // The folder may have been there before or just been made by another process; a link to a
    // folder is accepted too.
    if (err == EEXIST) {
      if (is_dir(prefix)) continue;
      return std::unexpected(FsError{FsErrc::create_dir, prefix, ENOTDIR, {}});
    }
    return std::unexpected(FsError{FsErrc::create_dir, prefix, err, {}});
  }
  return {};
}

std::expected<void, FsError> ensure_private_dir(const std::filesystem::path& path) {
  if (path.empty()) return std::unexpected(FsError{FsErrc::invalid_path, path, 0, {}});
  struct stat existing {};
  // Without this early check a plain file at the path would come back from create_dirs_private as
  // create_dir instead of not_a_directory.
  if (::stat(path.c_str(), &existing) == 0 && !S_ISDIR(existing.st_mode))
    return std::unexpected(FsError{FsErrc::not_a_directory, path, 0, {}});
  if (auto made = create_dirs_private(path); !made) return made;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(FsError{FsErrc::create_dir, path, errno, {}});
  if (!S_ISDIR(st.st_mode)) return std::unexpected(FsError{FsErrc::not_a_directory, path, 0, {}});
  // Ownership comes before the mode change because a privileged process could succeed in changing
  // another user's folder.
  if (st.st_uid != ::geteuid()) return std::unexpected(FsError{FsErrc::not_owned, path, 0, {}});
  // Set-id and sticky bits are kept: 02755 becomes 02700.
  if ((st.st_mode & 0777) != 0700 && ::chmod(path.c_str(), (st.st_mode & 07000) | 0700) != 0)
    return std::unexpected(FsError{FsErrc::create_dir, path, errno, "cannot set mode 0700"});
  return {};
}

}  // namespace kavrel::fs
