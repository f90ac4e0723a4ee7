/*
 * Fills one SynthHandles with process-wide parts: voice sources, payload checks, preference access
 * and the request worker. The lambdas defer their work, so the preferences, the voice address and
 * the GPU are queried by them at call time, not while the handles are built.
 */
#include "engine/tts/requests/engine_synth_wiring.h"

#include <utility>

#include "engine/inference/gpu/gpu_probes.h"
#include "engine/tts/cloud_voice/protocol.h"
#include "engine/tts/requests/speech_request.h"
#include "engine/tts/local/engine_files.h"
#include "engine/tts/voice_out/voice_out_prefs.h"
#include "engine/tts/voice_out/voice_out_switches.h"
#include "engine/tts/requests/worker_request.h"

namespace kavrel::tts {

SynthHandles process_synth_handles(std::shared_ptr<std::atomic<bool>> session_active) {
  SynthHandles handles;
  handles.sources = service::VoiceSources::of_process();
  handles.session_active = std::move(session_active);
  handles.payloads = service::installed_payloads();
  // Set after the payloads are assigned, because that assignment replaces the whole member. "ja"
  // gives false without a look at the voice address; "fr" gives true once an address is present.
  handles.payloads.cloud_voice_speaks = [](std::string_view language) {
    return !cosy::request::synth::local_only_language(language) && cloud_voice::voice_url().has_value();
  };
  handles.gpu_memory_mib = []() -> std::optional<std::uint64_t> {
    const auto gpu = inference::runtime::vram::nvidia_gpu_identity();
    if (!gpu) return std::nullopt;
    return gpu->memory_mib;
  };
  handles.service_setup.read_prefs = [] { return voice_out::read_prefs_locked(); };
  handles.service_setup.sync_idle_forward = [](TtsSharedState& shared) { voice_out::sync_idle_forward(shared); };
  handles.service_setup.worker = service::request_worker();  // queued requests run (worker_request)
  return handles;
}

}  // namespace kavrel::tts
