#pragma once
// The rule that routes each utterance to the cloud or the local decoder, with
// hysteresis: the local decoder must be slow (or short of video memory) three
// fresh decodes in a row before recognition moves to the cloud, and the cloud is
// left only after its hold time, on a recovery reason, with enough free memory.
// Beside it, the window of local decode times whose 95th percentile feeds the rule.
//
// The routed backend that applies the rule per utterance builds on these.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace kavrel::asr::qwen::cloud::router {

using Clock = std::chrono::steady_clock;

struct Hysteresis {
  Clock::duration hold = std::chrono::seconds(60);
  Clock::duration retry_delay = std::chrono::seconds(30);
  // The last route change the rule made.
  std::optional<Clock::time_point> since;
  // Before this instant the cloud counts as unusable (after a reported cloud failure).
  std::optional<Clock::time_point> retry_at;
  std::uint32_t strikes = 0;
  std::uint32_t strikes_needed = 3;
  bool on_cloud = false;
};

struct RouteInputs {
  std::optional<std::uint64_t> free_vram_mb;
  std::optional<float> local_p95_ms;
  std::optional<float> cloud_rtt_ms;
  std::optional<std::string> recovery;  // "local_recovered_probe" when the return is prepared
  bool cpu_only = false;
  bool cloud_ready = false;
  bool cloud_enabled = false;
};

struct RouteDecision {
  bool to_cloud = false;
  std::string reason;
  friend bool operator==(const RouteDecision&, const RouteDecision&) = default;
};

// The local decoder is slow (p95 above 1000 ms) or short of video memory (known and below 2048 MB).
bool local_is_bad(std::optional<float> local_p95_ms, std::optional<std::uint64_t> free_vram_mb);

// Decides one fresh utterance and updates `h`; the caller holds the hysteresis lock. Reasons:
// "cloud_unavailable", "cpu_only", "local_slow", "vram_low", "hysteresis", or the recovery reason.
RouteDecision decide_route(Hysteresis& h, const RouteInputs& in, Clock::time_point now);

// The last 20 local decode times after the first 3 (warm-up) decodes; the caller holds its lock.
class LatencyWindow {
 public:
  void record(std::uint64_t ms);
  // The 95th percentile (index round((n - 1) x 0.95)); none below 6 entries.
  std::optional<float> p95() const;
  // Replaces the entries (the fast probes become the window on a return); `seen` stays.
  void replace(const std::deque<std::uint32_t>& entries);
  const std::deque<std::uint32_t>& entries() const { return entries_; }
  std::uint64_t seen() const { return seen_; }

 private:
  std::deque<std::uint32_t> entries_;
  std::uint64_t seen_ = 0;
};

}  // namespace kavrel::asr::qwen::cloud::router
