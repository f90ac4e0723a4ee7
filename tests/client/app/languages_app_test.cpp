// The player's languages in the real application, on its own virtual display,
// against the cloud stand-in and a private PulseAudio daemon: onboarding says the
// player speaks English, then each of the main page's pickers changes, then a
// start. The language spoken stays English through every change, both lanes
// run on their languages, and the pickers offer only what the engine takes. A
// line typed into the text box goes into their language.
//
// Screenshots "languages-<step>.png" are left in the build tree.

#include <array>
#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/lang/language_sets.h"
#include "tests/client/app/player_session.h"
#include "tests/support/common/build_doors.h"

namespace kavrel::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class PlayersLanguages : public PlayerSession {
 protected:
  PlayersLanguages() { shot_prefix_ = "languages-"; }

  // The codes a picker offers.
  std::set<std::string> offered(const std::string& selector) {
    const json codes = eval("return [...document.querySelectorAll(" + json(selector + " option").dump() +
                            ")].map(o => o.value)");
    return codes.get<std::set<std::string>>();
  }
  // Waits until the page has stored the languages the application answered with.
  void stored(const std::string& native, const std::string& mic, const std::string& desktop) {
    ASSERT_TRUE(until("const l = JSON.parse(localStorage.getItem('kavrel-config') || 'null')?.state?.languages || {}; "
                      "return l.native === " + json(native).dump() + " && l.micLanguage === " + json(mic).dump() +
                      " && l.desktopLanguage === " + json(desktop).dump()))
        << eval("return localStorage.getItem('kavrel-config')").dump() << apps_->log_text();
  }
};

template <std::size_t N>
std::set<std::string> codes(const std::array<std::string_view, N>& table) {
  return {table.begin(), table.end()};
}

TEST_F(PlayersLanguages, TheLanguageSpokenStaysAsChosenThroughTheMainPagesPickersAndEachLaneStartsOnItsOwn) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  pid_t app = start_app("languages");
  ASSERT_FALSE(HasFatalFailure());
  std::string mic_id;
  std::string desktop_id;
  walk_onboarding("1-", mic_id, desktop_id);
  ASSERT_FALSE(HasFatalFailure());
  stored("ja", "en", "en");
  const std::size_t onboarded = apps_->log_text().size();
  // The models the main window prepares once onboarding is done are those the lanes will hear:
  // English, not the player's own Japanese, which no lane hears.
  EXPECT_TRUE(wait_for_log(R"([STARTUP-SYNC] Priority languages: ["en"])", 60s)) << apps_->log_text();
  const std::string log = apps_->log_text();
  for (auto at = log.find("Priority languages: "); at != std::string::npos; at = log.find("Priority languages: ", at + 1)) {
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_EQ(line.find("\"ja\""), std::string::npos) << line;
  }

  // The pickers offer what the engine takes: any of its native languages to translate into, and
  // for their language only those it recognises.
  const auto native = codes(language::kNativeLanguages);
  // (Traditional Chinese, which the engine hears as Chinese and writes in its own script.)
  auto heard = codes(language::kDesktopLanguages);
  heard.insert("zh-Hant");
  EXPECT_EQ(offered("#own-language"), native);
  EXPECT_EQ(offered("#partner-language"), heard);

  // Each of the main page's pickers in turn; the language spoken stays English. The game's lane
  // ends on English again, the only language this computer has a speech model for.
  choose("#partner-language", "de");
  stored("ja", "en", "de");
  choose("#own-language", "fr");
  stored("fr", "en", "de");
  choose("#partner-language", "en");
  stored("fr", "en", "en");
  shot("2-main-page-changed");

  // A line typed into the text box is what the player writes to the others: from the player's
  // language (French) into theirs (English), without turning the box round first.
  ASSERT_TRUE(until("return document.querySelector('.direction-btn')?.textContent.includes('French → English')"))
      << eval("return document.querySelector('.text-box')?.innerText").dump();
  const std::string typed = "Bonjour tout le monde";
  eval("const box = document.querySelector('.text-input'); box.value = " + json(typed).dump() +
       "; box.dispatchEvent(new Event('input', {bubbles: true})); document.querySelector('.send-btn').click(); return true");
  const std::string line = "document.querySelector('.history-entry.from-text')";
  EXPECT_TRUE(until("return " + line + "?.querySelector('.translated')?.textContent === " +
                    json(devcloud::translate_routes::stand_in_translation(typed, "en")).dump() + " && " + line +
                    ".querySelector('.langs')?.textContent === 'French → English'"))
      << eval("return " + line + "?.innerText ?? null").dump()
      << eval("return [...document.querySelectorAll('.toast')].map(t => t.innerText)").dump();
  shot("2-typed-into-their-language");

  // The Languages panel shows the same, and offers for the language spoken what the engine hears.
  click(".nav-item[data-page=settings]");
  click(".kv-nav-item[data-panel=languages]");
  ASSERT_TRUE(until("return document.getElementById('kv-lang-mic')?.value === 'en' && "
                    "document.getElementById('kv-lang-partner')?.value === 'en' && "
                    "document.getElementById('kv-lang-native')?.value === 'fr'"))
      << eval("return document.querySelector('.kv-settings-content')?.innerText").dump();
  EXPECT_EQ(offered("#kv-lang-mic"), heard);
  EXPECT_EQ(offered("#kv-lang-partner"), heard);
  EXPECT_EQ(offered("#kv-lang-native"), native);
  shot("3-languages-panel");
  click(".nav-item[data-page=translate]");

  // Every language change the engine was given since kept the microphone on English.
  {
    const std::string log = apps_->log_text().substr(onboarded);
    std::size_t changes = 0;
    for (auto at = log.find("Setting languages - native: "); at != std::string::npos;
         at = log.find("Setting languages - native: ", at + 1)) {
      const std::string line = log.substr(at, log.find('\n', at) - at);
      EXPECT_THAT(line, ::testing::HasSubstr(", mic: en,")) << line;
      ++changes;
    }
    EXPECT_GE(changes, 3U) << log;
  }

  // The start runs both lanes on their languages, with their speech models, translating into French.
  start_translation();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_NE(apps_->log_text().find("Bidirectional translation config: native=fr, mic=en, desktop=en,"), std::string::npos)
      << apps_->log_text();
  EXPECT_TRUE(until("const r = await window.__KAVREL_IPC__.invoke('get_session_readiness', {}); "
                    "return r?.lanes?.mic?.language === 'en' && r?.lanes?.desktop?.language === 'en' && "
                    "r.lanes.mic.model !== false && r.lanes.desktop.model !== false"))
      << eval("return await window.__KAVREL_IPC__.invoke('get_session_readiness', {})").dump();
  EXPECT_TRUE(until("return document.querySelector('.status-pill.phase-running')?.textContent === 'Translating'"))
      << eval("return document.querySelector('.header-actions').innerText").dump();
  EXPECT_THAT(eval_as<std::string>("return document.querySelector('.toggle-tile[data-mute=micMuted]').innerText"),
              ::testing::Not(::testing::HasSubstr("No speech model")));
  shot("4-translating");

  // The tray's header names the session's languages in words (theirs, then the player's).
  std::string header;
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end && header.empty();
       std::this_thread::sleep_for(100ms)) {
    const json layout = tray_host_->ask("layout", "layout", 5s);
    for (const auto& child : layout.is_null() ? json::array() : layout["layout"].value("children", json::array()))
      if (child["props"].value("label", "") == "English → French") header = "English → French";
  }
  EXPECT_EQ(header, "English → French") << tray_host_->ask("layout", "layout", 5s).dump();
  // Quit from the tray while translating says that a session is running; the player keeps it.
  const json layout = tray_host_->ask("layout", "layout", 5s);
  const auto quit_item = item_id(layout["layout"], "Quit");
  ASSERT_TRUE(quit_item) << layout.dump();
  ASSERT_FALSE(tray_host_->ask("click " + std::to_string(*quit_item), "clicked", 5s).is_null());
  ASSERT_TRUE(until("const d = document.querySelector('.dialog-backdrop'); return !!d?.querySelector('.quit-while-running') && "
                    "d.getAnimations({subtree: true}).every(a => a.playState === 'finished')"))
      << eval("return document.querySelector('.dialog')?.innerText ?? null").dump() << apps_->log_text();
  const std::string dialog = eval_as<std::string>("return document.querySelector('.dialog').innerText");
  EXPECT_THAT(dialog, ::testing::HasSubstr("Kavrel is translating right now. Quitting stops the session."));
  EXPECT_THAT(dialog, ::testing::Not(::testing::HasSubstr("Keep running in tray")));
  shot("5-quit-while-translating");
  click(".dialog [data-action=minimize]");
  EXPECT_TRUE(until("return !document.querySelector('.dialog')"));
  EXPECT_TRUE(eval_as<bool>("return document.querySelector('.start-btn').classList.contains('is-running')"))
      << "keeping Kavrel running keeps the session";
  click(".start-btn.is-running");
  EXPECT_TRUE(until("return !document.querySelector('.start-btn').classList.contains('is-running')")) << apps_->log_text();
  quit(app);
}

}  // namespace
}  // namespace kavrel::testing
