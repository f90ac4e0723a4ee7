// The engine's training-sample sink: the sample's text and the two events the host receives.
#include "engine/pipeline/collect/engine_sample_sink.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/host/host_hooks.h"
#include "engine/host/host_state.h"

namespace kavrel::pipeline::collect {
namespace {

std::vector<std::pair<std::string, std::string>> g_events;

void on_event(void*, const char* name, const char* payload) { g_events.emplace_back(name, payload); }

TrainingSample sample() {
  TrainingSample s;
  s.sample_id = "3f2a";
  s.source_text = "gg \"wp\"";
  s.translated_text = "bien joué";
  s.source_lang = "en";
  s.target_lang = "fr";
  s.processing_mode = "cloud";
  return s;
}

TEST(EngineSampleSink, TheSampleTextKeepsItsKeyOrderAndLeavesOutWhatIsAbsent) {
  TrainingSample s = sample();
  EXPECT_EQ(pending_sample_text(s),
            R"({"sample_id":"3f2a","source_text":"gg \"wp\"","translated_text":"bien joué","source_lang":"en",)"
            R"("target_lang":"fr","processing_mode":"cloud","queued_at":0,"attempts":0})");
  s.domain = "gaming";
  s.mt_latency_ms = 120;
  s.collection_metadata = std::make_shared<const kavrel::json::Value>(kavrel::json::Value{{"asr_confidence", 0.5}});
  EXPECT_EQ(pending_sample_text(s),
            R"({"sample_id":"3f2a","source_text":"gg \"wp\"","translated_text":"bien joué","source_lang":"en",)"
            R"("target_lang":"fr","processing_mode":"cloud","domain":"gaming","mt_latency_ms":120,)"
            R"("collection_metadata":{"asr_confidence":0.5},"queued_at":0,"attempts":0})");
}

TEST(EngineSampleSink, SamplesReachTheHostOnlyWhileItsStateWantsThem) {
  g_events.clear();
  auto hooks = std::make_shared<host::HostHooks>(nullptr, &on_event, nullptr);
  EngineSampleSink sink(hooks);
  host::HostState off;
  host::host_state::set(off);
  EXPECT_FALSE(sink.admit());
  EXPECT_FALSE(sink.submit(sample()));
  EXPECT_TRUE(g_events.empty());

  host::HostState on;
  on.training_samples = true;
  host::host_state::set(on);
  EXPECT_TRUE(sink.admit());
  EXPECT_TRUE(sink.submit(sample()));
  sink.bind("utt-9", "3f2a");
  ASSERT_EQ(g_events.size(), 2U);
  EXPECT_EQ(g_events[0].first, "sdk-training-sample");
  EXPECT_EQ(nlohmann::json::parse(g_events[0].second)["sample_id"], "3f2a");
  EXPECT_EQ(g_events[1], (std::pair<std::string, std::string>{"sdk-training-sample-id",
                                                              R"({"sample_id":"3f2a","utterance_id":"utt-9"})"}));
  host::host_state::set(off);
}

}  // namespace
}  // namespace kavrel::pipeline::collect
