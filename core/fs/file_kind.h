#pragma once
// What a path names, asked without throwing: a path that cannot be looked at
// (a folder on the way that cannot be read, a name too long) is neither.

#include <filesystem>
#include <system_error>

namespace kavrel::fs {

// A regular file, links followed.
inline bool is_file(const std::filesystem::path& path) noexcept {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// A folder, links followed.
inline bool is_folder(const std::filesystem::path& path) noexcept {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

}  // namespace kavrel::fs
