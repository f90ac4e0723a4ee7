/*
 * Runs `setup_app` against a fake host and a scripted engine, then checks which engine operations
 * were sent, in what order, and what the registered listeners do. A test fills the engine's reply
 * table, hands `SetupServices` callbacks that record what happens, runs the setup with its jobs,
 * and reads back the recorded calls, events and window flags. Listeners given to the services are
 * kept by the tests and called later, as the host would call them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "client/auth/oauth_state.h"
#include "client/shell/setup.h"
#include "fake_app.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::client {
namespace {

using testing::FakeApp;
using Json = nlohmann::json;

// An engine that answers from a table and records every call "op args".
struct ScriptedEngine {
  // Keyed by operation name alone, so every call of one operation gets the same reply whatever its
  // arguments. An operation without an entry succeeds with the JSON text "null", so a test lists
  // just the replies it cares about.
  std::map<std::string, std::expected<std::string, setup::OpFailure>> replies;
  std::vector<std::string> calls;
  // The returned callable holds `this`, so the engine must stay in place and outlive the services
  // that use it.
  setup::EngineCall call() {
    return [this](std::string_view op, std::string_view args) -> std::expected<std::string, setup::OpFailure> {
      calls.push_back(std::string(op) + " " + std::string(args));
      auto it = replies.find(std::string(op));
      if (it == replies.end()) return "null";
      return it->second;
    };
  }
  // Matches the start of the "op args" text: an operation name alone accepts any arguments, while
  // a longer prefix also pins the arguments, including their key order and spacing.
  bool called(std::string_view prefix) const {
    for (const auto& c : calls)
      if (c.starts_with(prefix)) return true;
    return false;
  }
};

// The two permissions have opposite defaults. The microphone is asked for just when its status is
// "not_determined"; "denied", a value of the wrong type or a failed query ask nothing. Screen
// capture is asked for unless the reply says true, so a failed query and a reply without that key
// both ask.
TEST(Setup, PermissionStageAsksOnlyWhatIsMissing) {
  struct Case {
    std::expected<std::string, setup::OpFailure> status;
    bool asks_mic;
    bool asks_screen;
  } cases[] = {
      {std::unexpected(setup::OpFailure{"unknown_op", "no such op"}), false, true},
      {R"({"microphone":"not_determined","screen_capture":true})", true, false},
      {R"({"microphone":"denied","screen_capture":false})", false, true},
      {R"({"microphone":"authorized","screen_capture":true})", false, false},
      {R"({"microphone":7})", false, true},
  };
  for (const auto& c : cases) {
    FakeApp app;
    app.run_jobs_at_once = true;
    ScriptedEngine engine;
    engine.replies["audio.permissions"] = c.status;
    setup::SetupServices s;
    s.engine = engine.call();
    setup::setup_app(app, s);
    EXPECT_EQ(engine.called(R"(audio.request_permission {"kind":"microphone"})"), c.asks_mic);
    EXPECT_EQ(engine.called(R"(audio.request_permission {"kind":"screen_capture"})"), c.asks_screen);
  }
}

TEST(Setup, StagesRunInOrderAndFailuresDoNotStopThem) {
  FakeApp app;
  app.run_jobs_at_once = true;
  ScriptedEngine engine;
  engine.replies["audio.permissions"] = R"({"microphone":"authorized","screen_capture":true})";
  // Two stages in the middle fail, yet the operations after each of them still have to appear in
  // the list below.
  engine.replies["audio.set_pipeline_device"] = std::unexpected(setup::OpFailure{"io", "device gone"});
  engine.replies["mt.init"] = std::unexpected(setup::OpFailure{"timeout", "no answer"});
  std::vector<std::string> order;
  setup::SetupServices s;
  s.engine = engine.call();
  s.attach_render_guard = [&](std::string_view l) { order.push_back("render:" + std::string(l)); };
  s.attach_host_seams = [&] { order.push_back("seams"); };
  s.spawn_host_sync = [&] { order.push_back("sync"); };
  s.start_account = [&] { order.push_back("account"); };
  s.hotword_dir = "/data/kavrel/hotwords";
  setup::setup_app(app, s);
  EXPECT_EQ(order, (std::vector<std::string>{"render:main", "render:overlay", "seams", "sync", "account"}));
  std::vector<std::string> ops;
  // Keeps the operation name: the recorder puts a space after it even when the arguments are
  // empty, so the search finds one.
  for (const auto& c : engine.calls) ops.push_back(c.substr(0, c.find(' ')));
  EXPECT_EQ(ops, (std::vector<std::string>{"audio.permissions", "audio.set_pipeline_device", "audio.start_services",
                                           "mt.init", "hotword.initialize"}));
  // No saved microphone: the call is made with null.
  EXPECT_TRUE(engine.called(R"(audio.set_pipeline_device {"device_id":null,"lane":"mic"})"));
  EXPECT_TRUE(engine.called(R"(hotword.initialize {"deploy_bundled":true,"dict_dir":"/data/kavrel/hotwords"})"));
}

TEST(Setup, SavedMicrophoneAndLaunchLinks) {
  FakeApp app;
  app.run_jobs_at_once = true;
  ScriptedEngine engine;
  std::function<void(std::string_view)> listener;
  setup::SetupServices s;
  s.engine = engine.call();
  s.saved_mic_device = [] { return std::optional<std::string>("mic-7"); };
  s.listen_deep_links = [&](std::function<void(std::string_view)> f) { listener = std::move(f); };
  // The first link yields no event; the second carries an error, which becomes the single
  // "auth-error" expected below.
  s.launch_links = {"kavrel://open/settings", "kavrel://auth/callback#error=cancelled"};
  // With no overlay window in the host, the setup must still get through to the links.
  app.windows.erase("overlay");
  setup::setup_app(app, s);
  EXPECT_TRUE(engine.called(R"(audio.set_pipeline_device {"device_id":"mic-7","lane":"mic"})"));
  ASSERT_EQ(app.names(), std::vector<std::string>{"auth-error"});
  EXPECT_EQ(Json::parse(app.events[0].payload), "cancelled");
  // Later links arrive through the listener and bring the main window forward.
  ASSERT_TRUE(listener);
  app.windows["main"].visible = false;
  listener(R"(["kavrel://open"])");
  EXPECT_TRUE(app.windows["main"].visible);
}

TEST(Setup, EachSessionExpiryPurgesTheCollectorAndClearsTheEngineClips) {
  struct Case {
    std::expected<std::string, setup::OpFailure> clear;
    bool warned;
  } cases[] = {
      {"null", false},
      {std::unexpected(setup::OpFailure{"unknown_op", "no such op"}), false},
      {std::unexpected(setup::OpFailure{"engine", "store locked"}), true},
  };
  for (const auto& c : cases) {
    FakeApp app;
    ScriptedEngine engine;
    engine.replies["audio.clip_clear"] = c.clear;
    std::function<void()> listener;
    int purges = 0;
    setup::SetupServices s;
    s.engine = engine.call();
    // The listener is still empty when the account starts, which proves the order of the two
    // steps.
    s.start_account = [&] { EXPECT_FALSE(listener) << "listener registered before the token manager started"; };
    s.listen_session_expired = [&](std::function<void()> f) { listener = std::move(f); };
    s.purge_collection = [&] { ++purges; };
    setup::setup_app(app, s);
    // Drains the jobs left by the setup, so that a clearing seen later can come from nothing but
    // an expiry.
    app.run_jobs();
    ASSERT_TRUE(listener);
    EXPECT_FALSE(engine.called("audio.clip_clear"));
    // Capturing starts after the setup, so warnings logged during it do not count.
    kavrel::testing::CapturedLog log(log::Level::warn);
    listener();
    listener();
    // The purge happens in the listener itself; the clearing waits for its task.
    EXPECT_EQ(purges, 2);
    EXPECT_FALSE(engine.called("audio.clip_clear"));
    app.run_jobs();
    EXPECT_EQ(std::count(engine.calls.begin(), engine.calls.end(), "audio.clip_clear {}"), 2);
    // Compares in both directions: "unknown_op" must leave no warning, while "store locked" must
    // leave one.
    EXPECT_EQ(log.contains("[COLLECT] engine clips not cleared on session expiry: store locked"), c.warned);
  }
}

}  // namespace
}  // namespace kavrel::client
