#pragma once
// One stream's local recognizer over sherpa-onnx, whatever its family, and the
// factory that builds it from a model configuration.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "engine/asr/recognizers/model_config.h"
#include "engine/asr/recognizers/offline_recognizers.h"
#include "engine/asr/recognizers/streaming_paraformer.h"
#include "engine/asr/recognizers/streaming_zipformer.h"

namespace kavrel::asr {

using RecognizerModel = std::variant<std::unique_ptr<ZipformerOnlineRecognizer>, std::unique_ptr<ParaformerOnlineRecognizer>,
                                     std::unique_ptr<OfflineRecognizer>>;

class SherpaRecognizer {
 public:
  SherpaRecognizer(std::string model_id, RecognizerModel model, std::uint8_t precision, std::uint8_t provider)
      : model_id_(std::move(model_id)), model_(std::move(model)), precision_(precision), provider_(provider) {}

  const std::string& model_id() const noexcept { return model_id_; }
  std::uint8_t precision() const noexcept { return precision_; }
  std::uint8_t provider_index() const noexcept { return provider_; }
  bool is_streaming() const noexcept { return zipformer() != nullptr || paraformer() != nullptr; }
  ZipformerOnlineRecognizer* zipformer() const noexcept;
  ParaformerOnlineRecognizer* paraformer() const noexcept;
  OfflineRecognizer* offline() const noexcept;

  std::expected<std::string, SherpaError> transcribe(std::int32_t sample_rate, std::span<const float> samples);
  void accept_waveform(std::span<const float> samples);
  void input_finished();
  void decode();
  bool is_ready() const;
  std::expected<std::string, SherpaError> feed_and_decode(std::span<const float> samples);
  // A streaming Paraformer whose new stream cannot be created answers
  // RecognitionFailed with the fatal message; it cannot be used again.
  std::expected<void, SherpaError> reset_stream();
  // True once such a Paraformer has lost its stream: the owner drops it.
  bool unusable() const noexcept;
  // The streaming family's current result text; empty for offline families.
  std::string current_text();
  void warm_up();
  // The family's confidence of its last decode (NaN when unknown or none recorded).
  float last_confidence() const noexcept;

 private:
  void note_time(double ms) const;
  std::string model_id_;
  RecognizerModel model_;
  std::uint8_t precision_;
  std::uint8_t provider_;
};

namespace sherpa_real {

struct CreatedModel {
  RecognizerModel model;
  std::string provider;
};
std::expected<CreatedModel, SherpaError> create_recognizer(const inference::SherpaRuntime& runtime,
                                                           const SherpaModelConfig& config,
                                                           const std::string& provider);
std::expected<SherpaRecognizer, SherpaError> create_for_model(const inference::SherpaRuntime& runtime,
                                                              const SherpaModelConfig& config);

}  // namespace sherpa_real
}  // namespace kavrel::asr
