/*
 * Finds which mounted volume a folder lies on. The kernel's list is read whole and parsed line by
 * line into mount points and device numbers. holding_mount takes just the mount points and answers
 * with an index, so a caller that keeps them in parsed order can look up the matching entry. It
 * normalises the folder but compares the mount points as given.
 */
#include "core/fs/mounts.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace kavrel::fs {

namespace {

// Mount points in mountinfo write space, tab, newline and backslash as octal escapes.
std::string unescape_mount_path(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string_view digits = text.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        // For "\040" this is 0*64 + 4*8 + 0 = 32, a space. A backslash not followed by three octal
        // digits is kept as it stands.
        out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point;
    // Splitting on white space works only while the escapes are still in place, so unescaping must
    // come after it.
    if (!(fields >> id >> parent >> device >> root >> mount_point)) continue;
    out.push_back({std::filesystem::path(unescape_mount_path(mount_point)).lexically_normal(), std::move(device)});
  }
  return out;
}

std::vector<MountEntry> system_mounts() {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return parse_mountinfo(text.str());
}

bool mount_holds(const std::filesystem::path& mount, const std::filesystem::path& folder) {
  auto f = folder.begin();
  for (auto m = mount.begin(); m != mount.end(); ++m) {
    if (m->empty()) continue;  // a trailing separator
    // Whole components are compared, so /home holds /home/x but not /homework, and / holds every
    // absolute path.
    if (f == folder.end() || *m != *f) return false;
    ++f;
  }
  return true;
}

std::optional<std::size_t> holding_mount(std::span<const std::filesystem::path> mount_points,
                                         const std::filesystem::path& folder) {
  const std::filesystem::path target = folder.lexically_normal();
  std::optional<std::size_t> best;
  std::size_t best_length = 0;
  for (std::size_t i = 0; i < mount_points.size(); ++i) {
    if (!mount_holds(mount_points[i], target)) continue;
    const std::size_t length = mount_points[i].native().size();
    if (!best || length >= best_length) {
      best = i;
      best_length = length;
    }
  }
  return best;
}

}  // namespace kavrel::fs
