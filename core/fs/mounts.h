#pragma once
// The mounted volumes as the kernel lists them (/proc/self/mountinfo), and
// which of them holds a folder: the mount whose mount point is the longest
// leading part of the folder's path, compared component by component (a
// later mount of equal length wins, as a later mount hides an earlier one).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::fs {

struct MountEntry {
  std::filesystem::path mount_point;  // unescaped, lexically normal
  std::string device;                 // "major:minor"
};

// The mounts of a text in the format of /proc/self/mountinfo, in its order; lines that are not
// mount lines are skipped. Mount points have their octal escapes (space, tab, newline, backslash)
// undone.
std::vector<MountEntry> parse_mountinfo(std::string_view text);
// This process's mounts; empty when the kernel's list cannot be read.
std::vector<MountEntry> system_mounts();

// `mount` is `folder` itself or one of its parent folders.
bool mount_holds(const std::filesystem::path& mount, const std::filesystem::path& folder);
// The index of the mount point that holds `folder` (lexically normalised): the longest one, the
// later one on equal length; none when no mount point holds it.
std::optional<std::size_t> holding_mount(std::span<const std::filesystem::path> mount_points,
                                         const std::filesystem::path& folder);

}  // namespace kavrel::fs
