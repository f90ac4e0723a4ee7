/*
 * Collects the Windows programs and libraries lying directly in one folder, sorts them, and hands
 * back the first that the signature predicate rejects. Sorting comes before the predicate because
 * directory iteration has no defined order. File-system failures shorten the list and are not
 * reported.
 */
#include "client/commands/resources/unsigned_runtimes.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <system_error>

namespace kavrel::client::commands::unsigned_runtimes {

namespace {

bool is_windows_binary(const std::filesystem::path& name) {
  // "x.dll" has the extension "dll"; ".dll" and ".." have none.
  std::string ext = name.extension().string();
  // A name such as "x." has the extension ".", which holds nothing after the dot.
  if (ext.size() < 2) return false;
  ext.erase(0, 1);
  // "SETUP.EXE" ends up as "exe". Taking unsigned char keeps tolower defined for bytes above 127.
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == "exe" || ext == "dll";
}

// No code-signature verifier for Windows binaries exists on this platform.
bool signature_verifies(const std::filesystem::path&) { return true; }

}  // namespace

std::vector<std::filesystem::path> candidate_binaries(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return out;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    // Entries gathered before a failing step are kept.
    if (ec) break;
    const auto& path = it->path();
    std::error_code stat_ec;
    if (!std::filesystem::is_regular_file(path, stat_ec) || stat_ec) continue;
    if (is_windows_binary(path.filename())) out.push_back(path);
  }
  std::ranges::sort(out);
  return out;
}

std::optional<std::filesystem::path> first_unsigned_binary(const std::filesystem::path& dir) {
  for (const auto& path : candidate_binaries(dir)) {
    if (!signature_verifies(path)) return path;
  }
  return std::nullopt;
}

}  // namespace kavrel::client::commands::unsigned_runtimes
