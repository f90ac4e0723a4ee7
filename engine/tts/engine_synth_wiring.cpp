#include "engine/tts/engine_synth_wiring.h"

#include <utility>

#include "engine/tts/engine_files.h"
#include "engine/tts/voice_out_prefs.h"
#include "engine/tts/voice_out_switches.h"

namespace kavrel::tts {

SynthHandles process_synth_handles(std::shared_ptr<std::atomic<bool>> session_active) {
  SynthHandles handles;
  handles.sources = service::VoiceSources::of_process();
  handles.session_active = std::move(session_active);
  handles.payloads = service::installed_payloads();
  handles.service_setup.read_prefs = [] { return voice_out::read_prefs_locked(); };
  handles.service_setup.sync_idle_forward = [](TtsSharedState& shared) { voice_out::sync_idle_forward(shared); };
  return handles;
}

}  // namespace kavrel::tts
