#pragma once
// Silero VAD (v5) on the engine's own ONNX Runtime session: 512 new samples
// per call (32 ms at 16 kHz) after 64 samples of context from the previous
// call, with the model's recurrent state carried from call to call.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/asr/vad/vad.h"

namespace kavrel::inference {
class Session;
struct SessionOptions;
}

namespace kavrel::asr {

enum class VadErrorKind { model_not_found, onnx_runtime, inference };

struct VadError {
  VadErrorKind kind;
  std::string detail;

  // "Model file not found: <path>", "ONNX runtime error: <message>", "Inference error: <message>".
  std::string message() const;
  // ModelNotFound -> ModelNotFound, OnnxRuntime -> ModelLoadFailed, Inference -> Inference.
  AsrError to_asr_error() const;
};

class SileroVad final : public VoiceActivityDetector {
 public:
  static constexpr std::size_t kWindow = 512;
  static constexpr std::size_t kContext = 64;
  static constexpr std::size_t kStateSize = 2 * 1 * 128;
  static constexpr std::chrono::seconds kWarningInterval{10};

  // Opens the model with one intra-op thread. Refuses a model whose outputs
  // lack "output" or "stateN" (the older Silero models carry "hn"/"cn").
  static std::expected<std::unique_ptr<SileroVad>, VadError> load(const std::filesystem::path& model,
                                                                  const VadSettings& settings);
  // The model file read whole, for detectors opened from memory: a detector built from these
  // bytes needs the file no more (it may go, or be replaced, while a session runs).
  using ModelBytes = std::shared_ptr<const std::string>;
  static std::expected<ModelBytes, VadError> read_model(const std::filesystem::path& model);
  // A detector over the model's bytes, refused as load refuses a file.
  static std::expected<std::unique_ptr<SileroVad>, VadError> load(const ModelBytes& model,
                                                                  const VadSettings& settings);
  ~SileroVad() override;

  // One window; more than 512 samples are cut to the first 512 (with a
  // warning at most every 10 s), fewer are padded with zeros.
  std::expected<VadOutput, VadError> predict(std::span<const float> samples);

  std::expected<VadOutput, AsrError> process(std::span<const float> samples) override;
  void reset() override;
  std::size_t window_size() const override { return kWindow; }
  std::string_view name() const override { return "silero"; }
  std::uint32_t speech_run() const override { return speech_run_; }
  std::uint32_t silence_run() const override { return silence_run_; }

  std::uint64_t calls() const { return calls_; }
  std::uint32_t truncation_warnings() const { return truncation_warnings_; }
  const VadSettings& settings() const { return settings_; }
  // The last 64 samples seen (after clipping of non-finite and out-of-range values).
  std::span<const float, kContext> context() const { return context_; }

 private:
  SileroVad(std::unique_ptr<inference::Session> session, const VadSettings& settings);
  static std::expected<std::unique_ptr<SileroVad>, VadError> over(std::unique_ptr<inference::Session> session,
                                                                  const VadSettings& settings);
  static const inference::SessionOptions& session_options();
  void warn_truncated(std::size_t received);
  std::expected<void, VadError> bind_buffers();

  std::unique_ptr<inference::Session> session_;
  std::array<float, kContext> context_{};
  std::array<float, kContext + kWindow> input_{};
  std::array<float, kStateSize> state_{};
  std::array<float, kStateSize> next_state_{};
  std::array<float, 1> probability_{};
  std::int64_t sample_rate_ = kVadSampleRate;
  VadSettings settings_;
  std::optional<std::chrono::steady_clock::time_point> last_truncation_warning_;
  std::uint64_t calls_ = 0;
  std::uint32_t speech_run_ = 0;
  std::uint32_t silence_run_ = 0;
  std::uint32_t truncation_warnings_ = 0;
};

}  // namespace kavrel::asr
