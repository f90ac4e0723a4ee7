/*
 * Collects what synthesis needs from the process: the voice sources, the caller's shared session
 * flag, and two payload checks that look afresh each time they are called.
 */
#include "engine/tts/engine_synth_wiring.h"

#include <utility>

#include "engine/tts/engine_files.h"

namespace kavrel::tts {

SynthHandles process_synth_handles(std::shared_ptr<std::atomic<bool>> session_active) {
  SynthHandles handles;
  handles.sources = service::VoiceSources::of_process();
  handles.session_active = std::move(session_active);
  handles.payloads.model_files_missing = [] { return !service::tts_model_files().empty(); };
  handles.payloads.runtime_library_missing = [] { return !service::mtmd_runtime_present(); };
  return handles;
}

}  // namespace kavrel::tts
