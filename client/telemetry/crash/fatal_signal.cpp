/*
 * Records a fatal signal as a small text file while the process dies, and turns that file into a
 * crash report at the next launch. install opens the file and prepares all buffers in advance;
 * on_fatal_signal then only fills it, and publish_breadcrumbs keeps the breadcrumb text current.
 * report_previous reads the files back through parse_record and report_of. It has to run before
 * install: install truncates the file named after this process id, which may be an older process's
 * record, and report_previous would take this process's own empty file for a leftover and delete
 * it.
 */
#include "client/telemetry/crash/fatal_signal.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "client/telemetry/crash/reporter.h"
#include "client/telemetry/panic/panic.h"
#include "core/fs/private_dir.h"
#include "core/fs/read_file.h"
#include "core/log/log.h"
#include "core/text/utc_time.h"
#include "core/text/utf8.h"

namespace kavrel::client::crash::fatal_signal {

namespace stdfs = std::filesystem;

namespace {

constexpr std::array<int, 5> kFatalSignals = {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL};
constexpr std::string_view kRecordPrefix = "signal-";
constexpr std::string_view kRecordSuffix = ".txt";
constexpr std::size_t kMaxRecordBytes = 64 * 1024;
constexpr int kMaxFrames = 64;
constexpr std::size_t kAltStackBytes = 64 * 1024;

// Everything the handler touches is set up before it is installed.
int g_fd = -1;
// Set by install before the handlers go in, and only when the backtrace variable asks for frames;
// otherwise the record has no stack section.
bool g_frames = false;
std::array<char, 128> g_version_line{};  // "version <v>\n"
std::size_t g_version_len = 0;
// Set by the first fatal signal and never cleared, so a second one, from another thread or from
// the handler itself, cannot mix its lines into the record.
std::atomic<bool> g_entered{false};
// The breadcrumbs as record lines, in two buffers: the reporter fills the one
// not shown and then shows it, so the handler always finds whole text (barring
// two changes while it writes).
constexpr std::size_t kCrumbBytes = 8 * 1024;
std::array<std::array<char, kCrumbBytes>, 2> g_crumbs{};
// A length belongs to the buffer of the same index. The handler reads the index first and then
// that buffer's length.
std::array<std::atomic<std::size_t>, 2> g_crumb_len{};
std::atomic<int> g_crumb_shown{0};
// The panic hook ran: the abort that follows is the panic's own end.
std::atomic<bool> g_panicked{false};
std::once_flag g_installed;

// Async-signal-safe writing of text and numbers.
void put(std::string_view s) {
  // write may take only part of the text, so the rest is tried again. An interrupted call is
  // repeated; any other error gives up on this piece, as there is nobody to tell.
  while (!s.empty()) {
    const ssize_t n = ::write(g_fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

void put_number(unsigned long long v, int base) {
  // Enough for any 64-bit value, which needs at most 20 decimal or 16 hex digits. to_chars neither
  // allocates nor uses the locale; 255 in base 16 becomes "ff".
  std::array<char, 24> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, base);
  if (ec == std::errc()) put(std::string_view(buf.data(), static_cast<std::size_t>(end - buf.data())));
}

// Runs on the thread that got the signal, possibly with the heap or a lock in a broken state, so
// it must not allocate, log or lock. Whether or not a record is written, it ends by restoring the
// default action and raising the signal again.
void on_fatal_signal(int sig, siginfo_t* info, void*) {
  const int saved_errno = errno;
  const bool first = !g_entered.exchange(true);
  // Only the abort after a panic is skipped. A different signal after the panic hook, such as a
  // SIGSEGV, is still recorded.
  if (first && g_fd >= 0 && !(sig == SIGABRT && g_panicked.load())) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    put("signal ");
    put_number(static_cast<unsigned>(sig), 10);
    put("\n");
    // Only a fault has an address; a signal sent by a process (an abort, a kill) has none.
    if (info && info->si_code > 0) {
      put("address 0x");
      put_number(reinterpret_cast<std::uintptr_t>(info->si_addr), 16);
      put("\n");
    }
    put("time ");
    put_number(static_cast<unsigned long long>(now.tv_sec), 10);
    put(" ");
    put_number(static_cast<unsigned long long>(now.tv_nsec), 10);
    put("\n");
    put(std::string_view(g_version_line.data(), g_version_len));
    // Pairs with the release stores in publish_breadcrumbs: whoever sees the new index also sees
    // the text and length stored before it.
    const int shown = g_crumb_shown.load(std::memory_order_acquire);
    put(std::string_view(g_crumbs[shown].data(), g_crumb_len[shown].load(std::memory_order_acquire)));
    // Has to stay the last section, because parse_record takes every line after "stack" as a
    // frame.
    if (g_frames) {
      put("stack\n");
      void* frames[kMaxFrames];
      const int n = ::backtrace(frames, kMaxFrames);
      // The first frame is this handler.
      if (n > 1) ::backtrace_symbols_fd(frames + 1, n - 1, g_fd);
    }
    ::fsync(g_fd);
  }
  // The default action ends the process as the signal would have.
  struct sigaction dfl{};
  // The signal is blocked while its own handler runs, so the raise below stays pending and the
  // default action strikes when the handler returns. The exit status therefore still names the
  // signal.
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  errno = saved_errno;
  ::raise(sig);
}

bool is_record_name(const std::string& name, long long& pid) {
  // "signal-4321.txt" gives 4321; "signal-.txt", "signal-12a.txt" and "signal-0.txt" are rejected.
  // The prefix holds no dot, so prefix and suffix cannot overlap and the length computed below
  // cannot wrap.
  if (!name.starts_with(kRecordPrefix) || !name.ends_with(kRecordSuffix)) return false;
  const std::string_view digits =
      std::string_view(name).substr(kRecordPrefix.size(), name.size() - kRecordPrefix.size() - kRecordSuffix.size());
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  return ec == std::errc() && end == digits.data() + digits.size() && pid > 0;
}

bool process_alive(long long pid) {
  if (pid == ::getpid()) return false;  // an older process's number, now ours
  // Signal 0 delivers nothing and only checks that the process exists. EPERM also means it exists,
  // but belongs to another user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Frames as the handler wrote them, without their absolute addresses (which
// change with every start and would make repeats of one crash look new).
std::string stable_frames(std::string_view stack) {
  std::string out;
  while (!stack.empty()) {
    const auto eol = stack.find('\n');
    std::string_view line = stack.substr(0, eol);
    stack = eol == std::string_view::npos ? std::string_view() : stack.substr(eol + 1);
    // Cuts at the last " [0x" only: "app(+0x1a2b) [0x55d0c0de]" becomes "app(+0x1a2b)", keeping
    // the offset, which stays the same across starts.
    if (const auto open = line.rfind(" [0x"); open != std::string_view::npos && line.ends_with(']'))
      line = line.substr(0, open);
    if (line.empty()) continue;
    out.append(line);
    out.push_back('\n');
  }
  return out;
}

CrashReport report_of(const Record& r, const CrashConfig& config) {
  // The crash may have happened before an update, so the report carries the recorded version when
  // there is one and the running version otherwise.
  CrashConfig as_crashed = config;
  if (!r.version.empty()) as_crashed.app_version = r.version;
  const std::string message = "fatal signal " + signal_name(r.signal) + "\n  at address " + r.address;
  const std::string frames = stable_frames(r.stack);
  auto report = CrashReport::build(ReportType::Panic, message,
                                   frames.empty() ? std::nullopt : std::optional<std::string_view>(frames), as_crashed,
                                   r.breadcrumbs);
  // Without a usable time in the record the report keeps the time that build gave it.
  if (r.time_s > 0)
    report.occurred_at = text::rfc3339_utc(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(r.time_s) +
                                                                        std::chrono::nanoseconds(r.time_ns))));
  return report;
}

// One field of a breadcrumb line: no tabs or line breaks inside.
void append_field(std::string& out, std::string_view field) {
  // Each separator becomes one space, since a raw tab would shift the fields in parse_crumb and a
  // line break would start a new record line.
  for (char c : field) out.push_back(c == '\t' || c == '\n' || c == '\r' ? ' ' : c);
}

// "breadcrumb <at>\t<category>\t<level>\t<message>[\t<key>=<value>]...".
std::string crumb_line(const Breadcrumb& b) {
  std::string line = "breadcrumb ";
  for (std::string_view f : {std::string_view(b.at), std::string_view(b.category), std::string_view(b.level),
                             std::string_view(b.message)}) {
    append_field(line, f);
    line.push_back('\t');
  }
  // Takes off the tab after the message; each metadata pair brings its own in front.
  line.pop_back();
  for (const auto& [k, v] : b.metadata) {
    line.push_back('\t');
    std::string key;
    append_field(key, k);
    // parse_crumb splits at the first "=", so only the key must be free of it: key "a=b" with
    // value "c=d" is written "a b=c=d" and read back as "a b" and "c=d".
    std::replace(key.begin(), key.end(), '=', ' ');
    line += key;
    line.push_back('=');
    append_field(line, v);
  }
  line.push_back('\n');
  return line;
}

std::optional<Breadcrumb> parse_crumb(std::string_view line) {
  std::vector<std::string_view> fields;
  while (true) {
    const auto tab = line.find('\t');
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) break;
    line.remove_prefix(tab + 1);
  }
  // The four fixed fields must be there, though they may be empty. Extra fields without "=" are
  // skipped, and the last of two equal keys wins.
  if (fields.size() < 4) return std::nullopt;
  Breadcrumb b{std::string(fields[0]), std::string(fields[1]), std::string(fields[2]), std::string(fields[3]), {}};
  for (std::size_t i = 4; i < fields.size(); ++i) {
    const auto eq = fields[i].find('=');
    if (eq == std::string_view::npos) continue;
    b.metadata.insert_or_assign(std::string(fields[i].substr(0, eq)), std::string(fields[i].substr(eq + 1)));
  }
  return b;
}

}  // namespace

// Called in normal running, so it may allocate. Callers must take turns: two at once would pick
// the same hidden buffer.
void publish_breadcrumbs(const std::vector<Breadcrumb>& crumbs) {
  // Newest last; when they do not all fit, the oldest are left out.
  std::vector<std::string> lines;
  std::size_t total = 0;
  for (auto it = crumbs.rbegin(); it != crumbs.rend(); ++it) {
    std::string line = crumb_line(*it);
    // Stops at the first line that does not fit, even if an older, shorter one would, so the kept
    // breadcrumbs have no gap. Lines are never cut.
    if (total + line.size() > kCrumbBytes) break;
    total += line.size();
    lines.push_back(std::move(line));
  }
  // The handler may be reading the shown buffer at this moment, so only the other one is written.
  const int hidden = 1 - g_crumb_shown.load(std::memory_order_relaxed);
  std::size_t at = 0;
  // The lines were gathered newest first; walking them backwards puts the oldest first in the
  // buffer.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::memcpy(g_crumbs[hidden].data() + at, it->data(), it->size());
    at += it->size();
  }
  // The length must be stored before the index is switched, or the handler could pair the new text
  // with the old length.
  g_crumb_len[hidden].store(at, std::memory_order_release);
  g_crumb_shown.store(hidden, std::memory_order_release);
}

stdfs::path records_dir(const stdfs::path& crash_dir) { return crash_dir / "signals"; }

std::string signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGABRT: return "SIGABRT";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    default: return "signal " + std::to_string(sig);
  }
}

// Reads leniently, since a dying process may leave a record cut short: unknown keys are ignored,
// and a number that does not parse leaves its field as it was. Only a missing signal number makes
// the whole record unusable.
std::expected<Record, std::string> parse_record(std::string_view text) {
  Record r;
  bool in_stack = false;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    // There is no way back out of the stack section, so a frame that happens to begin with "time "
    // is not taken for a field.
    if (in_stack) {
      r.stack.append(line);
      r.stack.push_back('\n');
      continue;
    }
    const auto space = line.find(' ');
    const std::string_view key = line.substr(0, space);
    const std::string_view value = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (key == "stack") {
      in_stack = true;
    } else if (key == "signal") {
      std::from_chars(value.data(), value.data() + value.size(), r.signal);
    } else if (key == "address") {
      r.address = std::string(value);
    } else if (key == "time") {
      // "time 1700000000 5000000" gives 1700000000 seconds and 5000000 nanoseconds; without the
      // second number the seconds still count.
      const auto gap = value.find(' ');
      const std::string_view s = value.substr(0, gap);
      std::from_chars(s.data(), s.data() + s.size(), r.time_s);
      if (gap != std::string_view::npos) {
        const std::string_view ns = value.substr(gap + 1);
        std::from_chars(ns.data(), ns.data() + ns.size(), r.time_ns);
      }
    } else if (key == "version") {
      r.version = std::string(value);
    } else if (key == "breadcrumb") {
      // A damaged breadcrumb is dropped by itself and the rest of the record stays.
      if (auto crumb = parse_crumb(value); crumb && text::is_valid_utf8(line)) r.breadcrumbs.push_back(std::move(*crumb));
    }
  }
  if (r.signal <= 0) return std::unexpected("the record names no signal");
  if (r.address.empty()) r.address = "unknown";
  if (!text::is_valid_utf8(r.version)) r.version.clear();
  return r;
}

// The body runs once per process; a later call skips it and returns the initial value, success.
// Failures of the folder or the file return before any handler or hook is changed.
std::expected<void, std::string> install(const CrashConfig& config) {
  std::expected<void, std::string> result;
  std::call_once(g_installed, [&] {
    const stdfs::path dir = records_dir(config.dir);
    if (auto made = fs::ensure_private_dir(dir); !made) {
      result = std::unexpected("creating " + dir.string() + ": " + made.error().message());
      return;
    }
    const stdfs::path file = dir / (std::string(kRecordPrefix) + std::to_string(::getpid()) + std::string(kRecordSuffix));
    // The empty file is created now because the handler has no other place to write. O_NOFOLLOW
    // refuses a symbolic link under that name, and O_CLOEXEC keeps the descriptor out of programs
    // started later.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      result = std::unexpected("opening " + file.string() + ": " + std::strerror(errno));
      return;
    }
    g_fd = fd;
    // The cut keeps the line within its 128-byte buffer: 8 bytes of "version ", at most 100 of
    // version and the line break make 109.
    const std::string version = "version " + config.app_version.substr(0, 100) + "\n";
    std::memcpy(g_version_line.data(), version.data(), version.size());
    g_version_len = version.size();
    if (const char* flag = std::getenv(kBacktraceEnv); flag && text::is_valid_utf8(flag) && std::string_view(flag) != "0") {
      // The first backtrace loads the unwinder; in the handler it must already be there.
      void* warm[2];
      (void)::backtrace(warm, 2);
      g_frames = true;
    }
    // A stack of its own, so that a stack overflow on this thread can still be recorded.
    static std::unique_ptr<char[]> alt_stack(new char[kAltStackBytes]);
    // The kernel keeps using this memory after install returns, so the buffer is static. An
    // alternate stack belongs to the calling thread alone; other threads run the handler on their
    // normal stack.
    stack_t ss{};
    ss.ss_sp = alt_stack.get();
    ss.ss_size = kAltStackBytes;
    (void)::sigaltstack(&ss, nullptr);

    panic::Hook previous = panic::take_hook();
    panic::set_hook([previous = std::move(previous)](const panic::PanicInfo& info) {
      // Set before the earlier hook runs, so that an abort from within that hook is already known
      // as the panic's end.
      g_panicked.store(true);
      previous(info);
    });

    std::string left;
    for (int sig : kFatalSignals) {
      struct sigaction old{};
      ::sigaction(sig, nullptr, &old);
      // SA_SIGINFO tells which of the two handler fields is in use. A default or ignored signal
      // counts as free and gets this handler.
      const bool taken = (old.sa_flags & SA_SIGINFO) ? old.sa_sigaction != nullptr
                                                     : (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN);
      if (taken) {
        left += (left.empty() ? "" : ", ") + signal_name(sig);
        continue;
      }
      struct sigaction act{};
      act.sa_sigaction = on_fatal_signal;
      // SA_SIGINFO supplies the fault address, and SA_ONSTACK moves the handler to the alternate
      // stack where the thread has one.
      act.sa_flags = SA_SIGINFO | SA_ONSTACK;
      ::sigemptyset(&act.sa_mask);
      ::sigaction(sig, &act, nullptr);
    }
    if (!left.empty()) KLOG_INFO("[CRASH] fatal signals with a handler of their own are left to it: {}", left);
    KLOG_INFO("[CRASH] fatal signals are recorded in {}", dir.string());
  });
  return result;
}

std::size_t report_previous(const CrashConfig& config) {
  const stdfs::path dir = records_dir(config.dir);
  std::error_code ec;
  std::vector<stdfs::path> files;
  // The paths are gathered first, so removing files below does not disturb a running directory
  // walk. A folder that does not exist yet gives an empty list.
  for (const auto& e : stdfs::directory_iterator(dir, ec)) files.push_back(e.path());
  std::size_t queued = 0;
  for (const auto& file : files) {
    long long pid = 0;
    if (!is_record_name(file.filename().string(), pid)) continue;
    auto text = fs::read_file(file, kMaxRecordBytes);
    // A file that cannot be read stays and is tried again at the next launch.
    if (!text) continue;
    if (text->empty()) {
      // A process that ended without a fatal signal, or one still running.
      if (!process_alive(pid)) stdfs::remove(file, ec);
      continue;
    }
    auto record = parse_record(*text);
    // A record that does not parse is logged and then removed below, as another try would end the
    // same way. Only a failed queuing skips the removal.
    if (!record) {
      KLOG_WARN("[CRASH] unreadable fatal-signal record {}: {}", file.string(), record.error());
    } else if (auto put_in = enqueue_report(config.dir, report_of(*record, config)); !put_in) {
      KLOG_WARN("[CRASH] could not queue the report of fatal signal {}: {}", signal_name(record->signal),
                put_in.error());
      continue;  // kept for the next launch
    } else {
      KLOG_INFO("[CRASH] the previous run of {} ended on fatal signal {}; report queued", record->version,
                signal_name(record->signal));
      // Counts queued reports only, so three files with one empty and one unparsable give 1.
      ++queued;
    }
    stdfs::remove(file, ec);
  }
  return queued;
}

}  // namespace kavrel::client::crash::fatal_signal
