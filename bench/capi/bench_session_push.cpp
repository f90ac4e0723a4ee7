// kavrel_sdk_session_push_mic / _desktop with 320-sample blocks (20 ms at
// 16 kHz): one pusher, two pushers on the same stream, and one pusher per
// stream. The exports are linked in directly; the session runs over a
// pipeline that does nothing, so only the push itself is measured (argument
// checks, the finiteness scan and the copy into the ring under its mutex).
// Goal: under 1 us per call uncontended.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "engine/audio/capture_ring.h"
#include "engine/capi/kavrel_sdk.h"
#include "engine/host/host_hooks.h"
#include "engine/pipeline/host_fed.h"

namespace {

struct IdlePipeline final : kavrel::host_fed::Pipeline {
  std::expected<void, kavrel::pipeline::PipelineError> stop() override { return {}; }
  void switch_profile(std::string_view) override {}
};

boost::asio::awaitable<kavrel::host_fed::StartResult> idle_start(std::shared_ptr<kavrel::engine::Engine>,
                                                                 kavrel::host_fed::SessionConfig) {
  kavrel::host_fed::Started s;
  s.pipeline = std::make_unique<IdlePipeline>();
  s.buffers = kavrel::audio::new_stream_buffers();
  s.gate = std::make_shared<kavrel::host::HostHooks>(nullptr, nullptr, nullptr);
  co_return s;
}

KavrelSdkSession* session() {
  static KavrelSdkSession* s = [] {
    kavrel::host_fed::install_starter(&idle_start);
    KavrelSdkHostRecord host{};
    host.abi_version = KAVREL_SDK_ABI;
    KavrelSdkEngine* engine = nullptr;
    KavrelSdkSession* created = nullptr;
    KavrelSdkSessionConfig cfg{"en", "en", "en", nullptr, nullptr, 0, 0, nullptr, nullptr};
    if (kavrel_sdk_engine_create(&host, &engine) != KAVREL_SDK_OK ||
        kavrel_sdk_session_start(engine, &cfg, &created) != KAVREL_SDK_OK) {
      std::fprintf(stderr, "session start failed: %s\n", kavrel_sdk_last_error());
      std::exit(1);
    }
    return created;
  }();
  return s;
}

std::vector<float> speech_block() {
  std::vector<float> block(320);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.01f * static_cast<float>(i % 17);
  return block;
}

void BM_PushMic(benchmark::State& state) {
  KavrelSdkSession* s = session();
  const auto block = speech_block();
  for (auto _ : state) {
    if (kavrel_sdk_session_push_mic(s, block.data(), block.size()) != KAVREL_SDK_OK) state.SkipWithError("refused");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PushMic)->Threads(1)->Threads(2)->UseRealTime();

void BM_PushOwnStream(benchmark::State& state) {
  KavrelSdkSession* s = session();
  const auto block = speech_block();
  auto push = state.thread_index() % 2 == 0 ? &kavrel_sdk_session_push_mic : &kavrel_sdk_session_push_desktop;
  for (auto _ : state) {
    if (push(s, block.data(), block.size()) != KAVREL_SDK_OK) state.SkipWithError("refused");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PushOwnStream)->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
