// "session." operations through kavrel_sdk_invoke on a library that loads with
// dlopen: a scripted pipeline (testing library) and no pipeline at all (the
// shipped library).

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/models/legacy_models.h"
#include "platform/paths/paths.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/engine_host/engine_host.h"

namespace kavrel::testing {
namespace {

using Json = nlohmann::json;

std::vector<std::string> names_of(const std::vector<RecordedEvent>& events, const std::vector<std::string>& wanted) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    for (const auto& w : wanted) {
      if (e.name == w) out.push_back(e.name + (e.name == "session-phase" ? " " + e.payload : ""));
    }
  }
  return out;
}

const std::vector<std::string> kSessionEvents = {"session-phase",      "translation-started", "translation-stopped",
                                                 "pipeline-ready",     "pipeline-init-error", "pipeline-start-error"};

// A reply without the settings snapshot that the settings-changing operations attach (checked
// on its own in SettingsSnapshotRidesOnTheLanguageReplies).
Json without_settings(const std::string& out) {
  Json reply = Json::parse(out);
  if (reply.is_object()) reply.erase("settings");
  return reply;
}

class SessionOps : public EngineTest {
 protected:
  void SetUp() override {
    start(testing_sdk());
    script(R"({})");
  }
  void script(const char* doc) { ASSERT_EQ(host->invoke("test.pipeline.script", doc).status, KAVREL_SDK_OK); }
  Json ok(const char* op, const char* args = nullptr) {
    auto r = host->invoke(op, args);
    EXPECT_EQ(r.status, KAVREL_SDK_OK) << op << ": " << r.out.value_or("");
    return r.out ? without_settings(*r.out) : Json();
  }
  Json state() { return ok("session.state"); }
  // The lifecycle state once it reads `want` (the start task leaves "initializing" just after its
  // outcome event), or the last state read after 5 s.
  std::string settled_state(const std::string& want) {
    std::string now;
    for (int i = 0; i < 500; ++i) {
      now = state()["state"];
      if (now == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return now;
  }
  // Every call, the "name:value" setters included.
  Json all_calls() { return ok("test.pipeline.calls"); }
  // The calls of a setter ("set_domain:", "refresh_rnnlms:"), oldest first.
  std::vector<std::string> calls_with(const std::string& setter) {
    std::vector<std::string> out;
    for (const auto& c : all_calls())
      if (c.get<std::string>().rfind(setter, 0) == 0) out.push_back(c);
    return out;
  }
  // The calls of a setter once there are at least `n` (the game wiring may apply an RNNLM change
  // just after the operation that caused it replied), or after 10 s.
  std::vector<std::string> wait_calls_with(const std::string& setter, std::size_t n) {
    for (int i = 0; i < 2000 && calls_with(setter).size() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return calls_with(setter);
  }
  // What a failure about RNNLM refreshes prints: the refreshes, then the engine's lines about
  // RNNLMs, games and gaming mode, in order.
  std::string rnnlm_story() {
    std::string out = "refreshes:";
    for (const auto& r : calls_with("refresh_rnnlms:")) out += "\n  " + r;
    out += "\nthe engine's lines:";
    for (const auto& line : host->logs())
      if (line.message.find("RNNLM") != std::string::npos || line.message.find("game") != std::string::npos ||
          line.message.find("Gaming") != std::string::npos || line.message.find("GAMING") != std::string::npos)
        out += "\n  " + line.message;
    return out;
  }
  // The newest call of a setter; empty when none.
  std::string last(const std::string& setter) {
    const auto made = calls_with(setter);
    return made.empty() ? std::string() : made.back();
  }
  // The pipeline's own work: init, start_audio, stop, diagnostics.
  Json calls() {
    Json out = Json::array();
    for (const auto& c : all_calls())
      if (c.get<std::string>().find(':') == std::string::npos) out.push_back(c);
    return out;
  }
  bool wait_call(const std::string& call) {
    for (int i = 0; i < 2000; ++i) {
      for (const auto& c : calls())
        if (c == call) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  Json async_result(std::uint64_t id) {
    for (int i = 0; i < 4000; ++i) {
      for (const auto& e : host->events_named("sdk-op-result")) {
        auto doc = Json::parse(e.payload);
        if (doc["request_id"] == id) return doc;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Json();
  }
};

constexpr const char* kMicStart = R"({"mic_enabled": true})";

TEST_F(SessionOps, StartAndStopReplyAndEmitInOrder) {
  EXPECT_EQ(ok("test.audio_stats", R"({"mic_speech_s": 12})"), 12);  // left by an earlier session
  EXPECT_EQ(ok("session.start", kMicStart), Json({{"claimed", true}}));
  ASSERT_TRUE(host->wait_for_events("pipeline-ready", 1));
  EXPECT_EQ(ok("test.audio_stats"), 0) << "a session whose audio started begins with zeroed audio statistics";
  // The start task may still hold the pipeline slot for a moment after its event ("pipeline_ready"
  // reads false while it does).
  const Json running = {{"state", "running"}, {"engine_id", 0}, {"init_claims", 1}, {"active", true},
                        {"pipeline_ready", true}};
  Json now;
  for (int i = 0; i < 6000 && (now = state()) != running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(now, running);
  EXPECT_EQ(ok("session.is_active"), true);
  EXPECT_EQ(ok("session.stop"), Json({{"stopped", true}, {"superseded", false}}));
  // The stopped pipeline stays for the next start; quitting now asks nothing.
  EXPECT_EQ(ok("session.is_active"), false);
  EXPECT_EQ(names_of(host->events(), kSessionEvents),
            (std::vector<std::string>{R"(session-phase {"phase":"preparing","reason":"start"})",
                                      "translation-started",
                                      R"(session-phase {"phase":"audio_started","sources":{"desktop":false,"mic":true}})",
                                      "pipeline-ready", R"(session-phase {"phase":"idle","reason":"stopped"})",
                                      "translation-stopped"}));
  EXPECT_EQ(state()["state"], "ready");
  EXPECT_EQ(calls(), Json({"init", "start_audio", "stop"}));
  // A second start reuses the initialised pipeline and numbers the new session.
  ok("session.start", kMicStart);
  ASSERT_TRUE(host->wait_for_events("pipeline-ready", 2));
  EXPECT_EQ(state()["engine_id"], 1);
  EXPECT_EQ(calls(), Json({"init", "start_audio", "stop", "start_audio"}));
}

TEST_F(SessionOps, SettingsSnapshotRidesOnTheLanguageReplies) {
  const auto raw = [this](const char* op, const char* args) {
    auto r = host->invoke(op, args);
    EXPECT_EQ(r.status, KAVREL_SDK_OK) << op << ": " << r.out.value_or("");
    return r.out ? Json::parse(*r.out) : Json();
  };
  const Json set = raw("session.set_languages", R"({"native": "ja", "desktop": "ko"})");
  ASSERT_TRUE(set.contains("settings")) << set.dump();
  EXPECT_EQ(set["settings"]["languages"]["native"], "ja");
  EXPECT_EQ(set["settings"]["languages"]["desktop_language"], "ko");
  EXPECT_EQ(set["settings"]["models"]["mt_model_id"], "madlad400-int4-awq");
  EXPECT_EQ(set["settings"]["languages"].size(), 7U);
  EXPECT_EQ(set["settings"]["models"].size(), 4U);
  // An array reply and the replies of other operations stay as they are.
  EXPECT_TRUE(raw("session.enabled_languages", nullptr).is_array());
  EXPECT_FALSE(raw("session.stop", R"({"reason": "user"})").contains("settings"));
}

TEST_F(SessionOps, SecondStartWhileRunningIsNotClaimed) {
  ok("session.start", kMicStart);
  ASSERT_TRUE(host->wait_for_events("pipeline-ready", 1));
  EXPECT_EQ(ok("session.start", kMicStart), Json({{"claimed", false}}));
  EXPECT_EQ(state()["init_claims"], 1);
}

struct FailedStart {
  const char* script;
  const char* event;
  std::string payload;
  const char* reason;
  const char* final_state;
};

TEST_F(SessionOps, EachFailedStartEndsInOneErrorEvent) {
  const std::vector<FailedStart> cases = {
      {R"({"init_error": "model files damaged"})", "pipeline-init-error", R"("model files damaged")", "init_error",
       "uninit"},
      {R"({"start_error": "Timeout waiting for audio capture"})", "pipeline-start-error",
       R"("Timeout waiting for audio capture")", "start_error", "ready"},
      {R"({"usable": false})", "pipeline-start-error",
       R"("No speech-recognition model is available (it may be corrupt or still downloading). Check your connection and try again.")",
       "start_error", "uninit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    host->destroy();
    host->clear();
    ASSERT_EQ(host->create(), KAVREL_SDK_OK);
    script(c.script);
    EXPECT_EQ(ok("session.start", kMicStart), Json({{"claimed", true}}));
    ASSERT_TRUE(host->wait_for_events(c.event, 1));
    ASSERT_TRUE(host->wait_for_events("session-phase", 2));
    auto phases = host->events_named("session-phase");
    ASSERT_EQ(phases.size(), 2U);
    EXPECT_EQ(Json::parse(phases[1].payload), Json({{"phase", "idle"}, {"reason", c.reason}}));
    EXPECT_EQ(host->events_named(c.event)[0].payload, c.payload);
    EXPECT_TRUE(host->events_named("pipeline-ready").empty());
    EXPECT_EQ(settled_state(c.final_state), c.final_state);
  }
}

TEST_F(SessionOps, StopDuringStartCancelsWithoutAnOutcomeEvent) {
  script(R"({"hold": ["init"]})");
  ok("session.start", kMicStart);
  ASSERT_TRUE(wait_call("init"));
  ASSERT_EQ(host->api().invoke_async(host->engine(), "session.stop", nullptr, 7), KAVREL_SDK_OK);
  ASSERT_TRUE(host->wait_for_events("translation-stopped", 1));
  // The start task holds the pipeline slot: the state query answers without waiting for it.
  EXPECT_EQ(state(), Json({{"state", "initializing"}, {"engine_id", nullptr}, {"init_claims", 1}, {"active", true},
                           {"pipeline_ready", false}}));
  ok("test.pipeline.release");
  EXPECT_EQ(async_result(7)["value"], Json({{"stopped", true}, {"superseded", false}}));
  EXPECT_TRUE(host->wait_for_log("Pipeline initialization cancelled by stop after model loading"));
  EXPECT_EQ(settled_state("uninit"), "uninit");
  EXPECT_TRUE(host->events_named("pipeline-ready").empty());
  EXPECT_TRUE(host->events_named("pipeline-init-error").empty());
  EXPECT_EQ(calls(), Json({"init", "stop"}));
  // A cancelled start reports nothing after its checkpoint, not even the finished load.
  for (const auto& e : host->events_named("pipeline-init-status")) {
    EXPECT_NE(Json::parse(e.payload)["message"], "Models loaded") << e.payload;
  }
}

// What the start hands the pipeline from the settings and the host's context.
TEST_F(SessionOps, StartWiresLanguagesAndTheHostProfile) {
  EXPECT_EQ(ok("session.set_context", R"({"asr_profile": "gaming"})")["asr_profile"], "gaming");
  script(R"({})");
  ok("session.start", R"({"mic_enabled": true, "settings": {"languages": {
        "native": "en", "multi_language_enabled": true, "recognition_languages": ["zh-Hant", "ja"]}}})");
  ASSERT_TRUE(host->wait_for_events("pipeline-ready", 1));
  // "session.start" applies the mode of the new settings, then the start task wires its languages.
  EXPECT_EQ(all_calls(), Json({"recognition_languages:zh-Hant,ja", "conversation:off", "recognition_languages:zh-Hant,ja",
                               "conversation:off", "init", "start_audio", "switch_profile:gaming"}));
  ok("session.stop");
  script(R"({})");
  ok("session.start", R"({"mic_enabled": true, "settings": {"languages": {"conversation_mode": true}}})");
  ASSERT_TRUE(host->wait_for_events("pipeline-ready", 2));
  EXPECT_EQ(all_calls(), Json({"recognition_languages:", "conversation:on", "recognition_languages:", "conversation:on",
                               "start_audio", "switch_profile:gaming"}));
}

// The capture start is bounded (5 s); one that comes up later is stopped, not left
// running behind the reported failure.
TEST_F(SessionOps, LateCaptureStartIsStoppedAfterTheTimeOut) {
  script(R"({"hold": ["start_audio"]})");
  ok("session.start", kMicStart);
  ASSERT_TRUE(host->wait_for_events("pipeline-start-error", 1, std::chrono::seconds(20)));
  EXPECT_EQ(host->events_named("pipeline-start-error")[0].payload, R"("Timeout waiting for audio capture")");
  EXPECT_EQ(state()["state"], "ready");
  ok("test.pipeline.release");
  EXPECT_TRUE(host->wait_for_log("audio capture started after the start had given up; stopping it"));
  ASSERT_TRUE(wait_call("stop"));
  EXPECT_EQ(calls(), Json({"init", "start_audio", "stop"}));
  EXPECT_TRUE(host->events_named("pipeline-ready").empty());
  // The next start finds a stopped pipeline and runs.
  ok("session.start", kMicStart);
  ASSERT_TRUE(host->wait_for_events("pipeline-ready", 1));
}

TEST_F(SessionOps, OlderStopNeverTearsDownANewerSession) {
  ok("session.start", kMicStart);
  ASSERT_TRUE(host->wait_for_events("pipeline-ready", 1));
  // Something else holds the pipeline slot, so the stop has to wait for it.
  script(R"({"hold": ["diagnostics"]})");
  ASSERT_EQ(host->api().invoke_async(host->engine(), "session.diagnostics", nullptr, 1), KAVREL_SDK_OK);
  ASSERT_TRUE(wait_call("diagnostics"));
  ASSERT_EQ(host->api().invoke_async(host->engine(), "session.stop", R"({"reason": "user"})", 2), KAVREL_SDK_OK);
  ASSERT_TRUE(host->wait_for_events("translation-stopped", 1));
  EXPECT_EQ(state()["state"], "stopping");
  EXPECT_EQ(ok("session.start", kMicStart), Json({{"claimed", true}}));
  ok("test.pipeline.release");
  EXPECT_EQ(async_result(2)["value"], Json({{"stopped", false}, {"superseded", true}}));
  ASSERT_TRUE(host->wait_for_events("pipeline-ready", 2));
  EXPECT_TRUE(host->wait_for_log("stop superseded by a newer start"));
  // The newer start stopped the still-running pipeline itself and brought it back up.
  EXPECT_EQ(calls(), Json({"diagnostics", "stop", "start_audio"}));
  auto s = state();
  EXPECT_EQ(s["state"], "running");
  EXPECT_EQ(s["init_claims"], 2);
}

TEST_F(SessionOps, SignOutStopRepliesAtOnceAndStopsInTheBackground) {
  ok("session.start", kMicStart);
  ASSERT_TRUE(host->wait_for_events("pipeline-ready", 1));
  script(R"({"hold": ["stop"]})");
  // The pipeline's stop is held, yet the reply comes at once.
  EXPECT_EQ(ok("session.stop", R"({"sign_out": true, "reason": "ignored"})"),
            Json({{"stopped", false}, {"superseded", false}}));
  EXPECT_EQ(state()["state"], "stopping");
  EXPECT_EQ(Json::parse(host->events_named("session-phase").back().payload),
            Json({{"phase", "idle"}, {"reason", "logout"}}));
  EXPECT_EQ(host->events_named("translation-stopped").size(), 1U);
  ok("test.pipeline.release");
  EXPECT_TRUE(host->wait_for_log("Pipeline stopped during logout"));
  EXPECT_EQ(settled_state("ready"), "ready");
  EXPECT_EQ(calls(), Json({"stop"}));
}

TEST_F(SessionOps, StopFromInsideAnEventCallback) {
  std::atomic<int> blocking_status{-1};
  host->on_event([&](const RecordedEvent& e) {
    if (e.name != "pipeline-ready") return;
    char* out = nullptr;
    blocking_status = host->api().invoke(host->engine(), "session.stop", nullptr, &out);
    if (out) host->api().string_free(out);
    host->api().invoke_async(host->engine(), "session.stop", R"({"reason": "callback"})", 9);
  });
  ok("session.start", kMicStart);
  EXPECT_EQ(async_result(9)["value"], Json({{"stopped", true}, {"superseded", false}}));
  // A blocking call on the delivering thread is refused instead of deadlocking.
  EXPECT_EQ(blocking_status.load(), KAVREL_SDK_ENGINE);
  ASSERT_TRUE(host->wait_for_events("translation-stopped", 1));
  for (int i = 0; i < 12000 && state()["state"] != "ready"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(state()["state"], "ready");
}

struct Refusal {
  const char* op;
  const char* args;
  KavrelSdkStatus status;
  const char* message;
};

TEST_F(SessionOps, RefusalsCarryTheirStatusAndMessage) {
  const std::vector<Refusal> cases = {
      {"session.start", R"({})", KAVREL_SDK_INVALID_ARGUMENT,
       "No audio source selected. Enable the microphone or desktop audio before starting."},
      {"session.start", R"({"mic_enabled": null})", KAVREL_SDK_INVALID_ARGUMENT,
       "invalid type: null, expected a boolean"},
      {"session.start", R"([1])", KAVREL_SDK_INVALID_ARGUMENT, "arguments must be a JSON object, not an array"},
      {"session.stop", R"({"sign_out": "yes"})", KAVREL_SDK_INVALID_ARGUMENT,
       "invalid type: string \"yes\", expected a boolean"},
      {"session.state", R"({"x": 1})", KAVREL_SDK_INVALID_ARGUMENT,
       "unknown field `x`: this operation takes no arguments"},
      {"session.set_context", R"({"asr_profile": "noisy"})", KAVREL_SDK_INVALID_ARGUMENT,
       "asr_profile `noisy` is not meeting or gaming"},
      {"session.set_context", R"({"domain": " chat : "})", KAVREL_SDK_INVALID_ARGUMENT,
       "`chat :` is not `category` or `category:context` (letters, digits, `_`, `-`, `.`)"},
      {"session.set_game", R"({"gaming": true})", KAVREL_SDK_INVALID_ARGUMENT, "missing field `id`"},
      {"session.set_game", "null", KAVREL_SDK_INVALID_ARGUMENT, "missing field `id`"},
      {"session.set_game", R"({"id": null})", KAVREL_SDK_INVALID_ARGUMENT, "missing field `gaming`"},
      {"session.set_game", R"({"id": "Bad!", "gaming": true})", KAVREL_SDK_INVALID_ARGUMENT,
       "id: ID must start with a lowercase or non-Latin alphabetic character"},
      {"session.set_languages", R"({"native": "en", "desktop": "sw"})", KAVREL_SDK_INVALID_ARGUMENT,
       "Unsupported desktop language: 'sw'. Supported: [\"zh\", \"en\", \"ja\", \"ko\", \"vi\", \"yue\", "
       "\"es\", \"fr\", \"de\", \"ru\", \"pt\", \"it\", \"nl\", \"pl\", \"be\", \"uk\", \"hr\", \"hy\", "
       "\"ka\", \"ar\", \"fa\", \"id\", \"th\", \"tr\", \"hi\", \"ms\", \"sv\", \"da\", \"fi\", \"cs\", "
       "\"tl\", \"el\", \"hu\", \"mk\", \"ro\"]"},
      {"session.set_recognition_languages", R"({"languages": ["zh", "zh-Hant"], "enabled": true})",
       KAVREL_SDK_INVALID_ARGUMENT, "Language 'zh-Hant' duplicates another entry in the set"},
      {"session.set_integration_mode", R"({"mode": "Gaming"})", KAVREL_SDK_INVALID_ARGUMENT,
       "Unknown integration mode: Gaming"},
      {"session.set_records", R"({"utterance_audio_max_ms": 999})", KAVREL_SDK_INVALID_ARGUMENT,
       "`utterance_audio_max_ms` must be 1000..=60000, not 999"},
      {"session.set_records", R"({"records": "all"})", KAVREL_SDK_INVALID_ARGUMENT,
       "unknown variant `all`, expected one of `off`, `public`, `diagnostics`"},
      {"timeline.record", R"({"utterance_id": "u1", "kind": "mt"})", KAVREL_SDK_INVALID_ARGUMENT,
       "unknown timeline event 'mt' (render)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.args);
    auto r = host->invoke(c.op, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.last_error.value_or(""), c.message);
  }
  EXPECT_EQ(state()["state"], "uninit");
  EXPECT_TRUE(host->events_named("translation-started").empty());
}

TEST_F(SessionOps, LanguageModeAndRecordOperationsAnswerTheirRecords) {
  EXPECT_EQ(ok("session.set_languages", R"({"native": "ja", "desktop": "zh-TW"})"),
            Json({{"native", "ja"}, {"mic", "auto"}, {"desktop", "zh"}, {"native_recognition", "ja"}}));
  // The stored settings fill the arguments of the operations that read them.
  EXPECT_EQ(ok("session.set_enabled_languages", R"({"enabled_languages": ["zh-Hant", "zh", "en", "en"]})"),
            Json({"zh", "en"}));
  EXPECT_EQ(ok("session.enabled_languages"), Json({"zh", "en"}));
  EXPECT_EQ(ok("session.set_recognition_languages", R"({"languages": ["en"], "enabled": false})"),
            Json({{"active", false}, {"enabled", false}, {"languages", {"en"}}, {"engine2", true},
                  {"max_languages", 3}}));
  EXPECT_EQ(ok("session.set_conversation_mode", R"({"enabled": true})"), Json({{"enabled", true}, {"effective", true}}));
  EXPECT_EQ(ok("session.set_transcription_only", R"({"enabled": true})"), Json(true));
  EXPECT_EQ(ok("session.set_translation_previews", R"({"enabled": false})"), Json({{"enabled", false}}));
  // No credential is set: with the preference cleared previews are on.
  EXPECT_EQ(ok("session.set_translation_previews", R"({})"), Json({{"enabled", true}}));
  EXPECT_EQ(ok("session.set_integration_mode", R"({"mode": "balanced"})"), Json("meeting"));
  EXPECT_EQ(ok("session.reevaluate_tier", R"({"notify": false})"), Json(true));
  EXPECT_TRUE(host->wait_for_log("[ASR-MODE] tier decision re-run (no reason given)"));
  EXPECT_EQ(ok("session.set_records", R"({"records": "diagnostics", "utterance_audio": "mic"})"),
            Json({{"records", "diagnostics"}, {"utterance_audio", "mic"}, {"utterance_audio_max_ms", 15000}}));
  EXPECT_EQ(ok("session.set_records", R"({"utterance_audio_max_ms": 60000})"),
            Json({{"records", "diagnostics"}, {"utterance_audio", "mic"}, {"utterance_audio_max_ms", 60000}}));
  EXPECT_EQ(ok("session.preload"), Json({{"initialized", true}}));
  EXPECT_EQ(calls(), Json({"init"}));
  const auto rows = host->events_named("pipeline-init-status");
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(Json::parse(rows.back().payload)["component"], "asr");
  EXPECT_EQ(Json::parse(rows.back().payload)["status"], "ready");
}

// The preload moves models stored in the older layout of the data folder into their role folders,
// once per process. An earlier preload of this process has already had its one move, so the
// preloads run in a child process of their own, started afresh; empty: as described, else what
// differed.
std::string preload_moves_once(TestHost& host) {
  auto dir = TempDir::create("kavrel-preload-");
  if (!dir) return "no temporary folder: " + dir.error();
  setenv("XDG_DATA_HOME", dir->path().c_str(), 1);
  auto preload = [&host]() -> std::string {
    auto r = host.invoke("session.preload");
    if (r.status != KAVREL_SDK_OK || !r.out || without_settings(*r.out) != Json({{"initialized", true}}))
      return "session.preload answered " + std::to_string(r.status) + " " + r.out.value_or(r.last_error.value_or(""));
    return {};
  };
  const auto old_file = dir->path() / "kavrel/models/asr/qwen3-asr-0_6b-mmproj/mmproj.gguf";
  const auto role_file = dir->path() / "kavrel/content/speech/standard/projector/mmproj.gguf";
  std::filesystem::create_directories(old_file.parent_path());
  std::ofstream(old_file) << "projector";
  if (auto failed = preload(); !failed.empty()) return failed;
  if (!std::filesystem::exists(role_file)) return "the first preload did not move the file to " + role_file.string();
  if (std::filesystem::exists(old_file)) return "the first preload left " + old_file.string();
  // A second preload does not run the move again.
  std::filesystem::create_directories(old_file.parent_path());
  std::ofstream(old_file) << "again";
  if (auto failed = preload(); !failed.empty()) return failed;
  if (!std::filesystem::exists(old_file)) return "the second preload moved the file again";
  return {};
}

TEST_F(SessionOps, PreloadMovesStoredModelsIntoTheRoleLayoutOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string failed = preload_moves_once(*host);
        if (!failed.empty()) std::fprintf(stderr, "%s\n", failed.c_str());
        std::_Exit(failed.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), ::testing::_);
}

TEST_F(SessionOps, ContextAndGameReachTheRunningPipeline) {
  ok("session.start", kMicStart);
  ASSERT_TRUE(host->wait_for_events("pipeline-ready", 1));
  EXPECT_EQ(ok("session.set_context", R"({"domain": " chat : raid ", "asr_profile": "gaming"})"),
            Json({{"domain", "chat:raid"}, {"asr_profile", "gaming"}}));
  EXPECT_EQ(ok("session.set_context", R"({"domain": null})"), Json({{"domain", nullptr}, {"asr_profile", "gaming"}}));
  EXPECT_EQ(ok("session.set_context", R"({"domain": "lore"})"),
            Json({{"domain", "lore:general"}, {"asr_profile", "gaming"}}));
  EXPECT_EQ(ok("session.set_game", R"({"id": "arena_2", "gaming": true, "display_name": "Arena"})"),
            Json({{"domain", "lore:general"}}));
  auto made = all_calls();
  EXPECT_NE(std::find(made.begin(), made.end(), "set_domain:chat:raid"), made.end());
  EXPECT_NE(std::find(made.begin(), made.end(), "switch_profile:gaming"), made.end());
  EXPECT_TRUE(host->wait_for_log("[GAMING-MODE] Host game: Arena (arena_2)"));
}

// While the host names the game, the engine's own game detection does not start; once the host
// clears it, it does.
TEST_F(SessionOps, AHostNamedGameHoldsOffTheEnginesOwnDetection) {
  ok("session.set_game", R"({"id": "arena_2", "gaming": true})");
  auto refused = host->invoke("game.start_detection");
  EXPECT_EQ(refused.status, KAVREL_SDK_INVALID_ARGUMENT);
  EXPECT_EQ(refused.last_error.value_or(""),
            "the host names the game (session.set_game): clear it before starting the engine's own detection");
  ok("session.set_game", R"({"id": null, "gaming": false})");
  EXPECT_EQ(ok("game.start_detection"), Json({{"created", true}}));
  EXPECT_EQ(ok("game.stop_detection"), Json::object());
  // The detection's start set the speaker encoder up; without a resource store it gives up.
  EXPECT_TRUE(host->wait_for_log("[GAMING] Speaker encoder model unavailable - NPC voice filtering will be disabled"));
}

// Without a domain of the host's own, the game the host names is the translation domain: of a
// running pipeline, in the reply, and of a session started while the game is named; clearing the
// game clears it.
TEST_F(SessionOps, ANamedGameIsTheDomainUnlessTheHostChoseOne) {
  EXPECT_EQ(ok("session.set_game", R"({"id": "arena_2", "gaming": true})"), Json({{"domain", "gaming:arena_2"}}));
  ok("session.start", kMicStart);
  ASSERT_TRUE(host->wait_for_events("pipeline-ready", 1));
  EXPECT_EQ(last("set_domain:"), "set_domain:gaming:arena_2") << all_calls().dump();
  EXPECT_EQ(ok("session.set_game", R"({"id": "cs2", "gaming": true})"), Json({{"domain", "gaming:cs2"}}));
  EXPECT_EQ(last("set_domain:"), "set_domain:gaming:cs2");
  EXPECT_EQ(last("switch_profile:"), "switch_profile:gaming");
  EXPECT_EQ(ok("session.set_game", R"({"id": null, "gaming": false})"), Json({{"domain", nullptr}}));
  EXPECT_EQ(last("set_domain:"), "set_domain:none");
  EXPECT_EQ(last("switch_profile:"), "switch_profile:meeting");
  // The host's own domain wins over the game.
  ok("session.set_context", R"({"domain": "lore"})");
  EXPECT_EQ(ok("session.set_game", R"({"id": "cs2", "gaming": true})"), Json({{"domain", "lore:general"}}));
  EXPECT_EQ(last("set_domain:"), "set_domain:lore:general");
}

// Gaming mode's status follows the host's game: the game named is current and running; a game
// picked by hand is not gaming mode's game while the switch stays with the host's flag.
TEST_F(SessionOps, TheStatusShowsTheHostsGameUnlessPickedByHand) {
  struct Case {
    const char* args;
    bool enabled;
    Json current;
    bool running;
    Json manual;  // a game the host picked by hand is the manual game
  };
  const Case cases[] = {
      {R"({"id": "tekken8", "gaming": true, "display_name": "Tekken 8", "exe": "tekken8.exe", "pid": 41})", true,
       "tekken8", true, nullptr},
      {R"({"id": "valorant", "gaming": true, "manual": true})", true, nullptr, false, "valorant"},
      {R"({"id": null, "gaming": false})", false, nullptr, false, nullptr},
  };
  for (const auto& c : cases) {
    ok("session.set_game", c.args);
    const Json now = ok("game.ui_status");
    EXPECT_EQ(now["enabled"], c.enabled) << c.args << " " << now.dump();
    EXPECT_EQ(now["currentGameId"], c.current) << c.args << " " << now.dump();
    EXPECT_EQ(now["isGameRunning"], c.running) << c.args << " " << now.dump();
    EXPECT_EQ(now["manualGameId"], c.manual) << c.args << " " << now.dump();
    EXPECT_EQ(now["manualOverride"], !c.manual.is_null()) << c.args << " " << now.dump();
  }
}

// A game the host names (not picked by hand) becomes gaming mode's game and the host's gaming flag
// switches gaming mode; a game picked by hand is left to the host; the game's end clears it.
TEST_F(SessionOps, TheHostsGameAndSwitchReachGamingMode) {
  auto game_events = [&] {
    std::vector<std::string> out;
    for (const auto& e : host->events_named("gaming-mode-event")) {
      const auto doc = Json::parse(e.payload);
      out.push_back(doc["type"].get<std::string>() + (doc.contains("game_id") ? " " + doc["game_id"].get<std::string>() : ""));
    }
    return out;
  };
  ok("session.set_game", R"({"id": "cs2", "display_name": "Counter-Strike 2", "exe": "cs2.exe", "gaming": true})");
  EXPECT_EQ(ok("game.context"), Json({{"gaming", true}, {"game_id", "cs2"}}));
  EXPECT_EQ(ok("npc.status")["enabled"], true);
  EXPECT_EQ(game_events(), (std::vector<std::string>{"game_detected cs2", "enabled", "state_changed"}));
  ok("session.set_game", R"({"id": null, "gaming": false})");
  EXPECT_EQ(ok("game.context"), Json({{"gaming", false}, {"game_id", nullptr}}));
  ok("session.set_game", R"({"id": "sf6", "manual": true, "gaming": true})");
  EXPECT_EQ(ok("game.context")["game_id"], nullptr);
  const auto seen = game_events();
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 3, seen.end()),
            (std::vector<std::string>{"profile_unloaded cs2", "disabled", "state_changed", "enabled", "state_changed"}));
  // Each switch also sent gaming mode's status, once, with the game it then held.
  std::vector<std::string> statuses;
  for (const auto& e : host->events_named("gaming-mode-state-changed")) {
    const auto doc = Json::parse(e.payload);
    statuses.push_back(std::string(doc["enabled"].get<bool>() ? "on " : "off ") + doc["currentGameId"].dump());
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"on \"cs2\"", "off null", "on null"}));
}

// A game pinned through the engine's own detection moves the running pipeline to it (domain
// "gaming:<id>", profile "gaming"); clearing the pin moves it back to "meeting" without a domain.
TEST_F(SessionOps, APinnedGameMovesTheRunningPipelineAndClearingItMovesItBack) {
  ok("session.start", kMicStart);
  ASSERT_TRUE(host->wait_for_events("pipeline-ready", 1));
  auto wait_last = [&](const std::string& setter, const std::string& want) {
    for (int i = 0; i < 12000 && last(setter) != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return last(setter);
  };
  ok("game.start_detection");
  ok("game.set_manual_game", R"({"game_id": "phasmophobia"})");
  EXPECT_EQ(wait_last("set_domain:", "set_domain:gaming:phasmophobia"), "set_domain:gaming:phasmophobia");
  EXPECT_EQ(last("switch_profile:"), "switch_profile:gaming");
  // The pin started the game's downloads in the background.
  EXPECT_TRUE(host->wait_for_log("[RESOURCE-DL] Game detected: phasmophobia, triggering resource downloads"));
  ok("game.set_manual_game", R"({"game_id": null})");
  EXPECT_EQ(wait_last("set_domain:", "set_domain:none"), "set_domain:none");
  EXPECT_EQ(last("switch_profile:"), "switch_profile:meeting");
  ok("game.stop_detection");
}

// The host's game switches the RNNLM selections: a game whose folder holds a model for "ja"
// makes the pipeline refresh "ja"; naming it again changes nothing; the game's end refreshes it
// back. The game's model sits in the test home's RNNLM folder under a game id of this process.
// A game of this process with a model for "ja" in the test home's RNNLM folder, removed at the end.
struct GameRnnlm {
  std::string game;
  std::filesystem::path folder;
  explicit GameRnnlm(const std::string& prefix)
      : game(prefix + std::to_string(::getpid())),
        folder(std::filesystem::path(KAVREL_BINARY_DIR) / "test-home/data/kavrel/data/rnnlm/games" / game) {
    std::filesystem::create_directories(folder / "ja");
    std::ofstream(folder / "ja" / "rescore.int8.onnx") << "x";
  }
  ~GameRnnlm() { std::filesystem::remove_all(folder); }
};

TEST_F(SessionOps, TheHostsGameSwitchesTheRnnlmsOfTheLanguagesItHasModelsFor) {
  const GameRnnlm model("rnnlm_probe_");
  const std::string& game = model.game;
  ok("session.start", kMicStart);
  ASSERT_TRUE(host->wait_for_events("pipeline-ready", 1));
  auto refreshes = [&] { return calls_with("refresh_rnnlms:"); };
  const std::string with = R"({"id": ")" + game + R"(", "gaming": true})";
  ok("session.set_game", with.c_str());
  auto after_start = wait_calls_with("refresh_rnnlms:", 1);
  ASSERT_EQ(after_start.size(), 1U) << rnnlm_story();
  EXPECT_NE(after_start[0].find("ja"), std::string::npos) << after_start[0];
  EXPECT_TRUE(host->wait_for_log("RNNLM for ja: per-game (game=Some(\"" + game + "\"), gaming_mode=true)"));
  // The game is also reported to gaming mode as started, and its game-event wiring detects it once more, later:
  // met after the game's end, that detection would move the RNNLMs back to the game for a moment.
  ASSERT_TRUE(host->wait_for_log_lines("RNNLM: game detected: " + game, 2)) << rnnlm_story();

  ok("session.set_game", with.c_str());
  EXPECT_EQ(refreshes().size(), 1U) << rnnlm_story();

  ok("session.set_game", R"({"id": null, "gaming": true})");
  auto after_end = wait_calls_with("refresh_rnnlms:", 2);
  ASSERT_EQ(after_end.size(), 2U) << rnnlm_story();
  EXPECT_NE(after_end[1].find("ja"), std::string::npos) << after_end[1];
  EXPECT_TRUE(host->wait_for_log("RNNLM: game closed: " + game));
}

// Gaming mode switched off from the gaming page forgets the game's RNNLMs: the running pipeline
// rebuilds the languages that had a game model; switching it on again changes nothing more.
TEST_F(SessionOps, GamingModeSwitchedOffRefreshesTheLanguagesOfTheGamesRnnlms) {
  const GameRnnlm model("rnnlm_switch_");
  const std::string& game = model.game;
  ok("session.start", kMicStart);
  ASSERT_TRUE(host->wait_for_events("pipeline-ready", 1));
  auto refreshes = [&] { return calls_with("refresh_rnnlms:"); };
  ok("session.set_game", (R"({"id": ")" + game + R"(", "gaming": true})").c_str());
  ASSERT_EQ(wait_calls_with("refresh_rnnlms:", 1).size(), 1U);
  // The host's game is also reported to gaming mode as started, and its game-event wiring moves
  // the RNNLMs to that game once more, later: switched off before that, gaming would be back on.
  ASSERT_TRUE(host->wait_for_log_lines("RNNLM: game detected: " + game, 2)) << rnnlm_story();
  ok("npc.set_enabled", R"({"enabled": false})");
  const auto after_off = wait_calls_with("refresh_rnnlms:", 2);
  ASSERT_EQ(after_off.size(), 2U) << rnnlm_story();
  EXPECT_NE(after_off[1].find("ja"), std::string::npos) << after_off[1];
  EXPECT_TRUE(host->wait_for_log("RNNLM: gaming mode changed to false"));
  EXPECT_TRUE(host->wait_for_log("[RNNLM] Clearing RNNLM for ja"));
  ok("npc.set_enabled", R"({"enabled": true})");
  EXPECT_EQ(refreshes().size(), 2U) << rnnlm_story();
  EXPECT_FALSE(host->events_named("gaming-mode-event").empty());
}

TEST_F(SessionOps, DiagnosticsHasSortedGroupsAndTheEngineReport) {
  auto before = ok("session.diagnostics");
  EXPECT_TRUE(before["asr"].is_null());
  ok("session.start", kMicStart);
  ASSERT_TRUE(host->wait_for_events("pipeline-ready", 1));
  auto r = host->invoke("session.diagnostics");
  ASSERT_TRUE(r.out);
  EXPECT_EQ(r.out->rfind(R"({"asr":{"asr_model_id":"sherpa/streaming_zipformer_en_int8"},"asr_drops":{)", 0), 0U)
      << *r.out;
  auto doc = Json::parse(*r.out);
  EXPECT_EQ(doc["lang_mismatch"]["mismatch_prompt_shown"], false);
  EXPECT_EQ(doc["capture"].size(), 17U);
}

// A recognition model that proves unusable during a session reaches the host and self-heal, which
// asks for both of the language's models again (refused here: this engine has no resource store).
TEST_F(SessionOps, AnUnusableModelIsHandedToSelfHealOnce) {
  ok("session.start", kMicStart);
  ASSERT_TRUE(host->wait_for_events("pipeline-ready", 1));
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(ok("test.pipeline.emit", R"({"name": "asr-model-corrupt", "payload": {"language": "EN"}})"), true);
  ASSERT_TRUE(host->wait_for_events("asr-model-corrupt", 2));
  EXPECT_TRUE(host->wait_for_log("[ASR-SELFHEAL] re-download failed for asr/zipformer-en-fp16"));
  std::size_t claims = 0;
  for (const auto& line : host->logs())
    if (line.message.find("[ASR-SELFHEAL] EN failed to load") != std::string::npos) ++claims;
  EXPECT_EQ(claims, 1U) << "each model is healed once per engine";
}

// A damaged Whisper model is fetched again itself: the language's own model was not damaged.
TEST_F(SessionOps, ADamagedWhisperIsHandedToSelfHealAsThatModel) {
  ok("session.start", kMicStart);
  ASSERT_TRUE(host->wait_for_events("pipeline-ready", 1));
  EXPECT_EQ(ok("test.pipeline.emit",
               R"({"name": "asr-model-corrupt", "payload": {"model_id": "whisper_tiny", "language": "en"}})"),
            true);
  ASSERT_TRUE(host->wait_for_log("[ASR-SELFHEAL] re-download failed for asr/whisper-tiny"));
  std::vector<std::string> heals;
  for (const auto& line : host->logs())
    if (line.message.find("[ASR-SELFHEAL] en failed to load") != std::string::npos) heals.push_back(line.message);
  ASSERT_EQ(heals.size(), 1U);
  EXPECT_NE(heals[0].find(R"(re-downloading ["asr/whisper-tiny"])"), std::string::npos) << heals[0];
}

// The shipped library's own pipeline on a machine without recognition models: the start is
// claimed, loads what it can and fails with the no-model text; nothing pretends to run.
class SessionWithoutPipeline : public EngineTest {};

TEST_F(SessionWithoutPipeline, WithoutModelsTheStartEndsInTheNoModelError) {
  auto r = host->invoke("session.start", R"({"desktop_enabled": true})");
  ASSERT_EQ(r.status, KAVREL_SDK_OK);
  EXPECT_EQ(without_settings(*r.out), Json({{"claimed", true}}));
  ASSERT_TRUE(host->wait_for_events("pipeline-start-error", 1));
  EXPECT_EQ(host->events_named("pipeline-start-error")[0].payload,
            R"("No speech-recognition model is available (it may be corrupt or still downloading). Check your )"
            R"(connection and try again.")");
  EXPECT_TRUE(host->events_named("pipeline-ready").empty());
  // Before it, the start names what is missing and where it is read from, so that the player
  // learns which model to get.
  const auto notices = host->events_named("system-notification");
  ASSERT_EQ(notices.size(), 1U);
  const Json notice = Json::parse(notices[0].payload);
  EXPECT_EQ(notice["id"], "asr-model-missing");
  EXPECT_EQ(notice["notificationType"], "error");
  EXPECT_EQ(notice["autoDismiss"], false);
  // Both lanes detect their language, as they do by default: what is missing is the Whisper model
  // such a lane runs.
  EXPECT_EQ(notice["message"], "No speech-recognition model is installed for the automatically detected language.");
  EXPECT_EQ(notice["detailParams"]["languageCodes"], "auto");
  ASSERT_EQ(notice["detailParams"]["models"].size(), 1U) << notice.dump();
  const Json& model = notice["detailParams"]["models"][0];
  EXPECT_EQ(model["language"], "auto");
  // Base, or small where this computer affords it.
  EXPECT_EQ(model["model"], std::string(kavrel::models::default_whisper_model("auto").entry_id));
  ASSERT_TRUE(model["folder"].is_string());
  const std::string folder = model["folder"];
  EXPECT_TRUE(std::filesystem::path(folder).is_absolute()) << folder;
  // The detail, which may be on screen, names the folder as the player reads it: the home folder as "~".
  ASSERT_TRUE(model["shownFolder"].is_string()) << notice.dump();
  const std::string shown = model["shownFolder"];
  EXPECT_EQ(shown, kavrel::platform::shown_path(folder, kavrel::platform::PathEnv::from_process()));
  EXPECT_NE(notice["detail"].get<std::string>().find(shown), std::string::npos) << notice.dump();
  if (const char* home = std::getenv("HOME"); home && *home && std::string_view(home) != "/") {
    EXPECT_EQ(notice["detail"].get<std::string>().find(home), std::string::npos) << notice.dump();
  }
  std::size_t at_notice = 0, at_error = 0, i = 0;
  for (const auto& e : host->events()) {
    if (e.name == "system-notification") at_notice = i;
    if (e.name == "pipeline-start-error") at_error = i;
    ++i;
  }
  EXPECT_LT(at_notice, at_error) << "the page hears what is missing before the start error";
  // The start task returns the lifecycle to "uninit" before its outcome event, and its
  // initialisation itself succeeded: only the recognizers are missing. Until the task has let go
  // of the pipeline (a moment after the event, longer on a busy machine) the state reads it as
  // not ready.
  Json s;
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    s = Json::parse(*host->invoke("session.state").out);
    if (s["state"] == "uninit" && s["pipeline_ready"] == true) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < bound);
  EXPECT_EQ(s["state"], "uninit");
  EXPECT_EQ(s["pipeline_ready"], true);
  EXPECT_EQ(Json::parse(*host->invoke("session.stop").out), Json({{"stopped", true}, {"superseded", false}}));
}

}  // namespace
}  // namespace kavrel::testing
