#pragma once
// The whole-utterance recognizers: the offline transducer (also NeMo
// transducers) and the Fast Conformer CTC model over sherpa-onnx, each decode
// on a fresh stream, and Whisper over our own decoder (whisper_decoder.h; its
// factory in offline_whisper.cpp).

#include <cmath>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "engine/asr/recognizers/whisper_decoder.h"
#include "engine/inference/gpu/gpu_census.h"
#include "engine/inference/sherpa/sherpa_loader.h"

namespace kavrel::inference {
struct ModelMetadata;
}  // namespace kavrel::inference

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
// Whisper decodes greedily only, on the CPU. `hotwords` (one phrase a line,
// maybe ending in " :score") become the prompt of previous text. `window` is
// the encoder window an utterance is padded to (whisper::fitted_window_frames).
struct WhisperSettings {
  std::string encoder, decoder, tokens;
  std::string language;
  std::string task = "transcribe";
  std::string provider = "cpu";
  std::shared_ptr<const std::string> hotwords;
  models::WhisperWindow window;
  std::optional<float> confidence_threshold;  // the model's confidence gate (whisper::DecoderConfig)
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

// The Whisper tokens file names every text token of the model: the ids below
// the encoder's end-of-text token. A file cut short (or empty) would leave the
// decoder's words unreadable; the error names the file and both counts.
std::expected<void, std::string> whisper_tokens_cover_text(const std::string& tokens,
                                                           const inference::ModelMetadata& encoder);

// Whisper's confidence in a text it heard: exp of the average log-probability of its tokens, times
// the probability that the audio holds speech at all (1 - its no-speech probability). The model
// writes captions for music and noise ("[MUSIC]" spelt out in the lane's language) with tokens as
// sure as a sentence's, but says at the same time that it hears no speech; the product is what
// the confidence gate can tell them from speech by. A short utterance (whisper::is_short_utterance)
// has had its no-speech probability judged alone by the no-speech rule, which takes noise, music
// and shots for silence; its confidence is its tokens' sureness alone, so that a callout heard as
// plausible words is not held back for the silence its window is padded with, and at least the
// gate's threshold where a second decode in another window heard the same words
// (DecodeResult::heard_alike).
float whisper_confidence(const whisper::DecodeResult& decoded);

class OfflineRecognizer {
 public:
  static std::expected<std::unique_ptr<OfflineRecognizer>, OfflineCreateError> create_transducer(
      const inference::SherpaRuntime& runtime, const TransducerOfflineSettings& settings);
  static std::expected<std::unique_ptr<OfflineRecognizer>, OfflineCreateError> create_fast_conformer(
      const inference::SherpaRuntime& runtime, const FastConformerCtcSettings& settings);
  // Refuses damaged files in words that name them (inference::check_whisper, a
  // tokens file that cannot be read) before the decoder opens them.
  static std::expected<std::unique_ptr<OfflineRecognizer>, OfflineCreateError> create_whisper(
      const inference::SherpaRuntime& runtime, const WhisperSettings& settings);
  ~OfflineRecognizer();
  OfflineRecognizer(const OfflineRecognizer&) = delete;
  OfflineRecognizer& operator=(const OfflineRecognizer&) = delete;

  // Stores the result's confidence (NaN when unknown) as the last confidence.
  // Whisper's text loses the white space around it; its confidence is
  // whisper_confidence's.
  std::string transcribe(std::int32_t sample_rate, std::span<const float> samples);
  float last_confidence() const noexcept { return last_confidence_; }
  const std::string& decoding_method() const noexcept { return decoding_method_; }
  bool is_ctc() const noexcept { return ctc_; }
  // A Whisper model: it reads a whole utterance at once and cannot continue a
  // text from a later piece of it.
  bool is_whisper() const noexcept { return whisper_; }
  // The log-mel frames Whisper's next decodes pad the audio to: a fixed count
  // (a cheaper, rougher decode for interims), or none for the model's own
  // window fitted to each utterance (the default).
  void set_whisper_window(std::optional<std::size_t> frames) noexcept { whisper_window_ = frames; }
  // Whisper's next decodes are interims: each decoded once, without the
  // vocabulary's second decode, which only a final makes.
  void set_whisper_interim(bool on) noexcept { whisper_pass_ = on ? whisper::Pass::Interim : whisper::Pass::Final; }
  // The model's own window rule (its whole 30 s window unless the model fits it).
  void set_whisper_window_fit(const models::WhisperWindow& window) noexcept { whisper_fit_ = window; }
  const models::WhisperWindow& whisper_window_fit() const noexcept { return whisper_fit_; }
  // The language the last Whisper decode used or detected; empty for the other families.
  const std::string& last_language() const noexcept { return last_language_; }
  // What the last Whisper decode found (no-speech probability, average
  // log-probability, ...); null before one and for the other families.
  const whisper::DecodeResult* last_whisper_decode() const noexcept {
    return last_whisper_ ? &*last_whisper_ : nullptr;
  }

 private:
  OfflineRecognizer() = default;
  const inference::SherpaOfflineApi* api_ = nullptr;
  const inference::sherpa::SherpaOnnxOfflineRecognizer* recognizer_ = nullptr;
  std::optional<inference::gpu_provider::GpuStreamGuard> gpu_;
  std::unique_ptr<whisper::Decoder> whisper_decoder_;
  std::optional<whisper::DecodeResult> last_whisper_;
  std::string last_language_;
  std::optional<std::size_t> whisper_window_;
  whisper::Pass whisper_pass_ = whisper::Pass::Final;
  models::WhisperWindow whisper_fit_;
  std::string decoding_method_;
  bool ctc_ = false;
  bool whisper_ = false;
  float last_confidence_ = std::nanf("");
};

}  // namespace kavrel::asr
