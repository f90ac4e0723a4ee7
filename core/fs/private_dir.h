#pragma once
// Folders only this user may enter.

#include <expected>
#include <filesystem>

#include "core/fs/error.h"

namespace kavrel::fs {

// Creates `path` and any missing parents with mode 0700. A folder that already
// exists and belongs to us is tightened to 0700; one that belongs to another
// user is refused (not_owned), as is a path that is not a folder.
std::expected<void, FsError> ensure_private_dir(const std::filesystem::path& path);

// Creates the missing folders of `path` with mode 0700 and leaves existing ones
// as they are.
std::expected<void, FsError> create_dirs_private(const std::filesystem::path& path);

}  // namespace kavrel::fs
