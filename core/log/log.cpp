/*
 * Carries each line from the logging calls to the console, the log file's queue and the registered
 * callbacks, and swaps those destinations at run time. vlog formats the text and hands it to emit,
 * which works on snapshots of the current sink set and callback list, so a new set can be
 * published while other threads still use the old one. Published sets are const: a change builds a
 * new one and swaps it in. init, close_file and shutdown run one at a time under init_mutex, which
 * emit and flush do not take. emit does not consult the filter.
 */
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include "core/log/filter.h"
#include "core/log/init.h"
#include "core/log/log.h"
#include "core/log/daily_file_sink.h"
#include "core/log/queued_sink.h"
#include "core/log/rolling_file_sink.h"

namespace kavrel::log {
namespace {

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::error: return spdlog::level::err;
    case Level::warn: return spdlog::level::warn;
    case Level::info: return spdlog::level::info;
    case Level::debug: return spdlog::level::debug;
    case Level::trace: return spdlog::level::trace;
    case Level::off: break;
  }
  return spdlog::level::off;
}

// "%K": the level right-aligned in five characters ("ERROR", " WARN", " INFO").
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view text = " ????";
    switch (msg.level) {
      case spdlog::level::critical:
      case spdlog::level::err: text = "ERROR"; break;
      case spdlog::level::warn: text = " WARN"; break;
      case spdlog::level::info: text = " INFO"; break;
      case spdlog::level::debug: text = "DEBUG"; break;
      case spdlog::level::trace: text = "TRACE"; break;
      default: break;
    }
    dest.append(text.data(), text.data() + text.size());
  }
  // pattern_formatter copies its custom flags through this when it is cloned itself.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// Time in UTC with microseconds, level, then (file only) the thread id.
std::unique_ptr<spdlog::formatter> make_formatter(std::string pattern) {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // The flag has to be registered first, because set_pattern compiles the pattern and would not
  // know %K as a custom flag otherwise.
  f->add_flag<LevelFlag>('K').set_pattern(std::move(pattern));
  return f;
}

// The destinations installed by init. Destroying it drains the file writer.
struct SinkSet {
  // Writes to stdout when to_stdout is set; null when neither stream was asked for.
  std::shared_ptr<spdlog::logger> stderr_logger;
  std::unique_ptr<QueuedSink> file_logger;  // its thread finishes the queue before it stops
};

// One registered callback. emit holds call_mutex around fn, so a callback never runs on two
// threads at once, and active is read and written only under that mutex.
struct CallbackEntry {
  std::uint64_t id;
  Level min_level;
  LineCallback fn;
  std::recursive_mutex call_mutex;  // recursive: a callback may remove itself
  bool active = true;
};
using CallbackList = std::vector<std::shared_ptr<CallbackEntry>>;

// A shared_ptr that threads swap and copy. A plain mutex (held only for the
// copy) rather than std::atomic<std::shared_ptr>, whose lock sanitizers cannot see.
template <typename T>
class SharedSlot {
 public:
  std::shared_ptr<const T> load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void store(std::shared_ptr<const T> next) { exchange(std::move(next)); }
  std::shared_ptr<const T> exchange(std::shared_ptr<const T> next) {
    std::lock_guard lock(mutex_);
    value_.swap(next);
    return next;  // the old value, released outside the lock
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const T> value_;
};

struct State {
  // Null before the first init and after shutdown; emit then skips the sinks but still serves
  // callbacks.
  SharedSlot<SinkSet> sinks;
  SharedSlot<CallbackList> callbacks;
  // Lets emit skip the callback slot and its lock while nothing is registered.
  std::atomic<bool> have_callbacks{false};
  // Held across load, copy and store of the list; without it two concurrent changes could start
  // from the same list and one would be lost.
  std::mutex callbacks_write;
  // Starts at 1 because id 0 marks an empty CallbackHandle.
  std::atomic<std::uint64_t> next_callback_id{1};
  std::mutex init_mutex;
  CallbackHandle init_callback;  // the one from LogOptions, guarded by init_mutex
};

// Never destroyed, so logging stays safe during static destruction.
State& state() {
  // Since no destructor runs at exit, lines still queued for the file are only written for certain
  // after flush, close_file or shutdown has drained them.
  static State* s = new State();
  return *s;
}

// Set while this thread runs a callback. A line logged from inside a callback still reaches the
// sinks but no callback, which prevents endless recursion.
thread_local bool t_in_callback = false;

// Publishes a list without the entry, then marks the entry inactive. callbacks_write is released
// before call_mutex is taken: a running callback holds its call_mutex and may itself add or remove
// a callback, so holding both here could deadlock. An unknown id changes nothing.
void remove_callback(std::uint64_t id) noexcept {
  State& s = state();
  std::shared_ptr<CallbackEntry> entry;
  {
    std::lock_guard lock(s.callbacks_write);
    auto current = s.callbacks.load();
    auto next = std::make_shared<CallbackList>();
    if (current) {
      for (const auto& e : *current) {
        if (e->id == id)
          entry = e;
        else
          next->push_back(e);
      }
    }
    s.have_callbacks.store(!next->empty());
    s.callbacks.store(std::move(next));
  }
  if (entry) {
    // Waits for a call in progress on another thread; after this the entry is
    // dead even for emitters that still hold the old list.
    std::lock_guard lock(entry->call_mutex);
    entry->active = false;
  }
}

// Waits (boundedly) until nobody uses a replaced set of sinks, so its file
// writer has drained when we return.
void retire(std::shared_ptr<const SinkSet> old) noexcept {
  std::weak_ptr<const SinkSet> weak = old;
  // Our own reference must go first or the loop could not end early. If it was the last one, the
  // set is destroyed right here and the file writer is joined, however long that takes; the one
  // second limits only the wait for other holders.
  old.reset();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!weak.expired() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

namespace detail {

// Sinks come first, callbacks second, each part guarded by its own catch so that a throwing sink
// does not keep the line from the callbacks.
void emit(Level level, std::string_view message) noexcept {
  State& s = state();
  try {
    // The snapshot keeps this set alive until the line is handed over, even if init or shutdown
    // replaces it meanwhile.
    if (auto sinks = s.sinks.load()) {
      auto l = to_spdlog(level);
      spdlog::string_view_t text(message.data(), message.size());
      if (sinks->stderr_logger) sinks->stderr_logger->log(l, text);
      if (sinks->file_logger) sinks->file_logger->log(l, message);
    }
  } catch (...) {
    // A sink that throws must not take the caller down.
  }
  if (t_in_callback || !s.have_callbacks.load(std::memory_order_acquire)) return;
  auto list = s.callbacks.load();
  if (!list) return;
  for (const auto& entry : *list) {
    // A larger level is more verbose: with min_level warn (2), info (3) is skipped and error (1)
    // is delivered.
    if (level > entry->min_level) continue;
    std::lock_guard lock(entry->call_mutex);
    // The list may be an old snapshot, so an entry removed since then is recognised here, under
    // its mutex.
    if (!entry->active) continue;
    t_in_callback = true;
    try {
      entry->fn(level, message);
    } catch (...) {
    }
    t_in_callback = false;
  }
}

// A formatter that throws costs only its own line: the reason and the raw format string are logged
// at error level instead, without passing the filter.
void vlog(Level level, fmt::string_view format, fmt::format_args args) noexcept {
  try {
    fmt::memory_buffer buffer;
    fmt::vformat_to(fmt::appender(buffer), format, args);
    emit(level, std::string_view(buffer.data(), buffer.size()));
  } catch (const std::exception& e) {
    try {
      emit(Level::error, fmt::format("[LOG] could not format a log line ({}): {}", e.what(),
                                     std::string_view(format.data(), format.size())));
    } catch (...) {
    }
  } catch (...) {
  }
}

}  // namespace detail

std::string LogError::message() const {
  switch (code) {
    case Code::file_open: return "cannot open the log file: " + detail;
    case Code::setup: return "cannot set up logging: " + detail;
  }
  return detail;
}

// Zeroing the source leaves one owner for the id, so the callback is removed once.
CallbackHandle::CallbackHandle(CallbackHandle&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

CallbackHandle& CallbackHandle::operator=(CallbackHandle&& other) noexcept {
  if (this != &other) {
    // The callback held so far is unregistered before the new id is taken over; the self check
    // above keeps a handle from dropping its own.
    reset();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CallbackHandle::~CallbackHandle() { reset(); }

void CallbackHandle::reset() noexcept {
  // id_ is already 0 when remove_callback starts, so a repeated reset does nothing.
  if (id_ != 0) remove_callback(std::exchange(id_, 0));
}

CallbackHandle add_callback_sink(LineCallback callback, Level min_level) {
  // No entry is made for a callback that could not be called or would match no line; the empty
  // handle's reset does nothing.
  if (!callback || min_level == Level::off) return CallbackHandle();
  State& s = state();
  auto entry = std::make_shared<CallbackEntry>();
  entry->id = s.next_callback_id.fetch_add(1);
  entry->min_level = min_level;
  entry->fn = std::move(callback);
  std::lock_guard lock(s.callbacks_write);
  auto current = s.callbacks.load();
  // Emitters may be walking the current list, so the entry goes into a copy.
  auto next = current ? std::make_shared<CallbackList>(*current) : std::make_shared<CallbackList>();
  next->push_back(entry);
  // The list is stored before the flag, so an emitter that sees the flag set also finds the list.
  s.callbacks.store(std::move(next));
  s.have_callbacks.store(true);
  return CallbackHandle(entry->id);
}

namespace {

// Builds filter and sinks first and publishes them afterwards. A log file that cannot be opened is
// reported in the result, yet the filter, the console sink and the callback are still installed.
// The caller holds init_mutex.
std::expected<void, LogError> init_locked(const LogOptions& options) {
  State& s = state();

  // Filter: the variable when it holds a valid filter, else the default.
  std::string filter_warning;
  Filter filter;
  const char* env = options.filter_env.empty() ? nullptr : std::getenv(options.filter_env.c_str());
  std::string_view env_text = env ? std::string_view(env) : std::string_view();
  // A variable that is unset or holds only whitespace selects the default filter silently; one
  // that fails to parse does so with a warning.
  bool env_blank = env_text.find_first_not_of(" \t\r\n") == std::string_view::npos;
  auto from_env = env_blank ? std::expected<Filter, std::string>(std::unexpected(std::string()))
                            : parse_filter(env_text);
  if (from_env) {
    filter = std::move(*from_env);
  } else {
    if (!env_blank)
      filter_warning = fmt::format("[LOG] ignoring {}={:?}: {}; using {:?}", options.filter_env, env_text,
                                   from_env.error(), options.default_filter);
    // If the default does not parse either, the default-constructed Filter stays in use.
    if (auto d = parse_filter(options.default_filter)) filter = std::move(*d);
  }

  auto sinks = std::make_shared<SinkSet>();
  std::expected<void, LogError> result;

  if (options.to_stderr || options.to_stdout) {
    auto mode = options.color == ColorMode::always  ? spdlog::color_mode::always
                : options.color == ColorMode::never ? spdlog::color_mode::never
                                                    : spdlog::color_mode::automatic;
    const char* no_color = std::getenv("NO_COLOR");
    // A non-empty NO_COLOR wins even over ColorMode::always.
    if (no_color != nullptr && *no_color != '\0') mode = spdlog::color_mode::never;
    std::shared_ptr<spdlog::sinks::sink> sink;
    // stdout takes precedence when both streams are requested.
    if (options.to_stdout)
      sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(mode);
    else
      sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(mode);
    sink->set_formatter(make_formatter("%Y-%m-%dT%H:%M:%S.%fZ %^%K%$ %v"));
    sinks->stderr_logger = std::make_shared<spdlog::logger>("kavrel", std::move(sink));
    // spdlog loggers start at info and would drop debug and trace lines that the filter has
    // already let through.
    sinks->stderr_logger->set_level(spdlog::level::trace);
  }

  if (options.file) {
    const FileSinkOptions& f = *options.file;
    std::expected<std::shared_ptr<spdlog::sinks::sink>, std::string> sink;
    if (f.daily)
      sink = DailyFileSink::open(f.dir, f.base_name, f.max_daily_files, f.clock);
    else
      sink = RollingFileSink::open(f.dir, f.base_name, f.max_bytes, f.max_old_files);
    if (!sink) {
      result = std::unexpected(LogError{LogError::Code::file_open, sink.error()});
    } else {
      (*sink)->set_formatter(make_formatter("%Y-%m-%dT%H:%M:%S.%fZ %K %t %v"));
      sinks->file_logger = std::make_unique<QueuedSink>(*sink, f.queue_lines, "kavrel-file");
    }
  }

  // No shared logging state has changed up to here, so an exception while building the sinks
  // leaves the previous setup running.
  set_ceiling(options.ceiling);
  set_filter(filter);
  retire(s.sinks.exchange(std::move(sinks)));
  // The new callback is registered before the assignment drops the one from an earlier init, so
  // both may briefly receive lines.
  s.init_callback = options.callback ? add_callback_sink(options.callback) : CallbackHandle();

  // Sent only now so that it reaches the new sinks and callback, and straight to emit so that the
  // filter cannot hide it.
  if (!filter_warning.empty()) detail::emit(Level::warn, filter_warning);
  return result;
}

}  // namespace

std::expected<void, LogError> init(const LogOptions& options) {
  std::lock_guard init_lock(state().init_mutex);
  try {
    return init_locked(options);
  } catch (const std::exception& e) {
    return std::unexpected(LogError{LogError::Code::setup, e.what()});
  }
}

void flush(std::chrono::milliseconds bound) noexcept {
  try {
    auto current = state().sinks.load();
    if (current && current->file_logger) (void)current->file_logger->drain(bound);
  } catch (...) {
  }
}

void close_file() noexcept {
  State& s = state();
  std::lock_guard init_lock(s.init_mutex);
  auto current = s.sinks.load();
  if (!current || !current->file_logger) return;
  try {
    auto next = std::make_shared<SinkSet>();
    // The console logger is shared with the new set, so console output continues without a gap.
    next->stderr_logger = current->stderr_logger;
    // Without this, our own reference would keep the old set alive and retire would wait its full
    // second.
    current.reset();
    retire(s.sinks.exchange(std::move(next)));
  } catch (...) {
  }
}

void shutdown() noexcept {
  State& s = state();
  std::lock_guard init_lock(s.init_mutex);
  // Removes only the callback from LogOptions; those from add_callback_sink stay until their
  // handles go.
  s.init_callback.reset();
  retire(s.sinks.exchange(nullptr));
}

}  // namespace kavrel::log
