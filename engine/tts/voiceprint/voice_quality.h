#pragma once
// Whether a recording of a voice is clean enough to clone: the opinion-score
// estimator of speech signal (SIG), background (BAK) and overall quality (OVRL)
// on ONNX Runtime, and the assessment of a recording the host offers, which adds
// the length, level and level-spread checks of enrolment.
//
// A missing model, a session or run that fails and a failed resampling leave the
// score unavailable (none); callers take that as passing. Every call builds its
// own session (one intra-operation and one inter-operation thread) and caches
// nothing.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kavrel::tts::voice_quality {

// Scores on the 1-to-5 opinion scale, after the estimator's polynomial fits.
struct VoiceQuality {
  float sig = 0.0F;
  float bak = 0.0F;
  float ovr = 0.0F;
};

inline constexpr std::uint32_t kModelRate = 16000;
// The model always hears 9.01 s at 16 kHz.
inline constexpr std::size_t kModelSamples = 144160;

// The model's input from 16 kHz samples: a longer signal keeps its first
// kModelSamples, a shorter one is repeated end to end and cut, an empty one is silence.
std::vector<float> model_input(std::span<const float> samples16k);

// The estimator's raw outputs mapped onto the opinion scale (double precision).
VoiceQuality map_raw_scores(double sig, double bak, double ovr);

// The model file of the resources folder `resources_dir`; none when it is not there.
std::optional<std::filesystem::path> model_file(const std::filesystem::path& resources_dir);

// The application bundle's resources folder; none when it cannot be told.
std::optional<std::filesystem::path> bundled_resources_dir();

// Scores `samples` at `sample_rate` with the model of `resources_dir` (none: not
// available); none for no samples, a rate of 0, or any failure (logged).
std::optional<VoiceQuality> score(std::span<const float> samples, std::uint32_t sample_rate,
                                  const std::optional<std::filesystem::path>& resources_dir);
// The same with the application bundle's model.
std::optional<VoiceQuality> score(std::span<const float> samples, std::uint32_t sample_rate);

}  // namespace kavrel::tts::voice_quality

namespace kavrel::tts::service {

struct RecordingAssessment {
  // In the order found, of "duration", "level", "snr", "background", "signal".
  std::vector<std::string> issues;
  float spread = 0.0F;  // level spread of the trimmed recording, dB
  std::optional<voice_quality::VoiceQuality> quality;
};

// Trims the recording and checks it as enrolment does: 3 to 30 s long, a peak of
// at least 0.05, an RMS of at least 0.01 and a crest factor of at least 3, a
// level spread of at least 20 dB, and, when it can be scored, a BAK of at least
// 3.5 and a SIG of at least 3.0. Every check runs whatever the others found.
RecordingAssessment assess_recording(std::span<const float> samples, std::uint32_t sample_rate,
                                     const std::optional<std::filesystem::path>& resources_dir);
// The same, scored with the application bundle's model.
RecordingAssessment assess_recording(std::span<const float> samples, std::uint32_t sample_rate);

}  // namespace kavrel::tts::service
