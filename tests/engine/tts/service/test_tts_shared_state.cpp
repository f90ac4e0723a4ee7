// The synthesis service's shared state: events through its emitter, the diagnostics record,
// the current voice and the engine's release for speech recognition.
#include "engine/tts/service/tts_shared_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/tts/local/local_engine.h"
#include "engine/tts/service/tts_service.h"
#include "engine/tts/output/voice_out_devices.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::tts::service {
namespace {

TEST(TtsSharedStateTest, EventsReachTheInstalledEmitterOnly) {
  TtsSharedState shared;
  emit_event(shared, "tts-state", {{"state", "hot"}});  // none installed: dropped
  std::vector<std::string> seen;
  set_event_hook(shared, std::make_shared<const EventHook>([&](std::string_view name, const json::Value& payload) {
                   seen.push_back(std::string(name) + " " + payload.dump());
                 }));
  emit_event(shared, "voice-out-no-cable", json::Value::object());
  set_event_hook(shared, nullptr);
  emit_event(shared, "tts-state", {{"state", "hot"}});
  EXPECT_EQ(seen, (std::vector<std::string>{"voice-out-no-cable {}"}));
}

TEST(TtsSharedStateTest, DiagnosticsRecord) {
  TtsSharedState shared;
  json::Value doc = diagnostics(shared);
  EXPECT_TRUE(doc["engine"].is_null());
  EXPECT_EQ(doc["engine_state"], "idle");
  EXPECT_EQ(doc["target_kind"], "automatic");
  EXPECT_EQ(doc["voice_kind"], "default");
  EXPECT_EQ(doc["rtf"], 0.0);
  EXPECT_EQ(doc.size(), 23U);

  shared.output_device.set("Speakers");
  shared.voice.set(VoiceChoice::learned());
  shared.engine_kind.set(EngineKind::CosyVoice2);
  TtsService::set_active_engine(shared, EngineState::Hot);
  shared.counters.synth_clips = 2;
  shared.counters.synth_ms_total = 300;
  shared.counters.audio_ms_total = 200;
  shared.retirements = 1;
  doc = diagnostics(shared);
  EXPECT_EQ(doc["engine"], "cosyvoice2");
  EXPECT_EQ(doc["engine_state"], "ready");
  EXPECT_EQ(engine_state_label(shared), "hot");
  EXPECT_EQ(doc["target_kind"], voice_out::kind_label(voice_out::is_virtual_device("Speakers")));
  EXPECT_EQ(doc["voice_kind"], "my_voice");
  EXPECT_EQ(doc["synth_avg_ms"], 150);
  EXPECT_EQ(doc["rtf"], 1.5);
  EXPECT_EQ(doc["retirements"], 1);
}

TEST(TtsSharedStateTest, CacheKeyUsesTheServiceVoice) {
  TtsSharedState shared;
  shared.sources.voice_dir = "/nonexistent/kavrel/voice";
  shared.voice.set(VoiceChoice::preset("bob"));
  EXPECT_EQ(cache_key(shared, "hi", "en"), "3fa66666|bob|false|hi|en");
  EXPECT_EQ(current_voice_path(shared), std::nullopt);  // no recording in the (empty) folders
}

TEST(TtsSharedStateTest, ReleaseForRecognitionOnlyUnloadsAResidentEngine) {
  for (const EngineState state : {EngineState::Unloaded, EngineState::Loading, EngineState::Failed}) {
    TtsSharedState shared;
    TtsService::set_active_engine(shared, state);
    int sent = 0;
    release_for_recognition(shared, [&] { ++sent; });
    EXPECT_EQ(sent, 0) << state_name(state);
  }
  for (const EngineState state : {EngineState::Hot, EngineState::Warm}) {
    TtsSharedState shared;
    TtsService::set_active_engine(shared, state);
    testing::CapturedLog log(log::Level::info);
    int sent = 0;
    // The worker answers the unload at once.
    release_for_recognition(shared, [&] {
      ++sent;
      TtsService::set_active_engine(shared, EngineState::Unloaded);
    });
    EXPECT_EQ(sent, 1) << state_name(state);
    EXPECT_TRUE(log.contains("so speech recognition loads first")) << state_name(state);
  }
}

TEST(TtsSharedStateTest, ReleaseForRecognitionGivesUpAfterItsTimeout) {
  TtsSharedState shared;
  TtsService::set_active_engine(shared, EngineState::Hot);
  testing::CapturedLog log(log::Level::warn);
  int sent = 0;
  release_for_recognition(shared, [&] { ++sent; }, std::chrono::milliseconds(60));
  EXPECT_EQ(sent, 1);
  EXPECT_TRUE(log.contains("engine release for speech recognition timed out"));
  EXPECT_EQ(shared.current_state(), EngineState::Hot);
}

// Loads that the test answers, counted; the resources of each kind are present unless listed.
struct Loader {
  std::optional<EngineKind> missing;
  std::optional<std::string> failure;
  std::uint64_t free_mib = 8000;
  std::vector<EngineKind> loads;

  EngineLoading loading() {
    EngineLoading out;
    out.probe.resources_usable = [this](EngineKind kind) { return kind != missing; };
    out.probe.fetch_missing = [](EngineKind) {};
    out.probe.gpu_memory_tight = [] { return false; };
    out.probe.free_gpu_mib = [this] { return std::optional<std::uint64_t>(free_mib); };
    out.load = [this](EngineKind kind) -> std::expected<LocalEngine, std::string> {
      loads.push_back(kind);
      if (failure) return std::unexpected(*failure);
      return LocalEngine{};
    };
    return out;
  }
};

TEST(TtsEngineSlotTest, EnsureLoadsOnceAndRetriesAfterAFailure) {
  TtsSharedState shared;
  std::vector<std::string> states;
  shared.set_listener(std::make_shared<const EngineStateListener>(
      [&](std::string_view label) { states.emplace_back(label); }));
  std::optional<LocalEngine> slot;
  Loader loader;
  loader.failure = "model files unreadable";
  EXPECT_EQ(ensure_engine(shared, "ja", slot, loader.loading()), EnsureResult::EngineUnavailable);
  EXPECT_EQ(shared.current_state(), EngineState::Failed);
  EXPECT_EQ(shared.last_error.get(), "model files unreadable");
  EXPECT_FALSE(slot);

  loader.failure.reset();
  EXPECT_EQ(ensure_engine(shared, "ja", slot, loader.loading()), EnsureResult::Ready);
  EXPECT_EQ(ensure_engine(shared, "en-US", slot, loader.loading()), EnsureResult::Ready);  // kept
  EXPECT_TRUE(slot);
  EXPECT_EQ(shared.engine_kind.get(), EngineKind::CosyVoice2);
  EXPECT_EQ(shared.last_error.get(), std::nullopt);
  EXPECT_EQ(loader.loads, (std::vector<EngineKind>{EngineKind::CosyVoice2, EngineKind::CosyVoice2}));
  EXPECT_EQ(states, (std::vector<std::string>{"loading", "failed", "loading", "hot"}));
}

TEST(TtsEngineSlotTest, UnusableResourcesAndUnspeakableLanguages) {
  TtsSharedState shared;
  std::optional<LocalEngine> slot;
  Loader loader;
  loader.missing = EngineKind::CosyVoice2;
  EXPECT_EQ(ensure_engine(shared, "zh", slot, loader.loading()), EnsureResult::EngineUnavailable);
  loader.missing = EngineKind::Qwen3Tts;
  EXPECT_EQ(ensure_engine(shared, "fr", slot, loader.loading()), EnsureResult::LanguageNotSpeakable);
  EXPECT_TRUE(loader.loads.empty());
  EXPECT_EQ(shared.current_state(), EngineState::Unloaded);
}

TEST(TtsEngineSlotTest, SwitchingKindsDropsTheLoadedEngineOnce) {
  TtsSharedState shared;
  std::optional<LocalEngine> slot;
  Loader loader;
  loader.free_mib = 2431;  // enough only with CosyVoice2's 1300 MiB counted as freed
  ASSERT_EQ(ensure_engine(shared, "ja", slot, loader.loading()), EnsureResult::Ready);
  testing::CapturedLog log(log::Level::info);
  EngineLoading no_load = loader.loading();
  no_load.load = nullptr;
  EXPECT_EQ(choose_engine(shared, "fr", slot, no_load), EngineKind::Qwen3Tts);
  EXPECT_FALSE(slot);
  EXPECT_EQ(shared.engine_kind.get(), std::nullopt);
  EXPECT_EQ(shared.current_state(), EngineState::Unloaded);
  EXPECT_EQ(choose_engine(shared, "fr", slot, no_load), std::nullopt);  // 2431 MiB alone is short
  const std::vector<std::string> lines = log.snapshot();
  EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& line) { return line.find("voice engine:") != std::string::npos; }), 1);
  EXPECT_TRUE(log.contains("[TTS] voice engine: cosyvoice2 -> qwen3-tts for fr"));
}

}  // namespace
}  // namespace kavrel::tts::service
