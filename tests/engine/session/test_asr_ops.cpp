// The recognition operations ("asr.") through kavrel_sdk_invoke on the testing
// library: this engine has no cloud recognizer, no llama.cpp run-time and no
// Qwen3-ASR backend, so these are the answers a machine without them gets.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/common/scoped_env.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/engine_host/engine_host.h"

namespace kavrel::testing {
namespace {

using nlohmann::json;

// These settings ask for Standard, so when asr.standard_enabled answers false for them, the cause
// is session state held in the engine and not the settings.
constexpr const char* kStandardSettings = R"({"settings": {"models": {"asr_mode": "standard"}}})";

// Every test starts its engine through SetUp and then talks to it only by operation name and JSON
// text. The data folder is one per process, so what one test stores there can be met by the next.
// That is why tests first put a value into a known state and set it back at the end.
class AsrOps : public EngineTest {
 protected:
  void SetUp() override {
    // The engine keeps the player's cloud-audio choice and its notices in its data folder, which
    // it finds once a process: a folder of this program's own, not the build's test home, which
    // tests running beside it write too.
    static const std::expected<TempDir, std::string> data_home = TempDir::create("kavrel-asr-ops-");
    // This check has to come before the dereference on the next line. A fatal failure in SetUp
    // also makes GoogleTest skip the test body.
    ASSERT_TRUE(data_home) << data_home.error();
    // The variable must be set before start(), because the engine looks its data folder up once
    // and keeps it.
    data_home_.emplace("XDG_DATA_HOME", data_home->path().string());
    start(testing_sdk());
    ASSERT_EQ(host->invoke("test.pipeline.script", "{}").status, KAVREL_SDK_OK);
  }
  void TearDown() override { data_home_.reset(); }
  // Runs an operation that must succeed and returns its parsed answer. It uses EXPECT because the
  // ASSERT macros need a void function, so a failure is recorded and the test goes on. An
  // operation without output gives a null json, which is also what the text null parses to.
  // Indexing that null by key yields null again, so the caller's comparison fails instead of
  // crashing.
  json ok(const char* op, const char* args = nullptr) {
    auto r = host->invoke(op, args);
    EXPECT_EQ(r.status, KAVREL_SDK_OK) << op << ": " << r.last_error.value_or("");
    return r.out ? json::parse(*r.out) : json();
  }

 private:
  // Optional because the override can be built only once SetUp knows the folder's path, and has to
  // end in TearDown.
  std::optional<ScopedEnv> data_home_;
};

// Most rows differ from an accepted value only by a capital letter: 'auto' is accepted but 'Auto'
// is refused. The message must match in full and quotes the value as it was sent.
TEST_F(AsrOps, RefusalsCarryTheirCodeAndText) {
  struct Case {
    const char* op;
    const char* args;
    KavrelSdkStatus status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"asr.set_backend", R"({"backend": "Auto"})", KAVREL_SDK_INVALID_ARGUMENT,
       "Invalid ASR backend 'Auto'. Use 'auto' or 'sherpa-local'."},
      {"asr.set_mode", R"({"mode": "Legacy"})", KAVREL_SDK_INVALID_ARGUMENT,
       "Invalid ASR mode 'Legacy'. Use 'standard' or 'legacy'."},
      {"asr.choose_session_tier", R"({"tier": "Legacy"})", KAVREL_SDK_INVALID_ARGUMENT,
       "Invalid ASR tier 'Legacy'. Use 'standard' or 'legacy'."},
      {"asr.set_model", R"({"preference": "Large"})", KAVREL_SDK_INVALID_ARGUMENT,
       "unknown model preference 'Large' (auto|base|large)"},
      {"asr.set_cloud_assist", R"({"start_preference": "Cloud"})", KAVREL_SDK_INVALID_ARGUMENT,
       "unknown start preference 'Cloud' (default|cloud|local)"},
      {"asr.set_cloud_route", R"({"mode": "sideways"})", KAVREL_SDK_INVALID_ARGUMENT,
       "unknown route override 'sideways' (auto|cloud|local)"},
      {"asr.set_cloud_audio", R"({"choice": "Cloud"})", KAVREL_SDK_INVALID_ARGUMENT,
       "unknown cloud audio choice 'Cloud' (cloud|local|null)"},
      {"asr.set_cloud_audio_override", R"({"mode": "yes"})", KAVREL_SDK_INVALID_ARGUMENT,
       "unknown cloud audio override 'yes' (auto|force)"},
      {"asr.mode", R"([1])", KAVREL_SDK_INVALID_ARGUMENT, "arguments must be a JSON object, not an array"},
  };
  for (const auto& c : cases) {
    // Names the row in any failure below. It joins args into a string, so a row must not leave
    // args null.
    SCOPED_TRACE(std::string(c.op) + " " + c.args);
    auto r = host->invoke(c.op, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.last_error.value_or(""), c.message);
  }
  // Operation names are case-sensitive too. The last row above reaches the argument check of
  // "asr.mode", while "asr.Mode" is not found at all.
  auto unknown = host->invoke("asr.Mode", "{}");
  EXPECT_EQ(unknown.status, KAVREL_SDK_UNKNOWN_OP);
  EXPECT_NE(unknown.last_error.value_or("").find("'asr.Mode'"), std::string::npos) << *unknown.last_error;
}

TEST_F(AsrOps, BusyGpuTierChoiceAndModeChangeDriveTheStandardSwitch) {
  // The choice is for the session only: the configured mode still reads standard after legacy is
  // chosen.
  EXPECT_EQ(ok("asr.choose_session_tier", R"({"tier": "legacy"})")["configured_mode"], "standard");
  // The legacy choice holds for any settings until a mode change clears it.
  EXPECT_EQ(ok("asr.standard_enabled", kStandardSettings), json({{"enabled", false}}));
  // Setting the mode clears the earlier choice even though the new mode is itself legacy. The next
  // two answers then follow the settings passed with each call: true for standard, false for
  // legacy.
  EXPECT_EQ(ok("asr.set_mode", R"({"mode": "legacy"})"),
            json({{"mode", "legacy"}, {"backend", "sherpa-local"}, {"persist", true}}));
  EXPECT_EQ(ok("asr.standard_enabled", kStandardSettings), json({{"enabled", true}}));
  EXPECT_EQ(ok("asr.standard_enabled", R"({"settings": {"models": {"asr_mode": "legacy"}}})"),
            json({{"enabled", false}}));
  // A change to Standard clears the busy-GPU choice (the build tree's llama.cpp runtime lets it through).
  ok("asr.choose_session_tier", R"({"mode": "legacy"})");
  EXPECT_EQ(host->invoke("asr.set_mode", R"({"mode": "standard"})").status, KAVREL_SDK_OK);
  EXPECT_EQ(ok("asr.standard_enabled", kStandardSettings), json({{"enabled", true}}));
}

TEST_F(AsrOps, BackendOverrideLivesInTheRunningPipelineOnly) {
  const json all_local = {{"en", "sherpa-local"}, {"ja", "sherpa-local"}, {"ko", "sherpa-local"},
                          {"vi", "sherpa-local"}, {"zh", "sherpa-local"}};
  EXPECT_EQ(ok("asr.set_backend", R"({"backend": "auto"})"), json({{"backend", "auto"}, {"languages", all_local}}));
  // The settings say auto throughout, so a different answer from asr.backend can only come from
  // the override.
  const char* auto_settings = R"({"settings": {"models": {"asr_backend": "auto"}}})";
  EXPECT_EQ(ok("asr.backend", auto_settings)["backend"], "auto");

  ok("session.start", R"({"mic_enabled": true})");
  // The override has to meet a running pipeline, so the test waits for one and stops here if none
  // comes up.
  ASSERT_TRUE(host->wait_for_events("pipeline-ready", 1));
  EXPECT_EQ(ok("asr.set_backend", R"({"backend": "sherpa-local"})")["backend"], "sherpa-local");
  EXPECT_EQ(ok("asr.backend", auto_settings)["backend"], "sherpa-local");
  // The answer above shows what the engine reports; the recorded calls show that the override was
  // also handed to the pipeline.
  bool seen = false;
  for (const auto& c : ok("test.pipeline.calls")) seen = seen || c == "backend_override:sherpa-local";
  EXPECT_TRUE(seen);
  ok("asr.set_backend", R"({"backend": "auto"})");
  EXPECT_EQ(ok("asr.backend", auto_settings)["backend"], "auto");
}

TEST_F(AsrOps, WithoutCloudRecognizerOrDecoderTheAnswersSaySo) {
  // Connecting without a recognizer is a normal answer and not an error: ok() still requires the
  // OK status here.
  EXPECT_EQ(ok("asr.cloud_connect"), "no_backend");
  EXPECT_EQ(ok("asr.cloud_disconnect"), false);
  EXPECT_EQ(ok("asr.cloud_route"), json());
  EXPECT_EQ(ok("asr.cloud_reset", R"({"reevaluate": false, "release_backend": false})"), true);
  EXPECT_EQ(ok("asr.cloud_reset_notice"), true);
  EXPECT_EQ(ok("asr.decoder_gate_token"), "QWEN_LOCAL_DECODER_REQUIRED");
  // The whole object is compared, so an additional key would fail the test.
  EXPECT_EQ(ok("asr.decoder_status"), json({{"present", false}, {"usable", false}}));  // 0.6B set: no "model"
  EXPECT_EQ(ok("asr.decoder_fetch_in_flight"), false);
  EXPECT_EQ(ok("asr.gpu_warmup_stage"), json());
  EXPECT_EQ(ok("asr.refresh_biasing", R"({"settings": {}})"), true);
  EXPECT_EQ(ok("asr.model")["active"], json());
}

TEST_F(AsrOps, ModelPreferenceReportsWhetherItChanged) {
  // Starts from a known preference, so that auto to base counts as a change and base to base does
  // not.
  ok("asr.set_model", R"({"preference": "auto"})");
  const json base = ok("asr.set_model", R"({"preference": "base"})");
  EXPECT_EQ(base["changed"], true);
  EXPECT_EQ(base["model"]["preference"], "base");
  EXPECT_EQ(ok("asr.set_model", R"({"preference": "base"})")["changed"], false);
  EXPECT_EQ(ok("asr.model")["preference"], "base");
  ok("asr.set_model", R"({"preference": "auto"})");
}

// A start preference change is logged once; an unknown one changes nothing; switching cloud assist
// off with no cloud recognizer serving loses no session, with or without the re-evaluation.
TEST_F(AsrOps, CloudAssistChangesReportWhatChanged) {
  // Counts exact matches over the whole log, so callers compare a count taken before with one
  // taken after.
  auto preference_lines = [&] {
    std::size_t n = 0;
    for (const auto& line : host->logs())
      if (line.message == "[ASR] cloud assist start preference -> cloud") ++n;
    return n;
  };
  // Going to default first makes the next cloud request a real change. Of the two cloud requests
  // that follow, only the first adds a line, hence before + 1.
  ok("asr.set_cloud_assist", R"({"start_preference": "default", "react": false})");
  const std::size_t before = preference_lines();
  ok("asr.set_cloud_assist", R"({"start_preference": "cloud", "react": false})");
  ok("asr.set_cloud_assist", R"({"start_preference": "cloud", "react": false})");
  EXPECT_EQ(preference_lines(), before + 1);

  // The request pairs a bad preference with a valid enabled value. Finding enabled still true
  // afterwards shows that no part of a refused request is applied.
  const auto refused = host->invoke("asr.set_cloud_assist", R"({"start_preference": "auto", "enabled": false})");
  EXPECT_EQ(refused.status, KAVREL_SDK_INVALID_ARGUMENT);
  EXPECT_EQ(refused.last_error.value_or(""), "unknown start preference 'auto' (default|cloud|local)");
  EXPECT_EQ(ok("asr.cloud_assist")["enabled"], true) << "a refused change stores nothing";

  EXPECT_EQ(ok("asr.set_cloud_assist", R"({"enabled": false, "react": false})"),
            json({{"enabled_changed", true}, {"cloud_session_lost", false}}));
  EXPECT_EQ(ok("asr.set_cloud_assist", R"({"enabled": false})"),
            json({{"enabled_changed", false}, {"cloud_session_lost", false}}));
  // A field left out of the request keeps its value: enabled stays false here, so it is not
  // reported as changed.
  EXPECT_EQ(ok("asr.set_cloud_assist", R"({"auto_download": true, "react": false})"),
            json({{"enabled_changed", false}, {"cloud_session_lost", false}}));
  ok("asr.set_cloud_assist", R"({"enabled": true, "start_preference": "default", "react": false})");

  // With the choice undecided and no offer out, the report names no choice and asks nothing.
  const json audio = ok("asr.cloud_assist")["cloud_audio"];
  // An absent key and a null both count as undecided. The contains() test must come first, because
  // a const json may not be indexed by a missing key.
  EXPECT_FALSE(audio.contains("choice") && !audio["choice"].is_null()) << audio.dump();
  // The default is true, so a report without the key fails here.
  EXPECT_EQ(audio.value("offer_pending", true), false) << audio.dump();
}

TEST_F(AsrOps, CloudAssistRouteAndAudioChoice) {
  // Spaces and capitals are tolerated here, and "force-cloud" is stored under the plain name
  // "cloud".
  const json route = ok("asr.set_cloud_route", R"({"mode": " Force-Cloud "})");
  EXPECT_EQ(route, json({{"mode", "cloud"}, {"connect_requested", false}}));  // no cloud runtime to connect
  EXPECT_EQ(ok("asr.cloud_assist")["route_override"], "cloud");
  ok("asr.set_cloud_route", R"({"mode": "auto"})");

  EXPECT_EQ(ok("asr.set_cloud_assist", R"({"enabled": false, "start_preference": "cloud"})"),
            json({{"enabled_changed", true}, {"cloud_session_lost", false}}));
  json status = ok("asr.cloud_assist");
  EXPECT_EQ(status["enabled"], false);
  EXPECT_EQ(status["cloud_configured"], false);
  EXPECT_EQ(status["starts_on_cloud"], false);  // off wins over the preference
  EXPECT_EQ(status["start_preference"], "cloud");
  ok("asr.set_cloud_assist", R"({"enabled": true, "start_preference": "default", "react": false})");
  status = ok("asr.cloud_assist");
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["start_preference"], "default");

  const json chose = ok("asr.set_cloud_audio", R"({"choice": "local", "copy_version": 2})");
  EXPECT_EQ(chose["cloud_audio"]["choice"], "local");
  // A JSON null takes the choice back to undecided. It counts as a change because "local" was
  // stored just before.
  const json cleared = ok("asr.set_cloud_audio", R"({"choice": null})");
  EXPECT_EQ(cleared["changed"], true);
  EXPECT_EQ(cleared["cloud_audio"]["choice"], json());
  const json forced = ok("asr.set_cloud_audio_override", R"({"mode": " ON "})");
  EXPECT_EQ(forced["mode"], "force");
  EXPECT_EQ(forced["cloud_audio"]["forced"], true);
  // A blank mode means auto, and changed is true because the override stood at force.
  const json off = ok("asr.set_cloud_audio_override", R"({"mode": "  "})");
  EXPECT_EQ(off["mode"], "auto");
  EXPECT_EQ(off["changed"], true);
}

}  // namespace
}  // namespace kavrel::testing
