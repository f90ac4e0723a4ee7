#pragma once
// The support archive: the top level of the log folder packed into one ZIP
// file, every entry Deflate-compressed, or a single "EMPTY.txt" when there is
// no log file to pack.

#include <ctime>
#include <expected>
#include <filesystem>
#include <string>

namespace kavrel::support {

// The content of "EMPTY.txt": one sentence and a line feed, 64 bytes.
inline constexpr std::string_view kEmptyArchiveNote =
    "No log files were present at the time this archive was created.\n";

// Packs the regular files at the top of `log_dir` (symbolic links followed;
// sub-folders, unreadable entries and names that are not UTF-8 skipped) into
// `dest`, created or truncated with mode 0600 (a symbolic link at `dest` is
// refused). An unlistable folder counts as empty. The first hard error (the
// destination, an entry, a log file, a read, a write, the finish) ends the
// work and is returned as its system message; `dest` then stays as written
// so far.
std::expected<void, std::string> write_log_zip(const std::filesystem::path& log_dir,
                                               const std::filesystem::path& dest);

// Writes the archive to a new private file in `temp_dir` whose name cannot be
// guessed: "kavrel-logs-<%Y%m%d-%H%M%S of now>-<random>.zip", created
// exclusively with mode 0600. Gives its path; on failure the file is removed.
std::expected<std::filesystem::path, std::string> write_support_archive(const std::filesystem::path& log_dir,
                                                                        const std::filesystem::path& temp_dir,
                                                                        std::time_t now);

}  // namespace kavrel::support
