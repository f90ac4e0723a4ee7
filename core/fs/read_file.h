#pragma once
// Reading a whole (small) file with a size limit.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "core/fs/error.h"

namespace kavrel::fs {

// The file's bytes. Errors: not_found (missing file or folder on the way),
// unreadable (no permission, a folder, a FIFO or device: never blocks on one),
// too_large (more than max_bytes, also when it grows while being read).
std::expected<std::string, FsError> read_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace kavrel::fs
