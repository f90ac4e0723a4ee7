// Result-loop throughput: recognition results of three streams (interims
// growing into a final) through label repair, clean-up, the "asr-result"
// event and the language decision, on one thread; and the same with the
// segment stages behind the loop (segments, live-tail previews, emission of
// "translation-result", final emission tasks) over a translator that answers
// at once on a one-worker runtime. Goal: at least 10,000 messages per second
// on one core - run pinned to one core (taskset -c 0) to hold the runtime's
// worker to the same core.

#include <array>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "core/runtime/runtime.h"
#include "engine/host/event_sink.h"
#include "engine/pipeline/loop/result_loop.h"
#include "engine/pipeline/stages/segment_stages.h"
#include "engine/pipeline/tasks/emit_final.h"
#include "engine/pipeline/translation/mt_client.h"
#include "engine/pipeline/translation/mt_router.h"

namespace {

using kavrel::pipeline::loop::AsrStreamMessage;

// Stands in for the host: it discards the event name and content and only counts calls, so the
// cost measured is that of producing events, not delivering them.
class CountingSink final : public kavrel::host::EventSink {
 public:
  void emit(std::string_view, const kavrel::json::Value& payload) override {
    // Keeps the compiler from dropping the work that built a payload nobody reads.
    benchmark::DoNotOptimize(payload);
    ++count;
  }
  std::size_t count = 0;
};

// Builds the replayed input one stream after another: growing prefixes as interims, then the whole
// sentence as the final. The sentences have 27, 26 and 24 characters, which gives 4, 4 and 3
// interims plus 3 finals, 14 messages in all.
std::vector<AsrStreamMessage> script() {
  const std::array<const char*, 3> words = {"enemy team pushing mid lane", "need healing over here now",
                                            "nice shot that was close"};
  const std::array<const char*, 3> languages = {"en", "en", "ja"};
  std::vector<AsrStreamMessage> out;
  for (std::uint32_t stream = 0; stream < 3; ++stream) {
    const std::string text = words[stream];
    // The strict bound leaves the full text to the final: 24 characters are cut at 6, 12 and 18,
    // not at 24.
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

// Answers without suspending and ignores the cancellation token, so no translation time enters the
// measurement. The brackets make the answer differ from its source text.
class InstantRouter final : public kavrel::pipeline::translation::MtRouter {
 public:
  boost::asio::awaitable<std::expected<kavrel::pipeline::translation::RouterAnswer,
                                       kavrel::pipeline::translation::RouterError>>
  translate(kavrel::pipeline::translation::RouterRequest request, kavrel::runtime::CancellationToken) override {
    co_return kavrel::pipeline::translation::RouterAnswer{"<" + request.text + ">", "local_mt", std::nullopt, 1, true};
  }
};

// The runtime is created on the first call and shared by later ones. As a function-local static it
// outlives each benchmark run, so references to it stay valid in the stages and their tasks.
kavrel::runtime::Runtime& one_worker() {
  static std::unique_ptr<kavrel::runtime::Runtime> rt = [] {
    kavrel::runtime::RuntimeOptions o;
    o.name = "bench-loop";
    o.worker_threads = 1;
    return std::move(*kavrel::runtime::Runtime::create(o));
  }();
  return *rt;
}

// Takes the same sink as the loop, so translation events and recognition events add up in one
// counter.
std::shared_ptr<kavrel::pipeline::stages::SegmentStages> stages_over(std::shared_ptr<CountingSink> sink) {
  namespace p = kavrel::pipeline;
  auto& rt = one_worker();
  p::stages::StageInputs st;
  st.host = std::move(sink);
  st.stopped = std::make_shared<std::atomic<bool>>(false);
  st.asr_only_notice = std::make_shared<p::tasks::PausedPairs>();
  st.client = std::make_shared<p::translation::RouterMtClient>(std::make_shared<InstantRouter>());
  st.launch = p::stages::launch_on(rt);
  // Capturing the runtime by reference relies on its static lifetime; the job is moved through to
  // the task.
  st.finals.spawn = [&rt](p::tasks::EmitFinalJob job) { return p::tasks::spawn_emit_final(rt, std::move(job)); };
  return std::make_shared<p::stages::SegmentStages>(std::move(st));
}

void run_loop(benchmark::State& state, bool with_stages) {
  auto sink = std::make_shared<CountingSink>();
  kavrel::pipeline::loop::LoopInputs in;
  in.host = sink;
  auto languages = std::make_shared<kavrel::pipeline::loop::LanguageSettings>();
  languages->native = "en";
  languages->partner = "ja";
  in.languages = languages;
  // Left unset, the loop runs alone and no runtime is started by this function.
  if (with_stages) in.later = stages_over(sink);
  kavrel::pipeline::loop::ResultLoop loop(std::move(in));
  const auto messages = script();
  std::uint64_t handled = 0;
  for (auto _ : state) {
    // One loop object takes the script again in every iteration, so its state carries over between
    // rounds.
    for (const auto& m : messages) loop.handle(m);
    handled += messages.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(handled));
  // kIsRate divides the total by the measured time, which is wall time where UseRealTime is set.
  state.counters["messages_per_second"] =
      benchmark::Counter(static_cast<double>(handled), benchmark::Counter::kIsRate);
  // Ending the loop falls outside the timed section, but comes before the count is read, so events
  // it emits directly are included in the ratio.
  loop.end();
  state.counters["events_per_message"] = static_cast<double>(sink->count) / static_cast<double>(handled);
}

void BM_ResultLoopThroughput(benchmark::State& state) { run_loop(state, false); }
BENCHMARK(BM_ResultLoopThroughput);

void BM_ResultLoopWithStages(benchmark::State& state) { run_loop(state, true); }
// Part of the work runs on the runtime's worker, which the calling thread's CPU time would not
// show, so wall time is used.
BENCHMARK(BM_ResultLoopWithStages)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
