#pragma once
// Where the engine's services report the latency of the pipeline: speech
// detected, recognition final, translation, result emitted, voice out. The C
// interface installs the one sink of the process, which sends each
// measurement to the host as an "sdk-telemetry" event; until then, and in
// programs without the C interface, measurements go nowhere.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace kavrel::host {

// Which route translated a text.
enum class MtEngine : std::uint8_t { Cloud, Local };

// Stateless and callable from any thread at the same time; no operation
// fails towards its caller.
class PipelineMetrics {
 public:
  virtual ~PipelineMetrics() = default;
  virtual void speech(std::uint32_t stream_id, std::uint32_t speech_ms) noexcept = 0;
  virtual void asr_final(std::string_view utterance_id, std::uint64_t asr_ms, std::uint32_t endpoint_ms) noexcept = 0;
  virtual void final_emitted(std::string_view utterance_id) noexcept = 0;
  virtual void mt(MtEngine engine, std::uint64_t rtt_ms, std::optional<std::uint32_t> server_ms) noexcept = 0;
  // From `trigger` (a reading of the steady clock) to now.
  virtual void trigger_to_mt(std::chrono::steady_clock::time_point trigger) noexcept = 0;
  virtual void translation(std::uint32_t stream_id, std::optional<std::string_view> processing_mode,
                           std::optional<std::string_view> domain_used) noexcept = 0;
  virtual void cloud_assist(std::uint32_t speech_ms, std::uint64_t decode_ms) noexcept = 0;
  virtual void voice_out(std::uint64_t synth_ms) noexcept = 0;
  virtual void voice_out_with_audio(std::uint64_t synth_ms, std::uint64_t audio_ms) noexcept = 0;
};

namespace pipeline_metrics {

// Offers the process's sink: the first one offered stays, later ones are
// dropped. Returns whether `sink` was taken.
bool install(std::shared_ptr<PipelineMetrics> sink);

// The installed sink, or one that drops every measurement. Never dangles: an
// installed sink lives as long as the process.
PipelineMetrics& current() noexcept;

}  // namespace pipeline_metrics

}  // namespace kavrel::host
