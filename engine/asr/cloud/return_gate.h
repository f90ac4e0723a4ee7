#pragma once
// The return gate: whether the GPU has room again for the local speech decoder
// while recognition runs on the cloud. Its users sample GPU load and free video
// memory every 2 s into a window of the last 60 s; the gate opens only after a
// full minute of samples without a gap above 10 s, enough free memory and a
// GPU that is not busy. Beside it, the process-wide return history counts the
// recent returns of the local decoder (so that a machine that keeps going back
// and forth stays on the cloud longer) and carries the strict-load flag.
//
// A window belongs to its user, who keeps it under a lock of its own; only the
// return history has a (process-wide) mutex here.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "engine/asr/cloud/route_state.h"

namespace kavrel::asr::cloud::return_gate {

struct ReturnSample {
  std::optional<std::uint64_t> free_vram_mb;
  std::optional<float> gpu_load;  // percent
  Clock::time_point taken_at{};
};

struct Window {
  std::deque<ReturnSample> samples;
  std::optional<Clock::time_point> start;
};

struct LoadSummary {
  float mean = 0.0F;
  float p90 = 0.0F;
};

// The free-memory threshold route switching passes to `window_verdict`.
inline constexpr std::uint64_t kRouteVramThresholdMb = 2'560;

// Appends a sample taken at `now`. A gap of more than 10 s since the newest sample starts the
// window afresh; samples more than 60 s older than `now` fall out.
void push_sample(Window& window, Clock::time_point now, std::optional<float> gpu_load,
                 std::optional<std::uint64_t> free_vram_mb);

// Mean and 90th percentile of the window's GPU-load values; none when no sample, or fewer than
// half of them, carry one.
std::optional<LoadSummary> load_summary(const Window& window);
// The summary as the logs give it: "mean 12% p90 30%" (no decimals), or "unreadable" without one.
std::string load_text(const std::optional<LoadSummary>& summary);

// None: the gate is open. Otherwise "measuring" (less than a minute of gap-free samples),
// "vram" (a sample's free memory below `vram_threshold_mb`), "gpu_busy" (90th percentile above
// 60 % or mean above 40 %) or "load_unknown" (no load figures and `strict_load`).
std::optional<std::string> window_verdict(const Window& window, Clock::time_point now,
                                          std::uint64_t vram_threshold_mb, bool strict_load);

// ---- Return history (process-wide) ----

struct ReturnHistory {
  std::optional<Clock::time_point> last_return;
  std::uint32_t recent_returns = 0;  // 0 to 5
  bool strict_load = false;
};

ReturnHistory return_history();
// Recognition went to the cloud route: a return of the local decoder less than 600 s before
// `now` counts one more recent return (at most 5), an older one or none resets the count to 0.
// `strict_load` (the switch was for a slow local decoder) becomes the history's flag.
void note_cloud_only_entry(bool strict_load, Clock::time_point now = Clock::now());
// The local decoder came back (promotion after the cloud-only watch, or a successful local probe).
void note_return(Clock::time_point at = Clock::now());
bool strict_load();
// Every session start forgets the strict-load flag.
void clear_strict_load();
// Forgets the whole history (tests and a full reset).
void reset_history();

}  // namespace kavrel::asr::cloud::return_gate
