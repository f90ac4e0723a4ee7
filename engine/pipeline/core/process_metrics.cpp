/*
 * Forwards what the result loop, the stages and the translation tasks measure to the host's
 * metrics sink. The sink is looked up on each call instead of being stored, so the object holds no
 * state and one shared instance can serve all callers.
 */
#include "engine/pipeline/core/process_metrics.h"

#include "engine/host/pipeline_metrics.h"

namespace kavrel::pipeline {

namespace {

// The view borrows the caller's string, so it is valid only while that string lives.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

}  // namespace

void ProcessMetrics::asr_speech(std::uint32_t stream, std::uint32_t speech_ms) {
  host::pipeline_metrics::current().speech(stream, speech_ms);
}

void ProcessMetrics::asr_final(std::string_view message_id, std::uint64_t latency_ms, std::uint32_t silence_ms) {
  host::pipeline_metrics::current().asr_final(message_id, latency_ms, silence_ms);
}

void ProcessMetrics::mt_latency(std::chrono::milliseconds start) {
  host::pipeline_metrics::current().trigger_to_mt(std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(start)));
}

void ProcessMetrics::final_translated(std::uint32_t stream, const std::optional<std::string>& processing_mode,
                                      const std::optional<std::string>& domain) {
  host::pipeline_metrics::current().translation(stream, view(processing_mode), view(domain));
}

void ProcessMetrics::utterance_translated(std::string_view utterance_id) {
  host::pipeline_metrics::current().final_emitted(utterance_id);
}

std::shared_ptr<ProcessMetrics> process_metrics() {
  static const auto shared = std::make_shared<ProcessMetrics>();
  return shared;
}

}  // namespace kavrel::pipeline
