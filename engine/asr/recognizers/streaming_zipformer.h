/*
 * Declares a recognizer that is obtained through create(), which returns either a complete object
 * or an error. The owner feeds samples, runs the inherited decode steps and then reads the text;
 * that read is also what refreshes the confidence and token details. The native recognizer and
 * stream pointers live in the base class, while this class keeps the effective search settings and
 * the last result's extras.
 */
#pragma once
// The streaming Zipformer transducer: interim text while the user speaks.

#include <cmath>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "engine/asr/recognizers/recognition_result.h"
#include "engine/asr/recognizers/sherpa_common.h"
#include "engine/inference/gpu/gpu_census.h"
#include "engine/inference/sherpa/sherpa_loader.h"

namespace kavrel::asr {

struct ZipformerOnlineSettings {
  std::string encoder, decoder, joiner, tokens;
  std::string provider = "cpu";
  std::string decoding_method = "modified_beam_search";
  std::string modeling_unit, bpe_vocab;
  std::optional<std::string> rnnlm, lodr_fst;
  // May be null, which means no hotwords. create() works on its own copy of the text.
  std::shared_ptr<const std::string> hotwords;
  std::int32_t num_threads = 4;
  std::int32_t sample_rate = 16000;
  std::int32_t feature_dim = 80;
  // A request only: create() raises it to at least 8 when hotwords or an RNNLM are in use.
  std::int32_t max_active_paths = 8;
  float hotwords_score = 2.5f;
  float lm_scale = 0.0f;
  float lodr_scale = 0.0f;
  float rule1 = 2.4f, rule2 = 1.2f, rule3 = 20.0f;
  bool debug = false;
  bool enable_endpoint = true;
};

using ZipformerOnlineError = OnlineRecognizerError;

class ZipformerOnlineRecognizer : public OnlineStreamOwner {
 public:
  static std::expected<std::unique_ptr<ZipformerOnlineRecognizer>, ZipformerOnlineError> create(
      const inference::SherpaRuntime& runtime, const ZipformerOnlineSettings& settings);

  void accept_waveform(std::span<const float> samples);
  void reset_stream();
  bool has_stream() const noexcept { return stream_ != nullptr; }
  std::string current_text();
  std::optional<TokenDetails> last_token_details() const;
  std::string transcribe(std::int32_t sample_rate, std::span<const float> samples);
  float last_confidence() const noexcept { return last_confidence_; }

  const std::string& decoding_method() const noexcept { return decoding_method_; }
  std::int32_t max_active_paths() const noexcept { return max_active_paths_; }
  bool uses_hotwords() const noexcept { return uses_hotwords_; }

 private:
  ZipformerOnlineRecognizer() = default;
  bool create_stream();

  std::string decoding_method_;
  std::optional<float> lm_scale_;
  std::int32_t max_active_paths_ = 8;
  bool uses_rnnlm_ = false;
  bool uses_lodr_ = false;
  bool uses_hotwords_ = false;
  std::optional<inference::gpu_provider::GpuStreamGuard> gpu_;
  // Guards details_ alone; mutable so that the const last_token_details() can lock it.
  mutable std::mutex details_mutex_;
  std::optional<TokenDetails> details_;
  std::int32_t sample_rate_ = 16000;
  // NaN until a result has been read, so "nothing recorded" cannot be mistaken for a real score of
  // 0.
  float last_confidence_ = std::nanf("");
};

}  // namespace kavrel::asr
