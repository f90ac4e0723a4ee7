#include "platform/shell/process/running.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kavrel::platform::shell {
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

bool all_digits(const std::string& s) {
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

std::vector<ProcessSample> read_processes(const stdfs::path& proc_root, ProgramNameCache* names) {
  std::vector<ProcessSample> out;
  ProgramNameCache next;
  static const long page = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096;
  std::error_code ec;
  stdfs::directory_iterator it(proc_root, ec);
  if (ec) return out;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string pid = it->path().filename().string();
    if (!all_digits(pid) || pid.size() > 10) continue;
    const auto id = to_u64(pid);
    if (!id || *id > 0xFFFFFFFFULL) continue;
    // The short name in "pid (comm) state ppid ..." may hold blanks and parentheses: the
    // fields are counted from the last ')'.
    const std::string stat = read_file(it->path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;  // gone while read
    std::vector<std::string_view> fields;
    std::string_view rest = std::string_view(stat).substr(close + 1);
    while (!rest.empty()) {
      const auto start = rest.find_first_not_of(" \n");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const auto end = rest.find_first_of(" \n");
      fields.push_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end);
    }
    // fields[0] is the state (stat field 3): ppid is field 4, utime 14, stime 15, rss 24.
    if (fields.size() < 22) continue;
    ProcessSample s;
    s.pid = static_cast<std::uint32_t>(*id);
    const std::uint64_t start_time = to_u64(fields[19]).value_or(0);  // stat field 22
    // The short name changes when the process runs another program (exec keeps the id and the
    // start time), so a name read before is the same process's only while it stays.
    const auto open = stat.find('(');
    const std::string_view comm =
        open != std::string::npos && open < close ? std::string_view(stat).substr(open + 1, close - open - 1) : "";
    if (names) {
      if (auto hit = names->entries.find(s.pid);
          hit != names->entries.end() && hit->second.start_time == start_time && hit->second.comm == comm)
        s.name = hit->second.name;
    }
    bool from_command_line = true;
    if (s.name.empty()) s.name = program_name(it->path(), &from_command_line);
    if (s.name.empty()) continue;
    // A name read without a command line is not kept: a process caught while it starts another
    // program has none for a moment (its short name then is the file's, not what it calls itself).
    if (names && from_command_line) next.entries.emplace(s.pid, ProgramNameCache::Entry{start_time, std::string(comm), s.name});
    if (auto ppid = to_u64(fields[1]); ppid && *ppid > 0 && *ppid <= 0xFFFFFFFFULL)
      s.parent_pid = static_cast<std::uint32_t>(*ppid);
    s.cpu_ticks = to_u64(fields[11]).value_or(0) + to_u64(fields[12]).value_or(0);
    s.memory_bytes = to_u64(fields[21]).value_or(0) * static_cast<std::uint64_t>(page);
    out.push_back(std::move(s));
  }
  if (names) *names = std::move(next);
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
