// The cloud recognition uplink:
//
//   BM_UplinkBlock         one 20 ms block (320 samples at 16 kHz) of a growing segment: the samples
//                          converted to 16 bits and cut into the "KAPC" frame the node lacks
//                          (goal: under 50 us)
//   BM_BridgePushBlock     the cloud-audio bridge's push of a growing utterance by one 20 ms block (the
//                          whole utterance so far handed over, as the recognition side does): the
//                          utterance recognised by its first samples, the new block converted, and
//                          every 2,560 samples an upload handed to the session (offline here, so the
//                          caller's side only)
//   BM_FinalOnLoopback     the last audio block and its recognition frame sent through a connected
//                          session to the stand-in's speech gateway on 127.0.0.1, until the final
//                          result is back; the stand-in answers at once (no scripted delay), so the
//                          whole time is the engine's and the loopback's (goal: under 20 ms)
//
// Run pinned, e.g. taskset -c 5 build/bench/asr_cloud/bench_cloud_uplink.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devcloud/asr_gateway.h"
#include "engine/asr/qwen/cloud/audio_bridge.h"
#include "engine/asr/qwen/cloud/exchange.h"
#include "engine/asr/qwen/cloud/session.h"
#include "engine/asr/qwen/wire.h"
#include "engine/auth/service_token.h"
#include "tests/support/common/fixed_service_token.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace {

using namespace kavrel;
using namespace kavrel::asr::qwen;
namespace gw = devcloud::asr_gateway;

constexpr std::size_t kBlock = 320;
constexpr std::size_t kSegmentBlocks = 1500;  // 30 s, then a new segment

std::vector<float> tone(std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = 0.3f * std::sin(static_cast<float>(i) * 0.07f);
  return out;
}

void BM_UplinkBlock(benchmark::State& st) {
  const auto block = tone(kBlock);
  cloud::UploadTracker tracker;
  std::vector<std::int16_t> segment;
  segment.reserve(kBlock * kSegmentBlocks);
  std::uint64_t id = 1;
  std::size_t bytes = 0;
  for (auto _ : st) {
    if (segment.size() >= kBlock * kSegmentBlocks) {
      // The segment's final decode releases its uploads.
      segment.clear();
      tracker = cloud::UploadTracker{};
      ++id;
    }
    for (float x : block) segment.push_back(wire::to_s16(x));
    auto frames = tracker.push_audio(1, id, segment, false);
    bytes += frames.empty() ? 0 : frames.front().size();
    benchmark::DoNotOptimize(frames);
  }
  st.counters["frame_bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_UplinkBlock);

class YesEnvironment final : public cloud::cloud_audio::CloudAudioEnvironment {
 public:
  bool session_active() override { return true; }
  bool cloud_usable() override { return true; }
  bool forces_local() override { return false; }
  bool consented() override { return true; }
};

void BM_BridgePushBlock(benchmark::State& st) {
  namespace ca = cloud::cloud_audio;
  auto bridge = ca::spawn_audio_watch("ws://127.0.0.1:1/v1/audio", std::make_shared<YesEnvironment>(), nullptr);
  const auto block = tone(kBlock);
  std::vector<float> utterance;
  utterance.reserve(ca::kMaxUploadSamples);
  float lead = 0.0f;
  for (auto _ : st) {
    if (utterance.size() + kBlock > ca::kMaxUploadSamples) {
      utterance.clear();  // a new utterance: its first sample differs
      lead += 0.001f;
    }
    const std::size_t at = utterance.size();
    utterance.insert(utterance.end(), block.begin(), block.end());
    if (at == 0) utterance[0] = lead;
    bridge->push_audio(1, utterance, {});
  }
  benchmark::DoNotOptimize(bridge->upload(1));
  bridge.reset();
  // Nothing of the bridge outlives the run: its watch and its session end first.
  for (int i = 0; i < 400 && (ca::live_bridge_threads() != 0 || cloud::live_session_threads() != 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
BENCHMARK(BM_BridgePushBlock);

struct Loopback {
  std::optional<devcloud::testing::DevcloudHandle> cloud;
  std::shared_ptr<testing::FixedProvider> token = std::make_shared<testing::FixedProvider>(std::string("bench-token"));
  std::optional<cloud::SessionHandle> session;
  std::string error;

  Loopback() {
    auto dc = devcloud::testing::start_devcloud();
    if (!dc) {
      error = dc.error();
      return;
    }
    cloud.emplace(std::move(*dc));
    auth::register_service_token_provider(token);
    cloud::SessionConfig config;
    config.gateway_url = cloud->ws_base_url() + gw::kAudioPath;
    config.protocol = std::string(cloud::kAudioProtocol);
    config.client = "bench";
    session = cloud::spawn_session_thread(std::move(config));
    session->send(cloud::command::Connect{});
    for (int i = 0; i < 1000 && !session->status().connected.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!session->status().connected.load()) error = "the session did not connect";
  }
};

void BM_FinalOnLoopback(benchmark::State& st) {
  static Loopback lb;
  if (!lb.error.empty()) {
    st.SkipWithError(lb.error.c_str());
    return;
  }
  const auto samples_f = tone(16000);
  std::vector<std::int16_t> samples(samples_f.size());
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = wire::to_s16(samples_f[i]);
  std::uint64_t segment = 1;
  std::uint64_t req = 1;
  for (auto _ : st) {
    // All but the last block is already with the node.
    auto all = std::make_shared<const std::vector<std::int16_t>>(samples);
    auto head = std::make_shared<const std::vector<std::int16_t>>(samples.begin(), samples.end() - kBlock);
    lb.session->push_audio(head, 1, segment, false);
    wire::CloudAudioRequest r;
    r.request_number = req;
    r.stream_id = 1;
    r.attempt = req;
    r.audio_id = segment;
    r.sample_count = static_cast<std::uint32_t>(samples.size());
    r.final = 1;
    auto [tx, rx] = runtime::oneshot<cloud::SessionReply>();
    const auto start = std::chrono::steady_clock::now();
    lb.session->send(cloud::command::DecodeAudio{std::move(tx), all, 1, segment, req, true,
                                                 wire::encode_cloud_audio_frame(r)});
    auto reply = rx.recv_blocking(std::chrono::seconds(10));
    const auto took = std::chrono::steady_clock::now() - start;
    if (!reply || !std::holds_alternative<cloud::SessionReply::Result>(reply->value)) {
      st.SkipWithError("no final result");
      return;
    }
    st.SetIterationTime(std::chrono::duration<double>(took).count());
    ++segment;
    ++req;
  }
}
BENCHMARK(BM_FinalOnLoopback)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
