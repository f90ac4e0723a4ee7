#pragma once
// The game-bar widget's run statistics. This desktop has no game bar: nothing
// records widget statistics, so a run's block is all zeros, but the block is
// always tied to the audio start it belongs to, so figures of an earlier run
// are never reported for a newer one.

#include <cstdint>

namespace kavrel::client::gamebar {

// Counters of the widget for one run; all zero when none were recorded.
struct WidgetStats {
  std::uint64_t fullscreen_s = 0;
  std::uint64_t fullscreen_widget_s = 0;
  std::uint64_t fullscreen_covered_s = 0;
  std::uint64_t guide_game_bar_missing = 0;
  std::uint64_t guide_not_installed = 0;
  std::uint64_t guide_not_pinned = 0;
  std::uint64_t guide_withheld = 0;

  bool operator==(const WidgetStats&) const = default;
};

struct RunStats {
  std::uint64_t generation = 0;  // audio starts of this process when the figures were taken
  WidgetStats widget;
};

// One more audio start (the session state calls it when it records that audio started).
void note_audio_started() noexcept;
std::uint64_t audio_start_generation() noexcept;

// Keeps `stats` as the figures of the run `generation`.
void record(std::uint64_t generation, const WidgetStats& stats);

// The figures of the current run: those recorded for it, else zeros.
RunStats run_stats();

}  // namespace kavrel::client::gamebar
