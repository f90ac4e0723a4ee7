// What the main window says of its audio is what is so, in the real application on its own virtual
// display against a private PulseAudio daemon: the Microphone and Desktop audio tiles say
// "Listening" only while the lane's capture stream records (PulseAudio lists it), say that they do
// not listen before a start and after a stop, and say that the sound server is gone when it goes
// (killed by its pid) and listen again once it is back. A start with no sound server gives one
// message, the card, in words that say the cause and what to do. Screenshots "true-status-*.png"
// are left in the build tree.
#include <chrono>
#include <cstdio>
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
  // The recording streams of the application that PulseAudio lists (its capture, lane by lane).
  int recording_streams() {
    auto listed = pulse_->pactl({"list", "source-outputs"});
    if (!listed) return -1;
    int n = 0;
    for (auto at = listed->find("application.name = \"Kavrel\""); at != std::string::npos;
         at = listed->find("application.name = \"Kavrel\"", at + 1))
      ++n;
    return n;
  }
  // Waits until PulseAudio lists `n` recording streams of the application.
  bool until_recording(int n, std::chrono::milliseconds bound) {
    for (const auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(100ms))
      if (recording_streams() == n) return true;
    return false;
  }
  // The player's headset back on a sound server that started again (its modules went with it).
  void plug_the_headset_in() {
    ASSERT_TRUE(pulse_->load_module("module-null-sink", {"sink_name=headset", "sink_properties=device.description=Headset"}));
    ASSERT_TRUE(pulse_->load_module("module-remap-source", {"master=headset.monitor", "source_name=headset_mic",
                                                            "source_properties=device.description=Headset-Microphone"}));
  }
  // The milliseconds since the page's clock read `since_ms`.
  std::int64_t page_ms_since(std::int64_t since_ms) { return eval_as<std::int64_t>("return Date.now()") - since_ms; }
  std::int64_t page_now() { return eval_as<std::int64_t>("return Date.now()"); }
};

// Before any start and after the stop no lane listens, and the tiles say so; while translating both
// record and say "Listening"; the sound server killed, both say that it is gone, with the cause
// under the status; the server back, both record and listen again, and the game is heard.
TEST_F(TrueStatus, TheAudioTilesListenOnlyWhileTheirCaptureRecordsAndSayWhenTheSoundServerIsGone) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const pid_t app = start_app("true-status-tiles");
  ASSERT_FALSE(HasFatalFailure());
  std::string mic_id;
  std::string desktop_id;
  walk_onboarding("tiles-", mic_id, desktop_id);
  ASSERT_FALSE(HasFatalFailure());

  // 1. Past onboarding, before any start: nothing records, and the tiles say it.
  tiles_say("Not listening", 10s, "before the start");
  EXPECT_EQ(recording_streams(), 0);
  shot("1-before-start");

  // 2. Translating: both lanes record, and say so.
  start_translation({"audio-stream-unavailable", "audio-stream-restored"});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(until_recording(2, 30s)) << recording_streams() << "\n" << apps_->log_text();
  tiles_say("Listening", 30s, "translating");
  shot("2-translating");

  // 3. The sound server goes: both tiles say so, and the status says why nothing is heard.
  const std::int64_t killed_at = page_now();
  pulse_->stop();
  tiles_say("No sound server", 30s, "with the sound server gone");
  std::printf("[ figures ] tiles said \"No sound server\" %lld ms after the sound server was killed\n",
              static_cast<long long>(page_ms_since(killed_at)));
  EXPECT_THAT(eval_as<std::string>("return document.querySelector('.readiness')?.textContent ?? ''"),
              HasSubstr("Kavrel cannot reach the sound server"));
  EXPECT_EQ(eval_as<std::string>("return document.querySelector('.status-pill')?.textContent ?? ''"), "Cannot hear");
  shot("3-sound-server-gone");

  // 4. It comes back (the headset with it): both lanes record again, say "Listening", and the game is heard.
  const auto restarted = pulse_->restart();
  ASSERT_TRUE(restarted) << restarted.error();
  const std::int64_t back_at = page_now();
  plug_the_headset_in();
  ASSERT_FALSE(HasFatalFailure());
  tiles_say("Listening", 30s, "with the sound server back");
  std::printf("[ figures ] tiles said \"Listening\" %lld ms after the sound server was back\n",
              static_cast<long long>(page_ms_since(back_at)));
  EXPECT_TRUE(until_recording(2, 30s)) << recording_streams() << "\n" << apps_->log_text();
  EXPECT_EQ(eval_as<std::string>("return document.querySelector('.status-pill')?.textContent ?? ''"), "Translating");
  const auto heard = hear_until(kGameSink, game_wav_, "return true", 4);
  EXPECT_TRUE(heard) << heard.waited_for << "\n" << history().dump() << "\n" << apps_->log_text();
  shot("4-sound-server-back");

  // 5. Stopped: nothing records, and the tiles say it.
  click(".start-btn.is-running");
  EXPECT_TRUE(until("return !document.querySelector('.start-btn').classList.contains('is-running')", 30s));
  tiles_say("Not listening", 10s, "after the stop");
  EXPECT_TRUE(until_recording(0, 30s)) << recording_streams() << "\n" << apps_->log_text();
  shot("5-stopped");
  quit(app);
}

// The sound server gone before the start: one message, the card, says that Kavrel cannot reach the
// sound server and what to do; no notice beside it, never the general sentence.
TEST_F(TrueStatus, AStartWithNoSoundServerSaysItsCauseOnceOnItsCard) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const pid_t app = start_app("true-status-no-server");
  ASSERT_FALSE(HasFatalFailure());
  std::string mic_id;
  std::string desktop_id;
  walk_onboarding("no-server-", mic_id, desktop_id);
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
  EXPECT_EQ(eval("return [...document.querySelectorAll('.toast')].map(t => t.innerText)"), json::array());
  EXPECT_EQ(eval("return window.__events.map(e => e.name)"), json({"pipeline-start-error"}));
  tiles_say("Not listening", 10s, "after the failed start");
  shot("no-server-start");
  quit(app);
}

}  // namespace
}  // namespace kavrel::testing
