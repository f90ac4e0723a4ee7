/*
 * Answers status questions mostly from state that other modules own: the llama runtime's presence,
 * the session tier flags, the decoder fetch flag and the GPU lane. That state is read afresh on
 * each call, so two answers may differ while a load or download is running. The one piece of state
 * kept here is a flag that limits the low-capability notice to a single sending.
 */
#include "engine/session/tier/mode_status.h"

#include <atomic>

#include <nlohmann/json.hpp>

#include "core/contract/events.h"
#include "core/log/log.h"
#include "engine/asr/cloud/route_state.h"
#include "engine/asr/mode_selector.h"
#include "engine/asr/qwen/loader.h"
#include "engine/asr/recognizers/incapable_reason.h"
#include "engine/host/event_sink.h"
#include "engine/inference/gpu/gpu_lane.h"
#include "engine/session/tier/lanes.h"
#include "engine/session/tier/tier_context.h"

namespace kavrel::session::tier {
namespace {

std::atomic<bool> g_low_capability_sent{false};

bool capable_gpu() {
  return asr::cloud::availability::encoder_gpu_class() == asr::cloud::availability::EncoderGpuClass::Capable;
}

}  // namespace

ops::records::AsrMode mode_status(const records::ModelSettings& settings) {
  ops::records::AsrMode out;
  out.configured_mode = settings.asr_mode;
  out.backend = settings.asr_backend;
  if (asr::qwen::loader::llama_runtime_present()) {
    out.mode = settings.asr_mode;
    out.switch_enabled = true;
  } else {
    // The running mode is legacy here whatever is configured, so mode and configured_mode can
    // differ. The branch above only echoes the setting and does not prove that a backend is
    // loaded.
    const asr::IncapableReason missing{};
    out.mode = "legacy";
    out.switch_enabled = false;
    out.switch_disabled_reason = missing.text();
    out.reason_code = std::string(missing.code());
  }
  // Legacy is tested first and wins if both flags are set; with neither set, session_tier keeps
  // its default.
  if (asr::g_session_tier_legacy.load()) {
    out.session_tier = "legacy";
  } else if (asr::g_session_tier_standard.load()) {
    out.session_tier = "standard";
  }
  out.limited_mode = false;
  out.available_modes = ops::records::standard_mode_options();
  return out;
}

std::string decoder_gate_code() {
  // An installed decoder decides the code by itself, even while the fetch flag is still up.
  const bool installed = selected_decoder_installed();
  return std::string(decoder_gate_of(installed, decoder_fetch_in_flight().load(std::memory_order_acquire)));
}

void note_low_capability(const std::shared_ptr<host::EventSink>& sink, bool cloud_permitted) {
  if (asr::cloud::route_settings().start_preference == asr::cloud::StartPreference::Local) return;
  if (!asr::cloud::route_settings().cloud_assist_enabled || capable_gpu()) return;
  const auto gpu_class = asr::cloud::availability::encoder_gpu_class();
  if (gpu_class == asr::cloud::availability::EncoderGpuClass::Capable) return;
  // Comes after the other tests so that a call they turn away does not use up the single notice;
  // the atomic exchange lets just one of several concurrent callers through.
  if (g_low_capability_sent.exchange(true)) return;
  json::Value payload = json::Value::object();
  payload["reason"] = std::string(asr::cloud::availability::gpu_class_name(gpu_class));
  payload["cloud"] = asr::cloud::availability::status_label(cloud_permitted);
  payload["running"] = "legacy";
  // Compact, in the order the notice lists its keys.
  log::info("[ASR-MODE] low-capability hardware: asr-hardware-limited {{\"reason\":{},\"cloud\":{},\"running\":\"legacy\"}}",
            payload["reason"].dump(), payload["cloud"].dump());
  if (sink) host::emit(*sink, events::kAsrHardwareLimited, payload);
}

std::optional<std::string> gpu_warmup_stage() { return inference::runtime::process_gpu_lane().speech_holder(); }

}  // namespace kavrel::session::tier
