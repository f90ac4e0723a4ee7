// Per spoken segment: a 3 s segment at 24 kHz handed to a 48 kHz cable sink as streamed chunks
// of 80 ms, with the last chunk's remainder flushed (the queue's cost per segment, without
// synthesis and without the speed change); per 10 ms block: a stereo 48 kHz microphone block
// forwarded into the passthrough ring of a 48 kHz sink (the microphone's real-time callback: after the first
// block it must not allocate, and the benchmark fails when it did).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <vector>

#include "bench/common/allocation_count.h"
#include "engine/tts/output/voice_out_sink.h"
#include "platform/audio/fake_host.h"

namespace {

namespace vo = kavrel::tts::voice_out;
namespace pa = kavrel::platform::audio;

std::shared_ptr<pa::FakeHost> cable_host() {
  auto host = std::make_shared<pa::FakeHost>();
  pa::FakeDeviceSpec spec = pa::fake_output("cable", "Kavrel Virtual Audio Cable", 2, 48000);
  host->add_device(spec);
  host->set_defaults("", "cable");
  return host;
}

void BM_QueueSegment(benchmark::State& state) {
  auto host = cable_host();
  kavrel::audio::voice_out::PassthroughQueue ring;
  vo::PassthroughBlock block;
  block.ring = &ring;
  auto sink = vo::build_output(*host, std::nullopt, true, block);
  if (!sink) {
    state.SkipWithError(sink.error().message().c_str());
    return;
  }
  constexpr std::size_t kChunk = 1920;  // 80 ms at 24 kHz
  std::vector<float> segment(24000 * 3);
  for (std::size_t i = 0; i < segment.size(); ++i) segment[i] = 0.3F * std::sin(static_cast<float>(i) * 0.05F);
  std::atomic<std::uint64_t> playback_end{0};
  for (auto _ : state) {
    vo::ChunkDelivery delivery;
    delivery.voice_out = sink->get();
    delivery.engine_rate = 24000;
    delivery.budget = 900;
    delivery.playback_end_ms = &playback_end;
    for (std::size_t at = 0; at < segment.size(); at += kChunk)
      vo::deliver_chunk(delivery, std::span<const float>(segment).subspan(at, std::min(kChunk, segment.size() - at)));
    (void)vo::flush(**sink);
    benchmark::DoNotOptimize(vo::queued_seconds(**sink));
    state.PauseTiming();
    vo::discard(**sink);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueSegment)->Unit(benchmark::kMicrosecond);

void BM_ForwardMicBlock(benchmark::State& state) {
  kavrel::audio::voice_out::PassthroughQueue ring;
  vo::PassthroughBlock block;
  block.ring = &ring;
  block.forwarding_enabled = true;
  vo::reset_passthrough(block, 48000);
  std::vector<float> stereo(480 * 2);
  for (std::size_t i = 0; i < 480; ++i) {
    stereo[2 * i] = 0.3F * std::sin(static_cast<float>(i) * 0.02F);
    stereo[2 * i + 1] = 0.0001F;  // a nearly dead second channel
  }
  vo::forward_mic(block, stereo, 2, 48000);  // the first block sizes the scratch
  const std::uint64_t before = kavrel::bench::allocations();
  for (auto _ : state) {
    vo::forward_mic(block, stereo, 2, 48000);
    benchmark::ClobberMemory();
  }
  const std::uint64_t allocated = kavrel::bench::allocations() - before;
  state.counters["allocs"] = static_cast<double>(allocated);
  if (allocated != 0) state.SkipWithError("forwarding a microphone block allocated");
}
BENCHMARK(BM_ForwardMicBlock);

}  // namespace
BENCHMARK_MAIN();
