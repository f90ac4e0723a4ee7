#pragma once
// Keeping an unreadable state file: before anything is written in its place,
// the file is renamed to "<name>.corrupt-<UTC time>" beside it ("-2", "-3"...
// when that name is taken), so the user's bytes are never overwritten unread.
// The caller logs the move with its own tag.

#include <expected>
#include <filesystem>

#include "core/fs/error.h"

namespace kavrel::fs {

// The new path of `file`. Only a regular file is moved (a symbolic link is
// not followed). Errors: not_found (nothing there), unreadable (not a regular
// file), rename (the move failed; the file is left as it was).
std::expected<std::filesystem::path, FsError> set_aside(const std::filesystem::path& file);

}  // namespace kavrel::fs
