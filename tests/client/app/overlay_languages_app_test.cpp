// The overlay beside the main window in the real application, on its own virtual display, as a
// player whose teammates speak English too sees it, against a stand-in that refuses every text as
// `make run`'s does where it has no model. The overlay window starts at launch, before onboarding
// says which languages the lanes hear: it learns them from the settings the windows share.
//
// Screenshots "overlay-languages-<step>.png" are left in the build tree.

#include <chrono>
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

class OverlayLanguages : public PlayerSession {
 protected:
  OverlayLanguages() { shot_prefix_ = "overlay-languages-"; }
  void start_cloud() override {
    devcloud::testing::DevcloudOptions options;
    options.server.echo_untranslated = false;
    serve_make_run_catalogue(std::move(options));
  }
  // Plays the player's sentence into the headset until the microphone's lane has heard it to its
  // end and the main window holds `count` finished lines of the microphone.
  void say_until(int count) {
    const std::string said = "return [...document.querySelectorAll('.history-entry.from-microphone')].filter("
                             "e => e.dataset.status === 'complete').length >= " + std::to_string(count);
    ASSERT_TRUE(hear_until(kHeadsetSink, mic_wav_, said, 6)) << history().dump() << apps_->log_text();
  }
  // The microphone's lines of the main window: what each shows and its note, if any.
  json main_lines() {
    return eval(R"(return [...document.querySelectorAll('.history-entry.from-microphone')].map(e => ({
        shown: e.querySelector('.translated')?.textContent ?? '',
        note: e.querySelector('.untranslated-note')?.textContent ?? null})))");
  }
  // The overlay's lines as it draws them, and whether its box is drawn.
  json overlay() {
    return eval(R"(return {
        box: !document.querySelector('.ov-stage').classList.contains('is-empty'),
        lines: [...document.querySelectorAll('.ov-line')].map(l => ({
          shown: l.querySelector('.ov-primary').textContent,
          note: l.querySelector('.ov-secondary').hidden ? null : l.querySelector('.ov-secondary').textContent}))})",
                "overlay");
  }
  // Waits until the overlay shows the microphone's lines as the main window does, each with its
  // text and the same note or none, in a drawn box.
  void expect_overlay_as_main(const std::string& step) {
    SCOPED_TRACE(step);
    const json main = main_lines();
    ASSERT_FALSE(main.empty());
    const json want = {{"box", true}, {"lines", main}};
    EXPECT_TRUE(until("const o = document.querySelectorAll('.ov-line'); return o.length === " +
                          std::to_string(main.size()) + " && [...o].every(l => !l.classList.contains('is-interim'))",
                      30s, "overlay"))
        << overlay().dump() << "\n" << main.dump();
    EXPECT_EQ(overlay(), want);
    shot(step + "-main");
    shot(step + "-overlay", "overlay");
  }
};

TEST_F(OverlayLanguages, ThePlayersLineInTheOthersLanguageStandsOnceAndALanguageChangeKeepsTheLines) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  pid_t app = start_app("overlay-languages");
  ASSERT_FALSE(HasFatalFailure());
  std::string mic_id;
  std::string desktop_id;
  // The player speaks English; the others speak English too.
  walk_onboarding("1-", mic_id, desktop_id);
  ASSERT_FALSE(HasFatalFailure());
  // The overlay keeps its lines for two minutes, longer than the test takes.
  ASSERT_EQ(eval("const c = await window.__KAVREL_IPC__.invoke('overlay_config_get', {}); "
                 "c.behavior.messageDurationSecs = 120; "
                 "await window.__KAVREL_IPC__.invoke('overlay_config_set', {config: c}); return true"),
            json(true));
  start_translation();
  ASSERT_FALSE(HasFatalFailure());

  // English into English: once, as it was said, in both windows, with no note.
  say_until(1);
  ASSERT_FALSE(HasFatalFailure());
  const json first = main_lines();
  ASSERT_EQ(first.size(), 1U) << first.dump();
  EXPECT_EQ(first[0]["note"], nullptr) << first.dump();
  EXPECT_FALSE(first[0]["shown"].get<std::string>().empty());
  expect_overlay_as_main("2");
  EXPECT_EQ(eval_as<std::string>("return document.body.innerText", "overlay").find("cannot translate"),
            std::string::npos);

  // While the session runs, the others' language becomes German in the settings: the line already
  // shown stays as it was, and the player's next line, into German, says it is not translated.
  click(".nav-item[data-page=settings]");
  click(".kv-nav-item[data-panel=languages]");
  ASSERT_TRUE(until("return !!document.getElementById('kv-lang-partner')"));
  choose("#kv-lang-partner", "de");
  ASSERT_TRUE(until("return JSON.parse(localStorage.getItem('kavrel-config') || 'null')?.state?.languages?.desktopLanguage === 'de'"));
  click(".nav-item[data-page=translate]");
  say_until(2);
  ASSERT_FALSE(HasFatalFailure());
  const json both = main_lines();
  ASSERT_EQ(both.size(), 2U) << both.dump();
  EXPECT_EQ(both[0], first[0]);
  EXPECT_EQ(both[1]["note"], "Kavrel cannot translate English into German on this computer yet") << both.dump();
  expect_overlay_as_main("3");
  quit(app);
}

}  // namespace
}  // namespace kavrel::testing
