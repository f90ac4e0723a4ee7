/*
 * Unpacks a ZIP and puts the result in place as an install folder. extract_zip goes through the
 * archive twice: list_entries checks names, kinds, count and declared sizes before anything is
 * written, then the second pass writes the files and insists on the same entries.
 * install_archive_now extracts into a folder beside the install, renames and seals there, and
 * swaps by two renames, with merge_tree as the way out when the old folder will not move.
 * recover_interrupted_swap repairs a stop between those renames. Two installs of one folder must
 * not run at once, since they share the same side folders.
 */
#include "engine/resources/archive_install.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include "core/log/log.h"
#include "core/runtime/blocking.h"
#include "core/runtime/runtime.h"
#include "core/text/utf8.h"
#include "engine/models/integrity.h"
#include "engine/models/role_renames.h"
#include "engine/resources/resource_manager_core.h"

namespace kavrel::resources {
namespace {

namespace stdfs = std::filesystem;

// For messages only. A native path may hold bytes that are not UTF-8, and the lossy text may no
// longer name the file, so do not open anything by it.
std::string zip_shown(const stdfs::path& p) { return text::lossy_utf8(p.native()); }

// Owns the libarchive handle, and its destructor closes the archive on each return path. Do not
// copy it, as both copies would free the same handle.
struct Reader {
  archive* a = archive_read_new();
  ~Reader() { archive_read_free(a); }
};

// Enables the ZIP format alone, so other archive kinds are not recognised. The reader moves
// forward only, which is why each pass opens the archive anew.
std::expected<void, std::string> open_zip(Reader& r, const stdfs::path& path) {
  archive_read_support_format_zip(r.a);
  if (archive_read_open_filename(r.a, path.c_str(), 1 << 16) != ARCHIVE_OK) {
    const int err = archive_errno(r.a);
    const char* why = archive_error_string(r.a);
    // Separates a file that cannot be reached from one whose content is bad: these three codes
    // give "Failed to open ZIP", anything else "Invalid ZIP".
    if (err == ENOENT || err == EACCES || err == EISDIR)
      return std::unexpected("Failed to open ZIP " + zip_shown(path) + ": " + (why ? why : std::strerror(err)));
    return std::unexpected("Invalid ZIP " + zip_shown(path) + ": " + (why ? why : "unreadable"));
  }
  return {};
}

// "pkg/a.bin" gives "pkg". A name without a slash is returned whole, because substr takes npos as
// "to the end", and a name starting with a slash gives an empty string.
std::string first_segment(std::string_view name) { return std::string(name.substr(0, name.find('/'))); }

// Whether an entry's path makes the archive ambiguous against the entries
// before it: a file whose path was named before, a folder named before as a
// file, a file that lies below an earlier file, or a file where earlier
// entries have a folder. The index of an entry it collides with. A folder
// listed twice is harmless.
std::optional<std::size_t> collision(const std::map<std::string, std::pair<std::size_t, bool>, std::less<>>& named,
                                     const std::set<std::string, std::less<>>& parents, std::string_view path,
                                     bool is_dir) {
  // The same path is tolerated only when both entries are folders.
  if (auto same = named.find(path); same != named.end() && !(is_dir && same->second.second)) return same->second.first;
  // Tries each folder above the path. With a file "a" as entry 0, the path "a/b" is cut to "a",
  // found as a file, and the answer is 0.
  for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
    if (auto above = named.find(path.substr(0, slash)); above != named.end() && !above->second.second)
      return above->second.first;
  // Archives often name files without listing their folders, so `named` alone would miss this
  // case; `parents` holds the folders that are merely implied.
  if (!is_dir && parents.contains(path)) {
    // The first entry that lies below this path.
    std::optional<std::size_t> first;
    // The added slash keeps "a.txt" or "ab" from counting as lying below "a". The map is sorted by
    // name, so the matches are adjacent, but not in archive order, hence the search for the
    // smallest index: with entry 0 "lib/z" and entry 1 "lib/a", a file "lib" collides with 0.
    const std::string below = std::string(path) + "/";
    for (auto it = named.lower_bound(below); it != named.end() && it->first.starts_with(below); ++it)
      if (!first || it->second.first < *first) first = it->second.first;
    return first.value_or(0);
  }
  return std::nullopt;
}

// The position in the list is the entry's position in the archive, and the name is kept exactly as
// stored, trailing slash included. extract_zip compares both in its second pass.
struct Listed {
  std::string name;
  bool is_dir = false;
};

// The first pass: the entries' names, kinds and the sizes they declare,
// refused before anything is written. What is written is still counted: a
// declared size may lie.
std::expected<std::vector<Listed>, std::string> list_entries(const stdfs::path& path, std::uint64_t max_entries,
                                                             std::uint64_t limit) {
  Reader r;
  if (auto opened = open_zip(r, path); !opened) return std::unexpected(opened.error());
  std::vector<Listed> out;
  std::uint64_t declared = 0;
  // Each path the archive names, with the entry that named it and whether
  // that entry is a folder; and every folder the files lie in.
  std::map<std::string, std::pair<std::size_t, bool>, std::less<>> named;
  std::set<std::string, std::less<>> parents;
  archive_entry* e = nullptr;
  for (int rc; (rc = archive_read_next_header(r.a, &e)) != ARCHIVE_EOF;) {
    // A warning still leaves a usable header, so only the worse results end the listing.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      const char* why = archive_error_string(r.a);
      return std::unexpected("Invalid ZIP " + zip_shown(path) + ": " + (why ? why : "unreadable entry"));
    }
    // Tested once a further header has been read, so exactly max_entries entries pass. With a
    // limit of 2 the third header lands here, and the count starts at 3 because that header is
    // already consumed.
    if (out.size() == max_entries) {
      // Count the rest without reading their data.
      std::uint64_t count = out.size() + 1;
      while (archive_read_next_header(r.a, &e) == ARCHIVE_OK) ++count;
      return std::unexpected("ZIP " + zip_shown(path) + " lists " + std::to_string(count) + " entries, more than the " +
                             std::to_string(max_entries) + " allowed");
    }
    const char* raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";
    const auto type = archive_entry_filetype(e);
    const std::size_t index = out.size();
    // Symbolic links and devices end here. One such entry refuses the whole archive; it is not
    // skipped.
    if (type != AE_IFREG && type != AE_IFDIR) {
      KLOG_WARN("Refusing ZIP entry that is not a file or folder: {}", name);
      return std::unexpected("ZIP entry " + std::to_string(index) + " ('" + name +
                             "') is a link or special file; the archive is refused");
    }
    // libarchive keeps a hard link's target in a field of its own, so the file type checked above
    // does not settle this.
    if (archive_entry_hardlink(e) != nullptr) {
      return std::unexpected("ZIP entry " + std::to_string(index) + " ('" + name + "') is a link; the archive is refused");
    }
    // A trailing slash marks a folder even when the entry's type says regular file.
    const bool is_dir = type == AE_IFDIR || (!name.empty() && name.back() == '/');
    // Slashes at the end are cut so that "a/" and "a" compare as one path. A name made only of
    // slashes becomes empty and passes the checks below; it counts as a folder, and extract_zip
    // writes nothing for folder entries.
    std::string checked = name;
    while (is_dir && !checked.empty() && checked.back() == '/') checked.pop_back();
    if (!checked.empty() && !is_safe_relative_path(checked)) {
      KLOG_WARN("Refusing ZIP entry with unsafe path (traversal/absolute/drive): {}", name);
      return std::unexpected("ZIP entry " + std::to_string(index) + " ('" + name +
                             "') has an unsafe path; the archive is refused");
    }
    if (!checked.empty()) {
      if (auto other = collision(named, parents, checked, is_dir)) {
        KLOG_WARN("Refusing ZIP entry whose path another entry also names: {}", name);
        return std::unexpected("ZIP entry " + std::to_string(index) + " ('" + name + "') collides with entry " +
                               std::to_string(*other) + "; the archive is refused");
      }
      // For a folder listed twice this keeps the first entry, so a later collision reports the
      // earlier index.
      named.try_emplace(checked, index, is_dir);
      // "a/b/c.txt" adds "a" and "a/b". Folder entries add the folders above them too.
      for (auto slash = checked.find('/'); slash != std::string::npos; slash = checked.find('/', slash + 1))
        parents.insert(checked.substr(0, slash));
    }
    // Entries that declare no size are not counted here; write_entry counts their bytes as they
    // come. The size is signed in libarchive, so it is tested before the cast.
    if (!is_dir && archive_entry_size_is_set(e) && archive_entry_size(e) > 0) {
      const auto size = static_cast<std::uint64_t>(archive_entry_size(e));
      // Subtracting avoids the overflow that declared + size could have, and declared never
      // exceeds limit, so the difference cannot wrap. With limit 100 and 60 declared, a size of 40
      // passes and 41 is refused.
      if (size > limit - declared)
        return std::unexpected("ZIP " + zip_shown(path) + " unpacks to more than the " + std::to_string(limit) +
                               " bytes allowed");
      declared += size;
    }
    out.push_back({std::move(name), is_dir});
    archive_read_data_skip(r.a);
  }
  return out;
}

// Writes one entry's bytes, at most `remaining` + 1 of them, and flushes the file.
std::expected<std::uint64_t, std::string> write_entry(archive* a, const stdfs::path& target, std::uint64_t remaining,
                                                      const stdfs::path& archive_path, std::uint64_t limit) {
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link. The mode is
  // 0666 less the umask, so an execute permission stored in the archive is not carried over.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return std::unexpected("Failed to create file " + zip_shown(target) + ": " + std::strerror(errno));
  std::uint64_t written = 0;
  char buf[65536];
  std::optional<std::string> failure;
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n == 0) break;
    // Warnings are negative in libarchive too, so data read with a warning also fails the entry.
    if (n < 0) {
      const char* why = archive_error_string(a);
      failure = "Failed to write " + zip_shown(target) + ": " + (why ? why : "unreadable data");
      break;
    }
    // Tested before the chunk is written. With 100000 bytes remaining, a first chunk of 65536 is
    // written and a second of the same size fails, leaving the first on disk for the caller to
    // remove. The message gives the limit for the whole archive, not what was left for this file.
    if (written + static_cast<std::uint64_t>(n) > remaining) {
      failure = "ZIP " + zip_shown(archive_path) + " unpacks to more than the " + std::to_string(limit) + " bytes allowed";
      break;
    }
    // write may take fewer bytes than asked, so the loop continues from `off`. An interrupted call
    // is repeated, and a result of 0 is reported as a full disk so that the loop cannot spin.
    for (la_ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(fd, buf + off, static_cast<std::size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        failure = "Failed to write " + zip_shown(target) + ": " + std::strerror(w < 0 ? errno : ENOSPC);
        break;
      }
      off += w;
    }
    // The break above leaves only the inner loop; this one ends the reading.
    if (failure) break;
    written += static_cast<std::uint64_t>(n);
  }
  // Flushed before the close, so a disk error shows up here, before the tree is sealed and swapped
  // in. The close runs after a failure too, and the first error is the one reported.
  if (!failure && ::fsync(fd) != 0) failure = "Failed to fsync " + zip_shown(target) + ": " + std::strerror(errno);
  if (::close(fd) != 0 && !failure) failure = "Failed to write " + zip_shown(target) + ": " + std::strerror(errno);
  if (failure) return std::unexpected(*failure);
  return written;
}

// For cleanup where a failure must not hide the result being returned. A path that does not exist
// is no error.
void remove_quietly(const stdfs::path& p) {
  std::error_code ec;
  stdfs::remove_all(p, ec);
}

// The two folders beside an install that its swap uses: the new tree is
// staged in "<name>.new" and the old one moved to "<name>.old".
struct SwapFolders {
  stdfs::path staged;
  stdfs::path old;
};
// Appends to the full name and does not replace an extension: "packs/v1.2" gives "packs/v1.2.new"
// and "packs/v1.2.old". Sharing the parent folder lets the swap work by renames. The install and
// the recovery both take the names from here and must agree on them.
SwapFolders swap_folders(const stdfs::path& install) {
  const std::string name = install.filename().string();
  return {install.parent_path() / (name + ".new"), install.parent_path() / (name + ".old")};
}

}  // namespace

// Returns the number of files written; folders are not counted. A refusal in the first pass leaves
// dest untouched, but a failure in the second leaves the files written so far, and the caller has
// to remove them.
std::expected<std::uint64_t, std::string> extract_zip(const stdfs::path& archive_path, const stdfs::path& dest,
                                                      std::uint64_t limit, std::uint64_t max_entries) {
  auto listed = list_entries(archive_path, max_entries, limit);
  if (!listed) return std::unexpected(listed.error());
  std::set<std::string> tops;
  for (const auto& l : *listed)
    if (auto seg = first_segment(l.name); !seg.empty()) tops.insert(seg);
  std::string prefix;
  // "pkg/", "pkg/a.bin" and "pkg/lib/b.so" share the one top "pkg", so they land as "a.bin" and
  // "lib/b.so". A lone "a.bin" also gives one top, but does not lie inside "a.bin/", so no prefix
  // is set.
  if (tops.size() == 1) {
    const std::string top = *tops.begin();
    // Strip the folder only when every entry lies inside it (a lone root file keeps its name).
    const bool all_inside = std::ranges::all_of(*listed, [&](const Listed& l) {
      return l.name == top + "/" || l.name.rfind(top + "/", 0) == 0;
    });
    if (all_inside) prefix = top + "/";
  }
  Reader r;
  if (auto opened = open_zip(r, archive_path); !opened) return std::unexpected(opened.error());
  std::uint64_t remaining = limit;
  std::uint64_t count = 0;
  archive_entry* e = nullptr;
  std::size_t index = 0;
  for (;; ++index) {
    const int rc = archive_read_next_header(r.a, &e);
    if (rc == ARCHIVE_EOF) break;
    // The second pass must meet exactly the entries the first one checked.
    if ((rc != ARCHIVE_OK && rc != ARCHIVE_WARN) || index >= listed->size() ||
        (archive_entry_pathname(e) ? archive_entry_pathname(e) : "") != (*listed)[index].name) {
      const char* why = archive_error_string(r.a);
      return std::unexpected("Failed to read ZIP entry " + std::to_string(index) + ": " +
                             (why ? why : "the archive changed while it was read"));
    }
    const Listed& l = (*listed)[index];
    // Folders are made only for the files in them, so an empty folder in the archive is not
    // created.
    if (l.is_dir) continue;
    std::string name = l.name.rfind(prefix, 0) == 0 ? l.name.substr(prefix.size()) : l.name;
    // Catches an entry without a name, which the listing lets through.
    if (name.empty()) continue;
    const stdfs::path target = dest / name;
    std::error_code ec;
    stdfs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected("Failed to create dir " + zip_shown(target.parent_path()) + ": " + ec.message());
    auto written = write_entry(r.a, target, remaining, archive_path, limit);
    if (!written) return std::unexpected(written.error());
    // write_entry returns at most `remaining`, so this cannot wrap, and the limit holds for the
    // archive as a whole: with a limit of 100, a file of 70 leaves 30 for the rest.
    remaining -= *written;
    ++count;
  }
  // The loop catches extra or renamed entries; this catches an archive that ended early.
  if (index != listed->size())
    return std::unexpected("Failed to read ZIP entry " + std::to_string(index) + ": the archive changed while it was read");
  return count;
}

// Blocks on disk work and possibly on the waits below, so coroutines go through install_archive.
// The steps keep the current install untouched until the new tree is complete. Returns the number
// of files extracted.
std::expected<std::uint64_t, std::string> install_archive_now(const stdfs::path& archive_path,
                                                              const stdfs::path& install, std::uint64_t limit,
                                                              std::uint64_t max_entries, storage::roles::RenameRule rule,
                                                              std::optional<StagedSeal> seal) {
  if (!install.has_parent_path()) return std::unexpected(std::string("install path has no parent directory"));
  const std::string name = install.filename().string();
  // The side folder names are built from this name, so it has to be a real one; "." and ".." name
  // other folders.
  if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name))
    return std::unexpected(std::string("install path has no directory name"));
  const auto [staging, old] = swap_folders(install);
  // Clears what an earlier attempt left. After this recover_interrupted_swap has nothing to put
  // back, so a recovery has to come before a new install.
  remove_quietly(staging);
  remove_quietly(old);
  std::error_code ec;
  stdfs::create_directories(staging, ec);
  if (ec) return std::unexpected("failed to create staging dir: " + ec.message());
  auto extracted = extract_zip(archive_path, staging, limit, max_entries);
  if (!extracted) {
    remove_quietly(staging);
    return extracted;
  }
  // Has to come before the seal, which must describe the files under their final names. A failed
  // renaming is only logged, and the install goes on with the names as they are.
  if (rule) {
    auto renamed = storage::roles::apply_renames(staging, rule);
    if (renamed.kind == storage::roles::RenameOutcome::Kind::io_error ||
        renamed.kind == storage::roles::RenameOutcome::Kind::collision)
      KLOG_WARN("[resource] file names kept: {}", renamed.error.empty() ? "names collide" : renamed.error);
  }
  if (seal) {
    // Sealed while still staged, so the folder never appears at its final path without its record,
    // and the recovery can tell which resource a leftover tree belongs to.
    if (auto sealed = models::integrity::seal(staging, seal->resource_id, seal->version); !sealed) {
      remove_quietly(staging);
      return std::unexpected("failed to seal staged install: " + sealed.error().text());
    }
  }
  bool moved_old = false;
  if (stdfs::exists(install, ec)) {
    std::string last;
    // Up to three tries with 150 ms between them, so at most 300 ms of waiting, for a folder that
    // is held only briefly.
    for (int attempt = 0; attempt < 3 && !moved_old; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(150));
      stdfs::rename(install, old, ec);
      if (!ec) {
        moved_old = true;
      } else {
        last = "failed to move old install aside: " + ec.message();
      }
    }
    if (!moved_old) {
      KLOG_WARN("[resource] atomic swap of {} blocked ({}); merging staged files over the locked install",
                zip_shown(install), last);
      // Gives up the all-or-nothing swap: files are replaced one at a time, and old files the new
      // archive lacks stay in the install.
      auto merged = merge_tree(staging, install);
      if (!merged) return std::unexpected(merged.error());
      remove_quietly(staging);
      return *extracted;
    }
  }
  // Between the earlier rename and this one no folder exists at the install path. A stop in that
  // gap is what recover_interrupted_swap looks for.
  stdfs::rename(staging, install, ec);
  if (ec) {
    // Saved first, because putting the old folder back reuses ec and would overwrite the reason.
    const std::string why = ec.message();
    if (moved_old) stdfs::rename(old, install, ec);
    remove_quietly(staging);
    return std::unexpected("failed to promote staged install: " + why);
  }
  // The old tree is deleted only once the new one is in place; until then it is the way back.
  if (moved_old) remove_quietly(old);
  return *extracted;
}

// Takes its arguments by value because the coroutine may still be running after the caller's own
// objects are gone. The Runtime is held by reference and has to outlive the call.
boost::asio::awaitable<std::expected<std::uint64_t, std::string>> install_archive(
    runtime::Runtime& rt, stdfs::path archive_path, stdfs::path install, std::uint64_t limit,
    std::uint64_t max_entries, storage::roles::RenameRule rule, std::optional<StagedSeal> seal) {
  auto work = [archive_path = std::move(archive_path), install = std::move(install), limit, max_entries, rule,
               seal = std::move(seal)] {
    return install_archive_now(archive_path, install, limit, max_entries, rule, seal);
  };
  // The result is nested: the outer error means the task itself failed, the inner one is the
  // answer of install_archive_now.
  auto joined = co_await runtime::run_blocking(rt, std::move(work));
  if (!joined) co_return std::unexpected("ZIP extraction task failed: " + joined.error().message);
  co_return std::move(*joined);
}

// Returns the version put back, or none when nothing was done. A tree is accepted only with a
// record for this resource id, so an install made without a seal cannot be recovered this way.
std::optional<std::string> recover_interrupted_swap(const stdfs::path& install, std::string_view resource_id) {
  std::error_code ec;
  // Only a path that is certainly not there (an unreadable one may be).
  if (stdfs::symlink_status(install, ec).type() != stdfs::file_type::not_found) return std::nullopt;
  if (!install.has_parent_path()) return std::nullopt;
  const auto [staged, old] = swap_folders(install);
  // The staged tree is tried first because it is the newer one. If "<name>.new" holds version 2
  // and "<name>.old" version 1, both whole, version 2 is put back and version 1 deleted.
  for (const auto& [tree, other] : {std::pair{staged, old}, std::pair{old, staged}}) {
    // Looks at the entry itself, so a symbolic link to a folder is passed over.
    if (!stdfs::is_directory(stdfs::symlink_status(tree, ec))) continue;
    auto record = models::integrity::read_sidecar(tree);
    if (!record || !*record || (*record)->resource_id != resource_id) continue;
    // A record alone does not show that the files are complete, so the contents are verified
    // before the rename. A tree that fails is left where it is and the other one is tried.
    if (auto whole = models::integrity::verify_contents(**record, tree, resource_id); !whole) {
      KLOG_WARN("[resource] {} left by an interrupted install is not whole: {}", zip_shown(tree), whole.error().text());
      continue;
    }
    stdfs::rename(tree, install, ec);
    if (ec) {
      KLOG_WARN("[resource] {} left by an interrupted install could not be put back: {}", zip_shown(tree),
                ec.message());
      return std::nullopt;
    }
    // Removed only after the rename succeeded, so a failed recovery leaves both trees on disk.
    remove_quietly(other);
    KLOG_INFO("[resource] Put back {} from {} (version {}), left by an install interrupted between its renames",
              zip_shown(install), zip_shown(tree), (*record)->version);
    return (*record)->version;
  }
  return std::nullopt;
}

// Moves the files of one tree into another, folder by folder, and leaves alone what only the
// target has. It is not atomic: on an error the files moved so far stay in `to` and the rest in
// `from`.
std::expected<void, std::string> merge_tree(const stdfs::path& from, const stdfs::path& to) {
  std::error_code ec;
  stdfs::create_directories(to, ec);
  if (ec) return std::unexpected("merge: create install dir " + zip_shown(to) + ": " + ec.message());
  stdfs::directory_iterator it(from, ec);
  if (ec) return std::unexpected("merge: read staging " + zip_shown(from) + ": " + ec.message());
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected("merge: staging entry: " + ec.message());
    const stdfs::path src = it->path();
    const stdfs::path dst = to / src.filename();
    // Links are not followed, so a link to a folder is moved as an entry and its target is not
    // walked.
    const auto status = it->symlink_status(ec);
    if (ec) return std::unexpected("merge: file_type " + zip_shown(src) + ": " + ec.message());
    if (stdfs::is_directory(status)) {
      if (auto merged = merge_tree(src, dst); !merged) return merged;
      continue;
    }
    // On POSIX this replaces an existing file in one step, so the steps below run only when it
    // fails.
    stdfs::rename(src, dst, ec);
    if (!ec) continue;
    if (stdfs::exists(dst)) {
      std::error_code del;
      if (!stdfs::remove(dst, del) || del) {
        // A file that cannot be deleted may still be renamed, which frees its name: "engine.so"
        // becomes "engine.so.stale". A leftover of that name is removed first so that it does not
        // block the rename.
        const stdfs::path stale = stdfs::path(dst.native() + ".stale");
        stdfs::remove(stale, del);
        stdfs::rename(dst, stale, ec);
        if (ec) return std::unexpected("merge: move locked " + zip_shown(dst) + " aside: " + ec.message());
      }
    }
    stdfs::rename(src, dst, ec);
    if (ec) {
      // Last resort when renaming does not work, as between file systems. Failing to delete the
      // source afterwards is ignored, since install_archive_now removes the staged tree after the
      // merge.
      stdfs::copy_file(src, dst, stdfs::copy_options::overwrite_existing, ec);
      if (ec) return std::unexpected("merge: copy " + zip_shown(src) + " -> " + zip_shown(dst) + ": " + ec.message());
      stdfs::remove(src, ec);
    }
  }
  // Tries to delete the files just moved aside. Those still in use stay until a later sweep.
  sweep_stale_files(to);
  return {};
}

// Goes by name alone, so an install must not ship files ending in ".stale". A missing folder or an
// error while walking ends the sweep without a report.
void sweep_stale_files(const stdfs::path& folder) {
  std::error_code ec;
  for (stdfs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto dot = name.rfind('.');
    // Only the last extension counts: "engine.so.stale" is removed and "a.stale.txt" is kept. A
    // file named just ".stale" has its dot at 0 and is kept too.
    if (dot != std::string::npos && dot != 0 && name.substr(dot) == ".stale") {
      std::error_code ignored;
      stdfs::remove(it->path(), ignored);
    }
  }
}

}  // namespace kavrel::resources
