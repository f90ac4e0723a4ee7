#pragma once
// Installing a ZIP archive: it is unpacked into a fresh staging folder beside
// the install folder ("<name>.new"), its files take the names the storage
// roles give them, and the staging folder then replaces the live one by
// renames ("<name>.old" in between), so a reader sees the old tree or the new
// one. When the live folder cannot be moved, the staged files are merged over
// it one by one (a locked file is moved aside as "<file>.stale").
//
// The archive comes from the network, so nothing of a bad archive is
// installed: an entry whose path is absolute, climbs out ("../"), names a
// drive, or is a link or a device refuses the whole archive; so do more
// entries than allowed and more unpacked bytes than allowed (counted as the
// bytes are written, whatever the headers claim). A write that fails (a full
// disk) removes the staging folder and leaves the live install as it was.
//
// Given a seal, the staging folder is sealed whole before the swap, so that
// after a crash between the two renames the tree that is whole can be told
// from one that is not (recover_interrupted_swap).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/models/roles.h"

namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::resources {

// Unpacks `archive` into `dest` (which exists); the number of files written.
// An archive whose entries all lie below one folder is unpacked without it.
std::expected<std::uint64_t, std::string> extract_zip(const std::filesystem::path& archive,
                                                      const std::filesystem::path& dest, std::uint64_t max_bytes,
                                                      std::uint64_t max_entries);

// The integrity seal the staged tree is given before the swap.
struct StagedSeal {
  std::string resource_id;
  std::string version;
};

// Staging, extraction, renaming by `rule` (may be null), the seal (when given)
// and the swap; the number of files installed. Blocking: run it on the
// blocking pool.
std::expected<std::uint64_t, std::string> install_archive_now(const std::filesystem::path& archive,
                                                              const std::filesystem::path& install,
                                                              std::uint64_t max_bytes, std::uint64_t max_entries,
                                                              storage::roles::RenameRule rule,
                                                              std::optional<StagedSeal> seal = std::nullopt);
boost::asio::awaitable<std::expected<std::uint64_t, std::string>> install_archive(
    runtime::Runtime& rt, std::filesystem::path archive, std::filesystem::path install, std::uint64_t max_bytes,
    std::uint64_t max_entries, storage::roles::RenameRule rule, std::optional<StagedSeal> seal = std::nullopt);

// A swap cut short between its two renames leaves no live folder at
// `install`, the old tree as "<name>.old" and the new one as "<name>.new".
// When `install` does not exist, the first of the new and the old tree whose
// seal names `resource_id` and which matches it whole becomes the live folder
// again and the other is removed. The version that tree's seal records, or
// none when nothing was recovered (a live folder, no leftover, or none whole).
// Blocking: it reads every file of the tree it checks.
std::optional<std::string> recover_interrupted_swap(const std::filesystem::path& install,
                                                    std::string_view resource_id);

// Moves every file of `from` over `to`, recursively (used when the swap is blocked).
std::expected<void, std::string> merge_tree(const std::filesystem::path& from, const std::filesystem::path& to);
// Deletes the "*.stale" files below `folder` that can be deleted now.
void sweep_stale_files(const std::filesystem::path& folder);

}  // namespace kavrel::resources
