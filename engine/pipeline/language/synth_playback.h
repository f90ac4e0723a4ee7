#pragma once
// Voice out as the audio router of the engine's sessions sees it, over the
// synthesis side: the input holds of "audio.suppress_input", the speech-onset
// nudge, and the microphone finals that voice learning pairs with the user's
// captured speech.

#include <memory>

#include "engine/pipeline/intake/audio_router.h"

namespace kavrel::tts {
class EngineSynth;
}

namespace kavrel::pipeline::voice_out_lang {

// None without a synthesis side.
std::shared_ptr<intake::VoiceOutPlayback> synth_playback(std::shared_ptr<tts::EngineSynth> synth);

}  // namespace kavrel::pipeline::voice_out_lang
