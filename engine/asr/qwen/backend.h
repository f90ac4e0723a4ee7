#pragma once
// The interface every local or routed Qwen3-ASR backend answers, the result of one decode, and the
// speech encoder a backend and a cloud route can share.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/asr/qwen/errors.h"

namespace kavrel::asr::qwen {

// Whole milliseconds of steady time from `from` to `to`; 0 when `to` lies before `from`.
inline std::uint64_t whole_ms_between(std::chrono::steady_clock::time_point from,
                                      std::chrono::steady_clock::time_point to) noexcept {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// The same from `from` to now.
inline std::uint64_t whole_ms_since(std::chrono::steady_clock::time_point from) noexcept {
  return whole_ms_between(from, std::chrono::steady_clock::now());
}

// What happened to the prior context of a decode (one byte on the wire of the statistics).
enum class PriorOutcome : std::uint8_t {
  None = 0,              // no prior context was used
  Used = 1,              // the context-conditioned output was kept
  EchoRetried = 2,       // the output repeated the context and was decoded again without it
  CopyKept = 3,          // scored, the context output kept
  CopyRejected = 4,      // scored, the output without context taken
  NoSpeechRejected = 5,  // low-confidence context output on a short segment replaced by the silent one
};

// Per-stage timings of one decode, whole milliseconds (4294967295 when a value does not fit).
struct DecodeStages {
  std::uint32_t wait_ms = 0;      // waiting for the backend lock
  std::uint32_t mel_ms = 0;       // log-mel of the ONNX encoder (0 for the others)
  std::uint32_t encode_ms = 0;    // the encoder run
  std::uint32_t prefill_ms = 0;   // prompt prefill, summed over the generation passes
  std::uint32_t generate_ms = 0;  // token generation, summed, plus a scoring pass
  std::uint8_t passes = 1;        // decoder passes run (generation and scoring)
  PriorOutcome prior = PriorOutcome::None;
  std::optional<std::int32_t> prior_delta_cnats;  // the score margin in hundredths of a nat, when scored

  bool operator==(const DecodeStages&) const = default;
};

// The result of one decode.
struct QwenTranscript {
  std::string text;
  std::optional<std::string> language;  // the language the decoder named
  std::optional<float> confidence;      // exp(mean per-token log-probability); none without tokens
  std::optional<DecodeStages> stages;
  std::uint64_t total_ms = 0;  // from the call's entry (before the lock) to the end

  bool operator==(const QwenTranscript&) const = default;
};

using DecodeResult = std::expected<QwenTranscript, QwenError>;

// Encoder rows for one utterance: rows x width floats, row-major.
struct EncodedAudio {
  std::vector<float> embeddings;
  std::uint32_t rows = 0;
  std::uint32_t ms = 0;  // log-mel plus encoder time, 4294967295 when larger
};

// A speech encoder that can outlive the decoder it was built with. Every encode runs under the
// owning object's lock, one utterance at a time.
class SharedEncoder {
 public:
  virtual ~SharedEncoder() = default;
  // 16 kHz mono samples in [-1, 1] to encoder rows.
  virtual std::expected<EncodedAudio, QwenError> encode(std::span<const float> samples) = 0;
  virtual bool is_onnx() const = 0;
  // The hidden width of a row.
  virtual std::uint32_t width() const = 0;
};

// What the stream pipeline tells a backend with a stream's growing utterance.
struct StreamFeed {
  bool decode = false;  // a decode of the utterance starts now (else it is still growing)
  bool final = false;   // with `decode`: that decode is the final
  std::uint64_t committed = 0;
};

// A recognition backend as the runtime state publishes it. The defaults are the answers of a
// backend that has nothing to say about an operation.
class QwenBackend {
 public:
  virtual ~QwenBackend() = default;

  // The shared encoder a backend holds and hands over (the cloud-only backend); none otherwise.
  virtual std::shared_ptr<SharedEncoder> shared_encoder() { return nullptr; }
  // Streams pinned to this backend must move to the current one.
  virtual bool releases_pins() const { return false; }
  // The backend sends audio to the cloud.
  virtual bool is_cloud_audio() const { return false; }
  // One utterance of 16 kHz mono samples; `sample_rate` only converts the count to seconds.
  virtual DecodeResult decode(std::span<const float> samples, std::uint32_t sample_rate,
                              std::optional<std::string_view> context);
  // A stream's decode with its context and language candidates. `stream_word` holds the stream id
  // in its low 32 bits and the final flag in the next byte.
  virtual DecodeResult decode_with(std::span<const float> samples, std::uint32_t sample_rate,
                                   std::optional<std::string_view> context, std::span<const std::string> candidates,
                                   std::uint64_t stream_word);
  // A stream's utterance as it grows (`feed.decode` false) and when a decode of it starts, with the
  // leading samples already committed; the cloud-audio backend uploads it ahead of the decode.
  // Called on the chunk thread: nothing that waits. Nothing by default.
  virtual void observe_stream(std::uint32_t stream, std::span<const float> utterance, const StreamFeed& feed) {
    (void)stream;
    (void)utterance;
    (void)feed;
  }
  // A status text for diagnostics.
  virtual std::optional<std::string> status_text() const { return std::nullopt; }
  // Replaces the biasing list live; true when the backend now decodes with it (or already did).
  virtual bool set_biasing(std::string_view biasing_text) {
    (void)biasing_text;
    return false;
  }
  // Decode with language candidates.
  virtual DecodeResult decode_with_candidates(std::span<const float> samples, std::uint32_t sample_rate,
                                              std::optional<std::string_view> context,
                                              std::span<const std::string> candidates);
  // Decode with context and language candidates.
  virtual DecodeResult decode_with_context(std::span<const float> samples, std::uint32_t sample_rate,
                                           std::optional<std::string_view> context,
                                           std::span<const std::string> candidates);
  // Constrains the language line to these codes; false when not supported or not built.
  virtual bool set_language_candidates(std::span<const std::string> codes) {
    (void)codes;
    return false;
  }
  // The backend cannot take new work (false: usable).
  virtual bool unavailable() const { return false; }
  // Encoder and decoder both run on the GPU.
  virtual bool fully_accelerated() const { return false; }
  // The backend kind ("qwen3-asr-vulkan", "sherpa-qwen3-asr", ...).
  virtual std::string engine_id() const { return {}; }
  // The id (`QwenModelSpec::id`) of the model the backend runs.
  virtual std::string model_id() const = 0;

  // Whether interim decodes are served.
  virtual bool supports_interim() const { return false; }
  // The display label used in diagnostics; none: the generic recognizer label.
  virtual std::optional<std::string> model_name() const { return std::nullopt; }
};

}  // namespace kavrel::asr::qwen
