// Session statistics on the engine's event thread: what one "sdk-telemetry"
// event costs from its parsed payload to the session record (goal: under
// 2 us an event), and the percentiles of a stage over 100,000 samples, from
// the first sample to p50/p95 (goal: under 5 ms).
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <vector>
#include <filesystem>
#include <string>

#include "client/telemetry/sessions/collector.h"
#include "client/telemetry/sessions/engine_events.h"
#include "client/telemetry/sessions/latency.h"

namespace {

namespace s = kavrel::client::sessions;
using J = nlohmann::json;

void ensure_session() {
  static const bool ready = [] {
    const auto dir = std::filesystem::temp_directory_path() / "kavrel-bench-sessions";
    s::init(s::Config{dir, "http://127.0.0.1:1/api/v1/telemetry/sessions", "bench", true, {}});
    return true;
  }();
  (void)ready;
  if (!s::collector()->has_record()) s::on_session_started();
}

// A session's mix: per utterance its speech, final, translation timing, translation and emission.
void BM_EngineTelemetryEvent(benchmark::State& state) {
  ensure_session();
  // 64 utterances in turn, so the trace table sees finals, emissions and evictions.
  std::vector<J> events;
  for (int u = 0; u < 64; ++u) {
    const std::string id = "utt-" + std::to_string(u);
    events.push_back(J{{"kind", "speech"}, {"stream_id", 1}, {"speech_duration_ms", 2400}});
    events.push_back(J{{"kind", "asr_final"}, {"utterance_id", id}, {"asr_ms", 180}, {"endpoint_ms", 400}});
    events.push_back(J{{"kind", "mt"}, {"engine", "cloud"}, {"rtt_ms", 120}, {"server_ms", 60}});
    events.push_back(
        J{{"kind", "translation"}, {"stream_id", 1}, {"processing_mode", "nmt"}, {"domain_used", "gaming:valor"}});
    events.push_back(J{{"kind", "final_emitted"}, {"utterance_id", id}});
  }
  std::size_t n = 0;
  for (auto _ : state) {
    s::apply_sdk_telemetry(events[n % events.size()]);
    ++n;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
}
BENCHMARK(BM_EngineTelemetryEvent);

// The collector's own operation, without the payload reading.
void BM_CollectorTranslation(benchmark::State& state) {
  s::SessionTelemetryCollector collector;
  collector.begin("bench");
  bool inbound = false;
  for (auto _ : state) {
    collector.record_translation(inbound, "nmt", "gaming:valor");
    inbound = !inbound;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CollectorTranslation);

void BM_StagePercentilesOf100kSamples(benchmark::State& state) {
  std::uint32_t x = 12345;
  for (auto _ : state) {
    s::StageReservoir stage;
    for (int i = 0; i < 100'000; ++i) {
      x = x * 1664525u + 1013904223u;
      stage.push(x % 5000);
    }
    benchmark::DoNotOptimize(stage.summary());
  }
}
BENCHMARK(BM_StagePercentilesOf100kSamples)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
