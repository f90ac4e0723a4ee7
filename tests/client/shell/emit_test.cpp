/*
 * Checks what becomes of an event between emit() and the windows: some names are rewritten or
 * dropped, some set off a reaction or a change of session state, and others pass straight through.
 * Funnel joins an emitter to a recording app, a session state and callbacks that append to
 * vectors, so a test emits by name and then compares what was delivered with what the broker
 * heard. The session state has to be attached before "session-phase" events can produce
 * "session-state-changed". The last test drives a SessionStateManager directly, without an
 * emitter.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/session_state/session_state.h"
#include "client/webview_host/emit.h"
#include "fake_app.h"

namespace kavrel::client {
namespace {

using testing::FakeApp;
using Json = nlohmann::json;

// The emitter is declared last because it takes the app and callbacks that write to the vectors.
// Members are destroyed in reverse order, so everything it refers to outlives it. The callbacks
// hold this, so a Funnel has to stay where it was built.
struct Funnel {
  FakeApp app;
  std::vector<std::string> broker;
  std::vector<bool> enforcement;
  SessionStateManager state;
  WebviewEmitter emitter{app, EmitReactions{
                                  .broker = [this](std::string_view n, std::string_view) { broker.emplace_back(n); },
                                  .game_tracker = {},
                                  .overlay_enforcement = [this](bool on) { enforcement.push_back(on); },
                                  .voice_out_session_ended = {},
                              }};
  Funnel() { emitter.attach_session_state(&state); }
};

// The kind picks the event name, and the member of the same name becomes the body: kind "event"
// with {"game":"x"} under "event" arrives as "gaming-mode-event" with {"game":"x"}. A member that
// is present but null is delivered as null, while a missing one drops the event.
TEST(WebviewEmit, NpcStateRewrites) {
  struct Case {
    const char* payload;
    const char* delivered;  // nullptr: nothing delivered
    const char* body;
  } cases[] = {
      {R"({"kind":"event","event":{"game":"x"}})", "gaming-mode-event", R"({"game":"x"})"},
      {R"({"kind":"status","status":{"on":true}})", "gaming-mode-state-changed", R"({"on":true})"},
      {R"({"kind":"status","status":null})", "gaming-mode-state-changed", "null"},
      {R"({"kind":"status"})", nullptr, nullptr},
      {R"({"kind":"other","event":1})", nullptr, nullptr},
      {R"({"kind":7,"event":1})", nullptr, nullptr},
      {R"([1,2])", nullptr, nullptr},
      {"not json", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    Funnel f;
    f.emitter.emit("npc-state", c.payload);
    if (c.delivered == nullptr) {
      EXPECT_TRUE(f.app.events.empty()) << c.payload;
      // A payload that cannot be rewritten is dropped before the broker as well, not just before
      // the windows.
      EXPECT_TRUE(f.broker.empty()) << c.payload;
    } else {
      ASSERT_EQ(f.app.events.size(), 1u) << c.payload;
      EXPECT_EQ(f.app.events[0].name, c.delivered);
      // Both sides are parsed, so spacing and key order in the delivered body do not matter.
      EXPECT_EQ(Json::parse(f.app.events[0].payload), Json::parse(c.body));
      EXPECT_EQ(f.broker, std::vector<std::string>{c.delivered});
    }
  }
}

// Calling emit() with either name directly delivers nothing, so pages see these events only as
// rewritten "npc-state". The step below it, emit_to_webview(), takes the name as it is.
TEST(WebviewEmit, GamingNamesOnlyThroughTheRewriteOrTheLowerStep) {
  Funnel f;
  f.emitter.emit("gaming-mode-event", "{}");
  f.emitter.emit("gaming-mode-state-changed", "{}");
  EXPECT_TRUE(f.app.events.empty());
  f.emitter.emit_to_webview("gaming-mode-event", "{}");
  EXPECT_EQ(f.app.names(), std::vector<std::string>{"gaming-mode-event"});
}

TEST(WebviewEmit, SessionPhaseDerivesStateChangesBeforeTheEventItself) {
  Funnel f;
  f.emitter.emit("session-phase", R"({"phase":"audio_started","sources":{"mic":true}})");
  f.emitter.emit("session-phase", R"({"phase":"audio_started","sources":{"mic":true}})");
  f.emitter.emit("session-phase", R"({"phase":"idle"})");
  f.emitter.emit("session-phase", R"({"phase":"running"})");
  // Four emits give six events. The first start and the idle each put a state change ahead of the
  // event; the repeated start changes nothing and "running" is not a known phase, so those two
  // arrive alone. This makes events[3] the state change for idle.
  EXPECT_EQ(f.app.names(), (std::vector<std::string>{"session-state-changed", "session-phase", "session-phase",
                                                     "session-state-changed", "session-phase", "session-phase"}));
  Json first = Json::parse(f.app.events[0].payload);
  EXPECT_EQ(first, Json::parse(R"({"phase":"running","activeSources":{"mic":true,"desktop":false},
                                   "reason":"ready","seq":1})"));
  // Built as a JSON value: members in byte order.
  EXPECT_EQ(f.app.events[0].payload,
            R"({"activeSources":{"desktop":false,"mic":true},"phase":"running","reason":"ready","seq":1})");
  Json idle = Json::parse(f.app.events[3].payload);
  EXPECT_EQ(idle["phase"], "idle");
  EXPECT_EQ(idle["reason"], "");  // no reason given: the empty text, not null
  EXPECT_EQ(idle["seq"], 2);
  // The broker hears the derived state changes too, not only the events passed to emit().
  EXPECT_EQ(f.broker.size(), f.app.events.size());
}

// No state is attached and all reactions are empty, so the emitter must cope with both being
// absent and still deliver.
TEST(WebviewEmit, WithoutStateTheEventsStillArrive) {
  FakeApp app;
  WebviewEmitter emitter(app, {});
  emitter.emit("session-phase", R"({"phase":"preparing"})");
  emitter.emit("gaming-overlay-active", "true");
  EXPECT_EQ(app.names(), (std::vector<std::string>{"session-phase", "gaming-overlay-active"}));
}

TEST(WebviewEmit, OverlayEnforcementFollowsBooleansOnly) {
  Funnel f;
  f.emitter.emit("gaming-overlay-active", "true");
  f.emitter.emit("gaming-overlay-active", "1");
  f.emitter.emit("gaming-overlay-active", "false");
  // The payload 1 is valid JSON but not a boolean, so it is not taken for true and causes no
  // reaction.
  EXPECT_EQ(f.enforcement, (std::vector<bool>{true, false}));
  EXPECT_EQ(f.app.events.size(), 3u);  // the reaction never suppresses delivery
}

// FakeApp refuses the name because of the space and records nothing. The broker is told anyway, so
// its call does not depend on delivery succeeding.
TEST(WebviewEmit, RefusedNameStillReachesTheBroker) {
  Funnel f;
  f.emitter.emit("bad name", "{}");
  EXPECT_TRUE(f.app.events.empty());
  EXPECT_EQ(f.broker, std::vector<std::string>{"bad name"});
}

TEST(SessionState, TransitionsReportOnlyChanges) {
  SessionStateManager m;
  ASSERT_TRUE(m.begin_preparing("start"));
  EXPECT_FALSE(m.begin_preparing("start"));
  EXPECT_TRUE(m.begin_preparing("again"));
  auto running = m.mark_audio_started(false, true);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->seq, 3u);
  EXPECT_EQ(running->phase, SessionPhase::running);
  EXPECT_TRUE(m.set_idle("stop"));
  EXPECT_FALSE(m.set_idle("stop"));
  // Six calls, four changes: the repeated "start" and the second idle took no number.
  EXPECT_EQ(m.snapshot().seq, 4u);
}

}  // namespace
}  // namespace kavrel::client
