#pragma once
// The synthesis request side as an engine of this process builds it: voices
// from the application's folders, the payload checks against the installed
// engine files and the synthesis runtime, and the voice-out service over the
// preferences file, keeping the idle microphone forwarding in step.

#include <atomic>
#include <memory>

#include "engine/tts/requests/engine_synth.h"

namespace kavrel::tts {

// The handles of an engine of this process; `session_active` is the engine's session-running flag.
SynthHandles process_synth_handles(std::shared_ptr<std::atomic<bool>> session_active);

}  // namespace kavrel::tts
