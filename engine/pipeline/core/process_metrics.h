#pragma once
// The pipeline's metric ports over the process's pipeline-metrics sink
// (engine/host/pipeline_metrics.h): what the stages and tasks measure reaches
// the host as telemetry once the C interface has installed its sink.

#include <memory>

#include "engine/pipeline/loop/result_loop.h"
#include "engine/pipeline/stages/segment_stages.h"
#include "engine/pipeline/tasks/segment_tasks.h"

namespace kavrel::pipeline {

class ProcessMetrics final : public loop::SpeechMetrics, public stages::AsrMetrics, public tasks::TranslationMetrics {
 public:
  void asr_speech(std::uint32_t stream, std::uint32_t speech_ms) override;
  void asr_final(std::string_view message_id, std::uint64_t latency_ms, std::uint32_t silence_ms) override;
  // `start` is a monotonic reading of the system time source (steady clock, in milliseconds).
  void mt_latency(std::chrono::milliseconds start) override;
  void final_translated(std::uint32_t stream, const std::optional<std::string>& processing_mode,
                        const std::optional<std::string>& domain) override;
  void utterance_translated(std::string_view utterance_id) override;
};

// One shared instance.
std::shared_ptr<ProcessMetrics> process_metrics();

}  // namespace kavrel::pipeline
