#pragma once
// Whole-file replacement for state files. The new content goes to a temporary
// file beside the target ("<name>.<unique>.tmp", unique per writer, mode
// 0600), is flushed, renamed over the target and the folder is flushed, so a
// reader or a crash sees either the old file or the new one, never a mix.
// Missing parent folders are created with mode 0700.
//
// On failure the target is left as it was and the temporary file is removed;
// the one exception is a failing flush of the folder after the rename (code
// `sync`), when the new content is already in place but may not survive a
// power loss.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "core/fs/error.h"

namespace kavrel::fs {

std::expected<void, FsError> write_file_atomic(const std::filesystem::path& path,
                                               std::span<const std::byte> bytes);

// The text as given (callers pass serialised JSON).
std::expected<void, FsError> write_json_atomic(const std::filesystem::path& path, std::string_view text);

// Writes all of `text` to `path` in place (created with `mode`, or truncated);
// `sync` flushes it to disk before closing. Not atomic: for the callers that
// fall back to writing in place when a rename fails. The error is errno.
std::expected<void, int> write_whole_file(const std::filesystem::path& path, std::string_view text, bool sync,
                                          unsigned mode = 0600);

}  // namespace kavrel::fs
