#pragma once
// The process's pipeline-metrics sink: each measurement becomes one small JSON
// record (key "kind", whole milliseconds, no session id, no time stamp) sent
// to the host of the newest live engine as "sdk-telemetry". With no engine
// alive nothing is sent.

#include <chrono>
#include <functional>

#include "engine/host/pipeline_metrics.h"

namespace kavrel::capi {

class HostPipelineMetrics final : public host::PipelineMetrics {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `now`: the steady clock when empty.
  explicit HostPipelineMetrics(Clock now = {});

  void speech(std::uint32_t stream_id, std::uint32_t speech_ms) noexcept override;
  void asr_final(std::string_view utterance_id, std::uint64_t asr_ms, std::uint32_t endpoint_ms) noexcept override;
  void final_emitted(std::string_view utterance_id) noexcept override;
  void mt(host::MtEngine engine, std::uint64_t rtt_ms, std::optional<std::uint32_t> server_ms) noexcept override;
  // "elapsed_ms": now minus `trigger` in whole milliseconds, 0 for a trigger after now.
  void trigger_to_mt(std::chrono::steady_clock::time_point trigger) noexcept override;
  void translation(std::uint32_t stream_id, std::optional<std::string_view> processing_mode,
                   std::optional<std::string_view> domain_used) noexcept override;
  void cloud_assist(std::uint32_t speech_ms, std::uint64_t decode_ms) noexcept override;
  void voice_out(std::uint64_t synth_ms) noexcept override;
  void voice_out_with_audio(std::uint64_t synth_ms, std::uint64_t audio_ms) noexcept override;

 private:
  Clock now_;
};

// Installs a HostPipelineMetrics as the process's sink (first engine creation; later calls keep it).
void install_pipeline_metrics();

}  // namespace kavrel::capi
