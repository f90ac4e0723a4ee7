#pragma once
// The cloud-only watch: while recognition runs entirely on the speech gateway with the local
// decoder unloaded, a thread ("qwen-cloud-only-watch") looks every 2 s whether the local decoder
// may come back (the cloud lost or failing, cloud assist switched off, local decoding forced, the
// decoder landed on disk, GPU headroom back for long enough, a bridge whose decoder is ready) and
// brings it back on a thread of its own ("qwen-promote"), with a growing wait after each failed
// reload. The loader keeps the returned state while the cloud-only route runs; the cloud-only
// recognizer reports its decode results into it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/asr/cloud/return_gate.h"
#include "engine/asr/qwen/cloud/decode.h"
#include "engine/asr/qwen/cloud/routed_backend.h"

namespace kavrel::asr::qwen::cloud::cloud_only {

using Clock = std::chrono::steady_clock;

// The memory figures of the model a cloud-only period serves.
struct VariantFigures {
  std::string_view model;
  std::uint64_t default_need_mb = 0;
  std::uint64_t largest_need_mb = 0;
  std::uint64_t bridge_free_mb = 0;
};
// "qwen3-asr-1.7b" or, for anything else, "qwen3-asr-0.6b".
VariantFigures variant_figures(std::string_view model);

// Brings the local decoder back for a reason; true when it is back (or nothing is left to do).
using ReloadTarget = std::function<bool(std::string_view reason)>;

struct NotBefore {
  std::mutex lock;
  std::optional<Clock::time_point> at;
};

class CloudOnlyWatch {
 public:
  CloudOnlyWatch(VariantFigures figures, std::shared_ptr<router::RouteEnv> env,
                 std::optional<std::uint64_t> baseline_free_vram_mb, std::shared_ptr<const ReloadTarget> reload,
                 bool bridge, Clock::time_point started = Clock::now());
  ~CloudOnlyWatch();
  CloudOnlyWatch(const CloudOnlyWatch&) = delete;
  CloudOnlyWatch& operator=(const CloudOnlyWatch&) = delete;

  const VariantFigures figures;
  const std::shared_ptr<router::RouteEnv> env;
  const std::optional<std::uint64_t> baseline_free_vram_mb;
  const Clock::time_point started;
  const std::shared_ptr<const ReloadTarget> reload;
  const bool decoder_missing;

  std::atomic<bool> bridge;
  const std::shared_ptr<std::atomic<bool>> promoting = std::make_shared<std::atomic<bool>>(false);
  const std::shared_ptr<NotBefore> not_before = std::make_shared<NotBefore>();
  const std::shared_ptr<std::atomic<std::uint32_t>> failed_reloads = std::make_shared<std::atomic<std::uint32_t>>(0);

  // The watch lock and what it guards.
  mutable std::mutex lock;
  std::optional<std::string> last_gate;  // "open" or the closed gate's reason
  std::optional<std::uint64_t> need_mb;
  asr::cloud::return_gate::Window window;
  std::optional<Clock::time_point> failing_since;
  std::uint32_t reported_failures = 0;
  std::uint32_t consecutive_failures = 0;

  std::atomic<std::uint64_t> cloud_successes{0}, cloud_failures{0}, retries{0};
};

// Creates the state of one cloud-only period and starts its watch thread. The variant comes from
// the route's encoder; `baseline_free_vram_mb` is the free memory measured just before the local
// decoder was released (none when the period did not begin with a release).
std::shared_ptr<CloudOnlyWatch> spawn_watch(const CloudRoute& route, std::shared_ptr<router::RouteEnv> env,
                                            std::optional<std::uint64_t> baseline_free_vram_mb,
                                            std::shared_ptr<const ReloadTarget> reload, bool bridge);
// Cloud-only watch states alive in this process (a live one makes the GPU count as tight).
std::size_t live_watches();
// Watch and promotion threads still running in this process.
std::size_t live_watch_threads();

// The cloud-only recognizer's reports: one decode's outcome, and a decode that failed after its retries.
void note_decode_ok(CloudOnlyWatch& watch);
void note_decode_failed(CloudOnlyWatch& watch, Clock::time_point now = Clock::now());
void report_decode_failure(CloudOnlyWatch& watch, std::string_view error);

// Starts the return of the local decoder; true when one runs (started now or already running).
bool bring_local_back(const std::shared_ptr<CloudOnlyWatch>& watch, std::string_view reason);
// The body of the "qwen-promote" thread.
void await_local_return(std::shared_ptr<const ReloadTarget> reload, std::string reason,
                        std::weak_ptr<CloudOnlyWatch> watch, std::shared_ptr<NotBefore> not_before,
                        std::shared_ptr<std::atomic<std::uint32_t>> failed_reloads,
                        std::shared_ptr<std::atomic<bool>> promoting);

}  // namespace kavrel::asr::qwen::cloud::cloud_only

namespace kavrel::asr::cloud::return_gate {
// One tick of the cloud-only watch at `now`.
void evaluate(const std::shared_ptr<qwen::cloud::cloud_only::CloudOnlyWatch>& watch, Clock::time_point now);
}  // namespace kavrel::asr::cloud::return_gate
