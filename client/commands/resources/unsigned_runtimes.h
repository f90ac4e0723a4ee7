#pragma once
// The start-up resource sync's look at an installed runtime folder: the first
// Windows program or library ("exe", "dll") in it whose code signature does not
// verify. Blocking file-system calls: run it on a blocking worker.

#include <filesystem>
#include <optional>
#include <vector>

namespace kavrel::client::commands::unsigned_runtimes {

// The folder's own entries only (no subfolders); an unreadable folder or entry
// counts as nothing found. This build has no signature check for those
// files, so after listing and sorting the candidates nothing is found.
std::optional<std::filesystem::path> first_unsigned_binary(const std::filesystem::path& dir);

// The paths first_unsigned_binary considers, in path order: regular files
// (links followed) whose extension is "exe" or "dll" in any case.
std::vector<std::filesystem::path> candidate_binaries(const std::filesystem::path& dir);

}  // namespace kavrel::client::commands::unsigned_runtimes
