/*
 * Delays a session start while speech or voice warms up, and sends at most one notice per watchdog
 * when that drags on. Each round of the hold checks the cancel flag first, then asks
 * stage_to_wait_for for "speech", "voice" or nothing, publishes a changed answer on the lane and
 * sleeps. The watchdog is a separate coroutine that takes a single look after its delay. Both use
 * the same lane and the voice_warming test, but neither waits for the other.
 */
#include "engine/session/tier/warmup_hold.h"

#include <chrono>
#include <optional>
#include <string>

#include "core/log/log.h"
#include "engine/asr/cloud/route_state.h"
#include "engine/asr/qwen/qwen_runtime.h"
#include "engine/host/time_source.h"
#include "engine/inference/gpu/gpu_lane.h"

namespace kavrel::session::tier {
namespace {

using namespace std::chrono_literals;
using inference::runtime::GpuLane;

constexpr auto kHoldPoll = 100ms;
constexpr auto kHoldCap = 90s;
constexpr auto kVoiceNudge = 2s;
constexpr auto kWatchdogDelay = 5s;

GpuLane& lane_of(const WarmupEnv& env) { return env.lane ? *env.lane : inference::runtime::process_gpu_lane(); }

bool voice_warming(const std::shared_ptr<VoiceService>& voice) {
  if (!voice || !voice->active()) return false;
  const auto state = voice->worker_state();
  return state != 2 && state != 4;
}

// Speech is checked first and holds the start only while no backend is usable. With a usable one,
// a running speech warm-up is ignored, yet a voice warm-up still holds.
std::optional<std::string> stage_to_wait_for(const asr::qwen::QwenRuntimeState& runtime,
                                             const std::shared_ptr<VoiceService>& voice, GpuLane& lane) {
  const auto current = lane.current_stage();
  if (!runtime.has_usable_backend()) {
    const bool cloud_check_running =
        asr::cloud::availability::cached_verdict_now().kind == asr::cloud::availability::Verdict::Kind::Checking;
    if (cloud_check_running || asr::tier_hook::tier_work() > 0 || runtime.swap_in_progress.load() ||
        current == "speech") {
      return "speech";
    }
  }
  if (current == "voice" || voice_warming(voice)) return "voice";
  return std::nullopt;
}

}  // namespace

std::atomic<std::uint64_t>& cloud_audio_start_marker() {
  static std::atomic<std::uint64_t> marker{0};
  return marker;
}

boost::asio::awaitable<HoldOutcome> hold_for_gpu_warmup(std::shared_ptr<const asr::qwen::QwenRuntimeState> runtime,
                                                        pipeline::InitCancel cancel,
                                                        std::shared_ptr<VoiceService> voice, WarmupEnv env) {
  GpuLane& lane = lane_of(env);
  // The env copy in the coroutine frame keeps the clock alive, so the reference below stays valid
  // across the sleeps.
  if (!env.time) env.time = host::system_time();
  const auto& time = *env.time;
  const auto t0 = time.monotonic();
  // Counting from t0 puts the first wake about 2 s into the hold; a voice wait that follows 5 s of
  // speech is nudged at once.
  auto last_nudge = t0;
  std::optional<std::string> published;
  for (;;) {
    if (cancel && cancel->load(std::memory_order_acquire)) {
      // A stop leaves no stage behind, also one a warm-up of the lane had set.
      lane.set_reported_stage(std::nullopt);
      co_return HoldOutcome::Cancelled;
    }
    const auto stage = stage_to_wait_for(*runtime, voice, lane);
    if (!stage) break;
    if (stage != published) {
      lane.set_reported_stage(stage);
      published = stage;
    }
    const auto now = time.monotonic();
    if (*stage == "voice" && now - last_nudge >= kVoiceNudge) {
      if (voice && voice->active()) voice->wake();
      last_nudge = now;
    }
    // Reaching the cap also ends in Done, as a finished warm-up does. A stop seen in the same
    // round wins, being checked first.
    if (now - t0 >= kHoldCap) {
      log::warn("[GPU-LANE] warm-up still running ({}); starting the session anyway", *stage);
      break;
    }
    co_await time.sleep(kHoldPoll);
  }
  // With nothing published the loop never slept, and a stage reported by other code is left as it
  // is.
  if (published) {
    log::info("[GPU-LANE] session start held {} ms for GPU warm-up", (time.monotonic() - t0).count());
    lane.set_reported_stage(std::nullopt);
  }
  co_return HoldOutcome::Done;
}

boost::asio::awaitable<void> long_warmup_watchdog(std::shared_ptr<const pipeline::PipelineState> lifecycle,
                                                  std::uint64_t claim, pipeline::InitCancel cancel,
                                                  std::shared_ptr<const asr::qwen::QwenRuntimeState> runtime,
                                                  std::shared_ptr<VoiceService> voice, WarmupEnv env) {
  if (!env.time) env.time = host::system_time();
  co_await env.time->sleep(kWatchdogDelay);
  const auto snapshot = lifecycle->snapshot();
  // A changed claim count means another start has taken over, so this one stays silent even if the
  // phase is Initializing.
  const bool still_starting = snapshot.phase == pipeline::Phase::Initializing && lifecycle->init_claims() == claim &&
                              !(cancel && cancel->load(std::memory_order_acquire));
  if (cloud_audio_start_marker().load(std::memory_order_acquire) != 0) co_return;
  GpuLane& lane = lane_of(env);
  if (lane.current_stage() || (runtime && runtime->swap_in_progress.load())) {
    if (still_starting) lane.log_warmup_notice("long_warmup");
    co_return;
  }
  if (voice_warming(voice) && still_starting) lane.log_warmup_notice("long_warmup");
}

}  // namespace kavrel::session::tier
