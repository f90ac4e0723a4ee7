// The return from the cloud-only route to a local decoder.

#include <array>
#include <chrono>
#include <memory>
#include <string>

#include "core/log/log.h"
#include "engine/asr/cloud/recheck.h"
#include "engine/asr/cloud/route_state.h"
#include "engine/asr/qwen/loader.h"
#include "engine/asr/qwen/model_select.h"
#include "engine/asr/qwen/qwen_runtime.h"
#include "engine/asr/qwen/slots.h"

namespace kavrel::asr::qwen::loader {

namespace {

using model_select::LargeNotChosen;

// Only these reasons let the tier decision be consulted and the large model be demoted. A reason
// in neither list still counts as a failed cloud route below, but the choice then stays in this
// function.
constexpr std::array<std::string_view, 3> kForced = {"cloud_lost", "dev_force_local", "cloud_disabled"};
constexpr std::array<std::string_view, 3> kGateEvents = {"bridge_ready", "decoder_landed", "headroom_recovered"};

bool one_of(std::string_view reason, const std::array<std::string_view, 3>& set) {
  for (std::string_view r : set)
    if (r == reason) return true;
  return false;
}

// Ends a return that gave up the swap flag's claim: the tier decision chooses again.
bool hand_to_tier_decision(QwenRuntimeState& state) {
  // The flag is cleared before the notification, so a listener that reacts at once finds it free
  // to claim.
  state.swap_in_progress.store(false);
  tier_hook::notify();
  return true;
}

}  // namespace

// The identity is only compared as an address, never dereferenced, so it may outlive its backend.
// An empty slot counts as replaced.
bool backend_replaced(const void* identity, const QwenRuntimeState& state) {
  const auto published = state.backend();
  return !published || published.get() != identity;
}

// Answers true once this cloud-only backend is no longer the one to return from: it was replaced,
// or the tier decision took over. False leaves it published, as when a download is deferred or
// another switch holds the flag.
bool promote_to_local_decoder(QwenRuntimeState& state, std::string_view reason, const void* identity) {
  const std::uint64_t g0 = state.generation();
  const auto published = state.backend();
  if (!published || published->engine_id() != kCloudOnlyEngineId || published.get() != identity) return true;
  const bool forced = one_of(reason, kForced);
  const bool gate_event = one_of(reason, kGateEvents);

  bool hooked = false;
  bool installed = false;
  bool assist = false;
  if (forced) {
    const bool large = is_large(model_select::current_model());
    // Done before the checks below, so that they are asked about whatever selection the demotion
    // leaves.
    if (large && (!model_select::large_decoder_installed() || model_select::current_refusal()))
      model_select::demote_large(LargeNotChosen::CloudUnavailable, reason);
    hooked = tier_hook::installed();
  }
  installed = model_select::current_decoder_installed();
  assist = asr::cloud::cloud_assist_applies();
  bool missing = !installed;

  // The local decoder is there and nobody else chooses: a refused decoder stays out.
  if (installed && !hooked) {
    if (const auto refusal = model_select::current_refusal()) {
      log::info("[ASR] promotion deferred: local decoder refused ({})", *refusal);
      return false;
    }
    missing = false;
  }

  if (!hooked && assist) {
    log::info("[ASR] promotion deferred: local decoder withheld on this hardware");
    return false;
  }
  if (!hooked && missing) {
    if (is_large(model_select::current_model())) {
      log::info("[ASR] promotion deferred: the large decoder is not on disk");
      return false;
    }
    if (!llama_runtime_present()) {
      log::info("[ASR] decoder download deferred: insufficient local resources");
      return false;
    }
    // The download runs before the swap flag is claimed, so other route switches are not held up
    // by it. That is why the generation and the slot are checked again afterwards.
    if (const auto error = state.fetch_decoder(g0)) {
      log::info("[ASR] decoder download deferred: {}", *error);
      return false;
    }
    if (state.generation() != g0 || backend_replaced(identity, state)) return true;
    missing = false;
  }

  if (state.generation() != g0) return false;
  // The exchange lets one caller through; from here on every path has to store false again, or
  // later switches stay locked out.
  if (state.swap_in_progress.exchange(true)) return false;

  // Recorded only after the claim, so a deferred attempt leaves no failure behind.
  if (!gate_event) asr::cloud::availability::record_failed(std::string(reason), std::chrono::steady_clock::now());

  if (hooked && (missing || model_select::current_refusal() || assist)) {
    log::info("[ASR] cloud-only: {}; no local decoder to load on the GPU, the tier decision picks", reason);
    state.clear_backend();
    hand_to_tier_decision(state);
    if (reason == "cloud_lost") (void)asr::cloud::availability::spawn_recheck();
    return true;
  }

  const auto t0 = std::chrono::steady_clock::now();
  const std::string biasing = state.biasing_text();
  // The local reference in published keeps the cloud-only backend alive during the load, even if
  // the slot changes meanwhile.
  auto loaded = load_on_speech_lane(state, biasing, g0, published->shared_encoder(), /*allow_cloud=*/false,
                                    /*handover=*/gate_event);
  if (loaded) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    log::info("[ASR] Qwen3-ASR local decoder back ({}) in {} ms", reason, ms);
  } else {
    log::warn("[ASR] Qwen3-ASR local decoder reload failed ({}): {}", reason, loaded.error().fmt());
  }

  // The slot decides the outcome, not the load result alone: a failed load still ends the return
  // if something else was published in the meantime.
  const bool replaced = backend_replaced(identity, state);
  if (!loaded && hooked && !replaced) {
    // A forced return does not fall back to the cloud-only backend, so the slot is emptied before
    // the tier decision is told.
    state.clear_backend();
    return hand_to_tier_decision(state);
  }
  if (replaced) return hand_to_tier_decision(state);
  state.swap_in_progress.store(false);
  return false;
}

bool promote_to_local_decoder_weak(const std::weak_ptr<QwenRuntimeState>& state, std::string_view reason,
                                   const void* identity) {
  // The strong reference holds the runtime for the whole call, including a download or load. An
  // expired runtime has nothing left to promote.
  const auto strong = state.lock();
  if (!strong) return true;
  return promote_to_local_decoder(*strong, reason, identity);
}

}  // namespace kavrel::asr::qwen::loader
