#pragma once
// TEN VAD through sherpa-onnx's voice-activity detector: a running speech flag
// per 256-sample hop (16 ms at 16 kHz). sherpa-onnx ends the process on a TEN
// model it cannot read, so the model is checked with our own ONNX Runtime
// session before sherpa-onnx ever sees it.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "engine/asr/vad/vad.h"
#include "engine/inference/sherpa/voice_activity.h"

namespace kavrel::asr {

// What the TEN detector needs of a model file, read with ONNX Runtime: the
// metadata model_type "ten-vad", "mean" and "inv_stddev" (41 numbers each) and
// "window" (768 numbers); 5 inputs (features [1, 3, 41] and four [1, 64]
// states) and 5 outputs. Error: why the file cannot serve.
std::expected<void, std::string> check_ten_vad_model(const std::filesystem::path& model);

class TenVad final : public VoiceActivityDetector {
 public:
  static constexpr std::size_t kWindow = 256;
  static constexpr float kBufferSeconds = 30.0F;

  // `api`: the bound sherpa-onnx library; it must outlive the detector.
  static std::expected<std::unique_ptr<TenVad>, AsrError> load(const inference::SherpaVadApi& api,
                                                               const std::filesystem::path& model,
                                                               const VadSettings& settings);
  ~TenVad() override;
  TenVad(const TenVad&) = delete;
  TenVad& operator=(const TenVad&) = delete;

  // Never fails; the probability is 1 while speech is detected, else 0.
  std::expected<VadOutput, AsrError> process(std::span<const float> samples) override;
  void reset() override;
  std::size_t window_size() const override { return kWindow; }
  std::string_view name() const override { return "ten-vad"; }
  std::uint32_t speech_run() const override { return 0; }
  std::uint32_t silence_run() const override { return 0; }

  std::uint64_t calls() const { return calls_; }
  bool is_speech() const { return is_speech_; }

 private:
  TenVad(const inference::SherpaVadApi& api, inference::sherpa::SherpaOnnxVoiceActivityDetector* detector)
      : api_(api), detector_(detector) {}

  const inference::SherpaVadApi& api_;
  inference::sherpa::SherpaOnnxVoiceActivityDetector* detector_;
  std::array<float, 4096> scratch_{};  // samples after sanitize_samples, handed over in blocks
  std::uint64_t calls_ = 0;
  bool is_speech_ = false;
};

}  // namespace kavrel::asr
