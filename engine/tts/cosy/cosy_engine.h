#pragma once
// The voice synthesis engine as it stays loaded: its model files, the acoustic
// stage (loaded once, kept for the engine's life) and the language-model route,
// which is dropped for the warm tier and loaded again on demand. The two stages
// load in parallel, each on a thread of its own.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/inference/llama/llama_runtime.h"
#include "engine/tts/cosy/acoustic.h"
#include "engine/tts/cosy/chacha_rng.h"
#include "engine/tts/cosy/cosy_errors.h"
#include "engine/tts/cosy/cosy_load.h"
#include "engine/tts/cosy/cosy_lm.h"
#include "engine/tts/cosy/voice_lm.h"
#include "engine/tts/voiceprint/voiceprint.h"

namespace kavrel::tts::cosy {

namespace service {
// The role-named file that replaces `name` in `folder` when it exists there ("hift.onnx" ->
// "vocoder.onnx", "campplus.onnx" -> "voiceprint.onnx", "speech_tokenizer_v2.onnx" ->
// "speech-tokenizer.onnx", "mel_filters_whisper128.f32.bin" -> "mel-128.f32.bin",
// "mel_filters_matcha80.f32.bin" -> "mel-80.f32.bin"); otherwise folder / name.
std::filesystem::path model_file_alias(const std::filesystem::path& folder, std::string_view name);
}  // namespace service


// The engine's twelve model files. Nothing is opened here: a missing file surfaces when its stage loads.
struct CosyModelFiles {
  std::filesystem::path llm;                   // "llm.q4_k_m.gguf"
  std::filesystem::path embed_tokens;          // "embed_tokens.f16.bin"
  std::filesystem::path llm_embedding;         // "llm_embedding.f32.bin"
  std::filesystem::path tokenizer;             // "tokenizer.json"
  std::filesystem::path flow_front;            // "flow_front.onnx"
  std::filesystem::path flow_estimator;        // "flow_estimator.onnx"
  std::filesystem::path vocoder;               // "hift.onnx" or "vocoder.onnx"
  std::filesystem::path flow_estimator_dynamic;  // "flow_estimator.dynamic.onnx"
  std::filesystem::path campplus;              // "campplus.onnx" or "voiceprint.onnx"
  std::filesystem::path speech_tokenizer;      // "speech_tokenizer_v2.onnx" or "speech-tokenizer.onnx"
  std::filesystem::path mel_whisper128;        // "mel_filters_whisper128.f32.bin" or "mel-128.f32.bin"
  std::filesystem::path mel_matcha80;          // "mel_filters_matcha80.f32.bin" or "mel-80.f32.bin"

  static CosyModelFiles in_dir(const std::filesystem::path& folder);

  [[nodiscard]] LmModelPaths lm() const;
  // The dynamic estimator is optional: the stage opens it only when its file exists.
  [[nodiscard]] AcousticModelPaths acoustic() const;
  [[nodiscard]] EnrollerModelPaths enroller() const;
};

class CosyEngine {
 public:
  using LlamaRuntime = inference::llama::LlamaRuntime;

  // Loads the language-model route and the acoustic stage in parallel and logs
  // "[TTS] cosy engine: lm {} ms, acoustic {} ms in parallel, {} ms wall, on {}". A language-model
  // failure is reported before an acoustic one; the half that loaded is dropped. The enrolment
  // models of `files` are opened by the first enrolment; `voices` says where voiceprints are
  // cached and which recordings are the learned voice and the presets.
  static std::expected<CosyEngine, CosyError> load(const LlamaRuntime& runtime, const CosyModelFiles& files,
                                                   VoiceLocations voices, std::int32_t context_size,
                                                   const LoadSteps& steps = standard_steps());
  // The route: the local CosyLm with 99 GPU layers when there is no synthesis gateway, else the
  // split route.
  static VoiceLmOutcome load_lm(const LlamaRuntime& runtime, const CosyModelFiles& files, std::int32_t context_size,
                                const LoadSteps& steps = standard_steps());

  CosyEngine(CosyEngine&&) noexcept = default;
  CosyEngine& operator=(CosyEngine&&) noexcept = default;
  ~CosyEngine() = default;

  // Loads and warms the route again when it was dropped; at once when it is there.
  std::expected<void, CosyError> ensure_lm();
  // Drops the route (warm tier); the acoustic sessions stay.
  void drop_lm();

  // The conditioning of a recording: its cached voiceprint while the recording is unchanged, else
  // the enrolment models (opened here on first need, closed again after each success).
  std::expected<SpeakerConditioning, CosyError> enroll(const std::filesystem::path& recording);

  [[nodiscard]] AcousticSessions& acoustic() noexcept { return acoustic_; }
  [[nodiscard]] const CosyModelFiles& files() const noexcept { return files_; }
  [[nodiscard]] std::optional<EnrollerSessions>& enrollers() noexcept { return enrollers_; }
  [[nodiscard]] const VoiceLocations& voices() const noexcept { return voices_; }
  [[nodiscard]] const LlamaRuntime& runtime() const noexcept { return runtime_; }
  // The route; null in the warm tier.
  [[nodiscard]] VoiceLm* lm() noexcept { return lm_.get(); }
  [[nodiscard]] std::int32_t context_size() const noexcept { return context_size_; }
  [[nodiscard]] ChaChaRng& rng() noexcept { return rng_; }

 private:
  CosyEngine(AcousticSessions acoustic, CosyModelFiles files, VoiceLocations voices, LlamaRuntime runtime,
             std::unique_ptr<VoiceLm> lm, std::int32_t context_size, LoadSteps steps);

  AcousticSessions acoustic_;
  CosyModelFiles files_;
  std::optional<EnrollerSessions> enrollers_;
  VoiceLocations voices_;
  LlamaRuntime runtime_;
  std::unique_ptr<VoiceLm> lm_;
  std::int32_t context_size_ = 0;
  ChaChaRng rng_;
  LoadSteps steps_;  // how ensure_lm loads the route again
};

}  // namespace kavrel::tts::cosy
