#pragma once
// The process-wide hooks through which the rest of the engine reaches speech
// synthesis without holding it: voiceprint capture asks whether learning is
// wanted and hands enrolment segments over; the local model loaders of speech
// recognition, screen OCR and synthesis coordinate their GPU use.
//
// The hooks serve the engine whose synthesis attached last, and only while it
// lives: a re-created engine takes them over, and once its synthesis is gone
// every hook answers "nothing" (false, no call).

#include <cstdint>
#include <memory>
#include <vector>

namespace kavrel::tts {

class EngineSynth;

namespace voice_out {

// Makes `synth` the one the hooks serve (replacing any earlier one) and, once per process,
// lends the GPU hooks to the model loaders (inference::runtime::set_voice_gpu_hooks).
void attach_process_hooks(const std::shared_ptr<EngineSynth>& synth);

// Voice out is on or learning was asked for, the learned voice is used and not yet recorded.
bool learning_wanted();
// Hands a captured speech segment to voice learning.
void enrol_segment(std::vector<float> samples, std::uint32_t sample_rate);
// Warms the full-size recognition model before voice output starts.
void warm_full_model();
// Frees the GPU for a recognition load; true when a loaded engine was released.
bool release_for_recognition();
// Prewarms the synthesis engine when voice out is on or the residency is "session".
void prewarm_on_speech();
// The synthesis engine is loaded (hot or warm).
bool engine_ready();
// The audio routing heard speech begin: the attached engine's speech-onset nudge.
void speech_onset();

}  // namespace voice_out

}  // namespace kavrel::tts
