// The voice-out controller: what it pushes to the engine and in which order,
// the enable transition, the passthrough arming, the player commands, the
// preferences it keeps, and how it routes the engine's speech events.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/voice_out/forward.h"
#include "client/voice_out/mod.h"
#include "core/runtime/channel.h"
#include "core/runtime/runtime.h"
#include "tests/client/audio/audio_test_support.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::client::voice_out {
namespace {

using json::Value;
using audio::testing::eventually;
using audio::testing::ScriptedEngine;

// A controller in host voice output on a scripted engine, with its own
// preference folder, a recording webview and a channel standing in for the
// playback thread.
struct Rig {
  std::shared_ptr<runtime::Runtime> rt = *runtime::Runtime::create({.name = "vo-test", .worker_threads = 2, .blocking_name = {}});
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  kavrel::testing::TempDir dir = *kavrel::testing::TempDir::create("voice-out-");
  // Starts at one hour and moves only when a test adds to it, so time limits are crossed exactly
  // and without sleeping.
  std::chrono::steady_clock::time_point clock{std::chrono::hours(1)};
  // The controller reads time through this lambda, so `rig.clock += ...` takes effect at its next
  // look at the clock. The lambda holds `this`, so a Rig must stay where it was built.
  std::shared_ptr<VoiceOut> vo = std::make_shared<VoiceOut>([this] { return clock; });
  // Guards `events`, which the webview callback may fill from a runtime thread while the test
  // thread reads it.
  std::mutex m;
  std::vector<std::pair<std::string, Value>> events;
  // Empty until the constructor body makes the channel, because a receiver comes only as half of a
  // pair.
  std::optional<runtime::Receiver<playback::PlayerMsg>> player;
  // Runs in the webview's place as each event is emitted.
  std::function<void(std::string_view)> on_event;

  explicit Rig(bool host = true, bool attach_webview = true) {
    if (attach_webview) {
      vo->attach([this](std::string_view name, std::string_view payload) {
        {
          std::lock_guard held(m);
          events.emplace_back(std::string(name), Value::parse(payload));
        }
        // Called after the lock is released: `m` is not recursive, so a hook that called
        // event_names() or take_events() under it would deadlock.
        if (on_event) on_event(name);
      }, std::nullopt);  // before init: no playback thread is started
    }
    vo->init(host, engine, rt, dir.path());
    auto [tx, rx] = runtime::unbounded_channel<playback::PlayerMsg>();
    // The channel goes in after init, so `sent()` holds only what the controller tells the player
    // from here on.
    vo->set_player(std::move(tx));
    player.emplace(std::move(rx));
  }

  // A fatal assertion returns only from this helper. The calling test carries on, and its later
  // checks run against a task that did not finish.
  void run(boost::asio::awaitable<void> task) { ASSERT_TRUE(rt->block_on(std::move(task)).has_value()); }

  // Drains the channel: each message is returned once. Tests call it and drop the result to forget
  // what the setup sent, so that the next call shows only the step under test.
  std::vector<playback::PlayerMsg> sent() {
    std::vector<playback::PlayerMsg> out;
    while (auto msg = player->try_recv()) out.push_back(std::move(*msg));
    return out;
  }
  // Leaves the events in place, unlike take_events(), so it can be called repeatedly and shows
  // everything since the last take.
  std::vector<std::string> event_names() {
    std::lock_guard held(m);
    std::vector<std::string> out;
    for (auto& [name, payload] : events) out.push_back(name);
    return out;
  }
  std::vector<std::pair<std::string, Value>> take_events() {
    std::lock_guard held(m);
    return std::exchange(events, {});
  }
};

template <class T>
std::size_t count_of(const std::vector<playback::PlayerMsg>& msgs) {
  return static_cast<std::size_t>(std::ranges::count_if(msgs, [](const auto& m) { return std::holds_alternative<T>(m); }));
}

engine_client::OpResult ok(Value v = Value::object()) { return v; }

// With no reply scripted the engine records a call and then fails it with "not scripted". Finding
// all three calls in the list therefore shows that a failure does not stop the ones after it.
TEST(VoiceOutController, APushSendsTheThreeSynthesisCallsInOrderWhateverFails) {
  struct Case {
    const char* name;
    bool on;
    bool use_my_voice;
    std::vector<std::string> calls;
    bool learning_logged;
  };
  // The calls are compared as text, so the JSON keys appear in sorted order, and the speed is the
  // float nearest 1.3 written out as a double: 1.2999999523162842. Off, the session call carries
  // `enabled` alone, without language, voice or speed.
  const Case cases[] = {
      {"on with the learned voice", true, true,
       {R"(tts.speak_session {"enabled":true,"language":"ja","presynth":true,"speed":1.2999999523162842,)"
        R"("stream":"mic","voice":{"learned":"my_voice"}})",
        R"(tts.set_residency {"mode":"session"})", R"(tts.learning {"enabled":true})"},
       true},
      {"off", false, true,
       {R"(tts.speak_session {"enabled":false})", R"(tts.set_residency {"mode":"off"})",
        R"(tts.learning {"enabled":false})"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.vo->update_prefs([&](VoicePrefs& p) {
      p.output_language = "ja";
      p.voice = "my_voice";
      p.use_my_voice = c.use_my_voice;
    });
    // Set directly rather than through apply_enabled(), which would push to the engine itself and
    // add three calls to the list compared below.
    rig.vo->shared()->enabled.store(c.on);
    kavrel::testing::CapturedLog log(log::Level::info);
    rig.run(rig.vo->resync_engine());  // nothing is scripted: every call fails
    EXPECT_EQ(rig.engine->calls(), c.calls);
    EXPECT_TRUE(log.contains("[TTS] tts.speak_session failed: not scripted"));
    EXPECT_TRUE(log.contains(std::string("[TTS] tts.set_residency ") + (c.on ? "session" : "off") + " failed: "));
    // Failing to start learning is logged with this line; in the off case the same call fails too,
    // but as a request to stop it, and the line must not appear.
    EXPECT_EQ(log.contains("[TTS] learning not started: not scripted"), c.learning_logged);
  }
}

TEST(VoiceOutController, TurningOffStopsAtOnceCancelsAndRaisesTheEpochFloor) {
  struct Case {
    const char* name;
    engine_client::OpResult cancel_reply;
    std::uint64_t min_epoch;
  };
  // A literal 9 is stored as a signed JSON integer while 12 parsed from text is stored as
  // unsigned, so both kinds must be accepted. Text, a negative number or a failed cancel leaves
  // the floor at 0; a -3 cast to the unsigned field would otherwise become a huge floor.
  const Case cases[] = {
      {"an epoch", ok(Value{{"epoch", 9}}), 9},
      {"an epoch read from text", ok(Value::parse(R"({"epoch":12})")), 12},
      {"no numeric epoch", ok(Value{{"epoch", "9"}}), 0},
      {"a negative epoch", ok(Value{{"epoch", -3}}), 0},
      {"a failed cancel", std::unexpected(ops::OpError::not_ready("busy")), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.engine->reply("tts.cancel", c.cancel_reply);
    rig.run(rig.vo->apply_enabled(true));
    (void)rig.sent();
    (void)rig.take_events();
    // Read after turning on and before turning off, so the +1 below counts the stop alone.
    const auto generation = rig.vo->shared()->generation.load();
    rig.run(rig.vo->apply_enabled(false));
    EXPECT_FALSE(rig.vo->shared()->enabled.load());
    EXPECT_EQ(rig.vo->shared()->generation.load(), generation + 1);   // stopped
    EXPECT_EQ(rig.vo->shared()->stopping.load(), 0U);                 // and acknowledged
    EXPECT_EQ(rig.vo->shared()->min_epoch.load(), c.min_epoch);
    EXPECT_EQ(rig.event_names(), std::vector<std::string>{"voice-out-stopped"});
    EXPECT_EQ(count_of<playback::Stop>(rig.sent()), 1U);
    const auto calls = rig.engine->calls();
    // Fatal, because calls[3] below would read past the end of a shorter list.
    ASSERT_GE(calls.size(), 4U);
    EXPECT_EQ(calls[3], "tts.cancel {}");  // after the first push, before the second
    // Three calls from the push on turning on, one cancel, three from the push on turning off: 3 +
    // 1 + 3 = 7.
    EXPECT_EQ(calls.size(), 7U);
  }
}

// The player's switch: off, voice out is silent before what the status reports
// (the saved switch) says off, so nothing is heard once the status says off.
TEST(VoiceOutController, SwitchedOffByThePlayerItIsSilentBeforeTheSavedSwitchSaysOff) {
  Rig rig;
  rig.run(rig.vo->set_enabled(true));
  EXPECT_TRUE(rig.vo->prefs().enabled);
  (void)rig.sent();
  (void)rig.take_events();
  const auto generation = rig.vo->shared()->generation.load();
  // Stays empty if the stopped event is never emitted, so comparing it with `true` below checks
  // both that the event came and what was saved at that moment.
  std::optional<bool> saved_when_silenced;
  rig.on_event = [&rig, &saved_when_silenced](std::string_view name) {
    if (name == playback::kStoppedEvent) saved_when_silenced = rig.vo->prefs().enabled;
  };
  rig.run(rig.vo->set_enabled(false));
  // The hook writes to a local that is destroyed before `rig`, so it is removed before anything
  // could emit another event.
  rig.on_event = nullptr;
  EXPECT_EQ(saved_when_silenced, true);  // silenced first, saved off after
  EXPECT_FALSE(rig.vo->prefs().enabled);
  EXPECT_FALSE(rig.vo->shared()->enabled.load());
  EXPECT_EQ(rig.vo->shared()->generation.load(), generation + 1);
  EXPECT_EQ(count_of<playback::Stop>(rig.sent()), 1U);
}

TEST(VoiceOutController, TurningOnResetsTheLanguageReportsOnlyOnTheTransition) {
  Rig rig;
  // These three are filled by hand to stand for reports left over from an earlier spell of voice
  // out; the transition from off to on must clear them all.
  rig.vo->shared()->no_cable_notified.store(true);
  rig.vo->shared()->preset_voice_langs.value.insert("fr");
  rig.vo->shared()->unavailable_langs.value.emplace("ja", rig.clock);
  rig.run(rig.vo->apply_enabled(true));
  EXPECT_FALSE(rig.vo->shared()->no_cable_notified.load());
  EXPECT_TRUE(rig.vo->shared()->preset_voice_langs.value.empty());
  EXPECT_TRUE(rig.vo->shared()->unavailable_langs.value.empty());

  rig.vo->shared()->preset_voice_langs.value.insert("fr");
  rig.vo->shared()->no_cable_notified.store(true);
  const auto generation = rig.vo->shared()->generation.load();
  rig.run(rig.vo->apply_enabled(true));  // already on: nothing reset, nothing stopped, pushed again
  EXPECT_TRUE(rig.vo->shared()->no_cable_notified.load());
  EXPECT_EQ(rig.vo->shared()->preset_voice_langs.value.size(), 1U);
  EXPECT_EQ(rig.vo->shared()->generation.load(), generation);
  // Two pushes of three calls each. A seventh call would mean that the repeated switch-on had also
  // cancelled something.
  EXPECT_EQ(rig.engine->calls().size(), 6U);
}

TEST(VoiceOutController, TheSavedSwitchComesBackAtStartUp) {
  // Supplies the engine, the runtime and above all the folder for the second controller below; its
  // own controller only writes the preferences.
  Rig first;
  first.vo->update_prefs([](VoicePrefs& p) {
    p.enabled = true;
    // With passthrough on, the bed would be armed whatever the switch says, and the arming checks
    // below would show nothing about the switch.
    p.passthrough = false;
  });
  // A new process on the same folder.
  auto vo = std::make_shared<VoiceOut>();
  vo->init(true, first.engine, first.rt, first.dir.path());
  // The saved switch is held here as an intention until apply_saved_enabled() turns it into
  // `enabled` and clears it. One of the two is set before and after that step, which keeps the bed
  // disarmed across it.
  EXPECT_TRUE(vo->shared()->enabled_pref.load());
  EXPECT_FALSE(vo->shared()->enabled.load()) << "voice out stays off until the saved switch is applied";
  EXPECT_FALSE(passthrough_bed().armed()) << "voice out is about to come back on";
  ASSERT_TRUE(first.rt->block_on(vo->apply_saved_enabled()).has_value());
  EXPECT_FALSE(vo->shared()->enabled_pref.load());
  EXPECT_TRUE(vo->shared()->enabled.load());
  EXPECT_FALSE(passthrough_bed().armed());
}

TEST(VoiceOutController, PassthroughArming) {
  struct Case {
    bool passthrough, enabled, enabled_pref, armed;
  };
  // The bed is armed when passthrough is on, or when voice out is neither on nor about to come on.
  // So {false, false, true} is disarmed on the saved switch alone, and {false, false, false} is
  // armed.
  const Case cases[] = {
      {true, true, true, true},    {true, false, false, true},  {false, true, false, false},
      {false, false, true, false}, {false, false, false, true},
  };
  Rig rig;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.passthrough << c.enabled << c.enabled_pref);
    rig.vo->shared()->passthrough.store(c.passthrough);
    rig.vo->shared()->enabled.store(c.enabled);
    rig.vo->shared()->enabled_pref.store(c.enabled_pref);
    rig.vo->sync_forward();
    EXPECT_EQ(passthrough_bed().armed(), c.armed);
    // One wake for each sync, even when the arming did not change, as between the first two cases.
    // `sent()` empties the channel, so the shared Rig does not add up the rounds.
    EXPECT_EQ(count_of<playback::Wake>(rig.sent()), 1U);
  }
}

TEST(VoiceOutController, PlayerCommandsAndWhatIsSaved) {
  Rig rig;
  rig.vo->set_monitor(true, "");
  rig.vo->set_monitor(true, "Headset");
  rig.vo->set_monitor(false, "Headset");
  rig.vo->set_device("");
  const auto sent = rig.sent();
  ASSERT_EQ(sent.size(), 4U);
  // An empty name with the monitor on means the user's own output; a name picks that device; and
  // off wins over a name, as the third call shows.
  EXPECT_EQ(std::get<playback::SetSidetone>(sent[0]).target, SidetoneTarget::follow_user_output());
  EXPECT_EQ(std::get<playback::SetSidetone>(sent[1]).target, SidetoneTarget::on_device("Headset"));
  EXPECT_EQ(std::get<playback::SetSidetone>(sent[2]).target, SidetoneTarget::off());
  // The empty string is passed on and saved as it is, not turned into "no device", unlike
  // set_user_output("") further down.
  EXPECT_EQ(std::get<playback::SetDevice>(sent[3]).device, std::optional<std::string>(""));
  EXPECT_EQ(rig.vo->prefs().device, std::optional<std::string>(""));
  EXPECT_FALSE(rig.vo->prefs().monitor);

  rig.vo->set_passthrough(true);
  EXPECT_TRUE(rig.vo->shared()->passthrough.load());
  EXPECT_TRUE(rig.vo->prefs().passthrough);
  // Read back from the folder rather than from the controller, so this fails if the change stayed
  // in memory.
  EXPECT_TRUE(prefs::load_or_migrate(rig.dir.path()).first.passthrough) << "saved";

  rig.vo->set_user_output("");
  EXPECT_EQ(rig.vo->shared()->user_output.value, std::nullopt);
  rig.vo->set_user_output("Speakers");
  EXPECT_EQ(rig.vo->shared()->user_output.value, std::optional<std::string>("Speakers"));
}

// `host()` has three states: empty before init as here, then true or false according to what init
// was given.
TEST(VoiceOutController, BeforeInitNothingIsSavedAndTheEngineIsMissing) {
  auto rt = *runtime::Runtime::create({.name = "vo-test", .worker_threads = 1, .blocking_name = {}});
  VoiceOut vo;
  auto [tx, rx] = runtime::unbounded_channel<playback::PlayerMsg>();
  vo.set_player(std::move(tx));
  EXPECT_FALSE(vo.host().has_value());
  vo.set_device("Speakers");
  EXPECT_TRUE(rx.try_recv().has_value()) << "the player command still goes";
  EXPECT_EQ(vo.prefs(), prefs::defaults());
  EXPECT_FALSE(vo.setup_ctx().has_value());
  auto reply = rt->block_on(vo.invoke_engine("tts.status", Value::object()));
  // Two layers of result: the outer one says the task ran to its end, the inner one is the
  // engine's answer, which has to be an error.
  ASSERT_TRUE(reply.has_value());
  ASSERT_FALSE(reply->has_value());
  EXPECT_EQ(reply->error().message(), "no engine");
  EXPECT_EQ(reply->error().code(), ops::OpErrorCode::Engine);
}

// Unlike a controller before init, this one knows its mode and has a setup context, but
// update_prefs() returns false and no preference file appears. Of the events tried, tts-done,
// tts-synthesizing and voice-out-speaking are taken under host voice output; here they are left
// alone.
TEST(VoiceOutController, EngineVoiceOutputOpensNoStoreAndRoutesNothing) {
  Rig rig(/*host=*/false);
  EXPECT_EQ(rig.vo->host(), std::optional<bool>(false));
  EXPECT_FALSE(rig.vo->update_prefs([](VoicePrefs&) {}));
  EXPECT_FALSE(std::filesystem::exists(rig.dir.path() / kPrefsFileName));
  for (const char* name : {"tts-done", "tts-synthesizing", "voice-out-speaking", "translation-result"})
    EXPECT_FALSE(rig.vo->route_event(name, Value{{"id", "a"}})) << name;
  EXPECT_TRUE(rig.vo->setup_ctx().has_value());
}

TEST(VoiceOutRouting, WhatIsTakenWhatIsForwardedAndWhatReachesThePlayer) {
  struct Case {
    const char* name;
    const char* payload;
    bool taken;
    std::vector<std::string> emitted;
    std::size_t done_sent;
  };
  // `taken` is what route_event() returns: true keeps the event from being forwarded. A tts-done
  // whose id is a number is taken but tells the player nothing, and a fallback for the reason
  // "voice" emits nothing, while "language" does.
  const Case cases[] = {
      {"voice-out-speaking", "{}", true, {}, 0},
      {"voice-out-no-cable", "{}", false, {}, 0},
      {"tts-state", "{}", true, {}, 0},
      {"tts-session-skip", "{}", true, {}, 0},
      {"tts-done", R"({"id":7})", true, {}, 0},
      {"tts-voice-fallback", R"({"reason":"voice","lang":"ja"})", true, {}, 0},
      {"tts-learning", R"({"ready":true})", true, {"voice-out-learning"}, 0},
      {"session-state", "{}", false, {}, 0},
      {"translation-result", R"({"message":{"id":"a","source":"desktop","translatedText":"x"}})", false, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    EXPECT_EQ(rig.vo->route_event(c.name, Value::parse(c.payload)), c.taken);
    EXPECT_EQ(rig.event_names(), c.emitted);
    EXPECT_EQ(count_of<playback::Done>(rig.sent()), c.done_sent);
    // Checked above all for the translation line: one with the source "desktop" must not be
    // remembered as text to speak.
    EXPECT_EQ(rig.vo->shared()->texts.size(), 0U);
  }
}

TEST(VoiceOutRouting, ADoneRequestEndsAndTellsThePlayerHowItEnded) {
  // The fields are id, ok and stopped_by_host. A missing `ok` or one that is not a boolean counts
  // as false, and both "stopped_by_host" and "cancelled" set the last flag, while "error" does
  // not.
  const std::pair<const char*, playback::Done> cases[] = {
      {R"({"id":"r1","ok":true})", {"r1", true, false}},
      {R"({"id":"r1","ok":false,"reason":"stopped_by_host"})", {"r1", false, true}},
      {R"({"id":"r1","reason":"cancelled"})", {"r1", false, true}},
      {R"({"id":"r1","ok":"yes","reason":"error"})", {"r1", false, false}},
  };
  for (const auto& [payload, done] : cases) {
    SCOPED_TRACE(payload);
    Rig rig;
    // The request has to be in the active set beforehand, or finding the set empty afterwards
    // would prove nothing.
    rig.vo->shared()->active.value.insert("r1");
    EXPECT_TRUE(rig.vo->route_event("tts-done", Value::parse(payload)));
    EXPECT_TRUE(rig.vo->shared()->active.value.empty());
    const auto sent = rig.sent();
    ASSERT_EQ(sent.size(), 1U);
    const auto& got = std::get<playback::Done>(sent[0]);
    EXPECT_EQ(got.id, done.id);
    EXPECT_EQ(got.ok, done.ok);
    EXPECT_EQ(got.stopped_by_host, done.stopped_by_host);
  }
}

TEST(VoiceOutRouting, TheTextBeingSynthesizedComesFromThePlayersOwnLines) {
  Rig rig;
  rig.vo->update_prefs([](VoicePrefs& p) { p.output_language = "de"; });
  const Value line{{"message", {{"id", "abc"}, {"source", "microphone"}, {"translatedText", "Hallo"},
                                {"targetLanguage", "de"}}}};
  EXPECT_FALSE(rig.vo->route_event("translation-result", line)) << "still forwarded";
  EXPECT_TRUE(rig.vo->route_event("tts-synthesizing", Value{{"id", "abc"}, {"text", "Hallo"}}));
  // This request has no text and matches no earlier line. It is still announced, with empty text
  // and the language "de".
  EXPECT_TRUE(rig.vo->route_event("tts-synthesizing", Value{{"id", "xyz-final"}}));
  const auto events = rig.take_events();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].second, Value::parse(R"({"text":"Hallo","lang":"de"})"));
  EXPECT_EQ(events[1].second, Value::parse(R"({"text":"","lang":"de"})"));
  EXPECT_EQ(rig.vo->shared()->texts.get("xyz-final"), std::nullopt) << "no text: nothing cached";
}

TEST(VoiceOutRouting, ALanguageThatCannotBeSpokenIsReportedOncePerTenMinutes) {
  Rig rig;
  rig.engine->reply("resource.prefetch", ok(Value{{"queued", true}}));
  kavrel::testing::CapturedLog log(log::Level::info);
  const Value report{{"lang", "fr-FR"}};
  EXPECT_TRUE(rig.vo->route_event("tts-language-unavailable", report));
  // The limit is 600 seconds from the last report that was let through. The one at 599 is
  // swallowed without restarting the wait, so one second later, at exactly 600, the language is
  // reported again.
  rig.clock += std::chrono::seconds(599);
  EXPECT_TRUE(rig.vo->route_event("tts-language-unavailable", report));
  rig.clock += std::chrono::seconds(1);
  EXPECT_TRUE(rig.vo->route_event("tts-language-unavailable", report));
  EXPECT_EQ(rig.event_names(),
            (std::vector<std::string>{"voice-out-language-unavailable", "voice-out-language-unavailable"}));
  // The prefetch goes on after route_event() has returned, so its calls are waited for: one for
  // each report let through, none for the swallowed one.
  EXPECT_TRUE(eventually([&] { return rig.engine->calls().size() == 2; }));
  EXPECT_EQ(rig.engine->calls()[0], R"(resource.prefetch {"resource_id":"tts/qwen3-tts-0_6b"})");
  EXPECT_TRUE(eventually([&] { return log.contains(R"([TTS] voice engine files tts/qwen3-tts-0_6b: {"queued":true})"); }));
  std::size_t said = 0;
  for (const auto& line : log.snapshot()) said += line.find("[TTS] voice output cannot speak fr for the moment") != std::string::npos;
  EXPECT_EQ(said, 2U);
}

// The other voice engine is not in this catalogue: a note says so once, and no warning is written
// however often a language cannot be spoken.
TEST(VoiceOutRouting, AVoiceEngineTheCatalogueDoesNotOfferIsNotedOnceNotWarnedAbout) {
  Rig rig;
  rig.engine->reply("resource.prefetch",
                    std::unexpected(ops::OpError::engine("Resource tts/qwen3-tts-0_6b not found in manifest")
                                        .with_detail(Value{{"ui_token", "not_published"}})));
  kavrel::testing::CapturedLog notes(log::Level::info);
  kavrel::testing::CapturedLog warnings(log::Level::warn);
  // Three different languages, so the ten-minute limit swallows none of them and the engine is
  // asked three times; only the note is held to one.
  for (const char* lang : {"fr-FR", "it-IT", "pt-BR"})
    EXPECT_TRUE(rig.vo->route_event("tts-language-unavailable", Value{{"lang", lang}}));
  EXPECT_TRUE(eventually([&] { return rig.engine->calls().size() == 3; }));
  const std::string note = "[TTS] voice engine files tts/qwen3-tts-0_6b are not in the catalogue; not fetched";
  EXPECT_TRUE(eventually([&] { return notes.contains(note); }));
  std::size_t said = 0;
  for (const auto& line : notes.snapshot()) said += line.find(note) != std::string::npos;
  EXPECT_EQ(said, 1U);
  // Searches for the shared start of the messages about these files, so a warning with any other
  // ending would be caught as well.
  EXPECT_FALSE(warnings.contains("[TTS] voice engine files"));
}

// The fallback is repeated with the same language, cut from "ja-JP" to "ja". The degraded report
// stays single even though its second reason differs, and a missing reason is emitted as
// "gpu_exhausted".
TEST(VoiceOutRouting, PresetVoiceAndDegradedReportsComeOnce) {
  Rig rig;
  const Value fallback{{"reason", "language"}, {"lang", "ja-JP"}};
  EXPECT_TRUE(rig.vo->route_event("tts-voice-fallback", fallback));
  EXPECT_TRUE(rig.vo->route_event("tts-voice-fallback", fallback));
  EXPECT_TRUE(rig.vo->route_event("tts-degraded", Value::object()));
  EXPECT_TRUE(rig.vo->route_event("tts-degraded", Value{{"reason", "other"}}));
  const auto events = rig.take_events();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0], (std::pair<std::string, Value>{"voice-out-voice-language", Value{{"lang", "ja"}}}));
  EXPECT_EQ(events[1], (std::pair<std::string, Value>{"voice-out-degraded", Value{{"reason", "gpu_exhausted"}}}));
}

}  // namespace
}  // namespace kavrel::client::voice_out
