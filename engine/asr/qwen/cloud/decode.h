#pragma once
// Per-utterance cloud recognition: an utterance encoded on the machine by the shared speech encoder
// is sent to the speech gateway as one "KASR" recognition frame through the shared cloud session,
// and the node's answer, awaited for a bounded time, becomes the same transcript a local decode
// gives. Also here: the registry that lets every holder of a gateway URL share one session, the
// language names announced in the hello, the frame's language hints and the per-stream sequence
// numbers.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/asr/qwen/backend.h"
#include "engine/asr/qwen/cloud/session.h"
#include "engine/asr/qwen/errors.h"

namespace kavrel::asr::qwen::cloud {

inline constexpr std::chrono::milliseconds kFinalDecodeLimit{4000};
inline constexpr std::chrono::milliseconds kInterimDecodeLimit{1200};
// More audio tokens than this do not fit one recognition frame.
inline constexpr std::size_t kMaxFrameRows = 400;

struct EncodedUtterance {
  std::vector<float> embeddings;  // rows x width
  std::uint32_t encode_ms = 0;
};

// The route a cloud backend decodes through: its session, the shared encoder, the biasing terms
// and the default language hints. Every field has its own lock; none is held while encoding or
// waiting for the node.
class CloudRoute {
 public:
  CloudRoute(SessionHandle session, std::shared_ptr<SharedEncoder> encoder);

  const std::vector<std::string>& lang_names() const { return lang_names_; }
  const SessionHandle& session() const { return session_; }

  std::shared_ptr<SharedEncoder> encoder() const;
  void set_encoder(std::shared_ptr<SharedEncoder> encoder);
  std::uint32_t width() const;

  // Replaces the biasing terms when they differ and sends them to the session; empty terms clear
  // them. True when they changed.
  bool set_biasing_text(std::string_view terms);
  // The stored terms with their hash, or none.
  std::optional<std::pair<std::string, std::uint64_t>> biasing() const;

  void set_default_hint_codes(std::vector<std::string> codes);
  std::vector<std::string> default_hint_codes() const;

 private:
  const std::vector<std::string> lang_names_;
  const SessionHandle session_;
  mutable std::shared_mutex encoder_lock_;
  std::shared_ptr<SharedEncoder> encoder_;
  mutable std::mutex biasing_lock_;
  std::optional<std::pair<std::string, std::uint64_t>> biasing_;
  mutable std::mutex hints_lock_;
  std::vector<std::string> default_hint_codes_;
};

// Sends the utterance and waits at most 4 s (final) or 1.2 s (interim) for the node's answer.
// NotReady when the session is not connected or the node hands over; a dropped interim utterance
// is the empty transcript. Blocks the calling thread; never call it on an asynchronous runtime.
std::expected<QwenTranscript, QwenError> decode_utterance(const CloudRoute& route, const EncodedUtterance& utterance,
                                                          std::span<const std::string> hint_codes,
                                                          std::uint32_t stream, bool is_final,
                                                          std::chrono::steady_clock::time_point started);

// The node's answer to a request as the transcript a decode gives: a result (stages from the node,
// `encode_ms` for the encoder, the total since `started`), a dropped interim as the empty
// transcript, a drained final as NotReady "cloud handing over", any other drop or failure as an error.
std::expected<QwenTranscript, QwenError> read_decode_reply(const SessionReply& reply, bool is_final,
                                                           std::uint32_t encode_ms,
                                                           std::chrono::steady_clock::time_point started);
// The encoder's rows for the samples; none without audio tokens; more than 400 rows fail.
std::expected<std::optional<EncodedUtterance>, QwenError> encode_utterance(const CloudRoute& route,
                                                                           std::span<const float> samples);
// Runs the encoder only to time it (at least 1 s of 16 kHz audio): the empty transcript with the
// elapsed milliseconds as its total.
std::expected<QwenTranscript, QwenError> encode_utterance_timed(const CloudRoute& route,
                                                                std::span<const float> samples);

// The cloud backend's decode: session check, encode, then the request.
std::expected<QwenTranscript, QwenError> decode_samples(const CloudRoute& route, std::span<const float> samples,
                                                        std::span<const std::string> hint_codes, std::uint32_t stream,
                                                        bool is_final);

// Process-wide numbering: request numbers from 1, never reused; sequence numbers per stream from 1.
std::uint64_t next_request_id();
std::uint64_t next_seq_no(std::uint32_t stream);

// The positions in `lang_names` of the codes' display names, first occurrence order, without
// repeats; codes without a position are skipped.
std::vector<std::uint16_t> language_hint(std::span<const std::string> lang_names, std::span<const std::string> codes);
// The 35 language names of the hello, in their fixed order.
std::vector<std::string> cloud_language_name();
// "qwen3-asr-1.7b" for an encoder width of 2048, else "qwen3-asr-0.6b".
std::string_view cloud_model_name(const CloudRoute& route);
// None for an absent or empty verdict or "none" in any case; a supported code for a verdict that
// folds into one; otherwise the verdict as received.
std::optional<std::string> verdict_language(const std::optional<std::string>& verdict);

// The live session of a gateway URL, or a new one (the configuration of the first caller holds).
// `cpu_only` changes nothing on the wire.
SessionHandle session_for(std::string_view gateway_url, bool cpu_only, std::string_view protocol);

}  // namespace kavrel::asr::qwen::cloud
