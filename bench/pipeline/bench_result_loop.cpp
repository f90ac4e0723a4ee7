// Result-loop throughput: recognition results of three streams (interims
// growing into a final) through label repair, clean-up, the "asr-result"
// event and the language decision, on one thread. Goal: at least 10,000
// messages per second on one core.

#include <array>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "engine/host/event_sink.h"
#include "engine/pipeline/loop/result_loop.h"

namespace {

using kavrel::pipeline::loop::AsrStreamMessage;

class CountingSink final : public kavrel::host::EventSink {
 public:
  void emit(std::string_view, const kavrel::json::Value& payload) override {
    benchmark::DoNotOptimize(payload);
    ++count;
  }
  std::size_t count = 0;
};

std::vector<AsrStreamMessage> script() {
  const std::array<const char*, 3> words = {"enemy team pushing mid lane", "need healing over here now",
                                            "nice shot that was close"};
  const std::array<const char*, 3> languages = {"en", "en", "ja"};
  std::vector<AsrStreamMessage> out;
  for (std::uint32_t stream = 0; stream < 3; ++stream) {
    const std::string text = words[stream];
    for (std::size_t cut = 6; cut < text.size(); cut += 6) {
      AsrStreamMessage m;
      m.stream = stream;
      m.text = text.substr(0, cut);
      m.detected_language = languages[stream];
      m.confidence = 0.8F;
      out.push_back(m);
    }
    AsrStreamMessage m;
    m.stream = stream;
    m.is_final = true;
    m.text = text;
    m.detected_language = languages[stream];
    m.confidence = 0.9F;
    m.speech_ms = 1500;
    out.push_back(m);
  }
  return out;
}

void BM_ResultLoopThroughput(benchmark::State& state) {
  auto sink = std::make_shared<CountingSink>();
  kavrel::pipeline::loop::LoopInputs in;
  in.host = sink;
  auto languages = std::make_shared<kavrel::pipeline::loop::LanguageSettings>();
  languages->native = "en";
  languages->partner = "ja";
  in.languages = languages;
  kavrel::pipeline::loop::ResultLoop loop(std::move(in));
  const auto messages = script();
  std::uint64_t handled = 0;
  for (auto _ : state) {
    for (const auto& m : messages) loop.handle(m);
    handled += messages.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(handled));
  state.counters["messages_per_second"] =
      benchmark::Counter(static_cast<double>(handled), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ResultLoopThroughput);

}  // namespace
BENCHMARK_MAIN();
