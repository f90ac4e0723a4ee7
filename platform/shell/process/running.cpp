#include "platform/shell/process/running.h"

#include <dirent.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <span>
#include <string_view>

namespace kavrel::platform::shell {

namespace {
std::atomic<std::size_t> held_files{0};
}  // namespace

HeldFile::HeldFile(int fd) noexcept : fd_(fd) {
  if (fd_ >= 0) held_files.fetch_add(1, std::memory_order_relaxed);
}

std::size_t HeldFile::open_count() noexcept { return held_files.load(std::memory_order_relaxed); }

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void HeldFile::reset() noexcept {
  if (fd_ < 0) return;
  ::close(std::exchange(fd_, -1));
  held_files.fetch_sub(1, std::memory_order_relaxed);
}

namespace {

namespace stdfs = std::filesystem;

// The whole of a small /proc file; empty when it cannot be read. A process that ends while its
// files are read makes read() fail (ESRCH), which a stream turns into an exception.
std::string read_file(const stdfs::path& p) {
  std::string out;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) out.clear();
    break;
  }
  ::close(fd);
  return out;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The program name of one process folder: argv[0]'s last component, else its short name
// (`from_command_line` says which).
std::string program_name(const stdfs::path& dir, bool* from_command_line = nullptr) {
  std::string argv0 = read_file(dir / "cmdline");
  argv0 = argv0.substr(0, argv0.find('\0'));
  if (const auto slash = argv0.find_last_of("/\\"); slash != std::string::npos) argv0 = argv0.substr(slash + 1);
  if (from_command_line) *from_command_line = !argv0.empty();
  if (argv0.empty()) {
    argv0 = read_file(dir / "comm");
    while (!argv0.empty() && argv0.back() == '\n') argv0.pop_back();
  }
  return argv0;
}

std::optional<std::uint64_t> to_u64(std::string_view s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

#ifdef KAVREL_TEST_CONTROL
// Test builds: with KAVREL_TEST_PROCESS_ROOT naming a process id, the machine's process list holds
// that process and its descendants only, so tests running side by side never see the game
// processes another test starts.
std::optional<std::uint32_t> test_process_root(const stdfs::path& proc_root) {
  if (proc_root != "/proc") return std::nullopt;
  const char* root = std::getenv("KAVREL_TEST_PROCESS_ROOT");
  const auto id = root ? to_u64(root) : std::nullopt;
  if (!id || *id == 0 || *id > 0xFFFFFFFFULL) return std::nullopt;
  return static_cast<std::uint32_t>(*id);
}

void keep_descendants(std::vector<ProcessSample>& all, std::uint32_t root) {
  std::unordered_map<std::uint32_t, std::optional<std::uint32_t>> parents;
  for (const auto& s : all) parents.emplace(s.pid, s.parent_pid);
  const auto under_root = [&](std::uint32_t pid) {
    for (int depth = 0; depth < 256; ++depth) {
      if (pid == root) return true;
      const auto it = parents.find(pid);
      if (it == parents.end() || !it->second) return false;
      pid = *it->second;
    }
    return false;
  };
  std::erase_if(all, [&](const ProcessSample& s) { return !under_root(s.pid); });
}
#endif

std::vector<ProcessSample> read_processes(const stdfs::path& proc_root, ProgramNameCache* names);

}  // namespace

std::vector<ProcessSample> sample_processes(const stdfs::path& proc_root, ProgramNameCache* names) {
  auto out = read_processes(proc_root, names);
#ifdef KAVREL_TEST_CONTROL
  if (const auto root = test_process_root(proc_root)) keep_descendants(out, *root);
#endif
  return out;
}

namespace {

// The whole of an open file, from its start, read with one pread() into `buf` when it fits (a
// /proc file is made whole at the first read), else whole into `spill`; none when it cannot be
// read (a process that ends while it is read makes the read fail, and so does one that ended
// since the file was opened).
std::optional<std::string_view> read_whole(int fd, std::span<char> buf, std::string& spill) {
  std::size_t have = 0;
  spill.clear();
  for (;;) {
    const bool in_buf = spill.empty() && have < buf.size();
    char more[4096];
    char* into = in_buf ? buf.data() + have : more;
    const std::size_t room = in_buf ? buf.size() - have : sizeof more;
    const std::size_t at = spill.empty() ? have : spill.size();
    const ssize_t n = ::pread(fd, into, room, static_cast<off_t>(at));
    if (n > 0) {
      if (in_buf) {
        have += static_cast<std::size_t>(n);
      } else {
        if (spill.empty()) spill.assign(buf.data(), have);
        spill.append(more, static_cast<std::size_t>(n));
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    break;
  }
  return spill.empty() ? std::string_view(buf.data(), have) : std::string_view(spill);
}

// A process folder's file opened through `dir`, read whole and closed.
std::optional<std::string_view> read_at(int dir, const char* relative, std::span<char> buf, std::string& spill) {
  const int fd = ::openat(dir, relative, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto text = read_whole(fd, buf, spill);
  ::close(fd);
  return text;
}

// The stat fields a sampling keeps; none when the line is cut short. The short name in
// "pid (comm) state ppid ..." may hold blanks and parentheses: the fields are counted from the
// last ')'.
struct StatFields {
  std::string_view comm;
  std::string_view ppid, flags, utime, stime, start_time, rss;
};
std::optional<StatFields> stat_fields(std::string_view stat) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;  // gone while read
  StatFields out;
  const auto open = stat.find('(');
  if (open != std::string_view::npos && open < close) out.comm = stat.substr(open + 1, close - open - 1);
  // Field 0 here is the state (stat field 3): ppid is 1, flags 6, utime 11, stime 12, starttime 19,
  // rss 21.
  std::size_t field = 0;
  std::size_t at = close + 1;
  const std::size_t end = stat.size();
  while (at < end) {
    while (at < end && (stat[at] == ' ' || stat[at] == '\n')) ++at;
    if (at >= end) break;
    std::size_t stop = at;
    while (stop < end && stat[stop] != ' ' && stat[stop] != '\n') ++stop;
    const std::string_view value = stat.substr(at, stop - at);
    switch (field) {
      case 1: out.ppid = value; break;
      case 6: out.flags = value; break;
      case 11: out.utime = value; break;
      case 12: out.stime = value; break;
      case 19: out.start_time = value; break;
      case 21: out.rss = value; break;
      default: break;
    }
    ++field;
    at = stop;
  }
  if (field < 22) return std::nullopt;
  return out;
}

// The program name of one process folder (as program_name() reads it), through `dir`, the
// folder "<pid>/" relative to it in `path` (which has room for the file name after it).
std::string program_name_at(int dir, std::string& path, std::size_t folder_length, std::span<char> buf,
                            std::string& spill, bool* from_command_line) {
  path.resize(folder_length);
  path += "cmdline";
  std::string argv0{read_at(dir, path.c_str(), buf, spill).value_or(std::string_view{})};
  argv0 = argv0.substr(0, argv0.find('\0'));
  if (const auto slash = argv0.find_last_of("/\\"); slash != std::string::npos) argv0 = argv0.substr(slash + 1);
  *from_command_line = !argv0.empty();
  if (argv0.empty()) {
    path.resize(folder_length);
    path += "comm";
    argv0 = std::string{read_at(dir, path.c_str(), buf, spill).value_or(std::string_view{})};
    while (!argv0.empty() && argv0.back() == '\n') argv0.pop_back();
  }
  return argv0;
}

// Whether the listing is a real process file system: only there does a file kept open between
// samplings stay the one of its process (and fail to read once the process has ended).
bool on_procfs(int dir) {
  struct statfs fs {};
  return ::fstatfs(dir, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// How many stat files the caches of the process keep open together: a quarter of the descriptors
// the process may have, at most 4096, so that the rest of the program never runs short of them.
std::size_t held_file_budget() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 4096;
  return std::min<std::size_t>(limit.rlim_cur / 4, 4096);
}

std::vector<ProcessSample> read_processes(const stdfs::path& proc_root, ProgramNameCache* names) {
  std::vector<ProcessSample> out;
  static const long page = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096;
  DIR* listing = ::opendir(proc_root.c_str());
  if (!listing) return out;
  const int dir = ::dirfd(listing);
  // Entries of this sampling are marked with its number; the others go at the end.
  const std::uint64_t pass = names ? ++names->pass : 0;
  // With a cache on a real /proc, each process's stat file stays open from one sampling to the
  // next and is read again in place: one read instead of an open, a read and a close.
  const std::size_t budget = names && on_procfs(dir) ? held_file_budget() : 0;
  std::array<char, 4096> buf{};
  std::string spill;
  std::string path;
  path.reserve(32);
  while (const dirent64* entry = ::readdir64(listing)) {
    const std::string_view pid_text(entry->d_name);
    if (pid_text.size() > 10 || !all_digits(pid_text)) continue;
    const auto id = to_u64(pid_text);
    if (!id || *id > 0xFFFFFFFFULL) continue;
    const auto pid = static_cast<std::uint32_t>(*id);
    path.assign(pid_text);
    path += '/';
    const std::size_t folder_length = path.size();
    path += "stat";
    ProgramNameCache::Entry* cached = nullptr;
    if (names) {
      if (auto hit = names->entries.find(pid); hit != names->entries.end()) cached = &hit->second;
    }
    std::optional<std::string_view> stat;
    if (cached && cached->stat) {
      stat = read_whole(cached->stat.get(), buf, spill);
      if (!stat || stat->empty()) {  // the process it was opened for has ended: the id is another's now
        cached->stat.reset();
        stat.reset();
      }
    }
    HeldFile opened;
    if (!stat) {
      opened = HeldFile(::openat(dir, path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!opened) continue;
      stat = read_whole(opened.get(), buf, spill);
    }
    const auto fields = stat ? stat_fields(*stat) : std::nullopt;
    if (!fields) continue;
    ProcessSample s;
    s.pid = pid;
    const std::uint64_t start_time = to_u64(fields->start_time).value_or(0);
    const auto ppid = to_u64(fields->ppid);
    s.cpu_ticks = to_u64(fields->utime).value_or(0) + to_u64(fields->stime).value_or(0);
    s.memory_bytes = to_u64(fields->rss).value_or(0) * static_cast<std::uint64_t>(page);
    if (ppid && *ppid > 0 && *ppid <= 0xFFFFFFFFULL) s.parent_pid = static_cast<std::uint32_t>(*ppid);
    // A file opened now is kept with the process's entry while the budget allows (the file
    // itself is one of those counted).
    const auto keep_opened = [&](ProgramNameCache::Entry& e) {
      if (opened && !e.stat && HeldFile::open_count() <= budget) e.stat = std::move(opened);
    };
    // The short name changes when the process runs another program (exec keeps the id and the
    // start time), so a name read before is the same process's only while it stays.
    if (cached && cached->start_time == start_time && cached->comm == fields->comm) {
      cached->pass = pass;
      s.name = cached->name;
      keep_opened(*cached);
    } else {
      // What is still needed of the stat line, taken before `buf` is read into again.
      std::string comm(fields->comm);
      constexpr std::uint64_t kKernelThread = 0x00200000;  // PF_KTHREAD
      const bool kernel_thread = (to_u64(fields->flags).value_or(0) & kKernelThread) != 0;
      bool from_command_line = true;
      s.name = program_name_at(dir, path, folder_length, buf, spill, &from_command_line);
      if (s.name.empty()) continue;
      // A name read without a command line is not kept: a process caught while it starts another
      // program has none for a moment (its short name then is the file's, not what it calls itself).
      // A kernel thread never has one: its name is its short name, which the stat line carries.
      if (names && (from_command_line || kernel_thread)) {
        ProgramNameCache::Entry fresh{start_time, std::move(comm), s.name, pass, {}};
        // The same process under another program keeps its open file.
        if (cached && cached->stat) fresh.stat = std::move(cached->stat);
        keep_opened(fresh);
        names->entries.insert_or_assign(pid, std::move(fresh));
      }
    }
    out.push_back(std::move(s));
  }
  ::closedir(listing);
  if (names) std::erase_if(names->entries, [&](const auto& e) { return e.second.pass != pass; });
  return out;
}

}  // namespace

long cpu_ticks_per_second() {
  static const long ticks = sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100;
  return ticks;
}

std::vector<std::string> running_process_names(const stdfs::path& proc_root) {
  std::vector<std::string> names;
#ifdef KAVREL_TEST_CONTROL
  if (test_process_root(proc_root)) {
    for (auto& s : sample_processes(proc_root)) names.push_back(std::move(s.name));
    return names;
  }
#endif
  std::error_code ec;
  stdfs::directory_iterator it(proc_root, ec);
  if (ec) return names;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string pid = it->path().filename().string();
    if (!all_digits(pid)) continue;
    std::string argv0 = program_name(it->path());
    if (!argv0.empty()) names.push_back(std::move(argv0));
  }
  return names;
}

}  // namespace kavrel::platform::shell
