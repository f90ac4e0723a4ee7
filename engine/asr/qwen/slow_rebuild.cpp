/*
 * Reloads the local backend when its decodes have become slow while voice output is loaded. The
 * one-argument form fills a SlowRebuildParts with the process's hooks, shared budget and tier
 * load; the two-argument form does the work on the calling thread, and spawn_slow_state_rebuild
 * gives it a thread of its own. The outcome of a rebuild is only logged, so callers learn nothing
 * from it directly.
 */
#include "engine/asr/qwen/slow_rebuild.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "core/log/log.h"
#include "engine/asr/qwen/decode_health.h"
#include "engine/asr/qwen/loader.h"
#include "engine/asr/qwen/qwen_runtime.h"
#include "engine/inference/gpu/gpu_lane.h"
#include "engine/inference/gpu/voice_gpu_hooks.h"

namespace kavrel::asr::qwen::loader {

namespace {

// One budget for the whole process, built on first use, so rebuilds started from different threads
// draw on the same allowance.
RebuildBudget& process_budget() {
  static RebuildBudget budget;
  return budget;
}

}  // namespace

void slow_state_rebuild(QwenRuntimeState& state) {
  SlowRebuildParts parts;
  parts.hooks = inference::runtime::voice_gpu_hooks();
  parts.budget = &process_budget();
  parts.load = [](QwenRuntimeState& s, std::string_view text, std::uint64_t generation) -> std::optional<std::string> {
    auto loaded = load_for_tier(s, text, generation);
    if (loaded) return std::nullopt;
    return loaded.error().fmt();
  };
  slow_state_rebuild(state, parts);
}

void slow_state_rebuild(QwenRuntimeState& state, const SlowRebuildParts& parts) {
  const auto id = state.backend_model_id();
  // Both cloud engine ids leave before the budget is touched, as there is no local decoder to
  // reload.
  if (id == std::optional<std::string>(kCloudOnlyEngineId) || id == std::optional<std::string>(kCloudAudioEngineId)) {
    return;
  }
  if (!parts.hooks || !parts.hooks->voice_loaded || !parts.hooks->voice_loaded()) return;
  // Taken last of the checks, so a call that has nothing to repair does not use up an attempt.
  if (!parts.budget || !parts.budget->try_take()) return;

  inference::runtime::gpu_lane::log_warmup_notice("slow_repair");
  log::warn("[ASR] Qwen3-ASR decodes are in the slow state with voice output loaded");
  const auto start = MonoClock::now();
  // Text and generation are read before the backend is cleared, and the load gets these earlier
  // values.
  const std::string text = state.biasing_text();
  const std::uint64_t generation = state.generation();
  state.clear_backend();

  std::optional<std::string> error;
  if (parts.load) {
    error = parts.load(state, text, generation);
  } else {
    error = std::string(kLocalDecoderNotAvailable);
  }
  if (error) {
    log::warn("[ASR] Qwen3-ASR slow-state rebuild failed: {}", *error);
  } else if (state.has_backend()) {
    const auto now = MonoClock::now();
    const auto ms = now > start ? std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count() : 0;
    log::info("[ASR] Qwen3-ASR rebuilt after the slow state in {} ms", ms);
  } else {
    log::warn("[ASR] Qwen3-ASR slow-state rebuild did not publish a backend");
  }
}

bool spawn_slow_state_rebuild(std::shared_ptr<QwenRuntimeState> state) {
  try {
    // The thread owns a share of the state, which keeps it alive for the whole blocking load.
    std::thread([state = std::move(state)] { slow_state_rebuild(*state); }).detach();
  } catch (const std::system_error& e) {
    log::warn("[ASR] Qwen3-ASR slow-state rebuild did not start: {}", e.what());
    return false;
  }
  return true;
}

}  // namespace kavrel::asr::qwen::loader
