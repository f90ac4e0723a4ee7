// One whole router tick with the microphone and both lanes at full catch-up
// budget (8 chunks of 512 samples each), over a recognizer that answers at
// once, so only the router's own work is measured: ring reads, speech gate,
// lane plan, waiting-source trim, stall guard and result messages. The 3 x
// 4,096 samples pushed into the rings per iteration are included. Goal: at
// most 320 us (1% of the 32 ms period).
// range(0) 0: the recognizer returns nothing; 1: an interim for every chunk
// (24 messages a tick, drained by the benchmark).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "engine/pipeline/intake/audio_router.h"

namespace {

using namespace kavrel::audio;
using namespace kavrel::pipeline::intake;

class InstantRecognizer final : public RouterRecognizer {
 public:
  explicit InstantRecognizer(bool interims) : interims_(interims) {}
  std::expected<std::optional<RecognizerResult>, std::string> process_chunk(std::uint32_t,
                                                                            std::span<const float>) override {
    if (!interims_) return std::optional<RecognizerResult>{};
    RecognizerResult r;
    r.text = "an interim of a few words";
    r.confidence = 0.9F;
    return std::optional(std::move(r));
  }
  std::optional<RecognizerResult> finalize_stream(std::uint32_t) override { return std::nullopt; }
  void reset_stream(std::uint32_t) override {}
  std::optional<RecognizerStatus> stream_status(std::uint32_t) const override {
    return RecognizerStatus{0, 0.9F, true};
  }

 private:
  bool interims_;
};

void BM_RouterTickFullBudget(benchmark::State& state) {
  auto mic = CaptureRing::create();
  auto sources = AudioSources::create();
  PipelineAudioRouter router(std::make_shared<InstantRecognizer>(state.range(0) != 0), mic, sources);
  auto [tx, rx] = result_channel();
  auto held = router.lock();
  (void)router.start(tx);
  std::vector<float> block(kRouterChunk * kCatchUpChunks);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.2F * std::sin(static_cast<float>(i) * 0.05F);
  const auto feed = [&] {
    mic->lock().push_samples(block);
    sources->desktop()->ring->lock().push_samples(block);
    sources->game()->ring->lock().push_samples(block);
  };
  feed();
  (void)router.tick();  // both lanes taken
  if (!router.lane(1).source || !router.lane(2).source) state.SkipWithError("lanes not served");
  for (auto _ : state) {
    feed();
    auto r = router.tick();
    benchmark::DoNotOptimize(r);
    while (rx.try_recv()) {
    }
  }
}
BENCHMARK(BM_RouterTickFullBudget)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
