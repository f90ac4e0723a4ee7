/*
 * Installs a package in stages: install() checks the version name, unpacks into a temporary folder
 * beside the other versions, compares the tree's own version text, renames the folder into place
 * and then calls switch_current(). The state between calls is on disk alone: the folders below
 * "versions" and the link "current", which current_version() reads afresh. install() deletes the
 * unpacking folders it finds, so installs on one root must not overlap. Failures come back as
 * UpdateError values, while clean-up drops its errors.
 */
#include "client/updater/tree_installer.h"

#include <algorithm>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>
#include <vector>

#include "core/log/log.h"

namespace kavrel::client::updater::tree {

namespace {

using update_events::UpdaterFailure;
namespace fs = std::filesystem;

UpdateError refused(std::string text) { return UpdateError::updater(UpdaterFailure::Other, std::move(text)); }

// The entry's path inside the tree, or none when it leaves the tree.
std::optional<fs::path> inside(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  fs::path out;
  for (const auto& part : fs::path(name)) {
    // Any ".." is refused, even in "a/../b", which would end inside. Other names come out
    // normalized: "./bin//app" gives "bin/app".
    if (part == "..") return std::nullopt;
    if (part == "." || part.empty()) continue;
    out /= part;
  }
  if (out.empty()) return fs::path(".");
  return out;
}

// Whether a link at `at` (inside the tree) with `target` stays inside the tree.
bool link_stays_inside(const fs::path& at, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  // Counts folders below the tree's root, starting in the link's own folder. For a link at
  // "lib/a.so" the depth starts at 1: the target "../share/a" goes 0, 1, 2 and is accepted,
  // "../../a" reaches -1 and is refused. Only the text is examined, so the target may come later
  // in the package.
  int depth = 0;
  for (const auto& part : at.parent_path()) {
    if (part != "." && !part.empty()) ++depth;
  }
  for (const auto& part : fs::path(target)) {
    if (part == "..") {
      // Tested at each step and not at the end, so a target that climbs out and comes back in is
      // refused too.
      if (--depth < 0) return false;
    } else if (part != "." && !part.empty()) {
      ++depth;
    }
  }
  return true;
}

std::string trimmed(std::string s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};

// `a` must be the handle whose call failed, since the number and text are read from it. A positive
// number is kept as a system error, anything else becomes a refusal with the library's text.
UpdateError archive_error(archive* a, const std::string& what) {
  const int err = archive_errno(a);
  const char* text = archive_error_string(a);
  if (err > 0) return UpdateError::io(err, what + (text ? std::string(" (") + text + ")" : std::string()));
  return refused(what + ": " + (text ? text : "unreadable package"));
}

std::expected<void, UpdateError> unpack(const fs::path& package, const fs::path& into) {
  std::unique_ptr<archive, ArchiveCloser> in(archive_read_new());
  archive_read_support_filter_all(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open_filename(in.get(), package.c_str(), 65536) != ARCHIVE_OK) {
    return std::unexpected(archive_error(in.get(), "opening the package"));
  }
  std::unique_ptr<archive, WriterCloser> out(archive_write_disk_new());
  // Entry names were checked above and are written below the unpacking
  // folder by absolute path; nothing is written through a link.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_NO_OVERWRITE);
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return std::unexpected(archive_error(in.get(), "reading the package"));
    const std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    const auto path = inside(name);
    if (!path) return std::unexpected(refused("the package entry \"" + name + "\" leaves the install tree"));
    if (archive_entry_hardlink(entry)) {
      return std::unexpected(refused("the package entry \"" + name + "\" is a hard link"));
    }
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(*path, target)) {
        return std::unexpected(refused("the package link \"" + name + "\" points out of the install tree"));
      }
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return std::unexpected(refused("the package entry \"" + name + "\" is not a file, folder or link"));
    }
    // mkdtemp() has already made the root folder, so its entry has nothing to create and its mode
    // is not applied.
    if (*path == ".") continue;
    archive_entry_set_pathname(entry, (into / *path).c_str());
    // Drops the set-user-id, set-group-id and sticky bits and write access for group and others:
    // 04777 becomes 0755, 0664 becomes 0644.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return std::unexpected(archive_error(out.get(), "unpacking " + name));
    }
    if (type == AE_IFREG) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int rr = archive_read_data_block(in.get(), &block, &size, &offset);
        if (rr == ARCHIVE_EOF) break;
        if (rr != ARCHIVE_OK) return std::unexpected(archive_error(in.get(), "reading " + name));
        if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
          return std::unexpected(archive_error(out.get(), "writing " + name));
        }
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return std::unexpected(archive_error(out.get(), "writing " + name));
    }
  }
  // Closed by hand because the deleter would drop the result; folder times and modes that the
  // library has put off are applied at this point.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return std::unexpected(archive_error(out.get(), "unpacking"));
  return {};
}

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// The leading dot keeps these folders out of remove_older_versions(), which passes over names
// starting with ".".
constexpr std::string_view kIncomingPrefix = ".incoming-";

// Removes, with a log line each naming it as `what`, the entries of `dir` that `doomed` picks.
template <class Pick>
void remove_entries(const fs::path& dir, std::string_view what, Pick doomed) {
  std::error_code ec;
  // Picked first and removed afterwards, so the folder is not changed while it is being iterated.
  std::vector<fs::path> picked;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (doomed(e)) picked.push_back(e.path());
  for (const auto& p : picked) {
    log::info("[UPDATER] removing the {} {}", what, p.string());
    remove_tree(p);
  }
}

// Unpacking folders of installs that were killed before they finished.
void remove_unfinished_unpacks(const fs::path& versions) {
  remove_entries(versions, "unfinished unpack", [](const fs::directory_entry& e) {
    return e.path().filename().string().starts_with(kIncomingPrefix);
  });
}

// After a switch only the new version and the one it replaced (where a
// rollback goes back to) are kept.
void remove_older_versions(const fs::path& versions, std::string_view current, std::string_view replaced) {
  remove_entries(versions, "older version", [&](const fs::directory_entry& e) {
    const std::string name = e.path().filename().string();
    if (name == current || name == replaced || name.starts_with(".")) return false;
    std::error_code ec;
    return e.is_directory(ec) && !e.is_symlink(ec);
  });
}

}  // namespace

std::expected<void, UpdateError> install(const fs::path& package, std::string_view version, const fs::path& root) {
  // The version becomes one path component below "versions"; a slash, "." or ".." would name
  // another place, and the folder of that name is removed further down.
  if (version.empty() || version.find('/') != std::string_view::npos || version == "." || version == "..") {
    return std::unexpected(refused("the version \"" + std::string(version) + "\" cannot name a folder"));
  }
  const fs::path versions = root / "versions";
  std::error_code ec;
  fs::create_directories(versions, ec);
  if (ec) return std::unexpected(UpdateError::io(ec.value(), "creating " + versions.string()));
  remove_unfinished_unpacks(versions);
  // Made below "versions" so that the later rename() stays in one file system. mkdtemp() writes
  // the chosen name over the X's, hence the modifiable string.
  std::string work_name = (versions / (std::string(kIncomingPrefix) + "XXXXXX")).string();
  if (!::mkdtemp(work_name.data())) return std::unexpected(UpdateError::io(errno, "creating an unpacking folder"));
  // mkdtemp() gives the folder mode 0700; it later becomes the version folder itself, so it is
  // opened for reading by others.
  const fs::path work = work_name;
  ::chmod(work.c_str(), 0755);
  if (auto ok = unpack(package, work); !ok) {
    remove_tree(work);
    return std::unexpected(std::move(ok.error()).context("unpacking the update package"));
  }
  std::ifstream version_file(work / kVersionFile);
  std::stringstream text;
  text << version_file.rdbuf();
  if (!version_file || trimmed(text.str()) != version) {
    remove_tree(work);
    return std::unexpected(refused("the package's tree is not version " + std::string(version) + " (" +
                                   std::string(kVersionFile) + ")"));
  }
  const fs::path target = versions / std::string(version);
  const std::optional<std::string> replaced = current_version(root);
  // Must come before the removal below, which would otherwise delete the tree that "current"
  // points at.
  if (replaced == version) {
    remove_tree(work);
    return std::unexpected(refused("version " + std::string(version) + " is already current"));
  }
  remove_tree(target);  // a copy of an earlier, unfinished attempt
  if (::rename(work.c_str(), target.c_str()) != 0) {
    // Saved first, because the clean-up can change errno.
    const int err = errno;
    remove_tree(work);
    return std::unexpected(UpdateError::io(err, "moving the new tree into place"));
  }
  if (auto switched = switch_current(root, version); !switched) return switched;
  // Without a known replaced version nothing is removed, since the folder to keep for a rollback
  // cannot be told.
  if (replaced) remove_older_versions(versions, version, *replaced);
  return {};
}

// The name checks matter because the path goes to remove_all(): an empty name would stand for
// "versions" itself and ".." for the install root.
void remove_version(const fs::path& root, std::string_view version) {
  if (version.empty() || version.find('/') != std::string_view::npos || version == "." || version == ".." ||
      current_version(root) == version)
    return;
  remove_tree(root / "versions" / std::string(version));
}

std::expected<void, UpdateError> switch_current(const fs::path& root, std::string_view version) {
  if (version.empty() || version.find('/') != std::string_view::npos || version == "." || version == "..") {
    return std::unexpected(refused("the version \"" + std::string(version) + "\" cannot name a folder"));
  }
  std::error_code ec;
  if (!fs::is_directory(root / "versions" / std::string(version), ec)) {
    return std::unexpected(refused("version " + std::string(version) + " is not installed"));
  }
  // The new link beside the old one, then one rename over it.
  const fs::path next = root / ".current-next";
  // symlink() does not overwrite, so a link left by an interrupted switch has to go first; a
  // missing one is no error.
  fs::remove(next, ec);
  // The target is relative, so the link stays right when the root is moved, and current_version()
  // expects this form.
  if (::symlink(("versions/" + std::string(version)).c_str(), next.c_str()) != 0) {
    return std::unexpected(UpdateError::io(errno, "linking version " + std::string(version)));
  }
  if (::rename(next.c_str(), (root / "current").c_str()) != 0) {
    const int err = errno;
    fs::remove(next, ec);
    return std::unexpected(UpdateError::io(err, "switching to version " + std::string(version)));
  }
  // Asks for the rename to reach the disk. The switch has already happened, so a failure here is
  // not reported.
  if (const int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::optional<std::string> current_version(const fs::path& root) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(root / "current", ec);
  if (ec) return std::nullopt;
  // Accepts exactly two components. "versions/0.20.0" gives "0.20.0"; an absolute target, or one
  // with a further part or a trailing slash, gives none.
  auto it = target.begin();
  if (it == target.end() || *it != "versions" || ++it == target.end()) return std::nullopt;
  const std::string v = it->string();
  if (++it != target.end()) return std::nullopt;
  return v;
}

std::optional<fs::path> running_install_root() {
  std::error_code ec;
  const fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const fs::path bin = exe.parent_path();
  const fs::path version_dir = bin.parent_path();
  // "/opt/app/versions/0.20.0/bin/app" passes and yields "/opt/app"; the names "bin" and
  // "versions" are compared, the version's own name is not.
  if (bin.filename() != "bin" || version_dir.parent_path().filename() != "versions") return std::nullopt;
  return version_dir.parent_path().parent_path();
}

std::uint64_t package_bound(const fs::path& version_dir, std::uint64_t ceiling) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(version_dir, ec))) return ceiling;
  std::uint64_t tree = 0;
  fs::recursive_directory_iterator it(version_dir, fs::directory_options::none, ec);
  if (ec) return ceiling;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return ceiling;
    // is_regular_file() follows links, so the second test is what keeps a linked file from being
    // counted.
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) {
      const std::uintmax_t size = it->file_size(ec);
      if (ec) return ceiling;
      tree += size;
    }
  }
  constexpr std::uint64_t kMargin = std::uint64_t{16} << 20;
  // For a tree of 100 MiB this is 100 + 25 + 16 = 141 MiB, unless the ceiling is lower.
  const std::uint64_t bound = tree + tree / 4 + kMargin;
  return std::min(bound, ceiling);
}

}  // namespace kavrel::client::updater::tree
