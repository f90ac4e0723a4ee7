/*
 * Turns timing reports from a session into per-stage samples and, at the end, percentiles.
 * Durations the caller measured go straight into a reservoir; the waits between steps come from a
 * trace per utterance id, which record_asr_final opens and record_final_emitted and
 * record_rendered stamp. A trace becomes samples when it is flushed: once stale, when pushed out
 * of a full table, or in finish. Stamps for an id without a trace are ignored, so the final result
 * must come first.
 */
#include "client/telemetry/sessions/latency.h"

#include <algorithm>
#include <limits>

namespace kavrel::client::sessions {

// Fractions are cut off, so 1.9 ms counts as 1, and a gap above 4294967295 ms gives that maximum
// instead of wrapping.
std::uint32_t millis_between(Clock::time_point from, Clock::time_point to) noexcept {
  if (to <= from) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  constexpr auto cap = static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max());
  return static_cast<std::uint32_t>(std::min<std::int64_t>(ms, cap));
}

void StageReservoir::push(std::uint32_t sample) {
  seen_ += 1;
  if (samples_.size() < kReservoirSize) {
    samples_.push_back(sample);
    return;
  }
  // Reservoir sampling with a fixed xorshift of the count in place of a random source.
  std::uint64_t x = seen_ ^ 0x9e3779b97f4a7c15ULL;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  // At the 1024th sample j lies in 0..1023, and the sample is kept when j is below 512. The same
  // count gives the same j, so equal input leaves equal stores.
  const std::uint64_t j = x % seen_;
  if (j < kReservoirSize) samples_[static_cast<std::size_t>(j)] = sample;
}

std::optional<Percentiles> StageReservoir::summary() const {
  if (samples_.empty()) return std::nullopt;
  std::vector<std::uint32_t> sorted = samples_;
  std::sort(sorted.begin(), sorted.end());
  const std::size_t k = sorted.size();
  auto index = [k](std::size_t p) {
    // Nearest rank, rounded up: 20 samples at p = 95 give (1900 + 99) / 100 = 19, so index 18. A
    // single sample gives index 0 for both percentiles.
    const std::size_t rank = (k * p + 99) / 100;
    return rank == 0 ? std::size_t{0} : rank - 1;
  };
  Percentiles out;
  out.n = static_cast<std::uint32_t>(std::min<std::uint64_t>(seen_, std::numeric_limits<std::uint32_t>::max()));
  out.p50_ms = sorted[index(50)];
  out.p95_ms = sorted[index(95)];
  return out;
}

void LatencyAccumulator::record_asr_final(std::string_view utterance_id, std::uint32_t asr_ms,
                                          std::uint32_t endpoint_ms, Clock::time_point now) {
  // Ids are copied first because extracting an entry inside the loop would invalidate the iterator
  // in use.
  std::vector<std::string> stale;
  for (const auto& [id, trace] : traces_)
    if (now - trace.touched > kTraceStaleAfter) stale.push_back(id);
  for (const auto& id : stale) {
    auto node = traces_.extract(id);
    flush_trace(node.mapped());
  }
  stage_at(Stage::Endpoint).push(endpoint_ms);
  stage_at(Stage::Asr).push(asr_ms);

  // At most 2^33 ms: always representable as a duration of the clock.
  const auto back = std::chrono::duration_cast<Clock::duration>(
      std::chrono::milliseconds(std::uint64_t{endpoint_ms} + asr_ms));
  // An endpoint_ms of 300 and an asr_ms of 200 put the start of speech 500 ms before now. Where
  // that would fall below the clock's smallest value, it stays at now.
  Clock::time_point speech_start = now;
  if (now.time_since_epoch().count() >= std::numeric_limits<Clock::rep>::min() + back.count())
    speech_start = now - back;

  const std::string id(utterance_id);
  // A repeated final moves final_at but keeps the first speech_start and whatever was emitted or
  // rendered.
  if (auto it = traces_.find(id); it != traces_.end()) {
    it->second.final_at = now;
    it->second.touched = now;
    return;
  }
  if (traces_.size() >= kMaxTraces) {
    auto oldest = traces_.begin();
    for (auto it = traces_.begin(); it != traces_.end(); ++it)
      if (it->second.touched < oldest->second.touched) oldest = it;
    auto node = traces_.extract(oldest);
    flush_trace(node.mapped());
  }
  UtteranceTrace trace;
  trace.speech_start = speech_start;
  trace.final_at = now;
  trace.touched = now;
  traces_.emplace(id, trace);
}

void LatencyAccumulator::record_final_emitted(std::string_view utterance_id, Clock::time_point now) {
  auto it = traces_.find(std::string(utterance_id));
  if (it == traces_.end()) return;
  UtteranceTrace& t = it->second;
  // The first emission is number 0 and each later one adds 1, which puts a rendering stamped for
  // an earlier number out of date.
  t.emit_count = t.emitted ? t.emit_count + 1 : 0;
  t.emitted = now;
  t.touched = now;
}

void LatencyAccumulator::record_rendered(std::string_view utterance_id, Clock::time_point now) {
  auto it = traces_.find(std::string(utterance_id));
  if (it == traces_.end()) return;
  UtteranceTrace& t = it->second;
  if (!t.emitted) return;
  if (t.rendered && t.rendered_for == t.emit_count) return;
  t.rendered_for = t.emit_count;
  t.rendered = now;
  t.touched = now;
}

void LatencyAccumulator::record_mt(bool local, std::uint32_t rtt_ms, bool has_server, std::uint32_t server_ms) {
  if (local) {
    stage_at(Stage::MtLocal).push(rtt_ms);
    return;
  }
  stage_at(Stage::MtCloudRtt).push(rtt_ms);
  if (has_server) stage_at(Stage::MtCloudServer).push(std::min(rtt_ms, server_ms));
}

// With speech at 0, the final at 500, emission at 900 and rendering at 950 ms, this pushes MtWait
// 400, Render 50 and E2e 950. Without a rendering of the latest emission, E2e ends at the
// emission; without an emission nothing is pushed.
void LatencyAccumulator::flush_trace(const UtteranceTrace& t) {
  if (!t.emitted) return;
  stage_at(Stage::MtWait).push(millis_between(t.final_at, *t.emitted));
  Clock::time_point end = *t.emitted;
  if (t.rendered && t.rendered_for == t.emit_count && *t.rendered >= *t.emitted) {
    stage_at(Stage::Render).push(millis_between(*t.emitted, *t.rendered));
    end = *t.rendered;
  }
  stage_at(Stage::E2e).push(millis_between(t.speech_start, end));
}

std::optional<LatencySummary> LatencyAccumulator::finish() {
  std::vector<std::string> ids;
  ids.reserve(traces_.size());
  for (const auto& [id, trace] : traces_) ids.push_back(id);
  for (const auto& id : ids) {
    auto node = traces_.extract(id);
    flush_trace(node.mapped());
  }
  LatencySummary out;
  // The order must follow the Stage enumerators, since slot i receives the summary of stages_[i].
  std::optional<Percentiles>* slots[kStageCount] = {&out.endpoint,      &out.asr,         &out.mt_wait,
                                                    &out.mt_cloud_rtt,  &out.mt_cloud_server,
                                                    &out.mt_local,      &out.render,      &out.e2e,
                                                    &out.trigger_to_mt, &out.asr_cloud,   &out.voice_out};
  bool any = false;
  for (std::size_t i = 0; i < kStageCount; ++i) {
    *slots[i] = stages_[i].summary();
    any = any || slots[i]->has_value();
  }
  if (!any) return std::nullopt;
  return out;
}

}  // namespace kavrel::client::sessions
