#pragma once
// Installs an update package on this platform: the package is a tarball of
// the install tree; it is unpacked into "versions/<version>" below the install
// root, and the link "current" is switched to it with one rename, so a process
// killed at any point leaves either the old or the new version current. The
// application is started again from "current" after the switch.
//
//   <root>/versions/0.19.2/...      the running version
//   <root>/versions/0.20.0/...      unpacked from the package
//   <root>/current -> versions/0.20.0

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "client/telemetry/update_events/update_error.h"

namespace kavrel::client::updater::tree {

using update_events::UpdateError;

// The file of the tree that names its version (its text, blanks trimmed).
inline constexpr std::string_view kVersionFile = "share/kavrel/VERSION";

// Unpacks `package` into <root>/versions/<version> and switches <root>/current
// to it. Refused: entries with absolute paths or "..", links pointing out of
// the tree or absolute, hard links, devices; a tree whose version file does
// not name `version`. On any failure nothing of the new tree stays and
// "current" is untouched. Unpacking folders that a killed install left are
// removed first; after the switch only the new version and the one it
// replaced stay in "versions/".
std::expected<void, UpdateError> install(const std::filesystem::path& package, std::string_view version,
                                         const std::filesystem::path& root);

// Points <root>/current at the installed "versions/<version>" with one
// rename (a rollback to the version an update replaced uses it too).
std::expected<void, UpdateError> switch_current(const std::filesystem::path& root, std::string_view version);

// Removes the folder of an installed version that is not current (a
// rolled-back release); anything else is left alone.
void remove_version(const std::filesystem::path& root, std::string_view version);

// The version "current" points at, when it points into "versions/".
std::optional<std::string> current_version(const std::filesystem::path& root);

// The install root of the running program: the folder above
// "versions/<v>/bin/<program>" (links resolved); none when this copy is not
// installed that way.
std::optional<std::filesystem::path> running_install_root();

// The largest update package to take for an install whose running version is
// `version_dir`: the package is a tarball of a tree like it, so it is bounded
// by that tree's size (files only, links not followed) and a quarter more for
// a release that grew, plus 16 MiB, and never more than `ceiling`. A folder
// that cannot be measured gives `ceiling`.
std::uint64_t package_bound(const std::filesystem::path& version_dir, std::uint64_t ceiling);

}  // namespace kavrel::client::updater::tree
