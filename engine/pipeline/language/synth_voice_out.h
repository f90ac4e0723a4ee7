#pragma once
// The voice-out service of the engine's sessions over the synthesis request
// side: a final or segment of the user's speech is spoken through the speak
// session (its reserved ids, its voice and speed) while the speak session is on.

#include <memory>

#include "engine/pipeline/language/voice_out_lang.h"

namespace kavrel::tts {
class EngineSynth;
}

namespace kavrel::pipeline::voice_out_lang {

// None as status while the speak session is off; the output language is the session's language
// ("follow": none). The identity changes with every change of the speak-session settings.
std::shared_ptr<VoiceOutService> synth_voice_out(std::shared_ptr<tts::EngineSynth> synth);

}  // namespace kavrel::pipeline::voice_out_lang
