// The voice-out set-up over a real synthesis service: its worker answers the
// warm-up by setting the engine's state, the service's event hook receives
// "voice-out-setup", and the status read starts the set-up when voice out is on
// and its files are missing.

#include "engine/tts/setup/setup_host.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/runtime/runtime.h"
#include "engine/tts/service/tts_service.h"
#include "tests/engine/tts/setup_test_timing.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::tts::setup {
namespace {

using namespace std::chrono_literals;

runtime::Runtime& host_rt() {
  static auto instance = [] {
    runtime::RuntimeOptions options;
    options.name = "setup-host";
    options.worker_threads = 2;
    return std::move(*runtime::Runtime::create(std::move(options)));
  }();
  return *instance;
}

// A synthesis service whose worker loads nothing: a warm-up request sets the state the test chose.
struct Service {
  explicit Service(bool enabled, EngineState after_prewarm, std::optional<std::string> error = std::nullopt) {
    TtsServiceSetup setup;
    service::VoiceSources nowhere;
    nowhere.voice_dir = "/nonexistent/kavrel/voice";
    nowhere.legacy_voice_dir = "/nonexistent/kavrel/models/tts/voice";
    setup.sources = nowhere;
    setup.read_prefs = [enabled] {
      voice_out::VoiceOutPrefs prefs;
      prefs.enabled = enabled;
      return prefs;
    };
    setup.worker = [after_prewarm, error](runtime::Receiver<VoiceOutCommand> rx, std::shared_ptr<TtsSharedState> shared,
                                          TtsCreateOptions) {
      while (auto next = rx.recv_blocking()) {
        if (!std::holds_alternative<command::Prewarm>(*next)) continue;
        if (error) shared->last_error.set(error);
        set_active_engine(*shared, after_prewarm);
      }
    };
    auto created = TtsService::create(TtsCreateOptions{}, std::move(setup));
    EXPECT_TRUE(created) << created.error();
    service = std::move(*created);
    service->set_event_hook(std::make_shared<const EventHook>([this](std::string_view name, const json::Value& p) {
      std::lock_guard hold(m);
      if (name == kSetupEvent) events.push_back(p);
    }));
  }
  std::vector<json::Value> seen() {
    std::lock_guard hold(m);
    return events;
  }
  std::mutex m;
  std::vector<json::Value> events;
  std::shared_ptr<TtsService> service;
};

FileChecks files(bool model_present, bool runtime_present) {
  return FileChecks{[model_present] {
                      return model_present ? std::vector<std::string>{} : std::vector<std::string>{"flow.onnx"};
                    },
                    [runtime_present] { return runtime_present; }, [](const std::filesystem::path&) { return true; }, {}};
}

// No virtual microphone to load: the driver step is skipped, and no sound server is touched.
DriverChecks no_driver() {
  return DriverChecks{[] { return driver::PackageCheck{}; }, [] { return driver::DriverInstallOutcome{}; }};
}

TEST(VoiceOutSetupHost, TheEngineStepWaitsForTheWorkersWarmUp) {
  struct Case {
    const char* name;
    EngineState after;
    std::optional<std::string> error;
    const char* phase;
    const char* engine_state;
    std::optional<std::string> raw;
  } cases[] = {
      {"loaded hot", EngineState::Hot, std::nullopt, "ready", "done", std::nullopt},
      {"loaded warm", EngineState::Warm, std::nullopt, "ready", "done", std::nullopt},
      {"failed to load", EngineState::Failed, "cosyvoice2 payload incomplete in /m: missing flow.onnx", "failed",
       "failed", "cosyvoice2 payload incomplete in /m: missing flow.onnx"},
  };
  for (const auto& c : cases) {
    SetupCell record;
    Service svc(true, c.after, c.error);
    auto host = EngineSetupHost::create(svc.service, nullptr, host_rt(), files(true, true), &record,
                                        testing::fast_timing(), no_driver());
    ASSERT_TRUE(host->retry()) << c.name;
    host->wait_idle();
    const auto events = svc.seen();
    ASSERT_FALSE(events.empty()) << c.name;
    const auto& last = events.back();
    EXPECT_EQ(last["phase"], c.phase) << c.name;
    EXPECT_EQ(last["steps"][3]["state"], c.engine_state) << c.name;
    EXPECT_EQ(last["steps"][3]["raw"], c.raw ? json::Value(*c.raw) : json::Value()) << c.name;
    EXPECT_FALSE(record.running.load()) << c.name;
    // A second retry while none runs starts one again.
    EXPECT_TRUE(host->retry()) << c.name;
    host->wait_idle();
  }
}

TEST(VoiceOutSetupHost, TheStatusReadStartsTheSetupOnceAndAfterItFailsOnlyARetryRunsIt) {
  SetupCell record;
  Service svc(true, EngineState::Hot);
  // The runtime is missing and the engine has no resource store: the download fails.
  auto host = EngineSetupHost::create(svc.service, nullptr, host_rt(), files(true, false), &record,
                                      testing::fast_timing(), no_driver());
  kavrel::testing::CapturedLog log(log::Level::info);
  (void)host->setup_status();
  host->wait_idle();
  EXPECT_TRUE(log.contains("[TTS] voice-out is on but its files are missing; starting the setup"));
  const auto status = host->setup_status();  // the failed run is not started again
  host->wait_idle();
  EXPECT_EQ(status["phase"], "failed");
  EXPECT_EQ(status["steps"][0]["detail"], "download_failed");
  EXPECT_EQ(status["steps"][0]["raw"], "runtime/llama-vulkan-tts: ResourceManager not initialized");
  EXPECT_EQ(status["steps"][3]["detail"], "blocked");
  const auto runs = svc.seen().size();
  EXPECT_EQ(host->setup_status()["seq"], status["seq"]);
  EXPECT_EQ(svc.seen().size(), runs);

  ASSERT_TRUE(host->retry());
  host->wait_idle();
  const auto events = svc.seen();
  ASSERT_GT(events.size(), runs);
  EXPECT_EQ(events[runs]["phase"], "running");
  EXPECT_EQ(events.back()["phase"], "failed");
}

TEST(VoiceOutSetupHost, WithVoiceOutOffTheStatusStartsNothingAndARetrySkipsTheEngine) {
  SetupCell record;
  Service svc(false, EngineState::Hot);
  auto host = EngineSetupHost::create(svc.service, nullptr, host_rt(), files(false, false), &record,
                                      testing::fast_timing(), no_driver());
  const auto idle = host->setup_status();
  EXPECT_EQ(idle["phase"], "idle");
  EXPECT_TRUE(svc.seen().empty());
  // With the files present a retry reaches the engine step, which voice out being off skips.
  auto present = EngineSetupHost::create(svc.service, nullptr, host_rt(), files(true, true), &record,
                                        testing::fast_timing(), no_driver());
  ASSERT_TRUE(present->retry());
  present->wait_idle();
  const auto last = svc.seen().back();
  EXPECT_EQ(last["phase"], "ready");
  EXPECT_EQ(last["steps"][3]["state"], "skipped");
  EXPECT_EQ(last["steps"][3]["detail"], "disabled");
}

TEST(VoiceOutSetupHost, TheEngineLabelsAreTheVoiceOutStatusOnes) {
  const std::pair<EngineState, std::string_view> cases[] = {{EngineState::Unloaded, "idle"},
                                                            {EngineState::Loading, "loading"},
                                                            {EngineState::Hot, "ready"},
                                                            {EngineState::Warm, "ready"},
                                                            {EngineState::Failed, "failed"}};
  for (const auto& [state, label] : cases) EXPECT_EQ(engine_status_label(state), label);
}

}  // namespace
}  // namespace kavrel::tts::setup
