#pragma once
// The streaming Paraformer: interim text while the user speaks, read from an
// encoder and decoder pair. It reads its tokens from the file and takes no
// hotwords, language model or confidence. Once a new stream cannot be created
// the recognizer is finished: every later call does nothing.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/asr/recognizers/sherpa_common.h"
#include "engine/inference/sherpa/sherpa_loader.h"

namespace kavrel::asr {

struct ParaformerOnlineSettings {
  std::string encoder, decoder, tokens;
  std::string provider = "cpu";
  std::string decoding_method = "greedy_search";
  std::int32_t num_threads = 4;
  std::int32_t sample_rate = 16000;
  std::int32_t feature_dim = 80;
  float rule1 = 2.4f, rule2 = 1.2f, rule3 = 20.0f;
  bool debug = false;
  bool enable_endpoint = true;
};

using ParaformerOnlineError = OnlineRecognizerError;

// What is logged, and returned to the engine, when a stream cannot be
// replaced: the recognizer cannot be used again.
inline constexpr std::string_view kParaformerStreamLost =
    "[ASR] FATAL: Failed to recreate stream after reset. This indicates a serious resource issue (OOM, GPU "
    "exhaustion, or corrupted model files). Cannot continue safely.";

class ParaformerOnlineRecognizer : public OnlineStreamOwner {
 public:
  static std::expected<std::unique_ptr<ParaformerOnlineRecognizer>, ParaformerOnlineError> create(
      const inference::SherpaRuntime& runtime, const ParaformerOnlineSettings& settings);

  void accept_waveform(std::span<const float> samples);
  std::string current_text();
  // Destroys the stream and creates a new one; false (and the fatal log) when
  // that fails, after which the recognizer is finished.
  bool reset_stream();
  // Whole-buffer decode on fresh streams; none once the recognizer is finished.
  std::expected<std::string, std::string> transcribe(std::int32_t sample_rate, std::span<const float> samples);
  bool finished() const noexcept { return stream_ == nullptr; }

 private:
  ParaformerOnlineRecognizer() = default;

  std::int32_t sample_rate_ = 16000;
};

}  // namespace kavrel::asr
