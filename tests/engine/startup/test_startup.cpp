// Engine start-up: numbering and registry entries, the selector seeding and the settings an
// engine starts with.

#include "engine/startup.h"

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <chrono>

#include <gtest/gtest.h>

#include "engine/asr/cloud/route_state.h"

#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "engine/asr/mode_selector.h"
#include "engine/audio/mute_state.h"
#include "engine/engine_registry.h"
#include "engine/game/game_change.h"
#include "engine/game/game_wiring.h"
#include "engine/host/host_hooks.h"
#include "engine/host/host_hooks.h"
#include "engine/inference/gpu/gpu_lane.h"
#include "engine/inference/process_monitor.h"
#include "engine/resources/resource_manager_core.h"
#include "engine/audio/playback/idle_forward.h"
#include "engine/tts/requests/engine_synth.h"
#include "engine/tts/voice_out/voice_out_prefs.h"
#include "engine/tts/voice_out/voice_out_switches.h"
#include "platform/audio/fake_host.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/recording_host.h"
#include "tests/support/common/scoped_env.h"
#include "tests/support/common/temp_dir.h"
#include "tests/engine/voice_profile/bundle_files.h"

namespace kavrel::testing {
namespace {

class StartupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { runtime_ = runtime::Runtime::create().value().release(); }

  startup::EngineBuilder builder(std::optional<records::EngineSettings> settings = std::nullopt) {
    startup::EngineBuilder b;
    b.hooks = std::make_shared<host::HostHooks>(nullptr, nullptr, nullptr);
    b.runtime = runtime_;
    b.settings = std::move(settings);
    return b;
  }

  static inline runtime::Runtime* runtime_ = nullptr;
};

TEST_F(StartupTest, EnginesAreNumberedAndRegisteredUntilReleased) {
  const std::size_t before = engine::registry::size();
  auto first = startup::init_session_services(builder());
  auto second = startup::init_session_services(builder());
  EXPECT_EQ(second->id(), first->id() + 1);
  EXPECT_EQ(engine::registry::size(), before + 2);
  ASSERT_TRUE(engine::registry::newest_live_entry());
  EXPECT_EQ(engine::registry::newest_live_entry()->number, second->id());

  EXPECT_FALSE(engine::registry::any_busy());
  second->busy() = true;
  EXPECT_TRUE(engine::registry::any_busy());

  engine::registry::release_owned(second->id());
  EXPECT_EQ(engine::registry::size(), before + 1);
  EXPECT_EQ(engine::registry::newest_live_entry()->number, first->id());
  EXPECT_FALSE(engine::registry::any_busy());
  first.reset();  // the last reference: its entry goes too
  EXPECT_EQ(engine::registry::size(), before);
}

TEST_F(StartupTest, EnginesGetAProcessMonitorAndGpuWarmUpsAndCloudNoticesReachTheNewestHost) {
  struct Received {
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> events;
  } received;
  auto b = builder();
  b.hooks = std::make_shared<host::HostHooks>(
      &received,
      [](void* user, const char* name, const char* payload) {
        auto* r = static_cast<Received*>(user);
        std::lock_guard l(r->m);
        r->events.emplace_back(name, payload);
      },
      nullptr);
  auto engine = startup::init_session_services(b);
  ASSERT_TRUE(engine->process_monitor());
  // The engine's own load sampling may have taken the first sample already; either way one is
  // kept once this call returns (a sample is taken and kept under the monitor's lock).
  engine->process_monitor()->sample_if_due();
  EXPECT_FALSE(engine->process_monitor()->history().empty());
  EXPECT_GT(engine->process_monitor()->newest_sample().total_mb, 0U);

  host::hooks_registry::register_hooks(b.hooks);
  { auto guard = inference::runtime::gpu_lane::acquire("speech"); }
  inference::runtime::gpu_lane::log_warmup_notice("large model");
  asr::cloud::notice::emit_cloud_notice(asr::cloud::CloudNoticeKind::LocalFallback);
  host::hooks_registry::unregister_hooks(b.hooks.get());
  std::lock_guard l(received.m);
  ASSERT_EQ(received.events.size(), 4u);
  const auto notice = received.events.back();
  received.events.pop_back();
  EXPECT_EQ(received.events, (std::vector<std::pair<std::string, std::string>>{
                                 {"gpu-warmup", R"({"stage":"speech"})"},
                                 {"gpu-warmup", R"({"stage":null})"},
                                 {"gpu-warmup-notice", R"({"reason":"large model"})"}}));
  EXPECT_EQ(notice.first, "system-notification");
  EXPECT_NE(notice.second.find(R"("message":"cloud_asr_local_fallback")"), std::string::npos) << notice.second;
}

TEST(EngineRegistry, LookupsSkipEmptyContextsAndReleaseDropsOnlyTheOwnersEntries) {
  auto entry = [](std::uint64_t number, bool live) {
    auto context = std::make_shared<engine::ContextCell>(
        std::make_shared<const engine::EngineContext>(engine::EngineContext{number, nullptr, nullptr}));
    if (!live) context->clear();
    engine::RegistryEntry e;
    e.number = number;
    e.context = context;
    return e;
  };
  const std::uint64_t a = 1'000'001, b = 1'000'002, c = 1'000'003;
  const std::size_t before = engine::registry::size();
  engine::registry::add(entry(a, true));
  engine::registry::add(entry(b, true));
  engine::registry::add(entry(b, false));  // the newest entry, its context already gone
  EXPECT_EQ(engine::registry::newest_live_entry()->number, b);

  engine::registry::release_owned(c);  // owns nothing: nothing changes
  EXPECT_EQ(engine::registry::size(), before + 3);

  auto held = engine::registry::newest_live_entry();
  engine::registry::release_owned(b);
  EXPECT_EQ(engine::registry::size(), before + 1);
  EXPECT_EQ(engine::registry::newest_live_entry()->number, a);
  EXPECT_EQ(held->number, b);  // a reference taken before the release stays valid
  engine::registry::release_owned(a);
  EXPECT_EQ(engine::registry::size(), before);
}

TEST_F(StartupTest, SelectorPrefersQwenUnlessTheTierIsExactlyLegacy) {
  struct Case {
    std::optional<std::string> tier;  // none: no settings from the host
    bool prefer_qwen;
  };
  const Case cases[] = {{std::nullopt, true}, {"standard", true}, {"legacy", false}, {"Legacy", true}, {"legacy ", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tier.value_or("(no settings)"));
    std::optional<records::EngineSettings> settings;
    if (c.tier) {
      settings.emplace();
      settings->models.asr_mode = *c.tier;
    }
    CapturedLog log(log::Level::info);
    auto engine = startup::init_session_services(builder(settings));
    EXPECT_EQ(engine->mode_selector().prefer_qwen(), c.prefer_qwen);
    // No Qwen3-ASR model is installed here: the line says the selector was seeded and names no model.
    int seeded = 0;
    for (const auto& line : log.snapshot()) {
      seeded += line.find("[ASR-MODE] selector seeded from the host settings") != std::string::npos;
      EXPECT_TRUE(line.find("qwen") == std::string::npos && line.find("Qwen") == std::string::npos) << line;
    }
    EXPECT_EQ(seeded, c.prefer_qwen ? 1 : 0);
  }
}

TEST_F(StartupTest, SessionTierLegacyChoiceKeepsTheSelectorDefault) {
  asr::g_session_tier_legacy = true;
  auto engine = startup::init_session_services(builder());
  asr::g_session_tier_legacy = false;
  EXPECT_FALSE(engine->mode_selector().prefer_qwen());
}

TEST_F(StartupTest, EngineStartsWithTheHostSettingsOrTheDefaults) {
  records::EngineSettings given;
  given.languages.native = "ja";
  given.models.mt_model_id = "cloud";
  EXPECT_EQ(startup::init_session_services(builder(given))->initial_settings(), given);
  EXPECT_EQ(startup::init_session_services(builder())->initial_settings(), records::EngineSettings{});
}

TEST_F(StartupTest, MuteStateIsInMemoryUnlessPersistenceIsAsked) {
  auto engine = startup::init_session_services(builder());
  EXPECT_FALSE(engine->mute_state().persists());
  EXPECT_EQ(engine->mute_state().current(), std::nullopt);
}

// The synthesis side of a started engine: its voice-out service starts from the preferences file,
// and the idle microphone forwarding of the newest engine follows voice out's passthrough switch.
TEST_F(StartupTest, VoiceOutStartsFromThePreferencesFileAndSwitchesTheNewestEnginesForwarding) {
  auto home = TempDir::create("kavrel-startup-voice-out-");
  ASSERT_TRUE(home) << home.error();
  ScopedEnv data("XDG_DATA_HOME", home->path().string());
  // An audio host without devices: the worker's passthrough finds no virtual microphone.
  platform::audio::set_default_host(std::make_shared<platform::audio::FakeHost>());
  tts::voice_out::VoiceOutPrefs prefs;
  prefs.enabled = true;
  prefs.passthrough = false;
  tts::voice_out::save_prefs(prefs);

  auto first = startup::init_session_services(builder());
  ASSERT_NE(first->synth(), nullptr);
  const auto& first_forward = first->idle_forward()->voice_out->forward_enabled;
  EXPECT_TRUE(first_forward.load()) << "nothing changes before voice out starts";
  auto first_service = first->synth()->start_voice_out();
  ASSERT_TRUE(first_service) << first_service.error();
  EXPECT_TRUE((*first_service)->state().enabled.load()) << "the stored switch, not the default (off)";
  EXPECT_FALSE(first_forward.load()) << "voice out on with passthrough off: the microphone is not forwarded";

  // A re-created engine takes the forwarding over. The process runs one forwarder: the newer engine
  // marks its sessions and switches on the same state as the first (a state of its own would never
  // reach the running forwarder, which would then forward beside the newer engine's sessions).
  prefs.passthrough = true;
  tts::voice_out::save_prefs(prefs);
  auto second = startup::init_session_services(builder());
  EXPECT_EQ(second->idle_forward()->voice_out, first->idle_forward()->voice_out);
  EXPECT_EQ(second->idle_forward()->session, first->idle_forward()->session);
  EXPECT_EQ(second->idle_forward()->microphone, first->idle_forward()->microphone);
  auto& second_forward = second->idle_forward()->voice_out->forward_enabled;
  auto second_service = second->synth()->start_voice_out();
  ASSERT_TRUE(second_service) << second_service.error();
  EXPECT_TRUE(second_forward.load()) << "passthrough on: forwarded";

  // Once the newest engine is gone, a later switch reaches no forwarder (and nothing breaks).
  const std::shared_ptr<tts::TtsService> kept = *second_service;
  second.reset();
  second_forward.store(false);
  tts::voice_out::sync_idle_forward(kept->state());
  EXPECT_FALSE(first_forward.load());
  first.reset();
  platform::audio::set_default_host(nullptr);
}

// A started engine's voice out runs the synthesis worker over the process's audio host: with voice
// out off the microphone passthrough opens its sink on the virtual microphone.
TEST_F(StartupTest, VoiceOutRunsTheSynthesisWorkerOverTheAudioHost) {
  namespace pa = platform::audio;
  auto home = TempDir::create("kavrel-startup-worker-");
  ASSERT_TRUE(home) << home.error();
  ScopedEnv data("XDG_DATA_HOME", home->path().string());
  auto host = std::make_shared<pa::FakeHost>();
  pa::FakeDeviceSpec cable = pa::fake_output("cable", "Kavrel Virtual Audio Cable", 1, 24000);
  host->add_device(std::move(cable));
  pa::set_default_host(host);
  CapturedLog log(log::Level::info);
  {
    auto engine = startup::init_session_services(builder());
    auto service = engine->synth()->start_voice_out();
    ASSERT_TRUE(service) << service.error();
    EXPECT_FALSE((*service)->state().enabled.load()) << "no preferences file: voice out starts off";
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // a hang guard only
    while (!log.contains("[TTS] voice-out sink on 'Kavrel Virtual Audio Cable' (passthrough)") &&
           std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(log.contains("[TTS] voice-out sink on 'Kavrel Virtual Audio Cable' (passthrough)"));
  }  // the engine's service joins its worker here, before the host goes
  pa::set_default_host(nullptr);
}

// Requested speech of a started engine reaches its own host as "tts_host.audio", the samples as the
// byte payload; the host's stop answer comes back to the synthesis.
TEST_F(StartupTest, RequestedSpeechGoesToTheEnginesHost) {
  RecordingHost host;
  auto b = builder();
  b.hooks = host.hooks();
  auto engine = startup::init_session_services(std::move(b));
  const auto& sink = engine->synth()->handles().host_audio;
  ASSERT_NE(sink, nullptr);
  tts::cosy::request::AudioChunk chunk;
  chunk.request_id = "r1";
  chunk.samples = {0.25F, -0.5F};
  chunk.sample_rate = 24000;
  EXPECT_FALSE(sink->deliver(chunk));
  host.answer_with(R"({"stop":true})");
  EXPECT_TRUE(sink->deliver(chunk));
  const auto calls = host.calls();
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[0].name, "tts_host.audio");
  EXPECT_EQ(calls[0].args.at("id"), "r1");
  EXPECT_EQ(calls[0].bytes.size(), 8U);
}

// The engine assembles its gaming side: a detected game's voice profile loads from the user's
// data folder in the background and the host hears of it; the game-event wiring runs with the
// engine, unloads the profile when the game stops, and ends with the engine.
TEST_F(StartupTest, TheEnginesGameChangeHookLoadsTheGamesVoiceProfileAndTheWiringUnloadsIt) {
  auto home = TempDir::create("kavrel-startup-gaming-");
  ASSERT_TRUE(home) << home.error();
  ScopedEnv data("XDG_DATA_HOME", home->path().string());
  voice_profile::testing::write_bundle(home->path() / "kavrel/data/voice_profiles/games/alpha/en", "alpha", 3);
  RecordingHost host;
  auto b = builder();
  b.hooks = host.hooks();
  CapturedLog log(log::Level::info);
  auto engine = startup::init_session_services(std::move(b));
  ASSERT_TRUE(engine->gaming());
  ASSERT_TRUE(engine->game_change());
  const auto& matcher = engine->gaming()->profiles->matcher();

  engine->game_change()->on_game_changed(npc_filter::ChangedGame{"alpha", "alpha.exe", "Alpha", 7});
  ASSERT_TRUE(engine->game_change()->wait_for_load(std::chrono::seconds(30)));
  EXPECT_EQ(matcher->loaded_game_id(), "alpha");
  EXPECT_EQ(matcher->loaded_npc_count(), 3u);
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : host.events())
      if (e.name.starts_with("profile-")) out.push_back(e.name);
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"profile-loading-started", "profile-loaded"}));

  // The game stops: the hook unloads the profile, and the wiring task sees the stop.
  engine->game_change()->on_game_changed(std::nullopt);
  EXPECT_EQ(matcher->loaded_game_id(), std::nullopt);
  for (int i = 0; i < 3000 && !log.contains("[GAMING-MODE] Game stopped: Alpha (alpha)"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(log.contains("[GAMING-MODE] Game started: Alpha (alpha)"));
  EXPECT_TRUE(log.contains("[GAMING-MODE] Game stopped: Alpha (alpha)"));
  EXPECT_EQ(names().back(), "profile-unloaded");
  engine.reset();
  EXPECT_FALSE(log.contains("did not end with its engine"));
}

// The slots the host says it owns reach the resource manager's lookup; the newest engine's list
// replaces an older one.
TEST_F(StartupTest, TheOwnedSlotsOfTheOptionsAreWhatTheResourceManagerLooksUp) {
  auto b = builder();
  b.options.owned_slots = {{ops::PackSlotKind::Hotword, "valorant", "EN"}, {ops::PackSlotKind::OcrChat, "lol", {}}};
  auto first = startup::init_session_services(std::move(b));
  EXPECT_EQ(resources::owned_slot_lookup("hotword/games/valorant/en"), resources::SlotOwnership::Owned);
  EXPECT_EQ(resources::owned_slot_lookup("ocr_chat/lol"), resources::SlotOwnership::Owned);
  EXPECT_EQ(resources::owned_slot_lookup("hotword/games/valorant/de"), resources::SlotOwnership::NotOwned);
  // A later engine's options replace the list: one that declares none leaves no list, an empty one owns nothing.
  auto second = startup::init_session_services(builder());
  EXPECT_EQ(resources::owned_slot_lookup("ocr_chat/lol"), resources::SlotOwnership::NoList);
  auto none = builder();
  none.options.owned_slots = std::vector<ops::OwnedSlot>{};
  auto third = startup::init_session_services(std::move(none));
  EXPECT_EQ(resources::owned_slot_lookup("ocr_chat/lol"), resources::SlotOwnership::NotOwned);
}

}  // namespace
}  // namespace kavrel::testing
