#pragma once
// The router's recognizer over the session's recognition engine, each call
// under the adapter's own lock (taken after the router's).
//
// The engine does not measure a confidence yet, nor report an end reason or a
// model kind: its results reach the router unmeasured, so the confidence gate
// and the short-segment rule let them through.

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
  void set_audio_delivery(std::shared_ptr<std::atomic<bool>> signal) override;

 private:
  std::shared_ptr<asr::engine::PipelineAsrEngine> engine_;
  mutable std::mutex lock_;
};

}  // namespace kavrel::pipeline::intake
