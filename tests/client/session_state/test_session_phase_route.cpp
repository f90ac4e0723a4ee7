// The engine's "session-phase" event from the event router through the
// webview funnel to the session state, and back out as "session-state-changed".

#include <gtest/gtest.h>

#include "client/engine_client/engine_client.h"
#include "client/engine_client/router.h"
#include "client/session_state/session_state.h"
#include "client/webview_host/emit.h"
#include "tests/client/engine_client/fakes.h"
#include "tests/client/shell/fake_app.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::client {
namespace {

// Wires the whole path for one test: route() hands a payload to the router, the seams pass what it
// emits to the emitter, and the emitter updates the state and records into app.events and broker.
// Members are built in declaration order, so app and broker exist before the emitter that refers
// to them. The callbacks capture this, so a Route has to stay where it was built.
struct Route {
  engine_client::testing::FakeSeams seams;
  testing::FakeApp app;
  std::vector<std::string> broker;
  int sessions_ended = 0;
  SessionStateManager state;
  WebviewEmitter emitter{app, EmitReactions{
                                  .broker = [this](std::string_view n, std::string_view) { broker.emplace_back(n); },
                                  .game_tracker = {},
                                  .overlay_enforcement = {},
                                  .voice_out_session_ended = [this] { ++sessions_ended; },
                              }};
  engine_client::RouterContext ctx{std::make_shared<engine_client::Pending>(), seams.seams};

  Route() {
    // Both links have to be in place before the first route(): without the state no change would
    // be announced, and without the sink the router's events would not reach the emitter.
    emitter.attach_session_state(&state);
    seams.seams->attach([this](std::string_view name, std::string_view payload) { emitter.emit(name, payload); });
  }
  void route(std::string_view payload) { engine_client::route_event(ctx, "session-phase", payload); }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : app.events) out.push_back(e.name);
    return out;
  }
};

TEST(SessionPhaseRoute, EngineEventsUpdateTheStateAndAnnounceEachChangeBeforeTheEvent) {
  Route r;
  kavrel::testing::CapturedLog log(log::Level::info);
  r.route(R"({"phase":"preparing","reason":"start"})");
  r.route(R"({"phase":"audio_started","sources":{"desktop":false,"mic":true}})");
  r.route(R"({"phase":"audio_started","sources":{"desktop":false,"mic":true}})");  // no change
  r.route(R"({"phase":"idle","reason":"stopped"})");

  // Four payloads give seven events: two each for preparing, the first audio_started and idle, but
  // one for the repeated audio_started, which changes nothing yet is still forwarded.
  EXPECT_EQ(r.names(), (std::vector<std::string>{"session-state-changed", "session-phase", "session-state-changed",
                                                 "session-phase", "session-phase", "session-state-changed",
                                                 "session-phase"}));
  // Index 2 is the second change. Its payload carried no reason, so "ready" comes from the state.
  EXPECT_EQ(r.app.events[2].payload,
            R"({"activeSources":{"desktop":false,"mic":true},"phase":"running","reason":"ready","seq":2})");
  // The idle payload names no sources; going idle switches both off. The sequence number counts
  // changes, not events, so the repeat leaves this one at 3.
  EXPECT_EQ(r.app.events[5].payload,
            R"({"activeSources":{"desktop":false,"mic":false},"phase":"idle","reason":"stopped","seq":3})");
  EXPECT_EQ(r.broker, r.names());
  EXPECT_EQ(r.state.snapshot().seq, 3u);
  EXPECT_TRUE(log.contains(
      R"([SESSION] phase=Running sources=ActiveSources { mic: true, desktop: false } reason=Some("ready") seq=2)"));
}

TEST(SessionPhaseRoute, AnUnknownPayloadIsLoggedAndStillForwarded) {
  Route r;
  kavrel::testing::CapturedLog log(log::Level::warn);
  r.route(R"({"phase":"paused","why":1})");
  EXPECT_EQ(r.names(), std::vector<std::string>{"session-phase"});
  // Still 0: a payload that is not understood must not use up a sequence number.
  EXPECT_EQ(r.state.snapshot().seq, 0u);
  EXPECT_TRUE(log.contains(R"([SESSION] unknown session-phase payload: {"phase":"paused","why":1})"));
}

TEST(SessionPhaseRoute, TheMuteCommandsStateChangeIsPublishedTheSameWay) {
  Route r;
  r.route(R"({"phase":"audio_started","sources":{"desktop":true,"mic":true}})");
  r.app.events.clear();
  r.broker.clear();
  // The microphone comes first, then the desktop: (false, true) mutes only the microphone, as the
  // payload below shows.
  auto changed = r.state.update_active_sources(false, true);
  ASSERT_TRUE(changed);
  r.emitter.publish_session_state(*changed);
  ASSERT_EQ(r.names(), std::vector<std::string>{"session-state-changed"});
  EXPECT_EQ(r.app.events[0].payload,
            R"({"activeSources":{"desktop":true,"mic":false},"phase":"running","reason":"ready","seq":2})");
  EXPECT_EQ(r.broker, r.names());
}

// Voice output hears of the end of a session from the idle phase, in either
// form of the word, and from nothing else.
TEST(SessionPhaseRoute, OnlyTheIdlePhaseEndsTheVoiceOutputSession) {
  Route r;
  const std::pair<const char*, int> cases[] = {
      {R"({"phase":"preparing"})", 0},         {R"({"phase":"idle"})", 1},  {R"({"phase":{"idle":null}})", 2},
      {R"({"phase":"IDLE"})", 2},              {R"({"phase":{"idle":1}})", 2}, {R"({"phase":"audio_started"})", 2},
      {R"({"state":"idle"})", 2},
  };
  // One Route serves all cases, so the expected numbers are running totals and depend on the
  // order. The object form raises 1 to 2 although the phase was already idle, so a repeated idle
  // counts again; the later cases stay at 2.
  for (const auto& [payload, ended] : cases) {
    r.route(payload);
    EXPECT_EQ(r.sessions_ended, ended) << payload;
  }
}

}  // namespace
}  // namespace kavrel::client
