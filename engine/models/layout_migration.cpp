/*
 * Moves model folders and voice clips from older places into role slots under the content root, by
 * renames that a later start can pick up where they stopped. run takes a file lock and works in a
 * fixed order: roles, voice clips, the superseded folder, empty folders, file names. A role's
 * files gather in a ".migrating" folder beside its slot, with the source path noted in a
 * ".migrating-from" file, and that folder takes the slot's name once it is complete. The marker
 * file in the content root carries the attempt count and the done flag from one start to the next.
 * run_once runs this once per process and stores the result behind g_mutex for the two getters at
 * the end.
 */
#include "engine/models/layout_migration.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/fs/atomic_write.h"
#include "core/fs/private_dir.h"
#include "core/fs/read_file.h"
#include "core/json/io.h"
#include "core/log/log.h"
#include "engine/models/role_renames.h"

namespace kavrel::storage::migrate {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kMarkerName = ".layout.json";

void checkpoint(const Layout& layout, std::string_view point) {
  if (layout.checkpoint) {
    layout.checkpoint(point);
  }
}

// Looks at the entry itself and not at a link's target, so a link that points nowhere still counts
// as present.
bool present_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Errors are dropped, so a caller that depends on the tree being gone has to look again, as
// resume_interrupted_move does.
void remove_tree(const fs::path& p) {
  std::error_code ignored;
  fs::remove_all(p, ignored);
}

// Accepts whole numbers from 0 to 4294967295; -1, 4294967296 and 1.0 all give nullopt.
std::optional<std::uint32_t> as_u32(const nlohmann::json& v) {
  if (!v.is_number_integer() && !v.is_number_unsigned()) {
    return std::nullopt;
  }
  // The unsigned case comes first because is_number_integer is also true for unsigned values; read
  // as int64, a very large one would not keep its value.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(u);
    return std::nullopt;
  }
  const auto i = v.get<std::int64_t>();
  if (i >= 0 && i <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(i);
  return std::nullopt;
}

// Moves every file and link of `from` into `to` by rename, sub-folders
// recursively; stops at the first error. Leaves `from`'s folders behind.
std::error_code move_tree(const Layout& layout, const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) {
    return ec;
  }
  // The listing is complete before the first rename, since changing a folder while iterating over
  // it may skip or repeat entries.
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it{from, ec}; !ec && it != fs::directory_iterator{}; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) {
    return ec;
  }
  for (const auto& entry : entries) {
    std::error_code type_ec;
    const fs::path target = to / entry.path().filename();
    // is_directory follows links, so the second test keeps a link to a folder from being entered;
    // the link itself is renamed like a file.
    if (entry.is_directory(type_ec) && !entry.is_symlink(type_ec)) {
      if (auto sub = move_tree(layout, entry.path(), target)) {
        return sub;
      }
      continue;
    }
    // A rename works only within one filesystem; across two it fails and the error goes back to
    // the caller. A file already at the target is replaced.
    fs::rename(entry.path(), target, ec);
    if (ec) {
      return ec;
    }
    checkpoint(layout, "file moved");
  }
  return {};
}

// Removes `dir` and the folders below it that hold no files, bottom-up.
void prune_empty_dirs(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::path> subs;
  for (fs::directory_iterator it{dir, ec}; !ec && it != fs::directory_iterator{}; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
      subs.push_back(it->path());
    }
  }
  // Children go first, so a folder that held only empty folders is itself empty by the time it is
  // removed. One file deep down keeps its whole chain of parents.
  for (const auto& sub : subs) {
    prune_empty_dirs(sub);
  }
  fs::remove(dir, ec);  // fails, harmlessly, unless empty
}

// The record holds just the source path as text. An unreadable or empty record gives nullopt, and
// move_one then falls back to the candidates.
std::optional<fs::path> read_move_record(const fs::path& record) {
  auto text = ::kavrel::fs::read_file(record, 64 * 1024);
  if (!text || text->empty()) {
    return std::nullopt;
  }
  return fs::path{*text};
}

// An exclusive lock between processes, held from lock() until the destructor closes the
// descriptor. The file stays on disk; its existence alone means nothing.
class LockFile {
 public:
  // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor, which would hold
  // the lock beyond this object's life.
  explicit LockFile(const fs::path& path) : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)) {}
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool opened() const { return fd_ >= 0; }
  int lock() {
    // flock waits until the other holder lets go; a signal may interrupt the wait, so EINTR tries
    // again and any other error is returned.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return errno;
    }
    return 0;
  }

 private:
  int fd_;
};

std::string errno_text(int e) { return std::error_code{e, std::generic_category()}.message(); }

// The order is the precedence: move_one takes the first fitting entry, so the place under the data
// folder wins over the newest version folder of the source root.
std::vector<fs::path> candidates_of(const Layout& layout, const roles::StorageRole& row) {
  std::vector<fs::path> out{roles::relative_path(layout.dirs.data_dir, row.id)};
  if (layout.source_root) {
    if (auto newest = roles::newest_version_dir(*layout.source_root, row.id)) {
      out.push_back(*newest);
    }
  }
  return out;
}

// Puts the complete temp folder in place with a single rename, so the slot never shows a
// half-moved role. `source` is empty when only the temp folder was left to work from; there is
// then nowhere to move files back to, and temp stays for the next start.
MoveOutcome::Kind finish(const Layout& layout, const fs::path& temp, const fs::path& role,
                         const std::optional<fs::path>& source, std::string& failure) {
  std::error_code ec;
  fs::create_directories(role.parent_path(), ec);
  if (!ec) {
    fs::rename(temp, role, ec);
  }
  if (ec) {
    if (source) {
      resume_interrupted_move(temp, role, *source);
    }
    failure = "finalize:" + ec.message();
    return MoveOutcome::Kind::failed;
  }
  checkpoint(layout, "role folder in place");
  if (source) {
    prune_empty_dirs(*source);
    checkpoint(layout, "source pruned");
  }
  // The record goes last. If the process stops before this, the next start finds the role present,
  // and that branch of move_one prunes the source and removes the record.
  fs::remove(sibling_with_suffix(role, ".migrating-from"), ec);
  return MoveOutcome::Kind::migrated;
}

// Brings one role to its slot. The kind starts as no_source and stays so when nothing usable is
// found. The state on disk decides the path: slot filled, temp folder left by an earlier start, or
// a fresh source.
MoveOutcome move_one(const Layout& layout, const roles::StorageRole& row) {
  MoveOutcome out{row.id, row.key, MoveOutcome::Kind::no_source, {}};
  const std::vector<fs::path> candidates = candidates_of(layout, row);
  const fs::path role = roles::join_components(row, layout.dirs.content_root);
  const fs::path temp = sibling_with_suffix(role, ".migrating");
  const fs::path record = sibling_with_suffix(role, ".migrating-from");
  std::error_code ec;

  // A filled slot wins over everything else: leftover temp folders are deleted, and of the
  // candidates only empty folders go, so a second copy of the files stays where it is.
  if (row.present(role)) {
    remove_tree(temp);
    for (const auto& c : candidates) {
      remove_tree(sibling_with_suffix(c, ".migrating"));
      // A move stopped after its final rename leaves the emptied source folders.
      if (present_at(c)) prune_empty_dirs(c);
    }
    fs::remove(record, ec);
    out.kind = MoveOutcome::Kind::durable;
    return out;
  }

  const bool temp_exists = present_at(temp);
  std::optional<fs::path> source;
  // The recorded source is asked first, because the candidates may name another folder by now, for
  // instance after a newer version folder appeared.
  if (temp_exists) {
    if (auto recorded = read_move_record(record); recorded && present_at(*recorded)) {
      source = *recorded;
    }
  }
  if (!source) {
    for (const auto& c : candidates) {
      // With a temp folder left over, the files may be split between it and the source, so the
      // source need only exist. Without one, it must hold the whole role, or a partial folder
      // would be moved.
      if (temp_exists ? present_at(c) : row.present(c)) {
        source = c;
        break;
      }
    }
  }

  if (!source) {
    // The earlier start had moved every needed file but not renamed the folder, so only the last
    // step is left. An incomplete temp folder with no source to fill it is deleted below.
    if (temp_exists && row.present(temp)) {
      out.kind = finish(layout, temp, role, std::nullopt, out.failure);
    } else if (temp_exists) {
      remove_tree(temp);
    }
    fs::remove(record, ec);
  } else {
    // What lies here did not pass row.present above. It has to go because a folder cannot be
    // renamed onto one that is not empty.
    if (present_at(role)) {
      fs::remove_all(role, ec);
      if (ec) {
        out.kind = MoveOutcome::Kind::failed;
        out.failure = "clear_dst:" + ec.message();
      }
    }
    if (out.kind != MoveOutcome::Kind::failed) {
      checkpoint(layout, "role folder cleared");
      fs::create_directories(role.parent_path(), ec);
      {
        // Written before the first file moves, so that a start which finds a temp folder can tell
        // where the remaining files are.
        std::ofstream rec{record, std::ios::binary | std::ios::trunc};
        rec << source->string();
      }
      checkpoint(layout, "move recorded");
      // The temp folder may already hold files from an earlier start; move_tree adds the rest to
      // them.
      if (auto moved = move_tree(layout, *source, temp)) {
        resume_interrupted_move(temp, role, *source);
        out.kind = MoveOutcome::Kind::failed;
        out.failure = "move:" + moved.message();
      } else if (!row.present(temp)) {
        // Every rename worked but the role still lacks something it needs, so the files go back to
        // the source instead of filling the slot with a partial role.
        resume_interrupted_move(temp, role, *source);
        out.kind = MoveOutcome::Kind::failed;
        out.failure = "incomplete";
      } else {
        out.kind = finish(layout, temp, role, source, out.failure);
      }
    }
  }

  if (out.kind == MoveOutcome::Kind::migrated) {
    log::info("[STORAGE] {} moved into slot {}", row.id, row.key);
  } else if (out.kind == MoveOutcome::Kind::failed) {
    log::warn("[STORAGE] {} not moved into slot {} ({}); resumes next startup", row.id, row.key, out.failure);
  }
  return out;
}

// Moves each file below `from` to the same place below `to` unless taken there.
void move_files(const fs::path& from, const fs::path& to, int& moved, std::optional<std::string>& first_error) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it{from, ec}; !ec && it != fs::recursive_directory_iterator{};
       it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
      continue;
    }
    // Keeps the path below `from`: from/a/b.wav becomes to/a/b.wav.
    const fs::path dest = to / it->path().lexically_relative(from);
    if (present_at(dest)) {
      continue;  // the copy already there wins; this one stays where it is
    }
    std::error_code move_ec;
    fs::create_directories(dest.parent_path(), move_ec);
    if (!move_ec) fs::rename(it->path(), dest, move_ec);
    if (move_ec) {
      // Unlike move_tree, the walk goes on after a failed file; only the first error is kept for
      // the report.
      if (!first_error) first_error = move_ec.message();
    } else {
      ++moved;
    }
  }
  if (ec && !first_error) first_error = ec.message();
}

// Guarded by g_mutex. The report and outcome stay empty until run_once has finished; the source
// root is set beforehand and read once by it.
std::optional<std::vector<std::string>> g_report;
std::optional<RunOutcome> g_outcome;
std::optional<fs::path> g_source_root;
std::mutex g_mutex;

}  // namespace

// The result lies in the same parent folder, which lets the temp folder become the role folder by
// a plain rename. A trailing slash is dropped first: both "a/b" and "a/b/" with ".migrating" give
// "a/b.migrating".
fs::path sibling_with_suffix(const fs::path& folder, std::string_view suffix) {
  fs::path p = folder;
  if (!p.has_filename()) p = p.parent_path();
  return p.parent_path() / (p.filename().string() + std::string{suffix});
}

// Reads either an object with exactly these three keys or an array in the order layout, attempts,
// done: [1,2,false] equals {"layout":1,"attempts":2,"done":false}. A missing file, bad JSON, an
// extra key or a wrong type all give a default marker and no error.
LayoutMarker load_layout_marker(const fs::path& content_root) {
  auto bytes = ::kavrel::fs::read_file(content_root / kMarkerName, 64 * 1024);
  if (!bytes) {
    return {};
  }
  auto value = json::parse(*bytes);
  if (!value) {
    return {};
  }
  const nlohmann::json& v = *value;
  const nlohmann::json *layout = nullptr, *attempts = nullptr, *done = nullptr;
  if (v.is_object() && v.size() == 3 && v.contains("layout") && v.contains("attempts") && v.contains("done")) {
    layout = &v["layout"];
    attempts = &v["attempts"];
    done = &v["done"];
  } else if (v.is_array() && v.size() == 3) {
    layout = &v[0];
    attempts = &v[1];
    done = &v[2];
  } else {
    return {};
  }
  auto l = as_u32(*layout);
  auto a = as_u32(*attempts);
  if (!l || !a || !done->is_boolean()) {
    return {};
  }
  return {*l, *a, done->get<bool>()};
}

// Returns an empty string on success, else the error text. The three keys must stay the ones
// load_layout_marker accepts, because it rejects an object with more or fewer.
std::string write_layout_marker(const fs::path& content_root, const LayoutMarker& m) {
  const std::string text = "{\"layout\":" + std::to_string(m.layout) + ",\"attempts\":" + std::to_string(m.attempts) +
                           ",\"done\":" + (m.done ? "true" : "false") + "}";
  auto written = ::kavrel::fs::write_json_atomic(content_root / kMarkerName, text);
  return written ? std::string{} : written.error().message();
}

// Undoes a partial move by carrying the files in temp back to the source. If that fails midway,
// temp and the record both stay, and the next start continues from them.
void resume_interrupted_move(const fs::path& temp, const fs::path& role, const fs::path& source) {
  // The empty Layout carries no checkpoint callback, so files moved back are not announced as
  // progress.
  if (auto ec = move_tree(Layout{}, temp, source)) {
    log::warn("[STORAGE] interrupted move not undone ({}); resumes next startup", ec.message());
  } else {
    remove_tree(temp);
  }
  // The record may go only once temp is gone; while temp exists, move_one needs it to find the
  // source.
  if (!present_at(temp)) {
    std::error_code ignored;
    fs::remove(sibling_with_suffix(role, ".migrating-from"), ignored);
  }
}

// One outcome per table row, in table order; a role that fails does not stop those after it.
std::vector<MoveOutcome> move_roles(const Layout& layout) {
  std::vector<MoveOutcome> out;
  for (const auto& row : roles::table()) {
    out.push_back(move_one(layout, row));
  }
  return out;
}

// Files in the "cond" folder go to the voice cache, those in any other folder to a folder of the
// same name below the voice folder, and loose files straight into it. A legacy folder that cannot
// be listed, such as a missing one, gives a default result.
VoiceResult move_voice_clips(const Layout& layout) {
  const StorageDirs& d = layout.dirs;
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it{d.legacy_voice_dir, ec}; !ec && it != fs::directory_iterator{}; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) {
    return {};
  }
  int moved = 0;
  std::optional<std::string> first_error;
  for (const auto& entry : entries) {
    std::error_code type_ec;
    const std::string name = entry.path().filename().string();
    if (entry.is_directory(type_ec) && !entry.is_symlink(type_ec)) {
      move_files(entry.path(), name == "cond" ? d.voice_cache_dir : d.voice_dir / name, moved, first_error);
      continue;
    }
    const fs::path dest = d.voice_dir / name;
    // A name already taken is not an error: the old file stays put, and its folder then survives
    // the pruning below.
    if (present_at(dest)) {
      continue;
    }
    std::error_code move_ec;
    fs::create_directories(d.voice_dir, move_ec);
    if (!move_ec) fs::rename(entry.path(), dest, move_ec);
    if (move_ec) {
      if (!first_error) first_error = move_ec.message();
    } else {
      ++moved;
    }
  }
  prune_empty_dirs(d.legacy_voice_dir);
  // A single error makes the result failed even if other clips moved; those stay in their new
  // place, and the next start finds only the rest.
  if (first_error) {
    log::warn("[STORAGE] voice clips not all moved ({}); read where they are, resumes next startup", *first_error);
    return {VoiceResult::Kind::failed, "voice:" + *first_error};
  }
  if (moved > 0) {
    log::info("[STORAGE] voice clips moved to the data root");
    return {VoiceResult::Kind::moved, {}};
  }
  return {VoiceResult::Kind::nothing_moved, {}};
}

// Deletes the combined folder only when the encoder and the decoder are both present in their own
// slots, so it has to run after move_roles. Returns the id removed, or nothing when a condition or
// a file operation fails.
std::vector<std::string> retire_superseded(const Layout& layout) {
  const auto* combined = roles::find("asr/qwen3-asr-0_6b-fp16");
  const auto* encoder = roles::find("asr/qwen3-asr-0_6b-encoder-v1");
  const auto* decoder = roles::find("asr/qwen3-asr-0_6b-decoder-v1");
  const auto* projector = roles::find("asr/qwen3-asr-0_6b-mmproj");
  if (!combined || !encoder || !decoder || !projector) {
    return {};
  }
  const fs::path& root = layout.dirs.content_root;
  const fs::path combined_dir = roles::join_components(*combined, root);
  if (!present_at(combined_dir) || !encoder->present(roles::join_components(*encoder, root)) ||
      !decoder->present(roles::join_components(*decoder, root))) {
    return {};
  }
  const fs::path projector_dir = roles::join_components(*projector, root);
  // The projector file is saved before the folder is deleted, unless its slot is already filled.
  // If the rename fails, the function returns with the combined folder still there.
  if (present_at(combined_dir / "mmproj.gguf") && !projector->present(projector_dir)) {
    std::error_code ec;
    fs::create_directories(projector_dir, ec);
    if (!ec) fs::rename(combined_dir / "mmproj.gguf", projector_dir / "mmproj.gguf", ec);
    if (ec) {
      return {};
    }
  }
  std::error_code ec;
  fs::remove_all(combined_dir, ec);
  if (ec) {
    return {};
  }
  log::info("[STORAGE] superseded {} removed", combined->id);
  return {combined->id};
}

// Goes one level deep only, unlike prune_empty_dirs: a subfolder that holds nothing but an empty
// folder stays, and so does the models folder around it.
void prune_models_dir(const fs::path& models_dir) {
  std::error_code ec;
  std::vector<fs::path> subs;
  for (fs::directory_iterator it{models_dir, ec}; !ec && it != fs::directory_iterator{}; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) subs.push_back(it->path());
  }
  for (const auto& sub : subs) {
    std::error_code ignored;
    fs::remove(sub, ignored);  // only when empty
  }
  std::error_code ignored;
  fs::remove(models_dir, ignored);
}

// Works on filled slots whose row has a renaming rule. A collision leaves the names alone and is
// not a failure; only an I/O error is returned, the first one, which makes run count the start as
// failed.
std::optional<std::string> rename_files(const fs::path& content_root) {
  std::optional<std::string> first_error;
  for (const auto& row : roles::table()) {
    const fs::path dir = roles::join_components(row, content_root);
    if (!row.rename || !row.present(dir)) {
      continue;
    }
    const auto r = roles::apply_renames(dir, row.rename);
    switch (r.kind) {
      case roles::RenameOutcome::Kind::renamed:
        log::info("[STORAGE] {} file(s) of {} renamed", r.count, row.key);
        break;
      case roles::RenameOutcome::Kind::collision:
        log::info("[STORAGE] {} keeps its file names (two would share one)", row.key);
        break;
      case roles::RenameOutcome::Kind::io_error:
        log::warn("[STORAGE] {} file names not changed ({}); tried again next start", row.key, r.error);
        if (!first_error) first_error = "names:" + r.error;
        break;
      case roles::RenameOutcome::Kind::none_needed:
        break;
    }
  }
  return first_error;
}

RunOutcome run(const Layout& layout) {
  RunOutcome out;
  const fs::path& root = layout.dirs.content_root;
  // A quick look without the lock, so that starts after a finished migration neither wait nor
  // create anything.
  if (auto m = load_layout_marker(root); m.layout == kRoleLayout && m.done) {
    out.skipped = true;
    return out;
  }
  // Like the rest of the data folder, the content root is this user's alone.
  if (auto made = kavrel::fs::create_dirs_private(root); !made) {
    log::warn("[STORAGE] content root not creatable ({}); models stay where they are", made.error().message());
    // This return and the two for the lock write no marker, so such a start does not count as an
    // attempt.
    return out;
  }
  LockFile lock{root / ".lock"};
  if (!lock.opened()) {
    log::warn("[STORAGE] migration lock not openable ({}); skipped", errno_text(errno));
    return out;
  }
  if (int e = lock.lock()) {
    log::warn("[STORAGE] migration lock failed ({}); skipped", errno_text(e));
    return out;
  }
  // Read again under the lock, since another process may have finished the migration while this
  // one waited.
  const LayoutMarker before = load_layout_marker(root);
  if (before.layout == kRoleLayout && before.done) {
    out.skipped = true;
    return out;
  }
  out.moves = move_roles(layout);
  checkpoint(layout, "roles moved");
  out.voice = move_voice_clips(layout);
  checkpoint(layout, "voice clips moved");
  out.retired = retire_superseded(layout);
  checkpoint(layout, "superseded retired");
  prune_models_dir(layout.dirs.data_dir);
  checkpoint(layout, "models folder pruned");
  out.names_failure = rename_files(root);
  checkpoint(layout, "files renamed");

  const bool failed = std::ranges::any_of(out.moves, [](const auto& m) { return m.kind == MoveOutcome::Kind::failed; }) ||
                      out.voice.kind == VoiceResult::Kind::failed || out.names_failure.has_value();
  // Counts starts for this layout only; a marker of another layout, or none, begins again at 1.
  // The count stops at the largest value instead of wrapping to 0.
  std::uint32_t attempts = 1;
  if (before.layout == kRoleLayout) {
    attempts = before.attempts == std::numeric_limits<std::uint32_t>::max() ? before.attempts : before.attempts + 1;
  }
  bool done = !failed;
  // With two failed starts on record, before.attempts is 2 and this one makes 3. If it fails too,
  // done is set and later starts skip the work; if it succeeds, done is set without gave_up.
  if (attempts >= 3 && failed) {
    log::warn("[STORAGE] move failed on {} starts; not tried again, the models keep serving where they are", attempts);
    out.gave_up = true;
    done = true;
  }
  // Written after a failure as well, because the attempt count has to reach the next start.
  if (auto error = write_layout_marker(root, {kRoleLayout, attempts, done}); !error.empty()) {
    log::warn("[STORAGE] layout marker not written ({}); the check runs again next start", error);
  }
  return out;
}

// Turns an outcome into "key=result" lines. nullopt means the run was skipped; an empty list means
// it was not skipped but had nothing to tell, as when the lock could not be taken. Roles without a
// source get no line.
std::optional<std::vector<std::string>> report(const RunOutcome& o) {
  std::vector<std::string> lines;
  for (const auto& m : o.moves) {
    switch (m.kind) {
      case MoveOutcome::Kind::migrated: lines.push_back(m.key + "=migrated"); break;
      case MoveOutcome::Kind::durable: lines.push_back(m.key + "=durable"); break;
      case MoveOutcome::Kind::failed: lines.push_back(m.key + "=failed:" + m.failure); break;
      case MoveOutcome::Kind::no_source: break;
    }
  }
  if (o.voice.kind == VoiceResult::Kind::moved) lines.push_back("voice_data=migrated");
  if (o.voice.kind == VoiceResult::Kind::failed) lines.push_back("voice_data=failed:" + o.voice.failure);
  if (o.names_failure) {
    // Non-empty moves show that the run got past the lock. The line then says that the naming step
    // had no I/O error, even if no file needed a new name.
    lines.push_back("file_names=failed:" + *o.names_failure);
  } else if (!o.skipped && !o.moves.empty()) {
    lines.push_back("file_names=renamed");
  }
  for (const auto& id : o.retired) {
    if (const auto* row = roles::find(id)) lines.push_back(row->key + "=retired");
  }
  if (o.gave_up) lines.push_back("storage=gave_up");
  if (o.skipped && lines.empty()) {
    return std::nullopt;
  }
  return lines;
}

// The first call wins and later ones are ignored. It must come before run_once, which copies the
// value when it starts.
void set_source_root(const fs::path& root) {
  std::lock_guard lock{g_mutex};
  if (!g_source_root) g_source_root = root;
}

void run_once(const StorageDirs& dirs) {
  static std::once_flag once;
  // Callers that arrive during the first run wait here until it is finished, so the getters have a
  // result once run_once returns.
  std::call_once(once, [&] {
    Layout layout{dirs, {}, {}};
    {
      // The mutex is held just for the copy and again for storing the results, so the getters are
      // not blocked while files are being moved.
      std::lock_guard lock{g_mutex};
      layout.source_root = g_source_root;
    }
    RunOutcome outcome = run(layout);
    auto lines = report(outcome);
    std::lock_guard lock{g_mutex};
    g_report = std::move(lines);
    g_outcome = std::move(outcome);
  });
}

// Starts nothing: it hands out a copy of the lines that run_once stored. nullopt means either that
// run_once has not finished or that its run was skipped.
std::optional<std::vector<std::string>> run_layout_migration() {
  std::lock_guard lock{g_mutex};
  return g_report;
}

// Unlike the report, this has a value after a skipped run too, with `skipped` set, so it tells the
// two cases apart.
std::optional<RunOutcome> layout_outcome() {
  std::lock_guard lock{g_mutex};
  return g_outcome;
}

}  // namespace kavrel::storage::migrate
