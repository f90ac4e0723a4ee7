// The event router over scripted services.

#include <gtest/gtest.h>

#include "client/engine_client/engine_client.h"
#include "client/engine_client/router.h"
#include "tests/client/engine_client/fakes.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::client::engine_client {
namespace {

using testing::FakeSeams;
using testing::Webview;
using json::Value;

// Routes named events with JSON text and watches two sinks: the journal, where the fake services
// note their calls, and the webview, which keeps what was forwarded. A payload is parsed first,
// then handed to its service and, for some events, passed on to the webview under the same name.
// Forwarding needs an attached emitter, so tests that expect webview events call attach before
// routing. The feedback registry is reached through free functions and not through the fixture, so
// the tests use utterance ids of their own.
struct RouterTest : ::testing::Test {
  FakeSeams f;
  Webview webview;
  // Initialised from f, which therefore has to be declared above it.
  RouterContext ctx{std::make_shared<Pending>(), f.seams};

  void route(std::string_view name, std::string_view payload) { route_event(ctx, name, payload); }
  std::vector<std::string> forwarded() {
    std::vector<std::string> names;
    for (auto& e : webview.snapshot()) names.push_back(e.first);
    return names;
  }
};

TEST_F(RouterTest, EachEventReachesItsServiceAndOnlyTheTableSaysWhichGoOn) {
  f.seams->attach(webview.emitter());
  struct Case {
    const char* name;
    const char* payload;
    // The complete list of service calls in order; an empty list demands that no fake noted a
    // call.
    std::vector<std::string> journal;
    bool forwarded;
  };
  // The first two sdk-clip-removed rows differ in the type of sample_ref: a number leads to no
  // removal. The sdk-op-result row names an id that is not in Pending, so it leaves no trace here.
  const Case cases[] = {
      {"translation-result", R"({"text":"x"})", {"collector:translation", "voice:route translation-result"}, true},
      {"npc-state", R"({"kind":"event"})", {"collector:npc_state", "voice:route npc-state"}, true},
      {"asr-result", "{}", {"collector:asr_result", "voice:route asr-result"}, true},
      {"session-phase", "{}", {"collector:session_phase", "voice:route session-phase"}, true},
      {"utterance-record", "{}", {"collector:record"}, false},
      {"sdk-clip-removed", R"({"sample_ref":"r1"})", {"clips:remove r1"}, false},
      {"sdk-clip-removed", R"({"sample_ref":7})", {}, false},
      {"sdk-clip-discarded", R"({"sample_ref":"r2"})", {}, false},
      {"sdk-training-sample-id", R"({"utterance_id":"u","sample_id":3})", {}, false},
      {"sdk-telemetry", R"({"kind":"x"})", {"telemetry:read"}, false},
      {"sdk-ocr-frame", "{}", {"ocr:frame"}, false},
      {"sdk-ocr-session", "{}", {"ocr:session_event"}, false},
      {"sdk-token-invalidated", "{}", {}, false},  // signed out: nothing
      {"sdk-op-result", R"({"request_id":5,"ok":true})", {}, false},
      {"audio-devices-changed", "{}", {"devices:notify"}, true},  // no voice-out step
      {"tts-state", "{}", {"voice:route tts-state"}, false},      // taken by voice out
      {"some-other-event", "[1,2]", {"voice:route some-other-event"}, true},
  };
  for (const Case& c : cases) {
    // The journal is compared whole and so starts empty for each row, while the webview keeps
    // collecting and is measured against its size before the call.
    f.journal.lines.clear();
    const auto before = webview.snapshot().size();
    route(c.name, c.payload);
    EXPECT_EQ(f.journal.snapshot(), c.journal) << c.name << " " << c.payload;
    const auto after = webview.snapshot();
    ASSERT_EQ(after.size(), before + (c.forwarded ? 1 : 0)) << c.name;
    if (c.forwarded) {
      EXPECT_EQ(after.back().first, c.name);
      // The payload must arrive as the very text that was routed.
      EXPECT_EQ(after.back().second, c.payload);
    }
  }
}

TEST_F(RouterTest, RecordsModeDropsTheEnginesOwnClipAndSampleEvents) {
  f.seams->attach(webview.emitter());
  // While records are active neither event may have an effect. The same sample event is sent again
  // after the flag is cleared, which shows that the flag decides and not the payload.
  f.seams->collector->records_active = true;
  route("sdk-clip-removed", R"({"sample_ref":"r1"})");
  route("sdk-training-sample-id", R"({"utterance_id":"u9","sample_id":"s9"})");
  EXPECT_TRUE(f.journal.snapshot().empty());
  EXPECT_EQ(collection::feedback_registry::sample_for("u9"), std::nullopt);
  f.seams->collector->records_active = false;
  route("sdk-training-sample-id", R"({"utterance_id":"u9","sample_id":"s9"})");
  EXPECT_EQ(collection::feedback_registry::sample_for("u9"), "s9");
  EXPECT_TRUE(webview.snapshot().empty());
}

TEST_F(RouterTest, AnUnreadablePayloadIsDroppedWithOneWarning) {
  f.seams->attach(webview.emitter());
  kavrel::testing::CapturedLog log(log::Level::warn);
  // The text breaks off inside a string, so parsing fails before the collector or the webview is
  // reached.
  route("translation-result", R"({"text":"trunc)");
  EXPECT_TRUE(f.journal.snapshot().empty());
  EXPECT_TRUE(webview.snapshot().empty());
  auto lines = log.snapshot();
  ASSERT_EQ(lines.size(), 1u);
  // Only the start of the line is compared, since the parser's own wording follows it.
  EXPECT_NE(lines[0].find("[ENGINE] event translation-result: unreadable payload: "), std::string::npos) << lines[0];
}

TEST_F(RouterTest, EventsBeforeAttachAreConsumedButNotQueued) {
  route("translation-result", "{}");
  // The service gets its event although no emitter is attached yet.
  EXPECT_EQ(f.journal.snapshot().front(), "collector:translation");
  f.seams->attach(webview.emitter());
  route("session-phase", "{}");
  // The event routed before the attach is not replayed.
  EXPECT_EQ(forwarded(), std::vector<std::string>{"session-phase"});
}

TEST_F(RouterTest, TheFirstAttachedEmitterStays) {
  Webview second;
  f.seams->attach(webview.emitter());
  // A second attach neither replaces the first emitter nor adds to it.
  f.seams->attach(second.emitter());
  route("x-event", "{}");
  EXPECT_EQ(forwarded().size(), 1u);
  EXPECT_TRUE(second.snapshot().empty());
}

TEST_F(RouterTest, AQueuedSampleIsAnnouncedToTheWebview) {
  f.seams->attach(webview.emitter());
  // The record event itself is not forwarded. The single event that arrives has another name and
  // carries the id pair, which is also registered so that the sample can be looked up by its
  // utterance.
  route("utterance-record", R"({"queue":true})");
  auto events = webview.snapshot();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "training-sample-queued");
  EXPECT_EQ(events[0].second, R"({"utteranceId":"utt-1","sampleId":"sample-1"})");
  EXPECT_EQ(collection::feedback_registry::sample_for("utt-1"), "sample-1");
}

TEST_F(RouterTest, ARejectedTokenIsExpiredAndRefreshedOnTheRuntime) {
  // Signing in comes first, because the event does nothing while signed out.
  f.tokens->sign_in("user-1", "tok");
  kavrel::testing::CapturedLog log(log::Level::info);
  route("sdk-token-invalidated", "{}");
  EXPECT_EQ(f.journal.snapshot().front(), "tokens:expired");
  // The expiry is in the journal once route returns, but the refresh runs on the runtime and has
  // to be waited for.
  ASSERT_TRUE(f.journal.wait_for("tokens:get_valid_token"));
  // The log line may come after the journal entry, so it needs a wait of its own: 2000 rounds of 5
  // ms, about 10 seconds at most.
  for (int i = 0; i < 2000 && !log.contains("[ENGINE] the server rejected the token; refreshed"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(log.contains("[ENGINE] the server rejected the token; refreshed"));
}

TEST_F(RouterTest, ClipActivityStampsTheUploaderSignals) {
  // Cleared first, so that an earlier value cannot pass for the new stamp.
  f.clips->signals()->last_activity = 0;
  route("sdk-clip-activity", "{}");
  EXPECT_GT(f.clips->signals()->last_activity.load(), 1'600'000'000U);
}

TEST_F(RouterTest, ForwardsInOrderFromOneThread) {
  f.seams->attach(webview.emitter());
  // Position i must hold seq i, so a forward that let a later event overtake an earlier one would
  // fail here.
  for (int i = 0; i < 200; ++i) route("translation-result", "{\"seq\":" + std::to_string(i) + "}");
  auto events = webview.snapshot();
  ASSERT_EQ(events.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(Value::parse(events[i].second)["seq"], i);
}

}  // namespace
}  // namespace kavrel::client::engine_client
