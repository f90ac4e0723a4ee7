#pragma once
// The process's one log stream: levels, the cheap "is this line wanted?" check
// and the logging calls. This header is included widely, so it pulls in only
// fmt's core; the sinks (spdlog) live behind log.cpp and init.cpp.
//
//   KLOG_INFO("[ENGINE] started in {} ms", ms);      // arguments evaluated only when enabled
//   kavrel::log::warn("[TTS] queue full, dropped {}", n);
//
// A line's component tag is its first token in brackets ("[ENGINE]"); the
// filter can give each tag its own level (see filter.h). The tag is read from
// the format string, so it must be written literally there.

#include <atomic>
#include <cstdint>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace kavrel::log {

// Ordered from quiet to chatty: a line passes when its level <= the allowed level.
enum class Level : std::uint8_t { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// The integer level handed to a host's log callback:
//   0 off, 1 error, 2 warn, 3 info, 4 debug, 5 trace.
constexpr int to_host_level(Level level) noexcept { return static_cast<int>(level); }

// "error", "warn", "info", "debug", "trace", "off".
std::string_view level_name(Level level) noexcept;

// The tag of a line: the text between a leading '[' and the next ']'
// ("[OBS-BRIDGE] ready" -> "OBS-BRIDGE"); empty when the line has none.
constexpr std::string_view tag_of(std::string_view text) noexcept {
  if (text.empty() || text.front() != '[') return {};
  for (std::size_t i = 1; i < text.size() && i <= 64; ++i) {
    char c = text[i];
    if (c == ']') return text.substr(1, i - 1);
    if (c == ' ' || c == '[') return {};
  }
  return {};
}

namespace detail {
// The most verbose level any filter directive allows; lines above it are
// refused with one relaxed load before anything else happens.
extern std::atomic<std::uint8_t> g_max_level;
bool tag_allows(Level level, std::string_view tag) noexcept;
void emit(Level level, std::string_view message) noexcept;
void vlog(Level level, fmt::string_view format, fmt::format_args args) noexcept;
}  // namespace detail

// True when a line of this level whose text (or format string) is `text`
// passes the current filter.
inline bool enabled(Level level, std::string_view text) noexcept {
  auto l = static_cast<std::uint8_t>(level);
  if (l == 0 || l > detail::g_max_level.load(std::memory_order_relaxed)) return false;
  return detail::tag_allows(level, tag_of(text));
}

// Sends an already formatted line (filtered by its own tag).
inline void write(Level level, std::string_view message) noexcept {
  if (enabled(level, message)) detail::emit(level, message);
}

namespace detail {
template <typename... Args>
void format_and_emit(Level level, fmt::format_string<Args...> format, Args&&... args) noexcept {
  vlog(level, fmt::string_view(format), fmt::make_format_args(args...));
}
}  // namespace detail

template <typename... Args>
void log(Level level, fmt::format_string<Args...> format, Args&&... args) noexcept {
  fmt::string_view text(format);
  if (!enabled(level, std::string_view(text.data(), text.size()))) return;
  detail::vlog(level, text, fmt::make_format_args(args...));
}

template <typename... Args>
void error(fmt::format_string<Args...> f, Args&&... a) noexcept { log(Level::error, f, std::forward<Args>(a)...); }
template <typename... Args>
void warn(fmt::format_string<Args...> f, Args&&... a) noexcept { log(Level::warn, f, std::forward<Args>(a)...); }
template <typename... Args>
void info(fmt::format_string<Args...> f, Args&&... a) noexcept { log(Level::info, f, std::forward<Args>(a)...); }
template <typename... Args>
void debug(fmt::format_string<Args...> f, Args&&... a) noexcept { log(Level::debug, f, std::forward<Args>(a)...); }
template <typename... Args>
void trace(fmt::format_string<Args...> f, Args&&... a) noexcept { log(Level::trace, f, std::forward<Args>(a)...); }

}  // namespace kavrel::log

// The macros check the level first, so their arguments are not even evaluated
// for a line the filter refuses. The format string is checked at compile time.
#define KLOG_ERROR(...) KLOG_AT_(::kavrel::log::Level::error, __VA_ARGS__)
#define KLOG_WARN(...) KLOG_AT_(::kavrel::log::Level::warn, __VA_ARGS__)
#define KLOG_INFO(...) KLOG_AT_(::kavrel::log::Level::info, __VA_ARGS__)
#define KLOG_DEBUG(...) KLOG_AT_(::kavrel::log::Level::debug, __VA_ARGS__)
#define KLOG_TRACE(...) KLOG_AT_(::kavrel::log::Level::trace, __VA_ARGS__)

#define KLOG_AT_(level, format, ...)                                           \
  do {                                                                         \
    if (::kavrel::log::enabled((level), (format)))                             \
      ::kavrel::log::detail::format_and_emit((level), format __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)
