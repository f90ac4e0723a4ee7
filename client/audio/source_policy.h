#pragma once
// The capture source policy the application gives the engine's desktop-audio
// capture: the voice-chat programs, the executables never captured (the
// application's own family and the ones the user turned off), display labels,
// the number of application sources and the idle close time. Also the name
// rules the capture choices share.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/op_error.h"
#include "core/json/value_fwd.h"

namespace kavrel::client::audio::source_policy {

inline constexpr std::size_t kMaxExeBytes = 255;
inline constexpr std::uint32_t kMaxSources = 12;
inline constexpr std::uint32_t kIdleCloseMsAtCreate = 60'000;

// Trimmed of white space, ASCII letters lower-cased, at most 255 bytes, none
// of '*', '/', ':', '\\' or NUL, and not "." or "..". Nothing otherwise.
std::optional<std::string> normalize_exe(std::string_view name);

// The name (ASCII letters lower-cased) begins with "kavrel" or is
// "msedgewebview2.exe". Callers pass normalised names.
bool is_own_family(std::string_view name);

// A copy of the turned-off list stored at engine creation.
std::vector<std::string> excluded();

// The policy document, members in ascending name order: "idle_close_ms",
// "labels", "max_sources", "never_capture" ("kavrel*", "msedgewebview2.exe",
// then every given name with "*" appended), "voice_chat".
json::Value policy_with(std::span<const std::string> turned_off, std::uint32_t idle_close_ms);

// Runs one engine operation synchronously.
using BlockingInvoke = std::function<std::expected<json::Value, ops::OpError>(std::string_view op,
                                                                              const json::Value& args)>;

// Cleans `names` (normalised, own family dropped, sorted by bytes, unique),
// stores them as the turned-off list and sends the policy with the idle close
// time of 60 s as "audio.set_source_policy". Never fails: the outcome is
// logged.
void set_at_create(const BlockingInvoke& invoke, std::span<const std::string> names);

}  // namespace kavrel::client::audio::source_policy
