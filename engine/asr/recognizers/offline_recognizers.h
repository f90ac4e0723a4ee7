#pragma once
// The whole-utterance recognizers: the offline transducer (also NeMo
// transducers) and the Fast Conformer CTC model. Each decode uses a fresh stream.

#include <cmath>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "engine/inference/gpu/gpu_census.h"
#include "engine/inference/sherpa/sherpa_loader.h"

namespace kavrel::asr {

struct TransducerOfflineSettings {
  std::string encoder, decoder, joiner, tokens;
  std::string provider = "cpu";
  std::string decoding_method = "modified_beam_search";
  std::string modeling_unit, bpe_vocab;
  std::string model_type;  // empty, or "nemo_transducer"
  std::optional<std::string> rnnlm;
  std::shared_ptr<const std::string> hotwords;
  std::int32_t num_threads = 4;
  std::int32_t sample_rate = 16000;
  float lm_scale = 0.0f;
  float hotwords_score = 10.0f;
};

struct FastConformerCtcSettings {
  std::string model, tokens;
  std::string provider = "cpu";
  std::string decoding_method = "greedy_search";
  std::string modeling_unit;
  std::int32_t num_threads = 4;
  std::int32_t sample_rate = 16000;
};

// "Invalid path: " + path, or the family's "Failed to create ... recognizer: " + message.
struct OfflineCreateError {
  bool invalid_path = false;
  std::string message;
  std::string prefix;  // set by the family
  std::string text() const { return invalid_path ? "Invalid path: " + message : prefix + message; }
};

class OfflineRecognizer {
 public:
  static std::expected<std::unique_ptr<OfflineRecognizer>, OfflineCreateError> create_transducer(
      const inference::SherpaRuntime& runtime, const TransducerOfflineSettings& settings);
  static std::expected<std::unique_ptr<OfflineRecognizer>, OfflineCreateError> create_fast_conformer(
      const inference::SherpaRuntime& runtime, const FastConformerCtcSettings& settings);
  ~OfflineRecognizer();
  OfflineRecognizer(const OfflineRecognizer&) = delete;
  OfflineRecognizer& operator=(const OfflineRecognizer&) = delete;

  // Stores the result's confidence (NaN when unknown) as the last confidence.
  std::string transcribe(std::int32_t sample_rate, std::span<const float> samples);
  float last_confidence() const noexcept { return last_confidence_; }
  const std::string& decoding_method() const noexcept { return decoding_method_; }
  bool is_ctc() const noexcept { return ctc_; }

 private:
  OfflineRecognizer() = default;
  const inference::SherpaOfflineApi* api_ = nullptr;
  const inference::sherpa::SherpaOnnxOfflineRecognizer* recognizer_ = nullptr;
  std::optional<inference::gpu_provider::GpuStreamGuard> gpu_;
  std::string decoding_method_;
  bool ctc_ = false;
  float last_confidence_ = std::nanf("");
};

}  // namespace kavrel::asr
