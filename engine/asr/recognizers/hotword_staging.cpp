/*
 * Writes hotword text into a fresh private directory and clears away directories and files left
 * over in the temp folder. stage_hotwords_file creates the directory, registers its name and
 * returns a handle whose destructor undoes both. The registry and its mutex link staging to the
 * sweep, which meets this process's own directories in the same folder and must know which are in
 * use. start_leftover_sweep runs both sweeps once on a detached thread.
 */
#include "engine/asr/recognizers/hotword_staging.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "core/log/log.h"
#include "core/text/utf8.h"

namespace kavrel::asr::hotwords {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kStagingPrefix = "kavrel-hw-";

// Guards the set below and also covers directory creation, so a directory of this process is never
// visible to the sweep before its name is registered.
std::mutex g_registry_mutex;
std::set<std::string> g_registry;

// Six characters out of 62, so the index runs from 0 to 61. The generator is per thread and needs
// no lock. Uniqueness does not rest on it: mkdir rejects a name that exists.
std::string random_suffix() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, 61);
  std::string s(6, 'x');
  for (char& c : s) c = kChars[pick(rng)];
  return s;
}

void remove_all_quiet(const stdfs::path& p) {
  std::error_code ec;
  stdfs::remove_all(p, ec);
}

// Reads the process id out of a directory name: "kavrel-hw-1234-Ab3xYz" gives 1234. The name must
// start with the prefix, as substr throws on a shorter one. Without a second dash the whole rest
// is taken as the number; an empty, non-digit or over-32-bit value gives none.
std::optional<std::uint32_t> owner_of(std::string_view name) {
  std::string_view rest = name.substr(kStagingPrefix.size());
  rest = rest.substr(0, rest.find('-'));
  // from_chars does not accept a plus sign, so one is removed first.
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty() || !std::ranges::all_of(rest, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (ec != std::errc{} || end != rest.data() + rest.size()) return std::nullopt;
  return v;
}

// Tells only that the number is in use; an unrelated process may have taken it since, which is why
// the sweep also looks at the age.
bool process_running(std::uint32_t pid) {
  std::error_code ec;
  return stdfs::exists(stdfs::path("/proc") / std::to_string(pid), ec);
}

// A symbolic link is reported as a link, so the sweeps skip it instead of acting on its target. An
// error gives unknown, which matches neither type they look for.
stdfs::file_type type_without_following(const stdfs::directory_entry& e) {
  std::error_code ec;
  const auto st = e.symlink_status(ec);
  return ec ? stdfs::file_type::unknown : st.type();
}

}  // namespace

StagedHotwords::StagedHotwords(StagedHotwords&& other) noexcept
    : dir_(std::move(other.dir_)), file_(std::move(other.file_)) {
  // A moved-from path has an unspecified value, so it is cleared: an empty dir_ tells the
  // destructor that there is nothing to remove.
  other.dir_.clear();
  other.file_.clear();
}

StagedHotwords::~StagedHotwords() {
  if (dir_.empty()) return;
  {
    // The lock covers only the registry change, not the file deletion. If the sweep takes the
    // directory in between, remove_all finds nothing, which is no error.
    std::lock_guard lock{g_registry_mutex};
    g_registry.erase(dir_.filename().string());
  }
  remove_all_quiet(dir_);
}

stdfs::path temp_dir() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? stdfs::path(t) : stdfs::path("/tmp");
}

stdfs::path legacy_hotwords_dir() { return temp_dir() / "kavrel" / "hotwords"; }

std::expected<std::optional<StagedHotwords>, std::string> stage_hotwords_file(
    const std::shared_ptr<const std::string>& text) {
  // A null pointer means no hotwords and succeeds with an empty optional; a non-null empty string
  // still gets a file.
  if (!text) return std::optional<StagedHotwords>{};
  stdfs::path dir;
  {
    std::lock_guard lock{g_registry_mutex};
    const stdfs::path base = temp_dir();
    const std::string prefix = std::string(kStagingPrefix) + std::to_string(::getpid()) + "-";
    int last_errno = 0;
    for (int attempt = 0; attempt < 16 && dir.empty(); ++attempt) {
      stdfs::path candidate = base / (prefix + random_suffix());
      // mkdir creates or fails in one step, so an existing directory is never adopted, and mode
      // 0700 keeps other users out. Only EEXIST is worth another name; any other error ends the
      // loop.
      if (::mkdir(candidate.c_str(), 0700) == 0)
        dir = std::move(candidate);
      else if ((last_errno = errno) != EEXIST)
        break;
    }
    if (dir.empty())
      return std::unexpected(std::string("cannot create a hotwords staging directory in ") + base.string() + ": " +
                             std::strerror(last_errno ? last_errno : EEXIST));
    g_registry.insert(dir.filename().string());
  }
  // The handle exists before the write, so a failed write returns through its destructor, which
  // removes the directory and its registry entry.
  StagedHotwords staged(dir, dir / "h.txt");
  std::ofstream out(staged.path(), std::ios::binary | std::ios::trunc);
  out << *text;
  // Pushes the buffered bytes out now, so that a write error shows in the stream state tested
  // next.
  out.flush();
  if (!out) return std::unexpected("cannot write the hotwords file " + staged.path());
  return std::optional<StagedHotwords>(std::move(staged));
}

std::optional<std::chrono::nanoseconds> entry_age(const stdfs::path& entry) {
  struct stat st {};
  if (::lstat(entry.c_str(), &st) != 0) return std::nullopt;
  const auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                     std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  const auto now = std::chrono::system_clock::now();
  // A time in the future has no meaningful age; with none, both sweeps leave the entry in place
  // unless its owner alone decides.
  if (mtime > now) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - mtime);
}

std::size_t sweep_legacy_files(const stdfs::path& folder, std::chrono::nanoseconds max_age) {
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return 0;
  std::size_t removed = 0;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!text::is_valid_utf8(name) || name.size() < 9 || !name.starts_with("hotwords_")) continue;
    if (!name.ends_with(".txt") && !name.ends_with(".tmp")) continue;
    if (type_without_following(*it) != stdfs::file_type::regular) continue;
    const auto age = entry_age(it->path());
    if (!age || *age < max_age) continue;
    std::error_code rm;
    // remove returns false when the file is already gone, so only files deleted here are counted.
    if (stdfs::remove(it->path(), rm) && !rm) ++removed;
  }
  std::error_code rm;
  stdfs::remove(folder, rm);  // only when empty
  return removed;
}

std::size_t sweep_staging_dirs(const stdfs::path& folder) {
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return 0;
  const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
  std::size_t removed = 0;
  const auto old_enough = [](const stdfs::path& p) {
    const auto age = entry_age(p);
    return age && *age >= 600s;
  };
  const auto remove_counted = [&](const stdfs::path& p) {
    std::error_code rm;
    stdfs::remove_all(p, rm);
    if (!rm) ++removed;
  };
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!text::is_valid_utf8(name) || name.size() < kStagingPrefix.size() || !name.starts_with(kStagingPrefix)) continue;
    if (type_without_following(*it) != stdfs::file_type::directory) continue;
    const auto owner = owner_of(name);
    if (owner && *owner == self) {
      // For this process's directories the registry decides, not the age, so one in use for hours
      // is kept. The lock is held through the removal so that staging cannot register the same
      // name meanwhile.
      std::lock_guard lock{g_registry_mutex};
      if (!g_registry.contains(name)) remove_counted(it->path());
    } else if (owner) {
      // The age counts from the directory's modification time, which moves when h.txt is created
      // in it, not when the file's content changes.
      if (!process_running(*owner) || old_enough(it->path())) remove_counted(it->path());
    } else if (old_enough(it->path())) {
      remove_counted(it->path());
    }
  }
  return removed;
}

void start_leftover_sweep() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Thread creation can throw. Caught inside call_once, the failure still uses up the one call
    // and does not reach the caller.
    try {
      std::thread([] {
        pthread_setname_np(pthread_self(), "kavrel-hotword-sweep");
        const std::size_t n = sweep_legacy_files(legacy_hotwords_dir(), 86'400s) + sweep_staging_dirs(temp_dir());
        if (n > 0) log::info("[HOTWORD] Removed {} leftover hotword file(s) from the temp directory", n);
      }).detach();
    } catch (const std::system_error& e) {
      log::warn("[HOTWORD] Could not start the leftover sweep: {}", e.what());
    }
  });
}

}  // namespace kavrel::asr::hotwords
