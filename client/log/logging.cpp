/*
 * Starts the log stream with one filter, a daily file and standard output, and controls when the
 * file writer is closed. The filter comes from the environment text if it parses, else from a
 * default; the folder comes from the state or home directory. After a successful start an armed
 * guard is parked in a process-wide slot, and whoever takes it out and drops it closes the file.
 * The slot and the remembered folder each have their own mutex.
 */
#include "client/log/logging.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "core/fs/private_dir.h"
#include "core/log/init.h"
#include "core/log/log.h"

namespace kavrel::client::logging {
namespace {

// Serves both as the stream's ceiling and as the threshold of the warning block, which keeps the
// two in agreement.
constexpr auto kMaxLevel = log::Level::info;

std::mutex g_guard_mutex;
std::optional<LogFileGuard> g_guard;  // the file writer's guard

std::mutex g_dir_mutex;
std::optional<std::filesystem::path> g_dir;  // set once

std::string quoted(const std::string& text) { return fmt::format("{:?}", text); }

// Lists the directives more verbose than kMaxLevel. With the debug default, the three "=debug"
// targets get a line each and the overall "info" gets none. An empty result tells init_logging to
// print nothing.
std::string warning_block(const log::Filter& filter) {
  std::string lines;
  auto add = [&](std::string_view target, log::Level level) {
    if (level <= kMaxLevel) return;
    lines += fmt::format("  {}={}  (target: {})\n", target.empty() ? "" : target, log::level_name(level),
                         target.empty() ? std::string("all targets") : std::string(target));
  };
  add({}, filter.default_level);
  for (const auto& [target, level] : filter.targets) add(target, level);
  if (lines.empty()) return {};
  return fmt::format(
      "\x1b[1;33mwarning\x1b[0m: some filter directives ask for more than this build logs:\n{}"
      "  the most verbose level this build writes is {}; debug and trace lines are left out.\n",
      lines, log::level_name(kMaxLevel));
}

}  // namespace

std::string default_filter_text(bool debug) {
  return debug ? "info,kavrel_client=debug,kavrel_client_lib=debug,kavrel_core=debug" : "info";
}

FilterChoice choose_filter(std::optional<std::string_view> env_value, bool debug) {
  FilterChoice choice;
  std::optional<log::Filter> used;
  if (env_value) {
    // Text that does not parse is passed over without a message, and from_env stays false.
    if (auto parsed = log::parse_filter(*env_value)) {
      choice.text = std::string(*env_value);
      choice.from_env = true;
      used = std::move(*parsed);
    }
  }
  if (!used) {
    std::string text = default_filter_text(debug);
    // The result is dereferenced unchecked, so the default texts must always parse. The toolkit
    // cap goes only into the text; being "=error", it could not add a warning line.
    used = *log::parse_filter(text);
    choice.text = text + "," + std::string(kWindowToolkitTag) + "=error";
  }
  choice.warning = warning_block(*used);
  return choice;
}

std::filesystem::path default_log_dir(const platform::PathEnv& env) {
  if (env.getenv) {
    // An unset, empty or relative value is passed over: "state" falls through to the home folder,
    // while "/var/s" gives "/var/s/kavrel/logs".
    if (auto state = env.getenv("XDG_STATE_HOME"); state && !state->empty() && state->front() == '/')
      return std::filesystem::path(*state) / "kavrel" / "logs";
  }
  std::optional<std::string> home = env.getenv ? env.getenv("HOME") : std::nullopt;
  // The password database is consulted only when HOME is unset or empty.
  if ((!home || home->empty()) && env.passwd_home) home = env.passwd_home();
  if (home && !home->empty()) return std::filesystem::path(*home) / ".local" / "state" / "kavrel" / "logs";
  return std::filesystem::path(".") / "kavrel" / "logs";
}

std::expected<void, std::string> init_logging(const LoggingOptions& options) {
  auto choice = choose_filter(options.filter_env_value, options.debug);
  if (!choice.warning.empty()) std::fputs(choice.warning.c_str(), stderr);

  // An error here shows up as the file writer's error below.
  static_cast<void>(fs::create_dirs_private(options.dir));
  {
    std::lock_guard lock(g_dir_mutex);
    // A later call with another folder logs there, but log_dir() keeps returning the first one.
    if (!g_dir) g_dir = options.dir;
  }

  log::LogOptions lo;
  lo.filter_env.clear();  // chosen above
  lo.default_filter = choice.text;
  lo.to_stderr = false;
  lo.to_stdout = true;
  lo.color = log::ColorMode::always;  // NO_COLOR (non-empty) still turns it off
  lo.ceiling = kMaxLevel;
  lo.file = log::FileSinkOptions{.dir = options.dir,
                                 .base_name = std::string(kFilePrefix),
                                 .queue_lines = 128'000,
                                 .daily = true,
                                 .max_daily_files = kMaxLogFiles,
                                 .clock = options.clock};
  auto started = log::init(lo);
  if (!started) {
    // Without the limit, as a last try.
    lo.file->max_daily_files = 0;
    started = log::init(lo);
  }
  if (!started) {
    log::shutdown();
    return std::unexpected("initializing rolling file appender failed: " + started.error().message());
  }
  {
    std::optional<LogFileGuard> old;
    std::lock_guard lock(g_guard_mutex);
    old.swap(g_guard);
    // The move into the slot disarms the temporary; otherwise its destructor would close the file
    // just opened.
    g_guard.emplace(LogFileGuard(true));
  }
  log::info("Logging to file: {}", quoted(options.dir.string()));
  return {};
}

std::expected<void, std::string> init_logging(bool debug) {
  auto env = platform::PathEnv::from_process();
  LoggingOptions options;
  options.debug = debug;
  // A variable that is set but empty still reaches the parser as an empty text; only an unset one
  // leaves the option without a value.
  if (const char* v = std::getenv(std::string(kFilterEnv).c_str())) options.filter_env_value = v;
  options.dir = default_log_dir(env);
  return init_logging(options);
}

std::filesystem::path log_dir() {
  std::lock_guard lock(g_dir_mutex);
  return g_dir.value_or(std::filesystem::path());
}

LogFileGuard& LogFileGuard::operator=(LogFileGuard&& o) noexcept {
  // Without this test, self-assignment would close the file. The exchange below hands the duty
  // over, so the source no longer closes anything.
  if (this != &o) {
    if (armed_) log::close_file();
    armed_ = std::exchange(o.armed_, false);
  }
  return *this;
}

LogFileGuard::~LogFileGuard() {
  if (armed_) log::close_file();
}

std::optional<LogFileGuard> take_log_file_guard() {
  std::lock_guard lock(g_guard_mutex);
  std::optional<LogFileGuard> out;
  // A swap, because a moved-from optional still holds a value and the slot would go on looking
  // full.
  out.swap(g_guard);
  return out;
}

}  // namespace kavrel::client::logging
