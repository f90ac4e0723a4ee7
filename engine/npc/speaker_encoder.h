#pragma once
// Speaker embeddings: 192 unit-length values that characterise a voice, from
// an ECAPA-TDNN model ("speaker.onnx", else "ecapa_tdnn.onnx") run on the CPU
// over the log-mel front end. Gaming mode embeds at most the last 1.5 s of a
// voice line and matches the result against the game's NPC voices.
//
// create() loads the model once (one load at a time per encoder; call it on a
// worker, it reads the model file); embed() runs on its caller's thread and
// holds the session exclusively, so calls on one encoder run one after another.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <vector>

#include "engine/inference/ort/session.h"
#include "engine/models/model_error.h"
#include "engine/npc/mel_spectrogram.h"
#include "engine/npc/speaker_session.h"

namespace kavrel::npc {

inline constexpr std::string_view kPreferredSpeakerModelFile = "speaker.onnx";
inline constexpr std::string_view kSpeakerModelResource = "voice_profile/ecapa_tdnn_192";
inline constexpr std::size_t kMinEmbedSamples = 3200;    // 0.2 s
inline constexpr std::size_t kMaxEmbedSamples = 480000;  // 30 s

struct SpeakerEncoderConfig {
  std::optional<std::uint32_t> intra_op_threads;  // none: 1
  std::filesystem::path model_dir;
  std::uint16_t embedding_dim = 192;
};

namespace speaker_encoder {

// The model file of `dir`: "speaker.onnx", else "ecapa_tdnn.onnx", when it is a regular file.
std::optional<std::filesystem::path> model_path(const std::filesystem::path& dir);

// The first folder holding a model: the model resource's storage folder, then
// the data folder's "models/speaker".
std::optional<std::filesystem::path> find_model_dir();

// `values` scaled to Euclidean norm 1 (summed in order in float); a norm below
// 1e-8 leaves them as they are.
std::vector<float> l2_normalize(std::span<const float> values);

}  // namespace speaker_encoder

class SpeakerEncoder {
 public:
  // Reads nothing and cannot fail; the session slot starts empty.
  explicit SpeakerEncoder(SpeakerEncoderConfig config);
  SpeakerEncoder(const SpeakerEncoder&) = delete;
  SpeakerEncoder& operator=(const SpeakerEncoder&) = delete;

  // Loads the model into a CPU session; returns at once when it is loaded.
  // Errors: "Model file not found: <path>", "Model is currently loading",
  // "Failed to load model: <step prefix><runtime text>".
  std::expected<void, models::AsrModelError> create();

  // The unit-length embedding of 3200 to 480000 samples (16 kHz mono).
  std::expected<std::vector<float>, models::AsrModelError> embed(std::span<const float> samples);

  bool loaded() const;

  // Builds a CPU session over the model at `model_path` with all graph
  // optimisations and `intra_op_threads` threads inside an operator (1 when
  // none is given). Each step is tried once; the first failure is returned.
  // `dml_adapter` names the GPU adapter where DirectML exists; this platform
  // has none and always builds for the CPU. The caller owns the session; the
  // process's shared ONNX Runtime environment (inference::shared_environment_ready)
  // must be available.
  static std::expected<SessionPtr, SessionSetupError> build_session(
      std::optional<std::uint32_t> intra_op_threads, const std::string& model_path, std::int32_t dml_adapter);

  const std::filesystem::path& model_dir() const noexcept { return state_->config.model_dir; }

 private:
  struct State {
    SpeakerEncoderConfig config;
    MelSpectrogram mel;
    std::shared_mutex session_lock;
    std::unique_ptr<inference::Session> session;
    std::atomic<bool> loading{false};
  };
  std::shared_ptr<State> state_;
  std::mutex load_lock_;
};

}  // namespace kavrel::npc
