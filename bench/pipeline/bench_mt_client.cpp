// Cost of one segment translation through the pipeline's translation client with a router that
// answers at once: the router's turn, the deadline timer and the hand-over of the answer. The
// result loop's throughput goal (10,000 messages per second on one core) leaves 100 µs per message.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "core/runtime/runtime.h"
#include "engine/pipeline/translation/mt_client.h"
#include "engine/pipeline/translation/mt_router.h"

namespace {

using namespace kavrel;
using namespace kavrel::pipeline::translation;

class InstantRouter final : public MtRouter {
 public:
  boost::asio::awaitable<std::expected<RouterAnswer, RouterError>> translate(RouterRequest request,
                                                                            runtime::CancellationToken) override {
    co_return RouterAnswer{std::move(request.text), "local_mt", std::nullopt, 1, true};
  }
};

runtime::Runtime& one_worker() {
  static std::unique_ptr<runtime::Runtime> rt = [] {
    runtime::RuntimeOptions o;
    o.name = "bench-mt";
    o.worker_threads = 1;
    return std::move(*runtime::Runtime::create(o));
  }();
  return *rt;
}

constexpr int kBatch = 100;

// `target` equal to the source takes the same-language road.
void run_batches(benchmark::State& state, const char* target) {
  auto client = std::make_shared<RouterMtClient>(std::make_shared<InstantRouter>());
  auto& rt = one_worker();
  for (auto _ : state) {
    auto done = rt.spawn([client, target]() -> boost::asio::awaitable<int> {
      int ok = 0;
      for (int i = 0; i < kBatch; ++i) {
        auto r = co_await client->translate_segment("gg wp, see you next round", "en", target, "gaming:general",
                                                    static_cast<std::uint64_t>(i));
        ok += r.has_value() ? 1 : 0;
      }
      co_return ok;
    });
    benchmark::DoNotOptimize(done.join());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_TranslateSegmentThroughRouter(benchmark::State& state) { run_batches(state, "ja"); }
BENCHMARK(BM_TranslateSegmentThroughRouter)->UseRealTime();

void BM_TranslateSegmentSameLanguage(benchmark::State& state) { run_batches(state, "EN"); }
BENCHMARK(BM_TranslateSegmentSameLanguage)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
