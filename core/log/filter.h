#pragma once
// Log filters. The text comes from an environment variable and is a
// comma-separated list of directives:
//   "debug"                         one level for every line
//   "info,TTS=debug,OBS-BRIDGE=trace"  a default plus per-tag levels
// A tag directive applies to lines whose bracketed tag equals the target
// (ASCII case-insensitive: "tts=debug" covers "[TTS]"). Level words are
// error, warn, info, debug, trace, off (any case). Empty items are skipped;
// a later directive for the same target (or a later bare level) wins.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log/log.h"

namespace kavrel::log {

struct Filter {
  Level default_level = Level::info;
  std::vector<std::pair<std::string, Level>> targets;  // tag -> level

  // The level that applies to a line with this tag (empty: no tag).
  Level level_for(std::string_view tag) const noexcept;
  // The most verbose level any directive allows.
  Level max_level() const noexcept;
};

// The filter for `text`, or a message saying what is wrong with it.
std::expected<Filter, std::string> parse_filter(std::string_view text);

// "info", "error", ... -> Level, or a message naming the unknown word.
std::expected<Level, std::string> parse_level(std::string_view word);

// The most verbose level the log calls may reach whatever the filter allows
// (takes effect with the next set_filter).
void set_ceiling(Level ceiling) noexcept;

// Makes `filter` the process's filter (safe while other threads log).
void set_filter(const Filter& filter);

}  // namespace kavrel::log
