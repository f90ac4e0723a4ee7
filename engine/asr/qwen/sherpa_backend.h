#pragma once
// The whole Qwen3-ASR 0.6B model run by sherpa-onnx's offline recognizer: the
// model directory holds the convolutional front end, the audio encoder, the
// decoder and the tokenizer folder, and one sherpa-onnx call does features,
// encoding and decoding. Biasing terms go to sherpa-onnx when the recognizer
// is created and cannot change afterwards; a per-utterance context is ignored.
//
// sherpa-onnx ends the process on a graph whose inputs and outputs it cannot
// use. Every build therefore opens the three graphs with ONNX Runtime first
// and refuses, with an error, what sherpa-onnx would die on.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/asr/qwen/backend.h"
#include "engine/asr/qwen/errors.h"
#include "engine/inference/sherpa/sherpa_loader.h"

namespace kavrel::asr::qwen {

struct SherpaBackendConfig {
  std::filesystem::path model_dir;      // the 0.6B model directory
  std::string provider;                 // execution-provider name: "directml" or "cpu"
  std::string biasing_terms;            // comma-separated biasing terms
  std::int32_t num_threads = 4;
  std::int32_t graph_optimization_level = 2;
  std::int32_t max_total_len = 512;
  std::int32_t max_new_tokens = 128;
  float temperature = 0.0F;
  float top_p = 1.0F;
  std::int32_t seed = 0;
  // The process's sherpa-onnx entry points; none: the one installed with
  // set_sherpa_library (the engine installs it at start-up).
  std::shared_ptr<const inference::SherpaRuntime> library;
};

// The sherpa-onnx library every build without its own uses (none clears it).
void set_sherpa_library(std::shared_ptr<const inference::SherpaRuntime> library);
std::shared_ptr<const inference::SherpaRuntime> sherpa_library();

inline constexpr std::string_view kSherpaEngineId = "sherpa-qwen3-asr";
inline constexpr std::string_view kSherpaModelId = "qwen3-asr-0.6b";
inline constexpr std::string_view kProviderConfigName = "ort.config";

class SherpaBackend final : public QwenBackend {
 public:
  ~SherpaBackend() override;
  SherpaBackend(const SherpaBackend&) = delete;
  SherpaBackend& operator=(const SherpaBackend&) = delete;

  // Checks the directory and the graphs, writes ort.config, fits the biasing
  // list and creates the recognizer. The first failure is returned; a failed
  // build leaves nothing behind but ort.config.
  static std::expected<std::shared_ptr<QwenBackend>, QwenError> build(SherpaBackendConfig config);

  // One utterance; `context` is never used (a differing one is reported once).
  DecodeResult decode_utterance(std::span<const float> samples, std::uint32_t sample_rate,
                                std::optional<std::string_view> context) const;

  static bool model_dir_complete(const SherpaBackendConfig& config);
  // "conv_frontend.onnx", "encoder.onnx", "decoder.onnx", "tokenizer/", in that order, for those absent.
  static std::vector<std::string> missing_model_files(const SherpaBackendConfig& config);
  // Writes `directory`/ort.config (the two lines) and reads it back; its path.
  static std::expected<std::filesystem::path, QwenError> write_provider_config(const SherpaBackendConfig& config,
                                                                                const std::filesystem::path& directory);
  // Writes ort.config into the model directory; "<provider>:<path of ort.config>".
  static std::expected<std::string, QwenError> provider_string(const SherpaBackendConfig& config);
  // `directory`/`entry` as text ready for C (refused when it holds a NUL byte).
  static std::expected<std::string, QwenError> model_path_cstring(const std::filesystem::path& directory,
                                                                  std::string_view entry);
  // Opens the three graphs and the tokenizer files the way sherpa-onnx will
  // and answers what it would end the process on; ONNX Runtime must be loaded.
  static std::expected<void, QwenError> check_model_files(const SherpaBackendConfig& config);

  // The configuration as built: `biasing_terms` is the budgeted text given to sherpa-onnx.
  const SherpaBackendConfig& config() const { return config_; }

  // The operations of a published backend.
  DecodeResult decode(std::span<const float> samples, std::uint32_t sample_rate,
                      std::optional<std::string_view> context) override;
  DecodeResult decode_with(std::span<const float> samples, std::uint32_t sample_rate,
                           std::optional<std::string_view> context, std::span<const std::string> candidates,
                           std::uint64_t stream_word) override;
  DecodeResult decode_with_candidates(std::span<const float> samples, std::uint32_t sample_rate,
                                      std::optional<std::string_view> context,
                                      std::span<const std::string> candidates) override;
  DecodeResult decode_with_context(std::span<const float> samples, std::uint32_t sample_rate,
                                   std::optional<std::string_view> context,
                                   std::span<const std::string> candidates) override;
  std::string engine_id() const override { return std::string(kSherpaEngineId); }
  std::string model_id() const override { return std::string(kSherpaModelId); }
  // A decode was asked to use a per-utterance context (and was told it cannot); set once.
  bool context_warned() const { return context_warned_.load(std::memory_order_acquire); }

 private:
  SherpaBackend(SherpaBackendConfig config, std::shared_ptr<const inference::SherpaRuntime> library,
                const inference::sherpa::SherpaOnnxOfflineRecognizer* recognizer);

  SherpaBackendConfig config_;
  std::shared_ptr<const inference::SherpaRuntime> library_;
  const inference::sherpa::SherpaOnnxOfflineRecognizer* recognizer_;
  mutable std::atomic<bool> context_warned_{false};
};

}  // namespace kavrel::asr::qwen
