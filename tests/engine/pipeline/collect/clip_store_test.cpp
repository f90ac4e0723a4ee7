#include "engine/pipeline/collect/clip_store.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/host/clip_sink.h"
#include "engine/host/host_state.h"
#include "engine/pipeline/collect/sample_collector.h"
#include "tests/support/common/recording_host.h"
#include "tests/support/common/user_token.h"

namespace kavrel::pipeline::collect {
namespace {

using kavrel::testing::eventually;
using kavrel::testing::RecordingHost;

// The engine's arrangement: the collector reads the collection gate's flag through the host's clip
// sink, and the store hands what it keeps to that sink.
class ClipStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    allow_collection(true);
    host.answer_with("{}");
  }
  void TearDown() override { allow_collection(false); }

  static void allow_collection(bool on) {
    host::HostState state;
    state.clip_consent = on;
    host::host_state::set(state);
  }
  std::vector<RecordingHost::Call> puts() const {
    std::vector<RecordingHost::Call> out;
    for (auto& c : host.calls())
      if (c.name == "clip_store.put") out.push_back(c);
    return out;
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (auto& e : host.events()) out.push_back(e.name);
    return out;
  }

  RecordingHost host;
  std::shared_ptr<host::ClipSink> sink = std::make_shared<host::ClipSink>(host.hooks());
  std::shared_ptr<SampleCollector> collector = std::make_shared<SampleCollector>(sink->collector_active());
  const std::vector<float> second = std::vector<float>(16000, 0.25F);
};

TEST_F(ClipStoreTest, KeptAndFlaggedClipsReachTheHostsStoreWithTheirReferenceAndAudio) {
  auto store = ClipStore::start(collector, sink);
  ASSERT_TRUE(store) << store.error();
  ASSERT_EQ(collector->keep(second, "hello", "c1", ClipReason::LowAsr, 0.5F), ClipReason::LowAsr);
  ASSERT_TRUE(collector->capture_rolling(second, "again", true, "c2", 0.25F));
  ASSERT_EQ(collector->flag_user_clip("c2"), ClipReason::UserFlagged);
  ASSERT_TRUE(eventually([&] { return puts().size() == 2; }));

  const auto calls = puts();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& c = calls[i];
    EXPECT_EQ(c.args.at("client_sample_ref"), i == 0 ? "c1" : "c2");
    EXPECT_FLOAT_EQ(c.args.at("confidence").get<float>(), i == 0 ? 0.5F : 0.25F);
    EXPECT_TRUE(c.args.contains("language"));
    // The collector's WAV, whole: the header and one second of 16-bit samples.
    ASSERT_EQ(c.bytes.size(), 44U + 32000U);
    EXPECT_EQ(std::string(c.bytes.begin(), c.bytes.begin() + 4), "RIFF");
  }
  // Activity is reported with the clips (at most once a second, so at least once here).
  const auto names = event_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "sdk-clip-activity"), names.end());
  // The receiver belongs to the running store: a second store cannot take it.
  auto second_store = ClipStore::start(collector, sink);
  ASSERT_FALSE(second_store);
  EXPECT_EQ(second_store.error(), "the collector's clips are already taken");
}

// A clip kept while collection was on but reaching the store after the user stopped it is not stored.
TEST_F(ClipStoreTest, AClipThatArrivesAfterCollectionStoppedIsDiscarded) {
  ASSERT_EQ(collector->keep(second, "hello", "late", ClipReason::Baseline, 0.9F), ClipReason::Baseline);
  allow_collection(false);
  auto store = ClipStore::start(collector, sink);
  ASSERT_TRUE(store) << store.error();
  ASSERT_TRUE(eventually([&] {
    for (auto& e : host.events())
      if (e.name == "sdk-clip-discarded" && e.payload == nlohmann::json({{"sample_ref", "late"}})) return true;
    return false;
  }));
  EXPECT_TRUE(puts().empty());
}

// The store ends with its owner even while the collector, and so the clip channel, lives on.
TEST_F(ClipStoreTest, ReleasingTheStoreEndsItsThreadWhileTheCollectorLives) {
  auto store = ClipStore::start(collector, sink);
  ASSERT_TRUE(store) << store.error();
  store->reset();
  // Nothing takes clips any more: keeping one is refused, as with a closed channel.
  EXPECT_EQ(collector->keep(second, "hello", "c1", ClipReason::LowAsr, 0.5F), ClipReason::None);
  EXPECT_TRUE(puts().empty());
}

// Stopping collection through the host state clears every registered collector's held utterances.
TEST_F(ClipStoreTest, TheCollectionGateClearsARegisteredCollector) {
  host::collection_gate::register_collector(collector);
  ASSERT_TRUE(collector->capture_rolling(second, "held", true, "r1", 0.5F));
  allow_collection(false);
  EXPECT_TRUE(collector->rolling_ids().empty());
  // Without consent nothing is held again.
  EXPECT_FALSE(collector->capture_rolling(second, "held", true, "r2", 0.5F));
}

}  // namespace
}  // namespace kavrel::pipeline::collect
