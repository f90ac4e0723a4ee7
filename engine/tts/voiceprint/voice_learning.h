#pragma once
// Learning the user's own voice from the microphone. The voiceprint capture hands
// each confirmed speech segment (24 kHz) to on_enrollment_segment, which screens
// it (length, level and crest, noise floor, quality score) and gathers it; once a
// segment of 4.5 s, 90 s in all, or a third rejected candidate is reached, the
// gathered speech becomes a candidate recording that the synthesis worker probes
// before it becomes the learned voice "my_voice.wav". Progress goes to the host as
// "voice-out-learning" and its mirror "tts-learning".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "core/json/value_fwd.h"
#include "engine/tts/service/tts_shared_state.h"
#include "engine/tts/voiceprint/voice_quality.h"

namespace kavrel::tts {

class TtsService;

namespace service {

inline constexpr float kMinEnrollmentSeconds = 1.2F;
inline constexpr float kContiguousSeconds = 4.5F;  // one segment this long is the candidate on its own
inline constexpr float kGatherSeconds = 90.0F;
inline constexpr float kCandidateSeconds = 6.0F;
inline constexpr std::uint32_t kCandidateRate = 24000;

// (enabled or learning_active) and use_my_voice and not my_voice_ready: the capture's gate.
bool learning_wanted(const TtsSharedState& shared);
// Sets the shared learning_wanted cell to use_my_voice and not my_voice_ready.
void recompute_learning_wanted(TtsSharedState& shared);

// my_voice.candidate.wav and my_voice.retired.wav beside the learned voice.
std::filesystem::path candidate_wav_path(const VoiceSources& sources);
std::filesystem::path retired_wav_path(const VoiceSources& sources);

// A quality score of mono samples at a rate; none when it cannot be computed.
using QualityScorer =
    std::function<std::optional<voice_quality::VoiceQuality>(std::span<const float>, std::uint32_t)>;

// The enrolment sink (on the capture's thread). `score` defaults to the bundle's estimator.
void on_enrollment_segment(TtsService& service, std::span<const float> samples, std::uint32_t sample_rate,
                           const QualityScorer& score = {});

// Writes the candidate recording from the gathered segments (24 kHz mono 16-bit WAV);
// the error text says why none was written.
std::expected<void, std::string> build_voiceprint_candidate(TtsSharedState& shared);

// Sets an unstable learned voice aside and learns again (twice per engine life);
// from the third time on speaks the default voice instead.
void retire_unstable_voiceprint(TtsSharedState& shared);

// Writes the "use_my_voice" preference (under the preferences lock).
using PersistUseMyVoice = std::function<void(bool)>;

// "voice.set_use_my_voice": `persist` is skipped when the host plays the audio itself.
void set_use_my_voice(TtsSharedState& shared, bool on, const PersistUseMyVoice& persist);
// "tts.learning": learning_active = on, then set_use_my_voice(on); the learning status.
json::Value set_learning_requested(TtsSharedState& shared, bool on, const PersistUseMyVoice& persist);
// {"enabled", "phase", "progress", "ready"}: the status part of "tts.learning" and "tts.status".
json::Value learning_status(TtsSharedState& shared);
// "voice.clear_my_voice": deletes the learned voice and starts gathering afresh.
void reset_learned_voice(TtsSharedState& shared);
// "tts.forget_learned": deletes the candidate and the learned voice; whether either existed.
bool forget_learned_voice(TtsSharedState& shared);
// "tts.forget_learned" before the service exists: deletes both files; whether the learned voice existed.
bool forget_learned_voice_files(const VoiceSources& sources);

// The "tts-learning" payload that mirrors a "voice-out-learning" payload.
json::Value learning_mirror(const TtsSharedState& shared, const json::Value& payload);

}  // namespace service
}  // namespace kavrel::tts
