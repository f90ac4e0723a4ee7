#include "engine/host/clip_sink.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/host/host_state.h"
#include "tests/support/common/recording_host.h"

namespace kavrel::host {
namespace {

using testing::RecordingHost;

// Activity events carry the clock's reading and come at most once a second, the first at once.
TEST(ClipSink, ActivityIsSentAtMostOnceASecond) {
  RecordingHost host;
  std::atomic<std::uint64_t> now{5000};
  ClipSink sink(host.hooks(), [&] { return now.load(); });
  struct Step {
    std::uint64_t at;
    bool sent;
  };
  // 300 ms after the first: quiet; 1000 ms after it: sent; the clock going back: quiet.
  const Step steps[] = {{5000, true}, {5300, false}, {5999, false}, {6000, true}, {5500, false}, {7000, true}};
  std::vector<std::uint64_t> expected;
  for (const auto& s : steps) {
    now = s.at;
    sink.activity();
    if (s.sent) expected.push_back(s.at);
  }
  std::vector<std::uint64_t> sent;
  for (const auto& e : host.events()) {
    EXPECT_EQ(e.name, "sdk-clip-activity");
    sent.push_back(e.payload.at("at_ms").get<std::uint64_t>());
  }
  EXPECT_EQ(sent, expected);
}

// Threads that report activity together send one event between them.
TEST(ClipSink, ConcurrentActivitySendsOneEvent) {
  RecordingHost host;
  ClipSink sink(host.hooks(), [] { return std::uint64_t{42'000}; });
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int k = 0; k < 100; ++k) sink.activity();
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  ASSERT_EQ(host.events().size(), 1u);
  EXPECT_EQ(host.events()[0].payload, nlohmann::json({{"at_ms", 42'000}}));
}

TEST(ClipSink, DiscardsRemovalsAndStoredClips) {
  RecordingHost host;
  ClipSink sink(host.hooks());
  sink.discarded("ref-1");
  sink.removed("ref-2");
  const auto events = host.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "sdk-clip-discarded");
  EXPECT_EQ(events[0].payload, nlohmann::json({{"sample_ref", "ref-1"}}));
  EXPECT_EQ(events[1].name, "sdk-clip-removed");
  EXPECT_EQ(events[1].payload, nlohmann::json({{"sample_ref", "ref-2"}}));

  host.answer_with("{}");
  sink.put({{1, 2, 3, 250}, "de", "ref-3", 0.75F});
  sink.put({{9}, "en", "ref-4", std::numeric_limits<float>::quiet_NaN()});
  sink.put({{}, "fr", "ref-5", std::numeric_limits<float>::infinity()});
  const auto calls = host.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].name, "clip_store.put");
  EXPECT_EQ(calls[0].args.dump(), R"({"client_sample_ref":"ref-3","confidence":0.75,"language":"de"})");
  EXPECT_EQ(calls[0].bytes, (std::vector<std::uint8_t>{1, 2, 3, 250}));
  EXPECT_EQ(calls[1].args.dump(), R"({"client_sample_ref":"ref-4","confidence":null,"language":"en"})");
  EXPECT_EQ(calls[1].bytes, (std::vector<std::uint8_t>{9}));
  EXPECT_TRUE(calls[2].args.at("confidence").is_null());
  EXPECT_TRUE(calls[2].bytes.empty());
}

// Without a host-call function, or once the hooks are closed, clips and events are lost quietly.
TEST(ClipSink, NothingReachesAClosedHost) {
  ClipSink detached(std::make_shared<HostHooks>(nullptr, nullptr, nullptr));
  detached.put({{1}, "de", "r", 1.0F});
  detached.activity();

  RecordingHost host;
  ClipSink sink(host.hooks());
  host.hooks()->close();
  sink.put({{1}, "de", "r", 1.0F});
  sink.removed("r");
  EXPECT_TRUE(host.calls().empty());
  EXPECT_TRUE(host.events().empty());
}

TEST(ClipSink, CollectorFlagFollowsTheHostState) {
  RecordingHost host;
  ClipSink sink(host.hooks());
  const auto flag = sink.collector_active();
  ASSERT_TRUE(flag);
  HostState consent;
  consent.clip_consent = true;
  host_state::set(consent);
  EXPECT_TRUE(flag->load());
  consent.clip_collector = false;
  host_state::set(consent);
  EXPECT_FALSE(flag->load());
  host_state::set(HostState{});
  EXPECT_FALSE(flag->load());
}

}  // namespace
}  // namespace kavrel::host
