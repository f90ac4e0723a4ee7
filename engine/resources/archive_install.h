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

#include <cstdint>
#include <expected>
#include <filesystem>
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

// Staging, extraction, renaming by `rule` (may be null) and the swap; the
// number of files installed. Blocking: run it on the blocking pool.
std::expected<std::uint64_t, std::string> install_archive_now(const std::filesystem::path& archive,
                                                              const std::filesystem::path& install,
                                                              std::uint64_t max_bytes, std::uint64_t max_entries,
                                                              storage::roles::RenameRule rule);
boost::asio::awaitable<std::expected<std::uint64_t, std::string>> install_archive(
    runtime::Runtime& rt, std::filesystem::path archive, std::filesystem::path install, std::uint64_t max_bytes,
    std::uint64_t max_entries, storage::roles::RenameRule rule);

// Moves every file of `from` over `to`, recursively (used when the swap is blocked).
std::expected<void, std::string> merge_tree(const std::filesystem::path& from, const std::filesystem::path& to);
// Deletes the "*.stale" files below `folder` that can be deleted now.
void sweep_stale_files(const std::filesystem::path& folder);

}  // namespace kavrel::resources
