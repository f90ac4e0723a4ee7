// A partial outage in the real application, on its own virtual display, against the stand-in as a
// process of its own and a private PulseAudio daemon: a translator on this computer for the game's
// German into the player's English, none for the player's English into German. The stand-in is
// killed by its pid while a session runs; German lines played into the game's output are
// translated here while an English line spoken into the headset waits for the service; the
// stand-in is started again on its port, and the waiting line is filled in.
//
// Every toast the main window shows is kept as it appears with what the page says at that moment,
// and every notice the engine sends with the same: nothing says that translation works again
// while a line waits for the service, nothing says "original words only" while the game's German
// is translated, and neither comes twice.
//
// Screenshots "true-road-<step>.png" are left in the build tree.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/client/app/both_ways.h"
#include "tests/platform/shell/control_client.h"
#include "tests/support/common/build_doors.h"

namespace kavrel::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The engine's notices of paused and restored translation, by their ids and as the toasts say them.
constexpr const char* kPausedId = "mt-asr-only";
constexpr const char* kPausedToast = "Translation paused: original words only";
constexpr const char* kRestoredId = "mt-recovered";
constexpr const char* kRestoredToast = "Translation works again";

class TrueRoad : public ServiceGone {
 protected:
  TrueRoad() { shot_prefix_ = "true-road-"; }

  // The microphone's lane records the headset's microphone, chosen by the command the onboarding's
  // audio step sends.
  void hear_the_headset() {
    const json chosen = eval("const ipc = window.__KAVREL_IPC__; const list = await ipc.invoke('get_audio_devices', {}); "
                             "const d = (Array.isArray(list) ? list : []).find(d => String(d.name ?? '').includes(" +
                             json(std::string(kHeadsetMic)).dump() + ")); if (!d) return {list}; "
                             "await ipc.invoke('set_pipeline_mic_device', {deviceId: String(d.id)}); return String(d.id)");
    ASSERT_TRUE(chosen.is_string()) << "no headset microphone among " << chosen.dump();
  }

  // From now on the main window keeps every toast as it appears (window.__toastsSeen) and every
  // notice the engine sends (window.__notices), each with what the page says at that moment
  // (window.__whatIsSo()): the player's English cards and the ids of those still open (not
  // filled in with a translation), the ids of the cards that wait for the service, and whether
  // the game's latest finished line reads translated.
  void keep_toasts_with_what_is_so() {
    ASSERT_EQ(eval("const waiting = " + json(std::string(kWaitingCard)).dump() + ";" + R"(
        window.__whatIsSo = () => {
          const cards = lane => [...document.querySelectorAll('.history-entry.from-' + lane)].map(e => ({id: e.dataset.id,
            status: e.dataset.status, note: e.querySelector('.untranslated-note')?.textContent ?? null,
            shown: e.querySelector('.translated:not(.placeholder)')?.textContent ?? null}));
          const english = cards('microphone'), german = cards('desktop');
          const lastGerman = german.filter(c => c.status === 'complete').at(-1) ?? null;
          return {english, lastGerman,
            englishOpen: english.filter(c => !(c.status === 'complete' && c.shown !== null && c.note === null)).map(c => c.id),
            waiting: [...english, ...german].filter(c => c.note === waiting).map(c => c.id),
            germanTranslated: !!lastGerman && lastGerman.shown !== null && lastGerman.note === null};
        };
        window.__toastsSeen = []; let showing = null;
        const look = () => {
          const t = document.querySelector('.toasts .toast');
          const now = t ? t.dataset.id + '\n' + (t.querySelector('.toast-message')?.textContent ?? '') : null;
          if (now === showing) return;
          showing = now;
          if (t) window.__toastsSeen.push({id: t.dataset.id, text: t.querySelector('.toast-message')?.textContent ?? '',
                                           at: Date.now(), so: window.__whatIsSo()});
        };
        new MutationObserver(look).observe(document.body, {childList: true, subtree: true, characterData: true});
        look();
        window.__notices = [];
        window.__KAVREL_IPC__.listen('system-notification', e => window.__notices.push({id: e.payload?.id ?? null,
          message: e.payload?.message ?? null, at: Date.now(), so: window.__whatIsSo()}));
        return true)"),
              json(true));
  }

  // What the page said as each toast or notice `what` ("toast" or "notice") came, of those that
  // say translation paused (`paused`) or works again: each at most once, the paused one never
  // while the game's latest line reads translated, the other never while a line waits.
  static void expect_true_and_once(const json& seen, const char* what) {
    int paused = 0, restored = 0;
    for (const json& s : seen) {
      const bool is_paused = s.value("id", "") == kPausedId || s.value("text", "") == kPausedToast;
      const bool is_restored = s.value("id", "") == kRestoredId || s.value("text", "") == kRestoredToast;
      if (!is_paused && !is_restored) continue;
      SCOPED_TRACE(std::string(what) + ": " + s.dump());
      const json& so = s["so"];
      if (is_paused) {
        ++paused;
        EXPECT_FALSE(so.value("germanTranslated", false)) << "original words only, while the game's German is translated";
      } else {
        ++restored;
        EXPECT_EQ(so["waiting"], json::array()) << "translation works again, while a line waits for the service";
        EXPECT_EQ(so["englishOpen"], json::array()) << "translation works again, while the English line is not filled in";
      }
    }
    EXPECT_LE(paused, 1) << what << "s: " << seen.dump();
    EXPECT_LE(restored, 1) << what << "s: " << seen.dump();
  }

  // A line of the game (game_lines()) shows a translation of what was heard, with no note.
  static void expect_translated(const json& line) {
    EXPECT_EQ(line["placeholder"], json(false)) << line.dump();
    EXPECT_EQ(line["note"], json()) << line.dump();
    EXPECT_NE(text_at(line, "shown"), "") << line.dump();
    EXPECT_NE(line["shown"], line["original"]) << line.dump();
  }

  // The player's English cards that say they wait for the service.
  std::string english_waits_js() const {
    return "return [...document.querySelectorAll('.history-entry.from-microphone')].some(e => "
           "e.querySelector('.untranslated-note')?.textContent === " + json(std::string(kWaitingCard)).dump() + ")";
  }
};

// The stand-in killed with a translator here for German → English and none for English → German:
// a German line translated here, then an English line of the player that waits for the service,
// then another German line translated here; the stand-in started again, the English line is filled
// in. No toast or notice says what is not so, and none flaps.
TEST_F(TrueRoad, InAPartialOutageNoToastSaysWhatIsNotSoAndTheWaitingEnglishLineIsFilledIn) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const pid_t app = start_app("partial-toasts");
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<stdfs::path> wavs = german_wavs();
  ASSERT_FALSE(HasFailure());
  install_the_german_road();
  ASSERT_FALSE(HasFatalFailure());
  hear_the_headset();
  ASSERT_FALSE(HasFatalFailure());
  click(".nav-item[data-page=translate]");
  start_and_wait();
  ASSERT_FALSE(HasFatalFailure());
  keep_toasts_with_what_is_so();
  ASSERT_FALSE(HasFatalFailure());

  kill_cloud();
  ASSERT_FALSE(HasFatalFailure());
  // 1. A German line of the game, translated here.
  ASSERT_TRUE(hear_a_translated_game_line(wavs)) << game_lines().dump() << "\n" << apps_->log_text();
  expect_translated(game_lines().back());
  expect_pair("de", "en", "service_not_answering");

  // 2. The player's English, with nothing here to translate it into German: it waits for the service.
  const page::Waited waits = hear_until(kHeadsetSink, mic_wav_, english_waits_js(), 4, 30s);
  ASSERT_TRUE(waits) << waits.waited_for << "\n" << history().dump() << "\n" << apps_->log_text();
  const json english = waiting_finals("microphone");
  ASSERT_FALSE(english.empty()) << eval("return window.__events").dump();

  // 3. Another German line, translated here while the English line waits.
  ASSERT_TRUE(hear_a_translated_game_line(wavs)) << game_lines().dump() << "\n" << apps_->log_text();
  expect_translated(game_lines().back());
  EXPECT_EQ(eval(english_waits_js()), json(true)) << history().dump();
  shot("1-partial-outage");

  // 4. The stand-in started again: the English line is filled in with its German.
  start_cloud_again();
  ASSERT_FALSE(HasFatalFailure());
  for (const json& n : english) {
    SCOPED_TRACE(n.dump());
    EXPECT_TRUE(card_filled_in(n, "de")) << history().dump() << "\n" << apps_->log_text();
  }
  // Every notice sent so far has had its turn on the page.
  EXPECT_TRUE(until("return !document.querySelector('.toasts .toast')", 60s))
      << eval("return document.querySelector('.toasts')?.innerText ?? null").dump();
  shot("2-english-filled-in");

  const json toasts = eval("return window.__toastsSeen");
  const json notices = eval("return window.__notices");
  std::printf("[true-road] toasts of the partial outage: %s\n", toasts.dump().c_str());
  expect_true_and_once(toasts, "toast");
  expect_true_and_once(notices, "notice");
  quit(app);
}

}  // namespace
}  // namespace kavrel::testing
