#pragma once
// How the application sets up its log stream: one filter, a daily file in the
// user's state folder ($XDG_STATE_HOME/kavrel/logs, at most 7 files kept) and
// the terminal on standard output. Built on core/log.
//
// The application's own log calls never pass info: debug and trace lines are
// dropped whatever the filter asks; a filter that asks for them gets a warning
// block on the error stream at start-up.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/log/filter.h"
#include "platform/paths/paths.h"

namespace kavrel::client::logging {

inline constexpr std::string_view kFilterEnv = "KAVREL_LOG";
inline constexpr std::string_view kFilePrefix = "kavrel.log";
inline constexpr std::size_t kMaxLogFiles = 7;
// The tag under which the window host forwards the toolkit's own messages;
// the default filters keep only its errors.
inline constexpr std::string_view kWindowToolkitTag = "GTK";

// The filter text used without a valid filter variable.
std::string default_filter_text(bool debug);

struct FilterChoice {
  std::string text;     // what the filter is built from
  bool from_env = false;
  std::string warning;  // the warning block for directives above info; empty when none
};

// The variable's text when it holds a valid filter (used exactly as given),
// else the default for `debug` with the toolkit cap added.
FilterChoice choose_filter(std::optional<std::string_view> env_value, bool debug);

// The log folder: $XDG_STATE_HOME/kavrel/logs, else <home>/.local/state/kavrel/logs,
// else "./kavrel/logs" when no home is known.
std::filesystem::path default_log_dir(const platform::PathEnv& env);

struct LoggingOptions {
  bool debug = false;
  std::optional<std::string> filter_env_value;  // the variable's value (nothing when unset)
  std::filesystem::path dir;
  std::function<std::chrono::system_clock::time_point()> clock;  // empty: the system clock
};

// Sets up the stream and logs "Logging to file: ..." first. Error: the file
// writer could not be built (text begins "initializing rolling file appender failed").
std::expected<void, std::string> init_logging(const LoggingOptions& options);

// init_logging for this process: environment, default folder, system clock.
std::expected<void, std::string> init_logging(bool debug);

// The folder init_logging chose (first set wins); empty before it ran.
std::filesystem::path log_dir();

// Dropping it writes the file writer's queued lines and stops it.
class LogFileGuard {
 public:
  LogFileGuard() = default;
  LogFileGuard(LogFileGuard&& o) noexcept : armed_(std::exchange(o.armed_, false)) {}
  LogFileGuard& operator=(LogFileGuard&& o) noexcept;
  LogFileGuard(const LogFileGuard&) = delete;
  LogFileGuard& operator=(const LogFileGuard&) = delete;
  ~LogFileGuard();

 private:
  friend std::expected<void, std::string> init_logging(const LoggingOptions&);
  explicit LogFileGuard(bool armed) : armed_(armed) {}
  bool armed_ = false;
};

// Takes the guard out of its process-wide slot (under the slot's lock) and
// leaves the slot empty; nothing when it was taken already. Drop the result
// outside any lock of yours.
std::optional<LogFileGuard> take_log_file_guard();

}  // namespace kavrel::client::logging
