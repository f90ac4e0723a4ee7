/*
 * Adapts the session's recognition engine to the interface the audio router calls. Each call after
 * construction takes the adapter's lock and asks the engine, and every result passes through one
 * shared conversion, so chunk, finalize and collected results carry the same fields. Construction
 * switches the engine to decoding beside the chunk calls, which is why results can also arrive
 * through take_decoded.
 */
#include "engine/pipeline/intake/engine_recognizer.h"

#include <utility>

#include "engine/asr/engine/asr_engine.h"

namespace kavrel::pipeline::intake {

// The intake reads the audio domain's rings, sources and devices throughout.
using namespace kavrel::audio;
namespace {

// The engine's backend codes (StreamResult::backend_kind).
constexpr std::uint8_t kQwenLocal = 1;
constexpr std::uint8_t kFastConformer = 2;
constexpr std::uint8_t kWhisper = 3;

std::optional<RecognizerResult> from_engine(std::optional<asr::engine::StreamResult> r) {
  if (!r) return std::nullopt;
  RecognizerResult out;
  out.text = std::move(r->text);
  out.language = std::move(r->language);
  out.recognizer_language = std::move(r->recognizer_language);
  out.audio = std::move(r->audio);
  out.is_final = r->is_final;
  // An unmeasured score stays empty, because the router reads an empty confidence as not measured;
  // copying the number anyway would let the gate judge it as a real one.
  if (r->confidence_measured) out.confidence = r->score;
  // The decoder family picks the confidence gate's threshold.
  out.model = r->backend_kind == kQwenLocal ? ModelKind::AutoregressiveLm
              : r->backend_kind == kFastConformer ? ModelKind::Ctc
              : r->backend_kind == kWhisper       ? ModelKind::Whisper
                                                  : ModelKind::Transducer;
  out.confidence_threshold = r->confidence_threshold;
  // Finality alone decides the reason, so a final obtained through finalize_stream also reads as
  // SentenceEnd.
  out.end = r->is_final ? EndReason::SentenceEnd : EndReason::InterimResult;
  out.latency_ms = r->latency_ms;
  out.decode_ms = r->decode_ms;
  out.speech_ms = r->speech_ms;
  out.one_breath = r->one_breath;
  out.waits_for_recognizer = r->waits_for_recognizer;
  out.silence_ms = r->silence_ms;
  return out;
}

}  // namespace

EngineRecognizer::EngineRecognizer(std::shared_ptr<asr::engine::PipelineAsrEngine> engine)
    : engine_(std::move(engine)) {
  // The router's thread takes every lane's audio: a decode that takes long runs beside it.
  if (engine_) engine_->set_decodes_beside_chunks(true);
}

// An empty optional is a success without a result for this chunk; the adapter itself never fills
// the error side.
std::expected<std::optional<RecognizerResult>, std::string> EngineRecognizer::process_chunk(
    std::uint32_t stream, std::span<const float> chunk) {
  std::lock_guard held(lock_);
  return from_engine(engine_->process_chunk(stream, chunk));
}

std::optional<RecognizerResult> EngineRecognizer::finalize_stream(std::uint32_t stream) {
  std::lock_guard held(lock_);
  return from_engine(engine_->finalize_stream(stream));
}

void EngineRecognizer::reset_stream(std::uint32_t stream) {
  std::lock_guard held(lock_);
  engine_->reset_stream(stream);
}

std::optional<RecognizerStatus> EngineRecognizer::stream_status(std::uint32_t stream) const {
  std::lock_guard held(lock_);
  const auto status = engine_->stream_status(stream);
  if (!status) return std::nullopt;
  // Filled by position, so the order must match RecognizerStatus: the two trailing flags are both
  // bool, and swapping them would still compile.
  return RecognizerStatus{status->buffered_samples, status->vad_probability, status->in_speech, status->decoding};
}

std::vector<RecognizerResult> EngineRecognizer::take_decoded(std::uint32_t stream, bool wait) {
  std::lock_guard held(lock_);
  std::vector<RecognizerResult> out;
  for (auto& r : engine_->take_decoded(stream, wait)) {
    // Results keep the engine's order, which the router relies on when it sends them on.
    if (auto one = from_engine(std::move(r))) out.push_back(std::move(*one));
  }
  return out;
}

void EngineRecognizer::set_audio_delivery(std::shared_ptr<std::atomic<bool>> signal) {
  std::lock_guard held(lock_);
  engine_->set_retention_signals(nullptr, nullptr, nullptr, std::move(signal));
}

}  // namespace kavrel::pipeline::intake
