/*
 * Moves model folders by rename, without copying file contents. migrate lists the old root,
 * renames each folder whose name is free in the new root, and hands a pair of real directories to
 * merge_into, which repeats the same choice for each entry below. Both write to one failure slot
 * that keeps the first error; later errors still count their folder as kept. migrate_once is the
 * guarded way in.
 */
#include "engine/models/asr_folder_migration.h"

#include <mutex>
#include <set>
#include <system_error>

#include "core/log/log.h"

namespace kavrel::storage::asr_folders {
namespace {

namespace fs = std::filesystem;

// symlink_status does not follow links, so a dangling link also counts as taken. This check
// matters because a POSIX rename silently replaces an existing file.
bool taken(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Moves what `to` lacks from `from` into it; false when some entry stayed.
bool merge_into(const fs::path& from, const fs::path& to, std::optional<std::string>& failure) {
  bool complete = true;
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) {
    if (!failure) failure = ec.message();
    return false;
  }
  // The listing is finished before the first rename, because it is unspecified whether an open
  // directory iterator sees changes made to the directory.
  std::vector<fs::path> entries;
  for (fs::directory_iterator it{from, ec}; !ec && it != fs::directory_iterator{}; it.increment(ec))
    entries.push_back(it->path());
  if (ec) {
    if (!failure) failure = ec.message();
    return false;
  }
  for (const fs::path& entry : entries) {
    const fs::path target = to / entry.filename();
    std::error_code type_ec;
    const bool is_dir = fs::symlink_status(entry, type_ec).type() == fs::file_type::directory;
    if (is_dir && taken(target) && fs::is_directory(fs::symlink_status(target, type_ec))) {
      // The call stands left of && so that it still runs when complete is already false.
      complete = merge_into(entry, target, failure) && complete;
      continue;
    }
    if (taken(target)) {
      complete = false;  // both hold it: the installed one serves, the old one stays
      continue;
    }
    fs::rename(entry, target, ec);
    if (ec) {
      if (!failure) failure = ec.message();
      complete = false;
      ec.clear();
    }
  }
  // Once complete, nothing listed is left in `from`. remove refuses a directory that still holds
  // something, and its error does not change the result.
  if (complete) fs::remove(from, ec);
  return complete;
}

}  // namespace

fs::path old_root(const StorageDirs& dirs) { return dirs.data_dir.parent_path() / "asr"; }
fs::path new_root(const StorageDirs& dirs) { return dirs.data_dir / "asr"; }

MoveReport migrate(const StorageDirs& dirs) {
  MoveReport report;
  const fs::path from = old_root(dirs);
  const fs::path to = new_root(dirs);
  std::error_code ec;
  if (!fs::is_directory(from, ec)) return report;
  std::vector<fs::path> folders;
  for (fs::directory_iterator it{from, ec}; !ec && it != fs::directory_iterator{}; it.increment(ec))
    folders.push_back(it->path());
  if (ec) {
    report.failure = ec.message();
    KLOG_WARN("[STORAGE] {} not readable ({}); its models stay there", from.string(), ec.message());
    return report;
  }
  fs::create_directories(to, ec);
  if (ec) {
    report.failure = ec.message();
    KLOG_WARN("[STORAGE] {} not creatable ({}); models stay in {}", to.string(), ec.message(), from.string());
    return report;
  }
  for (const fs::path& folder : folders) {
    const std::string name = folder.filename().string();
    const fs::path target = to / folder.filename();
    bool moved = false;
    if (!taken(target)) {
      fs::rename(folder, target, ec);
      moved = !ec;
      if (ec && !report.failure) report.failure = ec.message();
      ec.clear();
    } else if (fs::is_directory(fs::symlink_status(folder, ec)) && fs::is_directory(fs::symlink_status(target, ec))) {
      moved = merge_into(folder, target, report.failure);
    }
    (moved ? report.moved : report.kept).push_back(name);
  }
  if (report.kept.empty()) fs::remove(from, ec);
  if (!report.moved.empty())
    KLOG_INFO("[STORAGE] {} model folder(s) moved from {} to {}", report.moved.size(), from.string(), to.string());
  if (!report.kept.empty())
    KLOG_WARN("[STORAGE] {} model folder(s) left in {} ({}); the installed copies in {} serve",
              report.kept.size(), from.string(), report.failure.value_or("the same files are installed"),
              to.string());
  return report;
}

void migrate_once(const StorageDirs& dirs) {
  static std::mutex lock;
  static std::set<fs::path> done;
  std::lock_guard hold(lock);
  // The folder is marked before the run, so a failed migration is not tried again in this process.
  // The lock is held throughout, so a second caller returns only after the first run has ended.
  if (!done.insert(old_root(dirs)).second) return;
  migrate(dirs);
}

}  // namespace kavrel::storage::asr_folders
