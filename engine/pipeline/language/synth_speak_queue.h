#pragma once
// The voice-out queue of the engine's sessions over the synthesis side: the
// epoch is the process's voice-out epoch, and a text handed over is cut into
// segments on the voice-out service's queue (started on first use).

#include <memory>

#include "engine/pipeline/language/voice_out_sessions.h"

namespace kavrel::tts {
class EngineSynth;
}

namespace kavrel::pipeline::voice_out_lang {

// None without a synthesis side (the sessions then use the unavailable queue).
std::shared_ptr<VoiceOutQueue> synth_speak_queue(std::shared_ptr<tts::EngineSynth> synth);

}  // namespace kavrel::pipeline::voice_out_lang
