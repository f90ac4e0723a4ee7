#pragma once
// Per-stage latency of one translation session: eleven bounded sample stores
// (512 samples each, a deterministic reservoir beyond that) and a table of at
// most 16 utterance traces that follow an utterance from its final
// recognition result to the moment its translation was shown. At the end the
// accumulator is reduced to a LatencySummary (count, p50, p95 per stage).
// No lock of its own: the session collector holds its lock around every call.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/records/session_summary.h"

namespace kavrel::client::sessions {

using Clock = std::chrono::steady_clock;

enum class Stage : std::uint8_t {
  Endpoint,
  Asr,
  MtWait,
  MtCloudRtt,
  MtCloudServer,
  MtLocal,
  Render,
  E2e,
  TriggerToMt,
  AsrCloud,
  VoiceOut,
};
inline constexpr std::size_t kStageCount = 11;
inline constexpr std::size_t kReservoirSize = 512;
inline constexpr std::size_t kMaxTraces = 16;
inline constexpr std::chrono::seconds kTraceStaleAfter{30};

// Whole milliseconds of `to - from` (0 when `to` is before `from`), saturated at the 32-bit maximum.
std::uint32_t millis_between(Clock::time_point from, Clock::time_point to) noexcept;

class StageReservoir {
 public:
  void push(std::uint32_t sample);
  // None when the store holds no sample.
  std::optional<Percentiles> summary() const;

  std::uint64_t seen() const noexcept { return seen_; }
  const std::vector<std::uint32_t>& samples() const noexcept { return samples_; }

 private:
  std::vector<std::uint32_t> samples_;
  std::uint64_t seen_ = 0;
};

struct UtteranceTrace {
  std::uint32_t emit_count = 0;
  std::optional<Clock::time_point> emitted;
  std::uint32_t rendered_for = 0;
  std::optional<Clock::time_point> rendered;
  Clock::time_point speech_start;
  Clock::time_point final_at;
  Clock::time_point touched;
};

class LatencyAccumulator {
 public:
  void record_asr_final(std::string_view utterance_id, std::uint32_t asr_ms, std::uint32_t endpoint_ms,
                        Clock::time_point now = Clock::now());
  void record_final_emitted(std::string_view utterance_id, Clock::time_point now = Clock::now());
  void record_rendered(std::string_view utterance_id, Clock::time_point now = Clock::now());
  void record_mt(bool local, std::uint32_t rtt_ms, bool has_server, std::uint32_t server_ms);
  void push(Stage stage, std::uint32_t sample) { stage_at(stage).push(sample); }

  // Flushes every trace left and summarises the stages; none when no stage has a sample.
  std::optional<LatencySummary> finish();

  const StageReservoir& stage(Stage s) const noexcept { return stages_[static_cast<std::size_t>(s)]; }
  std::size_t trace_count() const noexcept { return traces_.size(); }

 private:
  StageReservoir& stage_at(Stage s) noexcept { return stages_[static_cast<std::size_t>(s)]; }
  void flush_trace(const UtteranceTrace& trace);

  std::array<StageReservoir, kStageCount> stages_;
  std::unordered_map<std::string, UtteranceTrace> traces_;
};

}  // namespace kavrel::client::sessions
