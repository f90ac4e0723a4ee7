#pragma once
// The whole-utterance recognizers: the offline transducer (also NeMo
// transducers), the Fast Conformer CTC model and Whisper (its factory in
// offline_whisper.cpp). Each decode uses a fresh stream.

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

// sherpa-onnx's Whisper export: encoder, decoder and its base64 tokens file.
// `language` as WhisperParams has it ("en"; empty: the model detects it).
// Whisper decodes greedily only.
struct WhisperSettings {
  std::string encoder, decoder, tokens;
  std::string language;
  std::string task = "transcribe";
  std::string provider = "cpu";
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
  // Refuses, before sherpa-onnx reads them, files it would end the process on
  // (inference::check_whisper, a tokens file it cannot read).
  static std::expected<std::unique_ptr<OfflineRecognizer>, OfflineCreateError> create_whisper(
      const inference::SherpaRuntime& runtime, const WhisperSettings& settings);
  ~OfflineRecognizer();
  OfflineRecognizer(const OfflineRecognizer&) = delete;
  OfflineRecognizer& operator=(const OfflineRecognizer&) = delete;

  // Stores the result's confidence (NaN when unknown) as the last confidence.
  // Whisper's text loses the white space around it.
  std::string transcribe(std::int32_t sample_rate, std::span<const float> samples);
  float last_confidence() const noexcept { return last_confidence_; }
  const std::string& decoding_method() const noexcept { return decoding_method_; }
  bool is_ctc() const noexcept { return ctc_; }
  // A Whisper model: it reads a whole utterance at once and cannot continue a
  // text from a later piece of it.
  bool is_whisper() const noexcept { return whisper_; }

 private:
  OfflineRecognizer() = default;
  const inference::SherpaOfflineApi* api_ = nullptr;
  const inference::sherpa::SherpaOnnxOfflineRecognizer* recognizer_ = nullptr;
  std::optional<inference::gpu_provider::GpuStreamGuard> gpu_;
  std::string decoding_method_;
  bool ctc_ = false;
  bool whisper_ = false;
  float last_confidence_ = std::nanf("");
};

}  // namespace kavrel::asr
