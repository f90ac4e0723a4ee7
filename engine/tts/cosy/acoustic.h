#pragma once
// The acoustic stage of the voice synthesis engine: speech tokens become 24 kHz
// audio through three ONNX Runtime models of the model folder:
//   flow_front.onnx       prompt and new tokens, speaker embedding, prompt mel
//                         -> mean mel "mu", speaker vector "spks", condition "cond"
//   flow_estimator.onnx   the flow-matching velocity, integrated over ten Euler
//                         steps with classifier-free guidance (both halves in
//                         one batch of two); static shapes of 768 frames, with
//                         the optional flow_estimator.dynamic.onnx for longer
//                         requests
//   hift.onnx             the vocoder: mel -> samples, 480 per mel frame
// Every model output is checked against the shape the stage reads before it is
// read; a model that disagrees is refused with an error.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/inference/ort/execution_provider.h"
#include "engine/inference/ort/session.h"
#include "engine/tts/cosy/chacha_rng.h"
#include "engine/tts/cosy/cosy_errors.h"
#include "engine/tts/cosy/speaker_conditioning.h"

namespace kavrel::tts::cosy {

// How ONNX Runtime sessions of the engine are opened: the accelerated choice
// (which registers the CoreML execution provider and falls back to CPU options
// when the runtime refuses it) or plain CPU.
using ExecutionChoice = inference::ort::ExecutionProvider;
// "DirectML" or "Cpu".
std::string_view choice_name(ExecutionChoice choice) noexcept;

struct AcousticModelPaths {
  std::filesystem::path front;
  std::filesystem::path estimator;
  std::filesystem::path vocoder;
  std::optional<std::filesystem::path> dynamic_estimator;
};

struct AcousticSessions {
  std::unique_ptr<inference::Session> front;
  std::unique_ptr<inference::Session> estimator;
  std::unique_ptr<inference::Session> vocoder;
  // Opened by the first request over the static frame count, then kept.
  std::unique_ptr<inference::Session> dynamic_estimator;
  // Present only when the dynamic estimator's file existed at open time.
  std::optional<std::filesystem::path> dynamic_estimator_path;
  ExecutionChoice choice = ExecutionChoice::Cpu;
};

struct AcousticOutput {
  std::vector<float> samples;  // 24 kHz mono, 480 per generated frame
  std::vector<float> mel;      // 80 rows, channel-major, `frames` frames each
  double front_ms = 0;
  double flow_ms = 0;
  double vocoder_ms = 0;
  std::uint64_t frames = 0;  // generated mel frames (prompt frames excluded)
  double paced_ms = 0;       // what the pacer slept during the call
};

namespace acoustic {

inline constexpr std::int64_t kFusedFrames = 768;
inline constexpr std::int64_t kVocoderMinFrames = 468;
inline constexpr int kEulerSteps = 10;
inline constexpr float kGuidance = 0.7F;
inline constexpr std::int64_t kSamplesPerFrame = 480;
inline constexpr std::int64_t kNoiseChannels = 9;
inline constexpr std::size_t kEmbeddingSize = 192;
inline constexpr std::int64_t kMelBands = 80;

// Tries open_with on DirectML, then on Cpu; each failure is logged at warn
// level; the Cpu failure is returned when both fail.
std::expected<AcousticSessions, AcousticError> open(const AcousticModelPaths& paths);
// Opens the three sessions in parallel and runs each static shape once.
std::expected<AcousticSessions, AcousticError> open_with(const AcousticModelPaths& paths, ExecutionChoice choice);
std::expected<std::unique_ptr<inference::Session>, AcousticError> open_session(const std::filesystem::path& model,
                                                                                ExecutionChoice choice);

// One sentence: `tokens` (the new speech tokens) spoken in the voice of
// `speaker`, with noise drawn from `rng`. No tokens give an empty output
// without touching the models. Stops with an error between model runs once the
// thread's synthesis work is cancelled.
std::expected<AcousticOutput, AcousticError> run(AcousticSessions& sessions, std::span<const std::int32_t> tokens,
                                                 const SpeakerConditioning& speaker, ChaChaRng& rng);

// One standard normal value from two 32-bit words (Box-Muller, cosine branch).
float standard_normal(ChaChaRng& rng) noexcept;
// `out.size()` standard normal values, exactly as that many standard_normal
// draws in a row would give them (and leaving `rng` where they would); a long
// fill is drawn in parts on up to four threads, joined before it returns.
void fill_standard_normal(std::span<float> out, ChaChaRng& rng);

// The time points t_0..t_10 of the Euler steps: 1 - cos(i / 10 x pi / 2), in f32.
std::vector<float> time_points();

}  // namespace acoustic
}  // namespace kavrel::tts::cosy
