// "session.start" through the C interface on the engine's own pipeline: the start task runs its
// phases on the real recognizer and the stand-in service up to the audio start. These tests run
// without a sound server; the road with one is the capture road test.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/common/scoped_env.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/devcloud/devcloud_fixture.h"
#include "tests/support/engine_host/engine_host.h"
#include "tests/support/road/road_fixture.h"
#include "tests/support/road/road_support.h"

namespace kavrel::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class SessionStartRoad : public RoadTest {
 protected:
  void SetUp() override {
    auto made = TempDir::create("kavrel-start-");
    ASSERT_TRUE(made) << made.error();
    home.emplace(std::move(*made));
    // No sound server answers here, whatever the machine runs.
    no_sound_server.emplace("PULSE_SERVER", "unix:" + (home->path() / "no-pulse" / "native").string());
    ASSERT_NO_FATAL_FAILURE(open_host());
  }

  // The events of the session, as (name, payload) in order, up to and including `last`.
  std::vector<std::pair<std::string, json>> session_events() const {
    static const std::vector<std::string> kept{"session-phase",       "translation-started", "pipeline-init-status",
                                               "pipeline-init-error", "pipeline-start-error", "pipeline-ready",
                                               "translation-stopped"};
    std::vector<std::pair<std::string, json>> out;
    for (const auto& e : host->events()) {
      if (std::ranges::find(kept, e.name) == kept.end()) continue;
      out.emplace_back(e.name, json::parse(e.payload));
    }
    return out;
  }

  // The "pipeline-init-status" rows of one component, as "status: message".
  std::vector<std::string> status_rows(std::string_view component) const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : session_events()) {
      if (name == "pipeline-init-status" && payload["component"] == component)
        out.push_back(payload["status"].get<std::string>() + ": " + payload["message"].get<std::string>());
    }
    return out;
  }

  json state() { return json::parse(*host->invoke("session.state").out); }

  std::optional<RoadHome> home;
  std::optional<ScopedEnv> no_sound_server;
};

// Signed in, with the English recognizer installed: the start checks the cloud, loads the real
// models, finds a usable recognizer and fails only at the audio start, for want of a sound server.
TEST_F(SessionStartRoad, RunsItsPhasesOnTheRealRecognizerUpToTheAudioStart) {
  install_road_models(home->data_home());
  ASSERT_NO_FATAL_FAILURE(sign_in_player());
  auto r = host->invoke("session.start", R"({"desktop_enabled": true, "settings": {"languages": {
      "native": "ja", "mic_language": "en", "desktop_language": "en"}}})");
  ASSERT_TRUE(r.out) << sdk->last_error_text().value_or("");
  json started = json::parse(*r.out);
  // The reply carries the settings the session starts with.
  EXPECT_EQ(started["settings"]["languages"]["native"], "ja");
  started.erase("settings");
  EXPECT_EQ(started, json({{"claimed", true}}));
  ASSERT_TRUE(host->wait_for_events("pipeline-start-error", 1, 60s));
  ASSERT_TRUE(host->wait_for_events("session-phase", 2));

  const auto events = session_events();
  ASSERT_GE(events.size(), 4U);
  EXPECT_EQ(events[0], (std::pair<std::string, json>{"session-phase", {{"phase", "preparing"}, {"reason", "start"}}}));
  EXPECT_EQ(events[1].first, "translation-started");
  EXPECT_EQ(status_rows("cloud"), (std::vector<std::string>{"checking: Checking cloud connection...",
                                                            "ready: Cloud connected"}));
  EXPECT_EQ(status_rows("asr"), (std::vector<std::string>{"loading: Loading models...", "ready: Models loaded"}));
  // The recognizer of the desktop language was built from the installed model.
  EXPECT_TRUE(host->wait_for_log("Auto-selected ASR model 'sherpa/"));
  const auto tail = std::vector(events.end() - 2, events.end());
  EXPECT_EQ(tail[0].first, "pipeline-start-error");
  EXPECT_TRUE(tail[0].second.get<std::string>().starts_with(
      "Audio error: Audio device layer error: cannot reach the sound server"))
      << tail[0].second;
  EXPECT_EQ(tail[1], (std::pair<std::string, json>{"session-phase", {{"phase", "idle"}, {"reason", "start_error"}}}));
  EXPECT_TRUE(host->events_named("pipeline-ready").empty());
  EXPECT_EQ(state()["state"], "ready") << "a failed audio start leaves the lifecycle where it was";
}

// Without any recognizer on the machine and without the service: the cloud check reports it, the
// model check cannot download (no resource store here), and the start ends in the no-model error.
TEST_F(SessionStartRoad, WithoutModelsOrServiceItEndsInTheNoModelError) {
  ASSERT_EQ(host->create(), KAVREL_SDK_OK);
  ASSERT_TRUE(host->invoke("session.start", R"({"mic_enabled": true, "settings": {"languages": {
      "native": "en", "mic_language": "ru", "desktop_language": "ru"}}})").out);
  ASSERT_TRUE(host->wait_for_events("translation-stopped", 1, 60s));
  EXPECT_EQ(status_rows("cloud"), (std::vector<std::string>{"checking: Checking cloud connection...",
                                                            "unavailable: The Kavrel cloud service is not answering"}));
  EXPECT_TRUE(host->wait_for_log("[ASR-CHECK] Model for ru missing, attempting (re-)download"));
  EXPECT_TRUE(host->wait_for_log("[ASR-CHECK] Failed to auto-download ASR model for ru: "));
  EXPECT_EQ(host->events_named("pipeline-start-error").at(0).payload,
            R"("No speech-recognition model is available (it may be corrupt or still downloading). Check your )"
            R"(connection and try again.")");
  const auto events = session_events();
  EXPECT_EQ(events.back().first, "translation-stopped");
  // The lifecycle goes back right after the outcome events.
  for (int i = 0; i < 6000 && state()["state"] != "uninit"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(state()["state"], "uninit");
}

// A start while one is in flight is not claimed; a stop during the model load ends the start with a
// log line and no outcome event, and the next start reuses the loaded pipeline.
TEST_F(SessionStartRoad, StopDuringTheLoadCancelsAndTheNextStartIsInstant) {
  install_road_models(home->data_home());
  ASSERT_EQ(host->create(), KAVREL_SDK_OK);
  const char* kStart = R"({"desktop_enabled": true, "settings": {"languages": {
      "native": "ja", "mic_language": "en", "desktop_language": "en"}}})";
  ASSERT_TRUE(host->invoke("session.start", kStart).out);
  json second = json::parse(*host->invoke("session.start", kStart).out);
  second.erase("settings");  // the settings snapshot the reply carries
  EXPECT_EQ(second, json({{"claimed", false}}));
  // Loading has begun: stop now.
  ASSERT_TRUE(host->wait_for_log("Loading models before starting audio capture"));
  ASSERT_TRUE(host->invoke("session.stop").out);
  ASSERT_TRUE(host->wait_for_log("Pipeline initialization cancelled by stop", 60s));
  EXPECT_TRUE(host->events_named("pipeline-start-error").empty());
  EXPECT_TRUE(host->events_named("pipeline-init-error").empty());
  for (int i = 0; i < 6000 && state()["state"] != "uninit"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(state()["state"], "uninit");

  ASSERT_TRUE(host->invoke("session.start", kStart).out);
  ASSERT_TRUE(host->wait_for_events("pipeline-start-error", 1, 60s));
  EXPECT_TRUE(host->wait_for_log("skipping model reload (instant start)"));
}

}  // namespace
}  // namespace kavrel::testing
