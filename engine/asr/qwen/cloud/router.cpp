/*
 * Decides for one utterance between the local decoder and the cloud, and keeps the timing window
 * that feeds the decision. The checks run in a fixed order: whether the cloud is usable, then the
 * processor-only case, then strikes towards the cloud, and last the return. The Hysteresis passed
 * in carries what the rule remembers from one utterance to the next.
 */
#include "engine/asr/qwen/cloud/router.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace kavrel::asr::qwen::cloud::router {

namespace {

constexpr float kSlowP95Ms = 1000.0F;
constexpr std::uint64_t kLowVramMb = 2048;
constexpr std::uint64_t kReturnVramMb = 2560;
constexpr float kMaxRttMs = 500.0F;
constexpr std::size_t kWindow = 20;
constexpr std::uint64_t kWarmUp = 3;

}  // namespace

bool local_is_bad(std::optional<float> local_p95_ms, std::optional<std::uint64_t> free_vram_mb) {
  if (local_p95_ms && *local_p95_ms > kSlowP95Ms) return true;
  return free_vram_mb && *free_vram_mb < kLowVramMb;
}

RouteDecision decide_route(Hysteresis& h, const RouteInputs& in, Clock::time_point now) {
  // An unknown round trip does not block the cloud; a known one above 500 ms does.
  const bool usable = in.cloud_enabled && in.cloud_ready && (!in.cloud_rtt_ms || *in.cloud_rtt_ms <= kMaxRttMs) &&
                      (!h.retry_at || now >= *h.retry_at);
  if (!usable) {
    if (h.on_cloud) {
      h.on_cloud = false;
      h.since = now;
    }
    // Strikes from before an outage do not count after it.
    h.strikes = 0;
    return {false, "cloud_unavailable"};
  }
  if (in.cpu_only) {
    if (!h.on_cloud) {
      h.on_cloud = true;
      h.since = now;
    }
    return {true, "cpu_only"};
  }
  if (!h.on_cloud) {
    std::optional<std::string> strike;
    if (in.local_p95_ms && *in.local_p95_ms > kSlowP95Ms) strike = "local_slow";
    else if (in.free_vram_mb && *in.free_vram_mb < kLowVramMb) strike = "vram_low";
    if (!strike) {
      h.strikes = 0;
      return {false, "hysteresis"};
    }
    if (++h.strikes >= h.strikes_needed) {
      h.on_cloud = true;
      h.since = now;
      h.strikes = 0;
      return {true, *strike};
    }
    return {false, "hysteresis"};
  }
  // The cloud has been held long enough (a clock that reads earlier than the change has not).
  const bool held = !h.since || (now >= *h.since && now - *h.since >= h.hold);
  // Going to the cloud for memory takes less than 2048 MB free, coming back at least 2560 MB, so a
  // figure wavering around one limit cannot flip the route.
  if (in.recovery && held && (!in.free_vram_mb || *in.free_vram_mb >= kReturnVramMb)) {
    h.on_cloud = false;
    h.since = now;
    return {false, *in.recovery};
  }
  return {true, "hysteresis"};
}

void LatencyWindow::record(std::uint64_t ms) {
  if (++seen_ <= kWarmUp) return;
  if (entries_.size() >= kWindow) entries_.pop_front();
  entries_.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, std::numeric_limits<std::uint32_t>::max())));
}

std::optional<float> LatencyWindow::p95() const {
  if (entries_.size() < 6) return std::nullopt;
  std::vector<std::uint32_t> sorted(entries_.begin(), entries_.end());
  std::ranges::sort(sorted);
  // Six entries: 5 x 0.95 = 4.75 gives index 5, the slowest. Twenty: 18.05 gives 18, so a single
  // outlier is ignored.
  const auto index = static_cast<std::size_t>(std::lround(static_cast<double>(sorted.size() - 1) * 0.95));
  return static_cast<float>(sorted[std::min(index, sorted.size() - 1)]);
}

void LatencyWindow::replace(const std::deque<std::uint32_t>& entries) { entries_ = entries; }

}  // namespace kavrel::asr::qwen::cloud::router
