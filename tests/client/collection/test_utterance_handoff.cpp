// The engine's utterance records handed to the collector: the feedback pair
// and "training-sample-queued" only when a sample was queued, and the event
// only once the windows are attached.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/collection/collector.h"
#include "client/collection/utterance_handoff.h"

namespace kavrel::client::collection {
namespace {

using Json = nlohmann::json;

// Stands in for the real decision whether a sample is queued: a record with a "queued" member
// yields the pair of utterance id and sample id, and other records yield nothing. The override
// never touches the base class, which can therefore be built from empty arguments.
class ScriptedCollector : public Collector {
 public:
  ScriptedCollector() : Collector({}, false, nullptr) {}
  std::optional<std::pair<std::string, std::string>> on_record(const json::Value& payload) override {
    // Recorded before the decision, so the test can check that records which queue nothing are
    // handed over unchanged too.
    seen.push_back(payload);
    if (!payload.contains("queued")) return std::nullopt;
    return std::pair<std::string, std::string>{payload["utterance_id"], payload["queued"]};
  }
  std::vector<Json> seen;
};

TEST(UtteranceHandoff, OnlyAQueuedSampleLeavesAPairAndAnEvent) {
  struct Case {
    const char* name;
    const char* record;
    bool attached;
    const char* registered;  // the sample registered for "u1", nullptr for none
    const char* event;       // the payload emitted, nullptr for none
  };
  const Case cases[] = {
      {"queued", R"({"utterance_id":"u1","queued":"s1"})", true, "s1", R"({"utteranceId":"u1","sampleId":"s1"})"},
      {"nothing queued", R"({"utterance_id":"u1"})", true, nullptr, nullptr},
      {"before the windows attach", R"({"utterance_id":"u1","queued":"s2"})", false, "s2", nullptr},
      {"text needing escapes", R"({"utterance_id":"u1","queued":"s\"3"})", true, "s\"3",
       R"({"utteranceId":"u1","sampleId":"s\"3"})"},
  };
  for (const Case& c : cases) {
    // The registry is shared by the whole process and every case uses "u1". Without the reset,
    // "s1" from the first case would still be found in the second, which expects no pair.
    feedback_registry::reset();
    ScriptedCollector collector;
    std::vector<std::pair<std::string, std::string>> emitted;
    EventSink sink = [&](std::string_view name, std::string_view payload) { emitted.emplace_back(name, payload); };
    // A null sink stands for windows that aren't attached yet. The pair is registered all the
    // same, and only the event is left out.
    hand_off_utterance_record(collector, Json::parse(c.record), c.attached ? &sink : nullptr);

    ASSERT_EQ(collector.seen.size(), 1u) << c.name;
    EXPECT_EQ(collector.seen[0], Json::parse(c.record)) << c.name;
    auto registered = feedback_registry::sample_for("u1");
    if (c.registered) {
      EXPECT_EQ(registered, c.registered) << c.name;
    } else {
      EXPECT_FALSE(registered) << c.name;
    }
    if (c.event) {
      ASSERT_EQ(emitted.size(), 1u) << c.name;
      EXPECT_EQ(emitted[0].first, "training-sample-queued");
      // Compared as text, so the escaping counts as well: the sample id s"3 has to appear as s\"3
      // in the payload.
      EXPECT_EQ(emitted[0].second, c.event) << c.name;  // member order too
    } else {
      EXPECT_TRUE(emitted.empty()) << c.name;
    }
  }
}

TEST(FeedbackRegistry, ResetForgetsEveryPair) {
  feedback_registry::record("a", "1");
  feedback_registry::record("b", "2");
  feedback_registry::reset();
  EXPECT_FALSE(feedback_registry::sample_for("a"));
  EXPECT_FALSE(feedback_registry::sample_for("b"));
  // The registry has to stay usable after a reset, and "a" then gives the new value, not the "1"
  // it held before.
  feedback_registry::record("a", "3");
  EXPECT_EQ(feedback_registry::sample_for("a"), "3");
}

}  // namespace
}  // namespace kavrel::client::collection
