#pragma once
// Setting up the log stream's destinations: the error stream, a rolling file
// written by a background thread, and callbacks (the engine forwards its lines
// to the host this way). Include this where the process starts, not everywhere.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/log/log.h"

namespace kavrel::log {

using LineCallback = std::function<void(Level, std::string_view)>;

enum class ColorMode { automatic, always, never };

struct FileSinkOptions {
  std::filesystem::path dir;          // must exist; the caller creates it (0700)
  std::string base_name = "kavrel.log";  // older files: kavrel.log.1, kavrel.log.2, ...
  std::size_t max_bytes = 8u << 20;   // a file is rolled before it would grow past this
  std::size_t max_old_files = 5;      // rolled files kept besides the current one
  std::size_t queue_lines = 8192;     // lines waiting for the writer; when full the oldest go
  // Daily files instead: "<base_name>.<YYYY-MM-DD>" (UTC), at most
  // `max_daily_files` of them kept (0: all); the size limits do not apply.
  bool daily = false;
  std::size_t max_daily_files = 7;
  std::function<std::chrono::system_clock::time_point()> clock{};  // empty: the system clock
};

struct LogOptions {
  // The environment variable holding the filter, and the filter used when it
  // is unset or empty. An invalid value falls back to `default_filter` with one
  // warning line.
  std::string filter_env = "KAVREL_LOG";
  std::string default_filter = "info";
  bool to_stderr = true;
  // The terminal lines go to standard output instead of the error stream.
  bool to_stdout = false;
  // Lines of the log calls above this level are dropped whatever the filter says.
  Level ceiling = Level::trace;
  // Colour on the error stream; a non-empty NO_COLOR in the environment turns
  // it off whatever this says.
  ColorMode color = ColorMode::automatic;
  std::optional<FileSinkOptions> file;
  LineCallback callback;  // optional; receives every line that passes the filter
};

struct LogError {
  enum class Code { file_open, setup } code;
  std::string detail;
  std::string message() const;
};

// Sets up (or replaces) the destinations and the filter. Safe to call again;
// the previous file writer is drained first. On a file error the other
// destinations are still installed and the error is returned.
std::expected<void, LogError> init(const LogOptions& options);

// Drains and closes the file writer (waiting at most about a second for other
// threads still logging), removes the destinations installed by init.
// Callbacks added with add_callback_sink stay.
void shutdown() noexcept;

// Waits until every line logged before the call has reached the log file, at
// most `bound`; the writer goes on running. For a process about to end at
// once (a panic), whose last lines would otherwise be lost with it.
void flush(std::chrono::milliseconds bound) noexcept;

// Drains and closes the file writer only (waiting at most about a second);
// the other destinations stay. Lines logged afterwards reach no file.
void close_file() noexcept;

// Removes its callback when destroyed or reset. Once removal returns the
// callback is not running on another thread and will not be called again.
class CallbackHandle {
 public:
  CallbackHandle() = default;
  CallbackHandle(CallbackHandle&& other) noexcept;
  CallbackHandle& operator=(CallbackHandle&& other) noexcept;
  CallbackHandle(const CallbackHandle&) = delete;
  CallbackHandle& operator=(const CallbackHandle&) = delete;
  ~CallbackHandle();

  void reset() noexcept;
  explicit operator bool() const noexcept { return id_ != 0; }

 private:
  friend CallbackHandle add_callback_sink(LineCallback, Level);
  explicit CallbackHandle(std::uint64_t id) : id_(id) {}
  std::uint64_t id_ = 0;
};

// Calls `callback` with every line that passes the filter and is at least as
// severe as `min_level`, on the logging thread, with the message as written
// (no time or level prefix). Lines logged from inside a callback are not passed
// to callbacks again. Calls to one callback never overlap.
[[nodiscard]] CallbackHandle add_callback_sink(LineCallback callback, Level min_level = Level::trace);

}  // namespace kavrel::log
