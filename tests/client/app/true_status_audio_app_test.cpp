// What the main window says of its audio is what is so, in the real application on its own virtual
// display against a private PulseAudio daemon: the Microphone and Desktop audio tiles say
// "Listening" only while the lane's capture stream records (PulseAudio lists it), say that they do
// not listen before a start and after a stop, and say that the sound server is gone when it goes
// (killed by its pid) and listen again once it is back. A start with no sound server gives one
// message, the card, in words that say the cause and what to do. Screenshots "true-status-*.png"
// are left in the build tree.
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/client/app/player_session.h"
#include "tests/support/common/build_doors.h"

namespace kavrel::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The two lanes' tiles as the page shows them: {micMuted, desktopMuted} → the tile's state words.
// The player's headset microphone as PulseAudio names it.
constexpr const char* kHeadsetSource = "headset_mic";
constexpr const char* kTiles = "return Object.fromEntries([...document.querySelectorAll('.toggle-tile[data-mute]')].map("
                               "b => [b.dataset.mute, b.querySelector('.tile-state')?.textContent ?? null]))";

class TrueStatus : public PlayerSession {
 protected:
  TrueStatus() { shot_prefix_ = "true-status-"; }

  // Waits until both tiles say `words`; the page's time it took from `since` (ms since the epoch),
  // or a failure naming what they said.
  void tiles_say(const std::string& words, std::chrono::milliseconds bound, const char* when) {
    const std::string script = std::string("const t = (() => {") + kTiles + "})(); return t.micMuted === " +
                               json(words).dump() + " && t.desktopMuted === " + json(words).dump();
    EXPECT_TRUE(until(script, bound)) << when << ": " << eval(kTiles).dump() << "\n"
                                      << eval("return window.__events ?? null").dump() << "\n"
                                      << apps_->log_text();
  }
  // The recording streams of the application that PulseAudio lists, by the source each records
  // ("game.monitor": the desktop lane; "headset_mic": the microphone's), or null when it cannot list them.
  json recordings() {
    auto sources = pulse_->pactl({"list", "short", "sources"});
    auto outputs = pulse_->pactl({"list", "short", "source-outputs"});
    if (!sources || !outputs) return nullptr;
    std::map<std::string, std::string> names;
    std::istringstream source_lines(*sources);
    for (std::string line; std::getline(source_lines, line);) {
      std::istringstream fields(line);
      std::string index, name;
      if (fields >> index >> name) names[index] = name;
    }
    json out = json::object();
    std::istringstream output_lines(*outputs);
    for (std::string line; std::getline(output_lines, line);) {
      std::istringstream fields(line);
      std::string index, source, client, driver;
      // The application's own streams, not the remapping modules' (the headset's microphone).
      if (!(fields >> index >> source >> client >> driver) || driver != "protocol-native.c") continue;
      const std::string name = names.contains(source) ? names[source] : source;
      out[name] = out.value(name, 0) + 1;
    }
    return out;
  }
  // Waits until what the application records is `wanted` (recordings()).
  page::Waited until_recording(const json& wanted, std::chrono::milliseconds bound) {
    json last;
    for (const auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(100ms)) {
      last = recordings();
      if (last == wanted) return {true, {}};
    }
    return {false, "the application records " + last.dump() + ", not " + wanted.dump()};
  }
  // The player's headset back on a sound server that started again (its modules went with it).
  void plug_the_headset_in() {
    ASSERT_TRUE(pulse_->load_module("module-null-sink", {"sink_name=headset", "sink_properties=device.description=Headset"}));
    ASSERT_TRUE(pulse_->load_module("module-remap-source", {"master=headset.monitor", "source_name=headset_mic",
                                                            "source_properties=device.description=Headset-Microphone"}));
  }
  // The application started as `name` and onboarded through its pages (screenshots after `prefix`).
  pid_t start_onboarded(const std::string& name, const std::string& prefix) {
    const pid_t app = start_app(name);
    if (HasFatalFailure()) return app;
    std::string mic_id;
    std::string desktop_id;
    walk_onboarding(prefix, mic_id, desktop_id);
    return app;
  }
  // Stops translation from the main window's button and waits until the page says it stopped.
  void stop_translation() {
    click(".start-btn.is-running");
    ASSERT_TRUE(until("const b = document.querySelector('.start-btn'); return !b.classList.contains('is-running') && !b.disabled", 30s))
        << eval("return document.querySelector('.header-actions')?.innerText").dump();
  }
  // The milliseconds since the page's clock read `since_ms`.
  std::int64_t page_ms_since(std::int64_t since_ms) { return eval_as<std::int64_t>("return Date.now()") - since_ms; }
  std::int64_t page_now() { return eval_as<std::int64_t>("return Date.now()"); }
};

// Before any start and after a stop no lane listens, and the tiles say so; while translating both
// record and say "Listening"; the sound server killed, both say that it is gone, with the cause
// under the status; the server back, both record and listen again, and the game is heard.
TEST_F(TrueStatus, TheAudioTilesListenOnlyWhileTheirCaptureRecordsAndSayWhenTheSoundServerIsGone) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const pid_t app = start_onboarded("true-status-tiles", "tiles-");
  ASSERT_FALSE(HasFatalFailure());
  const json both = {{"game.monitor", 1}, {kHeadsetSource, 1}};

  // 1. Past onboarding, before any start: nothing records, and the tiles say it.
  tiles_say("Not listening", 10s, "before the start");
  EXPECT_EQ(recordings(), json::object());
  shot("1-before-start");

  // 2. Translating: both lanes record, and say so.
  start_translation({"audio-stream-unavailable", "audio-stream-restored"});
  ASSERT_FALSE(HasFatalFailure());
  const auto recording = until_recording(both, 30s);
  EXPECT_TRUE(recording) << recording.waited_for << "\n" << apps_->log_text();
  tiles_say("Listening", 30s, "translating");
  shot("2-translating");

  // 3. Stopped: nothing records, and the tiles say it.
  stop_translation();
  ASSERT_FALSE(HasFatalFailure());
  tiles_say("Not listening", 10s, "after the stop");
  const auto stopped = until_recording(json::object(), 30s);
  EXPECT_TRUE(stopped) << stopped.waited_for << "\n" << apps_->log_text();
  shot("3-stopped");

  // 4. Translating again, the sound server goes: both tiles say so, and the status says why nothing is heard.
  start_translation({"audio-stream-unavailable", "audio-stream-restored"});
  ASSERT_FALSE(HasFatalFailure());
  tiles_say("Listening", 30s, "translating again");
  const std::int64_t killed_at = page_now();
  pulse_->stop();
  tiles_say("No sound server", 30s, "with the sound server gone");
  std::printf("[ figures ] tiles said \"No sound server\" %lld ms after the sound server was killed\n",
              static_cast<long long>(page_ms_since(killed_at)));
  EXPECT_EQ(eval_as<std::string>("return document.querySelector('.readiness')?.textContent ?? ''"),
            "Not heard: no sound server");
  EXPECT_EQ(eval_as<std::string>("return document.querySelector('.status-pill')?.textContent ?? ''"), "Cannot hear");
  // The header keeps its Stop button whole on screen.
  EXPECT_EQ(eval("const r = document.querySelector('.start-btn').getBoundingClientRect(); "
                 "return r.left >= 0 && r.right <= window.innerWidth"),
            true);
  shot("4-sound-server-gone");

  // 5. It comes back (the headset with it): both lanes record again, say "Listening", and the game is heard.
  const auto restarted = pulse_->restart();
  ASSERT_TRUE(restarted) << restarted.error();
  const std::int64_t back_at = page_now();
  plug_the_headset_in();
  ASSERT_FALSE(HasFatalFailure());
  tiles_say("Listening", 30s, "with the sound server back");
  std::printf("[ figures ] tiles said \"Listening\" %lld ms after the sound server was back\n",
              static_cast<long long>(page_ms_since(back_at)));
  // (The voice-out's own forward of the microphone into the virtual microphone may record it too.)
  const json again = recordings();
  EXPECT_EQ(again.value("game.monitor", 0), 1) << again.dump();
  EXPECT_GE(again.value(kHeadsetSource, 0), 1) << again.dump();
  EXPECT_EQ(eval_as<std::string>("return document.querySelector('.status-pill')?.textContent ?? ''"), "Translating");
  const auto heard = hear_until(kGameSink, game_wav_, "return true", 4);
  EXPECT_TRUE(heard) << heard.waited_for << "\n" << history().dump() << "\n" << apps_->log_text();
  shot("5-sound-server-back");

  // 6. Stopped once more: the lanes record no more, and the tiles say it.
  stop_translation();
  ASSERT_FALSE(HasFatalFailure());
  tiles_say("Not listening", 10s, "after the last stop");
  // Both lanes' streams end: the desktop's, and the microphone's (the voice-out's own forward of the
  // microphone, opened again with the sound server, may go on recording it).
  const json last = [&] {
    json now;
    for (const auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(100ms)) {
      now = recordings();
      if (now.value("game.monitor", 0) == 0 && now.value(kHeadsetSource, 0) <= 1) break;
    }
    return now;
  }();
  EXPECT_EQ(last.value("game.monitor", 0), 0) << last.dump();
  EXPECT_LE(last.value(kHeadsetSource, 0), 1) << last.dump();
  // The engine ended both sessions' capture.
  const std::string log = apps_->log_text();
  std::size_t ends = 0;
  for (auto at = log.find("Audio capture stopped"); at != std::string::npos; at = log.find("Audio capture stopped", at + 1)) ++ends;
  EXPECT_EQ(ends, 2U) << log;
  shot("6-stopped-again");
  quit(app);
}

// The sound server gone before the start: one message, the card, says that Kavrel cannot reach the
// sound server and what to do; no notice beside it, never the general sentence.
TEST_F(TrueStatus, AStartWithNoSoundServerSaysItsCauseOnceOnItsCard) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const pid_t app = start_onboarded("true-status-no-server", "no-server-");
  ASSERT_FALSE(HasFatalFailure());
  pulse_->stop();

  eval("window.__events = []; for (const name of ['pipeline-start-error', 'pipeline-ready']) "
       "window.__KAVREL_IPC__.listen(name, e => window.__events.push({name: e.event, payload: e.payload})); return true");
  click(".start-btn");
  ASSERT_TRUE(until("return !!document.querySelector('.start-failure') && "
                    "!document.querySelector('.start-btn').classList.contains('is-starting')",
                    120s))
      << eval("return document.querySelector('.main-app')?.innerText").dump() << apps_->log_text();
  const std::string card = eval_as<std::string>("return document.querySelector('.start-failure').innerText");
  EXPECT_THAT(card, HasSubstr("Translation could not start"));
  EXPECT_THAT(card, HasSubstr("Kavrel cannot reach the sound server"));
  EXPECT_THAT(card, HasSubstr("PulseAudio or PipeWire is running"));
  EXPECT_THAT(card, Not(HasSubstr("Something went wrong")));
  // The engine's text stays on the details line, for a bug report.
  EXPECT_THAT(card, HasSubstr("Details: Audio error:"));
  // One message: the card, with no notice beside it.
  EXPECT_EQ(eval("return document.querySelectorAll('.start-failure').length"), 1);
  // (A hint of what else Kavrel can do may be on show: no error notice, and none of the start.)
  EXPECT_EQ(eval("return [...document.querySelectorAll('.toast')].filter(t => t.classList.contains('toast-error') || "
                 "/could not start|sound server|went wrong/i.test(t.innerText)).map(t => t.innerText)"),
            json::array());
  EXPECT_EQ(eval("return window.__events.map(e => e.name)"), json({"pipeline-start-error"}));
  tiles_say("Not listening", 10s, "after the failed start");
  shot("no-server-start");
  quit(app);
}

}  // namespace
}  // namespace kavrel::testing
