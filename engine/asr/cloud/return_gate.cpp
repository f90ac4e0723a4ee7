/*
 * Judges from a caller-owned window of samples whether local decoding may return, and keeps a
 * separate mutex-guarded history of returns. Samples are pushed first and the verdict read
 * afterwards; the verdict changes nothing in the window. The history is linked to the gate only
 * through its callers, who pass the strict-load flag in as an argument.
 */
#include "engine/asr/cloud/return_gate.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace kavrel::asr::cloud::return_gate {

namespace {

using namespace std::chrono_literals;

constexpr Clock::duration kMaxGap = 10s;
constexpr Clock::duration kWindowSpan = 60s;
constexpr Clock::duration kReturnMemory = 600s;
constexpr std::uint32_t kMaxRecentReturns = 5;

struct History {
  std::mutex lock;
  ReturnHistory record;
};

History& history() {
  static History h;
  return h;
}

}  // namespace

void push_sample(Window& window, Clock::time_point now, std::optional<float> gpu_load,
                 std::optional<std::uint64_t> free_vram_mb) {
  if (!window.samples.empty() && now - window.samples.back().taken_at > kMaxGap) {
    window.samples.clear();
    window.start.reset();
  }
  // Marks the start of the unbroken run, not the oldest kept sample. Trimming below leaves it
  // alone, so the run can reach the full minute although old samples drop out.
  if (!window.start) window.start = now;
  window.samples.push_back(ReturnSample{free_vram_mb, gpu_load, now});
  while (!window.samples.empty() && now - window.samples.front().taken_at > kWindowSpan) window.samples.pop_front();
}

std::optional<LoadSummary> load_summary(const Window& window) {
  std::vector<float> loads;
  loads.reserve(window.samples.size());
  for (const ReturnSample& s : window.samples)
    if (s.gpu_load) loads.push_back(*s.gpu_load);
  // At least half the samples must carry a load: 2 of 4 are enough, 2 of 5 are not.
  if (loads.empty() || loads.size() * 2 < window.samples.size()) return std::nullopt;
  std::ranges::sort(loads);
  double sum = 0.0;
  for (float v : loads) sum += v;
  LoadSummary out;
  out.mean = static_cast<float>(sum / static_cast<double>(loads.size()));
  // Nearest rank in the sorted loads: 31 values give index 27, 10 values give 8.1 and so index 8.
  const auto index = static_cast<std::size_t>(std::lround(static_cast<double>(loads.size() - 1) * 0.9));
  out.p90 = loads[std::min(index, loads.size() - 1)];
  return out;
}

std::string load_text(const std::optional<LoadSummary>& summary) {
  if (!summary) return "unreadable";
  return fmt::format("mean {:.0f}% p90 {:.0f}%", summary->mean, summary->p90);
}

std::optional<std::string> window_verdict(const Window& window, Clock::time_point now,
                                          std::uint64_t vram_threshold_mb, bool strict_load) {
  // The newest sample's age is checked too, so a window that is no longer fed stops counting as
  // open after 10 s.
  if (window.samples.empty() || now - window.samples.back().taken_at > kMaxGap || !window.start ||
      now - *window.start < kWindowSpan)
    return std::string("measuring");
  // One low reading blocks the gate until it leaves the window; samples without a memory figure
  // are passed over.
  for (const ReturnSample& s : window.samples)
    if (s.free_vram_mb && *s.free_vram_mb < vram_threshold_mb) return std::string("vram");
  if (const auto summary = load_summary(window)) {
    if (summary->p90 > 60.0F || summary->mean > 40.0F) return std::string("gpu_busy");
    return std::nullopt;
  }
  if (strict_load) return std::string("load_unknown");
  return std::nullopt;
}

ReturnHistory return_history() {
  std::lock_guard lock(history().lock);
  return history().record;
}

void note_cloud_only_entry(bool strict_load, Clock::time_point now) {
  std::lock_guard lock(history().lock);
  ReturnHistory& h = history().record;
  // A return stamped later than this entry also counts as recent, which keeps a negative gap out
  // of the comparison.
  const bool recent = h.last_return && (now < *h.last_return || now - *h.last_return < kReturnMemory);
  // Entries 100 s after a return each time count 1, 2, 3 and so on up to 5; one entry 600 s or
  // more after the last return starts again at 0.
  h.recent_returns = recent ? std::min(h.recent_returns + 1, kMaxRecentReturns) : 0;
  h.strict_load = strict_load;
}

void note_return(Clock::time_point at) {
  std::lock_guard lock(history().lock);
  history().record.last_return = at;
}

bool strict_load() {
  std::lock_guard lock(history().lock);
  return history().record.strict_load;
}

void clear_strict_load() {
  std::lock_guard lock(history().lock);
  history().record.strict_load = false;
}

void reset_history() {
  std::lock_guard lock(history().lock);
  history().record = {};
}

}  // namespace kavrel::asr::cloud::return_gate
