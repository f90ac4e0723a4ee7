#pragma once
// The router's recognizer over the session's recognition engine, each call
// under the adapter's own lock (taken after the router's).
//
// A result carries the recognizer's confidence when the recognizer measured
// one, and the model kind of the stream's decoder family (the local decoder is
// an autoregressive model, the Fast Conformer a CTC one, Whisper its own, every
// other family a transducer) with the model's own threshold where it has one
// (each Whisper model's), so the router's confidence gate judges it by its own
// threshold.
// The engine reports no end reason beyond final or interim.
//
// The engine's whole-utterance recognizers (Whisper) decode beside the router's thread: a chunk's
// call never waits for a decode, and a result comes with a later chunk of its stream (or
// take_decoded), in order.

#include <memory>
#include <mutex>

#include "engine/pipeline/intake/audio_router.h"

namespace kavrel::asr::engine {
class PipelineAsrEngine;
}

namespace kavrel::pipeline::intake {

class EngineRecognizer final : public RouterRecognizer {
 public:
  explicit EngineRecognizer(std::shared_ptr<asr::engine::PipelineAsrEngine> engine);

  std::expected<std::optional<RecognizerResult>, std::string> process_chunk(std::uint32_t stream,
                                                                            std::span<const float> chunk) override;
  std::optional<RecognizerResult> finalize_stream(std::uint32_t stream) override;
  void reset_stream(std::uint32_t stream) override;
  std::optional<RecognizerStatus> stream_status(std::uint32_t stream) const override;
  std::vector<RecognizerResult> take_decoded(std::uint32_t stream, bool wait) override;
  void set_audio_delivery(std::shared_ptr<std::atomic<bool>> signal) override;

 private:
  std::shared_ptr<asr::engine::PipelineAsrEngine> engine_;
  mutable std::mutex lock_;
};

}  // namespace kavrel::pipeline::intake
