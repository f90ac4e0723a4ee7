// A player's first session in the real application, on its own virtual
// display, against the real cloud stand-in process and a private PulseAudio
// daemon: onboarding through the page's own buttons, translation started from
// the main window, espeak-ng speech played into the game's output and into the
// microphone, the history showing what was heard and its translation, then a
// stop, a quit and a second start that keeps the player's choices.
//
// Every step leaves a screenshot "first-session-<step>.png" in the build tree.
// The checks look for elements and texts, never for pixels.
//
// A newcomer's first start (FirstDownload) begins with an empty data folder:
// the stand-in serves the catalogue that `make run` serves (scripts/make-catalogue),
// signed with this build's own key, and the models panel and the start fetch
// every model from it, with the progress on the screen ("first-download-*.png").
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/fs/read_file.h"
#include "core/text/edit_distance.h"
#include "devcloud/account_routes.h"
#include "devcloud/download_routes.h"
#include "devcloud/resource_catalogue.h"
#include "devcloud/resource_routes.h"
#include "devcloud/sherpa_voice.h"
#include "devcloud/t5_translator.h"
#include "devcloud/training_routes.h"
#include "devcloud/translate_routes.h"
#include "devcloud/upload_routes.h"
#include "tests/client/app/app_process.h"
#include "tests/client/app/page.h"
#include "tests/client/app/line_child.h"
#include "tests/platform/shell/control_client.h"
#include "tests/runtimes/runtime_support.h"
#include "tests/support/common/confined_cores.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/devcloud/devcloud_fixture.h"
#include "tests/support/pulse/pulse_daemon.h"
#include "tests/support/road/road_support.h"

#include "tests/client/app/player_session.h"
#include "tests/support/common/build_doors.h"

namespace kavrel::testing {
namespace {

namespace stdfs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Every session here signs in and translates against the stand-in, which a build with the
// product's own service names cannot reach (it ignores a loopback KAVREL_API_URL): there each
// test is skipped with the reason, never left to time out against the real service.
class FirstSession : public PlayerSession {
 protected:
  void SetUp() override {
    KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
    PlayerSession::SetUp();
  }
};

TEST_F(FirstSession, OnboardingTranslationAndARestartThatKeepsTheChoices) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  pid_t app = start_app("first");
  ASSERT_FALSE(HasFatalFailure());

  // 1. A fresh data folder: onboarding, step by step through its own buttons.
  std::string mic_id;
  std::string desktop_id;
  walk_onboarding("1-", mic_id, desktop_id);
  ASSERT_FALSE(HasFatalFailure());

  // 2. The player starts translation from the main window; the pipeline becomes ready.
  start_translation({"pipeline-init-status", "asr-result", "translation-result"});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(until("return document.querySelector('.start-btn').classList.contains('is-running') && "
                    "!!document.querySelector('.readiness.is-ready')"))
      << eval("return document.querySelector('.header-actions').innerText").dump();
  shot("2-translating");

  // The tray's header follows the session: it reads "Translating" while the session runs.
  std::string tray_header;
  for (auto until_t = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until_t;
       std::this_thread::sleep_for(200ms)) {
    const json layout = tray_host_->ask("layout", "layout", 5s);
    if (!layout.is_null()) tray_header = first_label(layout["layout"]);
    if (tray_header.starts_with("Kavrel - Translating")) break;
  }
  EXPECT_THAT(tray_header, ::testing::StartsWith("Kavrel - Translating")) << apps_->log_text();

  // Starting shows the overlay over the game; where it does not, the main window's overlay tile does.
  if (!until("return await window.__KAVREL_IPC__.invoke('get_overlay_visible', {}) === true", 30s)) click(".overlay-tile");
  ASSERT_TRUE(until("return await window.__KAVREL_IPC__.invoke('get_overlay_visible', {}) === true"))
      << apps_->log_text();

  // The OBS bridge is started and a browser source opens its page before any speech.
  open_obs_view();
  ASSERT_FALSE(HasFatalFailure());

  // 3. Speech in the game, then speech into the microphone.
  json entries;
  hear_the_game_then_the_player(entries);
  ASSERT_FALSE(HasFatalFailure());

  // 4. The history, in order: the game's sentence, then the player's own, each as recognised
  //    (the test recogniser hears any speech as the same fixed run of words) and translated by
  //    the stand-in (its answer, or the improved one replacing it): the game's into the player's
  //    language, the player's own into theirs (conversation mode is on, as the page shows it).
  shot("4-history");
  ASSERT_EQ(entries.size(), 2U) << entries.dump();
  for (const std::string& original : expect_game_then_player(entries))
    EXPECT_TRUE(original.starts_with("enemy team pushing")) << original;

  // The overlay window and the OBS view show the history's two translations, in its order
  // (with the recognised text under each where the overlay's settings show it), an improved
  // translation that replaced a first one included.
  // The overlay stayed up through the session (the tray's own mark of it is no click on it).
  EXPECT_EQ(eval("return await window.__KAVREL_IPC__.invoke('get_overlay_visible', {})"), true);
  EXPECT_TRUE(control_->wait_true("overlay", "return document.querySelectorAll('.ov-line').length >= 2", 20s));
  expect_lines_of_history(
      [&] {
        const auto lines = control_->eval("overlay", kOverlayLines);
        return lines ? json::parse(*lines) : json(lines.error());
      },
      "overlay window");
  if (auto png = control_->screenshot("overlay"))
    std::ofstream(stdfs::path(KAVREL_BINARY_DIR) / "first-session-4-overlay.png", std::ios::binary) << *png;
  expect_lines_of_history([&] { return obs_view_->ask("lines 2 first-session-4-obs", "lines", 60s)["lines"]; },
                          "OBS view");
  obs_view_.reset();

  // The overlay's look is changed on the settings page: larger text.
  click(".nav-item[data-page=settings]");
  click(".kv-nav-item[data-panel=overlay]");
  ASSERT_TRUE(until("return !!document.getElementById('kv-overlay-font')"));
  eval(R"(
      const font = document.getElementById('kv-overlay-font');
      font.value = '31';
      font.dispatchEvent(new Event('input', {bubbles: true}));
      font.dispatchEvent(new Event('change', {bubbles: true}));
      return true)");
  shot("4-overlay-settings");

  // The session's final translations as the page heard them, for its statistics below.
  const json finals = eval(R"(
      const ids = new Set();
      for (const e of window.__events)
        if (e.name === 'translation-result' && e.payload?.message?.isFinal) ids.add(e.payload.message.id);
      return ids.size)");

  // 5. The player stops translation and quits.
  click(".nav-item[data-page=translate]");
  click(".start-btn.is-running");
  EXPECT_TRUE(until("return window.__events.some(e => e.name === 'translation-stopped') && "
                    "!document.querySelector('.start-btn').classList.contains('is-running')"))
      << apps_->log_text();
  // The models stay loaded: the next start can recognise at once, and the page says so.
  EXPECT_TRUE(until("return document.querySelector('.readiness')?.textContent === 'Ready' && "
                    "!document.querySelector('.models-missing')"))
      << eval("return document.querySelector('.header-actions').innerText").dump();
  // The stop command has answered: the status pills and the button say the session is idle.
  EXPECT_TRUE(until("return !!document.querySelector('.status-pill.phase-idle') && "
                    "!!document.querySelector('.titlebar-status.phase-idle') && "
                    "!document.querySelector('.start-btn').disabled"))
      << eval("return document.querySelector('.header-actions').innerText").dump() << apps_->log_text();
  shot("5-stopped");
  quit(app);
  ASSERT_FALSE(HasFatalFailure());
  // The sign-in brought the engine's cloud link up with the account's token.
  const std::string first_log = apps_->log_text();
  EXPECT_NE(first_log.find("WebSocket auto-connected after sign-in"), std::string::npos) << "the cloud link did not connect";
  EXPECT_EQ(first_log.find("WebSocket auto-connect failed after sign-in"), std::string::npos)
      << "the cloud link was asked to connect before the engine had the token";

  // The session's statistics wait in their queue (the uploader's next pass was minutes away): its
  // counts and latencies, none of its words.
  const stdfs::path sessions = dir() / "data" / "kavrel" / "updater" / "sessions";
  const auto queued = queued_json(sessions / "pending");
  ASSERT_EQ(queued.size(), 1U) << first_log;
  const std::string summary_text = slurp(queued[0]);
  {
    SCOPED_TRACE(summary_text);
    const json summary = json::parse(summary_text);
    EXPECT_EQ(summary["schema_version"], 3);
    EXPECT_EQ(queued[0].stem().string(), summary["session_id"]);
    // The player's English to English players is no translation: only the game's line counts.
    EXPECT_EQ(summary["translations_inbound"], 1);
    EXPECT_EQ(summary["translations_outbound"], 0);
    EXPECT_EQ(finals, 2);
    EXPECT_EQ(summary["bidirectional"], false);
    EXPECT_GE(summary["speech_seconds_desktop"].get<int>(), 1);
    EXPECT_GE(summary["speech_seconds_mic"].get<int>(), 1);
    // The result loop reports its finals without a processing mode: "engine" only ever says cloud here.
    EXPECT_TRUE(!summary.contains("engine") || summary["engine"] == "cloud");
    const json& latency = summary["latency"];
    for (const char* stage : {"endpoint", "asr"}) EXPECT_EQ(latency[stage]["n"], 2) << stage;
    for (const char* stage : {"mt_wait", "e2e", "render"}) EXPECT_EQ(latency[stage]["n"], 1) << stage;
    EXPECT_GE(latency["mt_cloud_rtt"]["n"].get<int>(), 1);
    EXPECT_LE(latency["render"]["p50_ms"].get<int>(), latency["e2e"]["p50_ms"].get<int>());
    for (const json& entry : entries) {
      for (const char* key : {"original", "translated", "shown"}) {
        if (entry[key].is_string()) {
          EXPECT_EQ(summary_text.find(entry[key].get<std::string>()), std::string::npos);
        }
      }
    }
    for (const char* word : {"enemy", "defend", devcloud::account_routes::kDemoEmail})
      EXPECT_EQ(summary_text.find(word), std::string::npos) << word;
  }

  // A second start: straight to the translation page, with the player's languages, devices and
  // overlay settings as they left them.
  app = start_app("second", /*quick_statistics=*/true);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(until("return !!document.querySelector('.main-app .start-btn')", 30s))
      << eval("return document.body.innerText").dump() << apps_->log_text();
  EXPECT_EQ(eval("return !!document.querySelector('.kv-onboarding')"), false);
  EXPECT_TRUE(until("return document.getElementById('own-language')?.value === 'ja' && "
                    "document.getElementById('partner-language')?.value === 'en'"))
      << eval("return [document.getElementById('own-language')?.value, document.getElementById('partner-language')?.value]");
  shot("5-restarted");
  click(".nav-item[data-page=settings]");
  click(".kv-nav-item[data-panel=audio]");
  EXPECT_TRUE(until("return document.querySelector('#kv-mic-device select, select#kv-mic-device')?.value === " +
                    json(mic_id).dump() + " && document.querySelector('#kv-desktop-device select, "
                    "select#kv-desktop-device')?.value === " + json(desktop_id).dump()))
      << eval("return document.querySelector('.kv-settings-content').innerText").dump();
  shot("5-restarted-audio");
  click(".kv-nav-item[data-panel=overlay]");
  EXPECT_TRUE(until("return document.getElementById('kv-overlay-font')?.value === '31'"))
      << eval("return document.getElementById('kv-overlay-font')?.value").dump();
  shot("5-restarted-overlay");

  // 6. Without a keychain the restart is signed out. The translation page says so and leads to the
  //    Account page, which signs the player in again: in the browser (the stand-in's sign-in page on its
  //    loopback address), and, after a sign-out, with the password.
  click(".nav-item[data-page=translate]");
  ASSERT_TRUE(until("return !!document.querySelector('.signin-banner:not([hidden])')"))
      << eval("return document.body.innerText").dump();
  // No session starts signed out: the pickers' note promises no translation, and Start says in
  // words that the player must sign in, with the way to it.
  EXPECT_TRUE(until("const l = [...document.querySelectorAll('.pairs-note-line')]; return l.length > 0 && "
                    "l.every(e => ['signed_out', 'same_language'].includes(e.dataset.status))"))
      << eval("return document.querySelector('.pairs-note')?.innerText ?? null").dump();
  const std::string note = eval_as<std::string>("return document.querySelector('.pairs-note')?.innerText ?? ''");
  EXPECT_THAT(note, ::testing::HasSubstr("English → Japanese: not translated until you sign in to your Kavrel account"));
  EXPECT_THAT(note, ::testing::Not(::testing::HasSubstr("translated on this computer")));
  click(".start-btn");
  ASSERT_TRUE(until("return !!document.querySelector('.start-failure[data-reason=sign_in] [data-action=sign-in]')", 30s))
      << eval("return document.querySelector('.main-app').innerText").dump() << apps_->log_text();
  const std::string refused = eval_as<std::string>("return document.querySelector('.start-failure').innerText");
  std::printf("[first-session] Start signed out: %s\n", refused.c_str());
  EXPECT_THAT(refused, ::testing::HasSubstr("You are not signed in. Translation needs your Kavrel account."));
  EXPECT_THAT(refused, ::testing::HasSubstr("Sign in on the Account page"));
  EXPECT_FALSE(eval_as<bool>("return document.querySelector('.start-btn').classList.contains('is-running')"));
  EXPECT_THAT(apps_->log_text(), ::testing::HasSubstr("Translation start rejected: user is not authenticated"));
  // One refusal, one message: the card, in the banner's place, and no notice saying it again.
  EXPECT_TRUE(until("return !!document.querySelector('.signin-banner[hidden]')"));
  EXPECT_EQ(eval("return [...document.querySelectorAll('.toast')].map(t => t.textContent)"), json::array());
  shot("6-start-signed-out");
  click(".start-failure [data-action=sign-in]");
  ASSERT_TRUE(until("return !!document.querySelector('.kv-settings-content[data-panel=account] #kv-account-email')"))
      << eval("return document.body.innerText").dump();
  click(".nav-item[data-page=translate]");
  // Dismissed, the card leaves the banner to say it.
  click(".start-failure .dismiss-failure");
  click(".signin-banner [data-action=sign-in]");
  ASSERT_TRUE(until("return !!document.querySelector('.kv-settings-content[data-panel=account] #kv-account-email')"))
      << eval("return document.body.innerText").dump();
  EXPECT_THAT(eval_as<std::string>("return document.querySelector('.kv-settings-content').innerText"),
              ::testing::HasSubstr("You are not signed in"));
  EXPECT_TRUE(until("const k = document.getElementById('kv-account-remember'); return !!k && !k.checked && k.disabled"));
  shot("6-account-signed-out");

  click(".kv-settings-content [data-provider=google]");
  EXPECT_TRUE(until("return !!document.querySelector(" +
                    json(std::string("[data-account-email=\"") + devcloud::account_routes::kBrowserEmail + "\"]").dump() + ")"))
      << eval("return document.querySelector('.kv-settings-content').innerText").dump() << "\n--- browser\n"
      << slurp(dir() / "browser.log") << apps_->log_text();
  until("return document.querySelectorAll('.kv-settings-content .kv-loading').length === 0");
  const std::string opened = slurp(dir() / "browser.log");
  EXPECT_THAT(opened, ::testing::StartsWith(cloud_->base_url() + devcloud::account_routes::kGoogleAuthorizePath));
  shot("6-account-signed-in-browser");

  click(".kv-settings-content [data-action=sign-out]");
  type_sign_in("#kv-account-email", "#kv-account-password", devcloud::account_routes::kDemoEmail,
               devcloud::account_routes::kDemoPassword);
  click(".kv-settings-content [data-action=sign-in]");
  EXPECT_TRUE(until("return !!document.querySelector(" +
                    json(std::string("[data-account-email=\"") + devcloud::account_routes::kDemoEmail + "\"]").dump() + ")"))
      << eval("return document.querySelector('.kv-settings-content').innerText").dump() << apps_->log_text();
  until("return document.querySelectorAll('.kv-settings-content .kv-loading').length === 0");
  shot("6-account-signed-in");

  // Signed in again, the first session's statistics reach the stand-in, which takes only a
  // well-formed summary with the player's token; a taken one leaves the queue, and the upload
  // is logged once the round that took it ends (after the queue is emptied).
  const auto uploaded = [&] {
    return queued_json(sessions / "pending").empty() &&
           apps_->log_text().contains("session summaries uploaded count=1");
  };
  bool done = false;
  for (auto bound = std::chrono::steady_clock::now() + 60s; !done && std::chrono::steady_clock::now() < bound;
       std::this_thread::sleep_for(200ms))
    done = uploaded();
  EXPECT_TRUE(done) << apps_->log_text();
  EXPECT_TRUE(queued_json(sessions / "failed").empty());

  // The player turns session statistics off on the privacy page: the run of step 7 leaves none.
  click(".kv-nav-item[data-panel=privacy]");
  const std::string statistics = "document.querySelector('input#kv-session-telemetry, #kv-session-telemetry input')";
  ASSERT_TRUE(until("const i = " + statistics + "; return !!i && i.checked && !i.disabled"))
      << eval("return document.querySelector('.kv-settings-content').innerText").dump();
  shot("6-privacy-statistics-on");
  eval(statistics + ".click(); return true");
  ASSERT_TRUE(until("const i = " + statistics + "; return !i.checked && !i.disabled"));
  shot("6-privacy-statistics-off");

  // Signed in again, typed text is translated (between English and the player's Japanese, whichever way
  // the text box points).
  click(".nav-item[data-page=translate]");
  EXPECT_TRUE(until("return !!document.querySelector('.signin-banner[hidden]')"));
  // The refused start's card and its notice went with the sign-in (the notice at once, not at the
  // end of its display time): nothing on the screen says any more that the player is not signed in.
  EXPECT_EQ(eval("return !document.querySelector('.start-failure') && !document.querySelector('.toast .toast-action') && "
                 "!document.body.innerText.includes('not signed in')"),
            true)
      << eval("return document.body.innerText").dump();
  shot("6-signed-in-card-gone");
  ASSERT_TRUE(until("return !!document.querySelector('.text-input')"));
  eval(R"(
      const box = document.querySelector('.text-input');
      box.value = 'Hold the bridge';
      box.dispatchEvent(new Event('input', {bubbles: true}));
      document.querySelector('.send-btn').click();
      return true)");
  const json answers = {devcloud::translate_routes::stand_in_translation("Hold the bridge", "ja"),
                        devcloud::translate_routes::stand_in_translation("Hold the bridge", "en")};
  EXPECT_TRUE(until("return [...document.querySelectorAll('.history-entry.from-text .translated')].some("
                    "e => " + answers.dump() + ".includes(e.textContent))"))
      << history().dump() << eval("return [...document.querySelectorAll('.toast')].map(t => t.innerText)").dump();

  // 7. A start after the restart runs the engine with the languages the page shows (the player's
  //    Japanese, English spoken and heard), not the defaults the application starts a launch with.
  start_translation();
  ASSERT_FALSE(HasFatalFailure());
  {
    const std::string log = apps_->log_text();
    const auto count = [&log](std::string_view needle) {
      std::size_t n = 0;
      for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + needle.size())) ++n;
      return n;
    };
    // One line for each start, the first run's and this one, both with the player's languages.
    EXPECT_EQ(count("Bidirectional translation config: "), 2U) << log;
    EXPECT_EQ(count("Bidirectional translation config: native=ja, mic=en, desktop=en,"), 2U) << log;
  }
  EXPECT_TRUE(until("return document.querySelector('.start-btn').classList.contains('is-running')"));
  click(".start-btn.is-running");
  EXPECT_TRUE(until("return window.__events.some(e => e.name === 'translation-stopped') && "
                    "!document.querySelector('.start-btn').classList.contains('is-running')"))
      << apps_->log_text();
  quit(app);
  // With session statistics off the run and the quit wrote no summary and sent none.
  EXPECT_TRUE(queued_json(sessions / "pending").empty());
  EXPECT_TRUE(queued_json(sessions / "failed").empty());
  const std::string last_log = apps_->log_text();
  std::size_t uploads = 0;
  for (auto at = last_log.find("session summaries uploaded"); at != std::string::npos;
       at = last_log.find("session summaries uploaded", at + 1))
    ++uploads;
  EXPECT_EQ(uploads, 1U) << "only the first session's summary was sent";
}

// Signed out, the player presses Start: the refusal is said once, in the card where the player
// acted, with the way to the sign-in; neither the banner nor a notice says it a second time.
TEST_F(FirstSession, ASignedOutStartIsRefusedInOneMessage) {
  const pid_t app = start_past_onboarding("signed-out-start");
  ASSERT_TRUE(until("return !!document.querySelector('.signin-banner:not([hidden])') && "
                    "!!document.querySelector('.start-btn:not([disabled])')"))
      << eval("return document.body.innerText").dump();
  click(".start-btn");
  ASSERT_TRUE(until("return !!document.querySelector('.start-failure[data-reason=sign_in] [data-action=sign-in]')"))
      << eval("return document.body.innerText").dump() << apps_->log_text();
  // (A notice is raised, and drawn, in the same turn as the card.)
  const std::string saying = "return [...document.querySelectorAll('.signin-banner, .start-failure, .toast')]"
                             ".filter(e => e.offsetParent !== null && /not signed in/.test(e.innerText)).map(e => e.className)";
  EXPECT_EQ(eval(saying), json::array({"card start-failure"})) << eval("return document.body.innerText").dump();
  EXPECT_EQ(eval("return document.querySelectorAll('.toast').length"), 0);
  shot("signed-out-start");
  // Started again, still one.
  click(".start-btn");
  ASSERT_TRUE(until("return !!document.querySelector('.start-failure[data-reason=sign_in]') && "
                    "!!document.querySelector('.start-btn:not([disabled])')"));
  EXPECT_EQ(eval(saying), json::array({"card start-failure"}));
  quit(app);
}

// A first session on a computer without a speech-recognition model: the start fails, the page
// says why (which model, the folder it is read from, the way to the models panel), shows the
// engine's real state, and the overlay stays closed. The conversation-mode switch, on as the
// page shows it, is what the engine is given.
TEST_F(FirstSession, WithoutARecognitionModelTheStartSaysWhyAndTheOverlayStaysClosed) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const stdfs::path models = dir() / "data" / "kavrel" / "models" / "asr";
  stdfs::remove_all(models);
  pid_t app = start_app("no-model");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(until("return !!document.querySelector('.kv-onboarding')", 30s)) << apps_->log_text();
  // During onboarding nothing loads and the page has told the tray nothing: its header claims no
  // loading, only the name.
  EXPECT_EQ(tray_header_when([](const std::string& h) { return !h.empty(); }), "Kavrel");
  // Onboarding's commands as its steps send them (its own pages are walked in the test above):
  // signed in without remembering, English heard from the game and spoken, translated into Japanese,
  // and the languages kept in the page's settings, as onboarding keeps them.
  const json done = eval(R"(
      const ipc = window.__KAVREL_IPC__;
      await ipc.invoke('cloud_login', {email: )" + json(devcloud::account_routes::kDemoEmail).dump() +
                         R"(, password: )" + json(devcloud::account_routes::kDemoPassword).dump() + R"(, remember: false});
      await ipc.invoke('set_languages', {native: 'ja', micLang: 'en', desktopLang: 'en'});
      const stored = JSON.parse(localStorage.getItem('kavrel-config') || 'null') || {state: {}, version: 29};
      stored.state.languages = {...(stored.state.languages || {}), native: 'ja', micLanguage: 'en', desktopLanguage: 'en'};
      localStorage.setItem('kavrel-config', JSON.stringify(stored));
      await ipc.invoke('mark_onboarding_completed', {});
      location.reload();
      return true)");
  ASSERT_EQ(done, true) << apps_->log_text();
  ASSERT_TRUE(until("return !!document.querySelector('.main-app .start-btn')", 30s))
      << eval("return document.body.innerText").dump() << apps_->log_text();
  // The launch preloaded the pipeline (without a model to load): the page says what the engine
  // answers, once the launch's background steps are done.
  for (auto end = std::chrono::steady_clock::now() + 90s;
       std::chrono::steady_clock::now() < end &&
       apps_->log_text().find("Background model initialization complete in ") == std::string::npos;
       std::this_thread::sleep_for(200ms)) {
  }
  ASSERT_NE(apps_->log_text().find("Background model initialization complete in "), std::string::npos)
      << apps_->log_text();
  // Nothing can be recognised: the page never says "Ready", but which model is missing, where it
  // is read from and the way to it, as the engine answers.
  const json readiness = eval("return await window.__KAVREL_IPC__.invoke('get_session_readiness', {})");
  EXPECT_EQ(readiness["ready"], false) << readiness.dump();
  ASSERT_EQ(readiness["missing"].size(), 1U) << readiness.dump();
  EXPECT_EQ(readiness["missing"][0]["language"], "en") << readiness.dump();
  EXPECT_TRUE(until("return document.querySelector('.readiness')?.textContent === 'No speech model for English' && "
                    "!!document.querySelector('.models-missing .open-models')"))
      << eval("return document.querySelector('.header-actions').innerText").dump()
      << eval("return document.body.innerText").dump();
  {
    const json card = eval(R"(const c = document.querySelector('.models-missing');
        return {text: c.innerText, folders: [...c.querySelectorAll('.start-failure-folder')].map(f => f.textContent)})");
    SCOPED_TRACE(card.dump());
    EXPECT_THAT(card["text"].get<std::string>(), ::testing::HasSubstr("Not ready to translate yet"));
    EXPECT_THAT(card["text"].get<std::string>(), ::testing::HasSubstr("No speech-recognition model is installed for English."));
    ASSERT_EQ(card["folders"].size(), 1U);
    // The folder as the player reads it: the home folder (this test's folder) written "~".
    EXPECT_EQ(card["folders"][0], readiness["missing"][0]["shownFolder"]);
    EXPECT_THAT(card["text"].get<std::string>(), ::testing::Not(::testing::HasSubstr(dir().string())));
  }
  shot("no-model-page");

  click(".start-btn");
  ASSERT_TRUE(until("return !!document.querySelector('.start-failure')", 90s))
      << eval("return document.body.innerText").dump() << apps_->log_text();
  // The failed start's card takes the place of the page's own: one card, not two.
  EXPECT_EQ(eval("return document.querySelectorAll('.start-failure, .models-missing').length"), 1);
  const std::string log = apps_->log_text();
  EXPECT_NE(log.find("No usable ASR recognizer for any enabled stream"), std::string::npos) << log;
  // The switch is shown on, and the engine was given it on.
  EXPECT_NE(log.find("conversation_mode=true"), std::string::npos) << log;
  EXPECT_EQ(log.find("conversation_mode=false"), std::string::npos) << log;

  // Why, which model, where it is read from and what to do next.
  const json card = eval(R"(const c = document.querySelector('.start-failure');
      return {text: c.innerText, folders: [...c.querySelectorAll('.start-failure-folder')].map(f => f.textContent),
              models: !!c.querySelector('.open-models')})");
  SCOPED_TRACE(card.dump());
  EXPECT_THAT(card["text"].get<std::string>(), ::testing::HasSubstr("Translation could not start"));
  EXPECT_THAT(card["text"].get<std::string>(), ::testing::HasSubstr("No speech-recognition model is installed for English."));
  ASSERT_EQ(card["folders"].size(), 1U);
  // Where the engine would read it (its data folder's install place while nothing is installed),
  // with no home folder on screen: the log keeps the whole path.
  EXPECT_THAT(card["folders"][0].get<std::string>(), ::testing::StartsWith("~/data/kavrel/"));
  EXPECT_THAT(card["text"].get<std::string>(), ::testing::Not(::testing::HasSubstr(dir().string())));
  EXPECT_THAT(log, ::testing::HasSubstr("(read from " + (dir() / "data" / "kavrel").string() + "/"));
  EXPECT_EQ(card["models"], true);
  // The engine's real state: idle, nothing running, the start button offered again.
  EXPECT_THAT(eval_as<std::string>("return document.querySelector('.status-pill').textContent"),
              ::testing::HasSubstr("Idle"));
  EXPECT_EQ(eval("return document.querySelector('.readiness').textContent"), "Could not start");
  EXPECT_EQ(eval("const b = document.querySelector('.start-btn'); return !b.disabled && !b.classList.contains('is-running')"),
            true);
  // The overlay stays closed.
  EXPECT_EQ(eval("return await window.__KAVREL_IPC__.invoke('get_overlay_visible', {})"), false);
  // The card is the failed start's one message: no notice says it again beside it.
  EXPECT_EQ(eval("return [...document.querySelectorAll('.toast')].filter(t => t.textContent.includes('Translation could not start')).length"),
            0)
      << eval("return document.body.innerText").dump();
  shot("start-failed");
  // Idle after the failed start, the tray says what the page says; its menu as the desktop draws it.
  EXPECT_EQ(tray_header_when([](const std::string& h) { return h == "Kavrel - Could not start"; }),
            "Kavrel - Could not start");
  desktop_shot("tray-idle");

  // The way to the model: the models panel.
  click(".start-failure .open-models");
  EXPECT_TRUE(until("return !!document.querySelector('.kv-nav-item[data-panel=models][aria-current=page]')"));
  EXPECT_EQ(eval("return await window.__KAVREL_IPC__.invoke('get_overlay_visible', {})"), false);

  // No session runs: the tray's Quit quits, without the close-window dialog.
  const json layout = tray_host_->ask("layout", "layout", 5s);
  const auto quit_item = item_id(layout["layout"], "Quit");
  ASSERT_TRUE(quit_item) << layout.dump();
  ASSERT_FALSE(tray_host_->ask("click " + std::to_string(*quit_item), "clicked", 5s).is_null());
  const auto status = wait_exit(app, 30s);
  apps_->forget(app);
  control_.reset();
  ASSERT_TRUE(status.has_value()) << "the tray's Quit did not end the application\n" << apps_->log_text();
  EXPECT_EQ(*status, 0);
}

// A first session whose onboarding is done by its commands as its steps send them (its own pages
// are walked in the first test): signed in, the microphone's and the game's languages, translated
// into `native`; then the main window, once the launch's preload is over.
class QuickFirstSession : public FirstSession {
 protected:
  void finish_onboarding_by_commands(const std::string& native, const std::string& mic, const std::string& desktop) {
    onboard_by_commands(native, mic, desktop, /*signed_in=*/true);
  }
};

// A start on a computer whose every core is busy: the engine asks before the start whether speech
// may be recognised in the cloud. The main window shows the question, and the start does not wait for
// it: with the card left alone translation runs on this computer, the question stays on the page
// while it does, and the player's answer, when it comes, is taken by the running session.
TEST_F(QuickFirstSession, OnABusyComputerTheStartAsksAboutCloudRecognitionAndTranslatesWithoutWaitingForTheAnswer) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  // The engine reads every processor as taken by other programs for this start (test runs otherwise
  // leave the load unread, so that tests side by side never make a start ask). The reading is given
  // rather than made by loading the machine: a run pinned to a few cores, or one beside other work,
  // would otherwise read whatever the rest of the machine is doing.
  const char* path = std::getenv("PATH");
  pid_t app = launch_app("busy", {"PATH=" + (dir() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"),
                                  "KAVREL_TEST_MACHINE_LOAD=busy-processors"});
  ASSERT_FALSE(HasFatalFailure());
  finish_onboarding_by_commands("ja", "en", "en");
  ASSERT_FALSE(HasFatalFailure());
  click(".start-btn");
  ASSERT_TRUE(until("return !!document.querySelector('.cloud-audio-offer')", 60s))
      << eval("return document.body.innerText").dump() << apps_->log_text();
  EXPECT_THAT(eval_as<std::string>("return document.querySelector('.cloud-audio-offer').innerText"),
              ::testing::HasSubstr("processor is busy"));
  shot("busy-asked");
  // Nobody answers: translation starts, and the question is still there to answer.
  ASSERT_TRUE(until("return document.querySelector('.start-btn').classList.contains('is-running') && "
                    "document.querySelector('.status-pill').textContent.includes('Translating')",
                    120s))
      << eval("return document.body.innerText").dump() << apps_->log_text();
  std::string log = apps_->log_text();
  // The engine put the question and went on; it never waited for an answer to run out.
  const auto offered = log.find("pre-start cloud audio offer: Offered (choice undecided)");
  ASSERT_NE(offered, std::string::npos) << log;
  EXPECT_NE(log.find("Pipeline started successfully", offered), std::string::npos) << log;
  EXPECT_EQ(log.find("pre-start cloud audio offer: TimedOut"), std::string::npos) << log;
  EXPECT_EQ(eval("return document.querySelectorAll('.cloud-audio-offer').length"), 1);
  shot("busy-translating");
  // The answer while translating: the choice is kept and the card goes; the session runs on.
  click(".cloud-audio-offer [data-choice=local]");
  ASSERT_TRUE(until("return document.querySelectorAll('.cloud-audio-offer').length === 0")) << apps_->log_text();
  for (auto end = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < end &&
       apps_->log_text().find("[ASR] cloud audio choice -> local") == std::string::npos;
       std::this_thread::sleep_for(100ms)) {
  }
  EXPECT_NE(apps_->log_text().find("[ASR] cloud audio choice -> local"), std::string::npos) << apps_->log_text();
  EXPECT_TRUE(until("return document.querySelector('.start-btn').classList.contains('is-running')"));
  EXPECT_EQ(eval("return document.querySelectorAll('.start-failure').length"), 0);
  quit(app);
}

// The game's players speak another language than the player. No model the catalogue `make run`
// serves is made for it alone, but its multilingual Whisper model hears every game language: the
// game's lane is told the language and recognises like the microphone's, and the page never says
// it has no speech model.
// The words of a line in any language: runs of letters, digits and the bytes of characters past
// ASCII (the Spanish opening marks aside), the ASCII ones in lower case ("¿Dónde?" -> "dónde").
std::vector<std::string> spoken_words(std::string text) {
  for (const std::string mark : {"¿", "¡"}) {
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) text.replace(at, mark.size(), " ");
  }
  std::vector<std::string> words(1);
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) {
      words.back() += c;
    } else if (std::isalnum(b)) {
      words.back() += static_cast<char>(std::tolower(b));
    } else if (!words.back().empty()) {
      words.emplace_back();
    }
  }
  if (words.back().empty()) words.pop_back();
  return words;
}

class GameLanguage : public QuickFirstSession {
 protected:
  void start_cloud() override {
    serve_make_run_catalogue();
    if (HasFatalFailure() || !catalogue_late_) return;
    // The catalogue's first answer (the start-up sync's) waits until the start has looked for
    // the game's model, as on a slow connection where the player starts at once.
    auto service = served_.manifest;
    auto first = std::make_shared<std::atomic<bool>>(true);
    local_cloud_->server().route(
        "GET", std::string(devcloud::resources::kManifestPath), [this, service, first](const devcloud::Request& r) {
          if (first->exchange(false)) {
            for (auto end = std::chrono::steady_clock::now() + 120s;
                 std::chrono::steady_clock::now() < end && !apps_->log_text().contains("[ASR-CHECK] Model for ja");)
              std::this_thread::sleep_for(50ms);
          }
          return service->answer(r);
        });
  }

  // Translating with the game in Japanese: the game's lane listens, each lane has its recognizer,
  // and the game's runs Whisper told Japanese. (The test sound server's default source is Kavrel's
  // own virtual mic, which the microphone's lane never records from, and its tile says so.)
  void expect_the_game_lane_hears_japanese() {
    const std::string tiles =
        "const tile = (k) => document.querySelector(`.toggle-tile[data-mute=${k}] .tile-state`)?.textContent;"
        "return !document.querySelector('.models-missing') && tile('desktopMuted') === 'Listening'";
    EXPECT_TRUE(until(tiles, 60s)) << eval("return document.querySelector('.main-app').innerText").dump();
    shot("game-ja-translating");
    const json readiness = eval("return await window.__KAVREL_IPC__.invoke('get_session_readiness', {})");
    SCOPED_TRACE(readiness.dump());
    EXPECT_EQ(readiness["lanes"]["mic"]["recognizer"], true);
    EXPECT_EQ(readiness["lanes"]["desktop"]["model"], true);
    EXPECT_EQ(readiness["lanes"]["desktop"]["recognizer"], true);
    EXPECT_EQ(readiness["missing"].size(), 0U);
    EXPECT_TRUE(log_shows("run whisper_tiny_ja")) << apps_->log_text();
  }

  bool catalogue_late_ = false;

  // The main page's Start, until translation runs.
  void start_until_translating() {
    click(".start-btn");
    EXPECT_TRUE(until("return document.querySelector('.start-btn').classList.contains('is-running') && "
                      "document.querySelector('.status-pill').textContent.includes('Translating')",
                      300s))
        << eval("return document.querySelector('.main-app').innerText").dump() << apps_->log_text();
  }
  // Onboarding by commands (`mic` heard from the player, `language` from the game), then the
  // start, until translation runs.
  pid_t start_with_game_language(const std::string& language, const std::string& mic = "en", std::string name = {}) {
    const pid_t app = start_app(name.empty() ? "game-" + language : name);
    if (HasFatalFailure()) return app;
    finish_onboarding_by_commands("en", mic, language);
    if (HasFatalFailure()) return app;
    start_until_translating();
    return app;
  }

  // The game's lane in `language` hears the sentences: it runs Whisper told that language, and
  // a fifth of the words at least come out (a loose bound, against a lane that hears nothing or
  // another language).
  void expect_heard_in(const std::string& language, const std::vector<std::string>& sentences) {
    const pid_t app = start_with_game_language(language);
    ASSERT_FALSE(HasFatalFailure());
    const double share = share_heard(language, sentences);
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(log_shows("run whisper_tiny_" + language)) << apps_->log_text();
    EXPECT_GE(share, 0.2) << history().dump();
    quit(app);
  }

  // Whether the application's log holds `line` within ten minutes (the engine logs as it goes;
  // a line after a download and a model's load comes minutes late on a loaded machine).
  bool log_shows(const std::string& line) {
    for (auto end = std::chrono::steady_clock::now() + 600s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(200ms)) {
      if (apps_->log_text().find(line) != std::string::npos) return true;
    }
    return apps_->log_text().find(line) != std::string::npos;
  }

  // The finals the confidence gate has kept off the page so far (the application's log).
  std::size_t gated_in_log() {
    const std::string log = apps_->log_text();
    const std::string line = "[CONF-GATE] Gated final";
    std::size_t n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  }

  // The sentences, played in turn into the game's output; each must leave at least one more
  // finished entry from the game. Returns the share of the sentences' words heard (each word of a
  // sentence counted once where its entries hold it), and prints each line.
  double share_heard(const std::string& language, const std::vector<std::string>& sentences) {
    const std::string finished =
        "return (() => { const d = [...document.querySelectorAll('.history-entry.from-desktop')]; "
        "if (d.some(e => e.dataset.status === 'streaming' || e.dataset.status === 'pending')) return -1; "
        "return d.filter(e => e.dataset.status === 'complete').length })()";
    std::size_t heard_words = 0, words = 0, shown = 0;
    for (std::size_t i = 0; i < sentences.size(); ++i) {
      const stdfs::path wav = espeak_wav(language, sentences[i], language + "-" + std::to_string(i));
      if (HasFailure()) return 0;
      // Each sentence ends in an entry, or in a final the recognizer is unsure of, whose words the
      // confidence gate keeps off the page: that sentence adds no words (its entry, where no live
      // line of it was shown, says only that speech was heard). The entries count once the game's
      // lane has heard the sentence to its end; a final the gate held back is read from the log.
      const std::size_t gated_before = gated_in_log();
      if (play_for_hearing(kGameSink, wav).empty()) return 0;
      bool ended = false;
      for (const auto end = std::chrono::steady_clock::now() + 120s; !ended && std::chrono::steady_clock::now() < end;
           std::this_thread::sleep_for(200ms)) {
        const json done = eval(finished);
        ended = done.is_number() && done.get<int>() >= 0 &&
                ((heard_and_shown() && done.get<std::size_t>() > shown) || gated_in_log() > gated_before);
      }
      if (!ended) {
        ADD_FAILURE() << sentences[i] << " left no entry and no final\n" << last_heard().dump() << "\n" << history().dump()
                      << "\n" << apps_->log_text();
        return 0;
      }
      std::string heard;
      std::size_t index = 0;
      for (const json& entry : history()) {
        if (entry["kind"] != "from-desktop") continue;
        if (index++ >= shown && entry["original"].is_string()) heard += entry["original"].get<std::string>() + " ";
      }
      const json finished_now = eval(finished);
      if (!finished_now.is_number_unsigned()) {
        ADD_FAILURE() << "the finished entries after " << sentences[i] << ": " << finished_now.dump();
        return 0;
      }
      shown = finished_now.get<std::size_t>();
      const auto reference = spoken_words(sentences[i]);
      const auto hypothesis = spoken_words(heard);
      std::size_t found = 0;
      for (const auto& word : reference) found += std::ranges::find(hypothesis, word) != hypothesis.end() ? 1 : 0;
      heard_words += found;
      words += reference.size();
      std::printf("[game-language] %s: \"%s\" heard as \"%s\" (%zu of %zu words)\n", language.c_str(),
                  sentences[i].c_str(), heard.c_str(), found, reference.size());
    }
    return static_cast<double>(heard_words) / static_cast<double>(std::max<std::size_t>(words, 1));
  }
};

TEST_F(GameLanguage, AJapaneseGameLaneRecognisesLikeTheMicrophonesLane) {
  const pid_t app = start_with_game_language("ja");
  ASSERT_FALSE(HasFatalFailure());
  expect_the_game_lane_hears_japanese();
  // Models and storage says which model hears which language, and names each model for what it
  // does, never by its id nor as a stand-in.
  click(".nav-item[data-page=settings]");
  click(".kv-nav-item[data-panel=models]");
  const std::string recognizer = json(std::string("[data-resource=\"") + kRecognizerId + "\"]").dump();
  ASSERT_TRUE(until("return !!document.querySelector(" + recognizer + ")"))
      << eval("return document.querySelector('.kv-settings-content')?.innerText").dump();
  const std::string panel = eval_as<std::string>("return document.querySelector('.kv-settings-content').innerText");
  EXPECT_THAT(panel, ::testing::HasSubstr("The multilingual Whisper models (large-v3-turbo, small, base, and tiny) hear speech in "));
  // The catalogue lists no model made for one language: none is promised.
  EXPECT_THAT(panel, ::testing::Not(::testing::HasSubstr("A model made for one language")));
  EXPECT_THAT(panel, ::testing::Not(::testing::HasSubstr("Zipformer")));
  EXPECT_THAT(panel, ::testing::HasSubstr("Speech recognition, every language (Whisper tiny)"));
  const auto row_name = [&](const char* id) {
    return eval(std::string("return document.querySelector('[data-resource=\"") + id +
                "\"] .kv-resource-name')?.textContent ?? ''");
  };
  EXPECT_EQ(row_name("vad"), "Voice activity detection");
  EXPECT_EQ(row_name("segmenters/sat-3l-sm"), "Sentence segmentation");
  EXPECT_THAT(panel, ::testing::Not(::testing::HasSubstr("stand-in")));
  EXPECT_THAT(panel, ::testing::Not(::testing::HasSubstr(kRecognizerId)));
  shot("game-ja-models");
  quit(app);
}

// A start before the catalogue came: the model first thought of for Japanese is not in it, and the
// start waits for the one the catalogue serves instead of starting the game's lane without one.
class LateCatalogue : public GameLanguage {
 protected:
  LateCatalogue() { catalogue_late_ = true; }
};

TEST_F(LateCatalogue, AStartBeforeTheCatalogueCameWaitsForTheModelItServes) {
  const pid_t app = start_with_game_language("ja");
  ASSERT_FALSE(HasFatalFailure());
  expect_the_game_lane_hears_japanese();
  EXPECT_TRUE(log_shows("[ASR-CHECK] asr/zipformer-ja is not in the catalogue; downloading asr/whisper-tiny for ja"))
      << apps_->log_text();
  quit(app);
}

// Spanish and German from espeak-ng, which Whisper tiny hears far worse than natural voices (an
// outside decoder on the same model misses most of their words): the lane must hear them in their
// language and a fair share of their words, not all of them.
TEST_F(GameLanguage, SpanishFromTheGameIsHeardInSpanish) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  // Sentences long enough for whisper-tiny to hear robotic Spanish as speech ("Hola, buenos días."
  // alone sometimes comes out as nothing at all); measured: "en equipo enemigo está en el duente".
  expect_heard_in("es", {"El equipo enemigo está en el puente.", "Necesitamos ayuda ahora mismo.",
                         "La partida empieza en dos minutos."});
}

TEST_F(GameLanguage, GermanFromTheGameIsHeardInGerman) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  // Measured: 9 of the 18 words ("das Stil beginnt in zwei Minuten").
  expect_heard_in("de", {"Guten Morgen.", "Das Spiel beginnt in zwei Minuten.", "Wir brauchen jetzt Hilfe.",
                         "Der Gegner ist auf der Brücke."});
}

// The Whisper model a start downloads is the one the family table gives the lanes' languages on the
// computer, base on two cores: with the catalogue listing whisper-base beside tiny, an English
// player's start downloads base, and never tiny, and the Spanish game lane is heard by base too. The
// log names the model each lane runs.
class DefaultWhisper : public GameLanguage {
 protected:
  DefaultWhisper() {
    preinstalled_models_ = false;
    catalogue_recognizers_ = "tiny,base";
    shot_prefix_ = "default-whisper-";
  }

  // An English player's start with the game in Spanish, the application on two cores: base is
  // downloaded and heard on both lanes, and the listed `unused` model ("tiny", "small") is never
  // fetched nor run.
  void both_lanes_heard_by_base_never(const std::string& unused) {
    const ConfinedCores two(2);  // the application runs on the processors of the thread that starts it
    ASSERT_TRUE(two.confined());
    const pid_t app = start_with_game_language("es");
    ASSERT_FALSE(HasFatalFailure());
    // Downloaded by the start-up sync or by the start itself, whichever comes first.
    EXPECT_TRUE(log_shows("Download started: asr/whisper-base")) << apps_->log_text();
    EXPECT_TRUE(log_shows("Successfully loaded Sherpa recognizer for model: whisper_base_en")) << apps_->log_text();
    EXPECT_TRUE(log_shows("Successfully loaded Sherpa recognizer for model: whisper_base_es")) << apps_->log_text();
    const double share = share_heard("es", {"El equipo enemigo está en el puente.", "Necesitamos ayuda ahora mismo.",
                                            "La partida empieza en dos minutos."});
    EXPECT_GE(share, 0.2) << history().dump();
    const std::string log = apps_->log_text();
    EXPECT_EQ(log.find("Download started: asr/whisper-" + unused), std::string::npos) << log;
    EXPECT_EQ(log.find("model: whisper_" + unused), std::string::npos) << unused << " is listed, never fetched nor run";
    quit(app);
  }
};

TEST_F(DefaultWhisper, AnEnglishPlayersStartDownloadsBaseAndTheSpanishGameIsHeardByIt) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  both_lanes_heard_by_base_never("tiny");
}

// The larger Whisper models a player's catalogue lists beside tiny and base. CI cannot afford the
// real small and large-v3-turbo (512 MB and 1.7 GB; bench/whisper/README.md measures them), so
// whisper-base's files stand in as their resources: the model a start chooses, its download while
// the installed one serves and the lane that takes it over are the ones the player meets; their
// words are base's. The computer the engine chooses for (its cores, its memory, the fixed decodes its
// processor measured) is played, so that these run on any machine.
class ChosenWhisper : public DefaultWhisper {
 protected:
  // Takes the Whisper model `size` out of the catalogue the stand-in serves.
  void withdraw(const std::string& size) {
    std::erase_if(catalogue_.entries,
                  [&](const devcloud::catalogue::Entry& e) { return e.id == "asr/whisper-" + size; });
    std::erase(ids_, "asr/whisper-" + size);
    publish();
  }
  // Waits (up to ten minutes: a download, then its load) until the log holds `line` after `from`.
  bool log_shows_after(const std::string& line, std::size_t from = 0) {
    for (auto end = std::chrono::steady_clock::now() + 600s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(500ms)) {
      if (apps_->log_text().find(line, from) != std::string::npos) return true;
    }
    return false;
  }
  // The application launched again (its onboarding done and its languages kept, its sign-in not:
  // the test account signs in again) and translation started, until it runs.
  pid_t relaunch_and_start(const std::string& name) {
    const pid_t app = start_app(name);
    if (HasFatalFailure()) return app;
    wait_for_page(name);
    const json signed_in = page::sign_in_test_account(*control_);
    EXPECT_TRUE(signed_in.contains("ok")) << signed_in.dump();
    EXPECT_TRUE(until("return !!document.querySelector('.main-app .start-btn')", 60s))
        << eval("return document.body.innerText").dump();
    start_until_translating();
    return app;
  }
  // The folder the log says `resource` was extracted to.
  stdfs::path installed_folder(const std::string& resource) {
    const std::string log = apps_->log_text();
    const std::string line = "Resource " + resource + " extracted ";
    const auto at = log.rfind(line);
    if (at == std::string::npos) return {};
    const auto to = log.find(" files to ", at);
    if (to == std::string::npos) return {};
    const auto end = log.find_first_of(" \n", to + 10);  // the line goes on with its target
    return log.substr(to + 10, end == std::string::npos ? std::string::npos : end - to - 10);
  }
};

// Four cores and 12 GiB, whose processor decodes small in a line's time: the figure is given, since
// measured here, on a loaded machine, the files that stand in for small can miss it, and the
// engine then rightly keeps base.
constexpr std::string_view kFourCoresThatKeepSmallsTimes = "cores=4 memory_mb=12288 small=0.39";

// With small listed as well: on two cores the start still downloads base alone, for the English
// microphone and the Spanish game.
class DefaultWhisperBesideSmall : public ChosenWhisper {
 protected:
  void start_cloud() override {
    ChosenWhisper::start_cloud();
    ASSERT_FALSE(HasFatalFailure());
    serve_base_as("small");
  }
};

TEST_F(DefaultWhisperBesideSmall, OnTwoCoresTheStartDownloadsBaseAloneForEveryLanguage) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  both_lanes_heard_by_base_never("small");
}

// On four cores and 12 GiB the start downloads small for the German game and base for the English
// microphone; the German lane is heard by base until small is there, then by small, and English
// never runs small.
TEST_F(DefaultWhisperBesideSmall, OnFourCoresTheGermanGameGetsSmallAtTheStartAndEnglishKeepsBase) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  KAVREL_SKIP_UNLESS_TEST_COMPUTER();
  played_computer_ = std::string(kFourCoresThatKeepSmallsTimes);
  const pid_t app = start_with_game_language("de");
  ASSERT_FALSE(HasFatalFailure());
  // The application honours the computer it is given, and says of no door that it ignores it.
  EXPECT_THAT(apps_->log_text(), ::testing::Not(::testing::HasSubstr("Ignored by this release build")));
  EXPECT_TRUE(log_shows("Download started: asr/whisper-base")) << apps_->log_text();
  EXPECT_TRUE(log_shows("Download started: asr/whisper-small")) << apps_->log_text();
  EXPECT_TRUE(log_shows("Successfully loaded Sherpa recognizer for model: whisper_base_en")) << apps_->log_text();
  ASSERT_TRUE(log_shows_after("Successfully loaded Sherpa recognizer for model: whisper_small_de")) << apps_->log_text();
  shot("four-cores-german-small");
  const double share = share_heard("de", {"Guten Morgen.", "Wir brauchen jetzt Hilfe.", "Der Gegner ist auf der Brücke."});
  EXPECT_GE(share, 0.2) << history().dump();
  const std::string log = apps_->log_text();
  EXPECT_EQ(log.find("model: whisper_small_en"), std::string::npos) << log;
  EXPECT_EQ(log.find("Download started: asr/whisper-tiny"), std::string::npos) << log;
  quit(app);
}

// The model a start chose, installed, then gone from the data folder and from the catalogue: the
// next launch's start takes the best one the catalogue offers, fetches it at the start and
// translates. A German player on four cores: small for both lanes, then base.
TEST_F(DefaultWhisperBesideSmall, TheChosenModelGoneAndNoLongerOfferedTheStartFetchesTheBestOfferedAndTranslates) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  KAVREL_SKIP_UNLESS_TEST_COMPUTER();
  played_computer_ = std::string(kFourCoresThatKeepSmallsTimes);
  pid_t app = start_with_game_language("de", "de", "gone-small");
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(log_shows_after("Successfully loaded Sherpa recognizer for model: whisper_small_de")) << apps_->log_text();
  EXPECT_EQ(apps_->log_text().find("Download started: asr/whisper-base"), std::string::npos)
      << "small serves both lanes; base is not fetched" << apps_->log_text();
  const stdfs::path small = installed_folder("asr/whisper-small");
  ASSERT_TRUE(stdfs::is_directory(small)) << small << "\n" << apps_->log_text();
  quit(app);
  ASSERT_FALSE(HasFatalFailure());

  std::error_code ec;
  stdfs::remove_all(small, ec);
  ASSERT_FALSE(ec) << small << ": " << ec.message();
  withdraw("small");
  app = relaunch_and_start("gone-small-again");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(log_shows_after("Download started: asr/whisper-base")) << apps_->log_text();
  ASSERT_TRUE(log_shows_after("Successfully loaded Sherpa recognizer for model: whisper_base_de")) << apps_->log_text();
  EXPECT_EQ(eval("return document.querySelectorAll('.start-failure').length"), 0);
  shot("gone-small-base-fetched");
  const double share = share_heard("de", {"Guten Morgen.", "Wir brauchen jetzt Hilfe."});
  EXPECT_GT(share, 0.0) << history().dump();
  quit(app);
}

// On eight cores and 15 GiB whose processor decodes small in time for large-v3-turbo's figure to
// keep a line's times, the start downloads large-v3-turbo for the Spanish game while the installed
// model serves it, and the next lines are heard by it; the English microphone keeps base. (Where the
// large model is to serve, its own figure is given too, the one small's foretells: measured here
// once it is installed, on a loaded machine, the files standing in for it can miss a line's times,
// and the engine then rightly goes back to base.) A later
// start on a computer that cannot run it (five cores: nothing foretells it there) leaves it on disk
// unrun and fetches small for Spanish; English keeps base.
class DefaultWhisperBesideLarge : public ChosenWhisper {
 protected:
  void start_cloud() override {
    ChosenWhisper::start_cloud();
    ASSERT_FALSE(HasFatalFailure());
    serve_base_as("large-v3-turbo", 30s);
  }
};

// Eight cores and 15 GiB whose processor measured large-v3-turbo past a line's times (its own
// figure, after small's foretold it in time): the Spanish game gets small at the start, and the
// large model is never fetched.
TEST_F(DefaultWhisperBesideLarge, OnEightCoresWhoseProcessorMissesTheLargeModelsTimesTheSpanishGameKeepsSmall) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  KAVREL_SKIP_UNLESS_TEST_COMPUTER();
  serve_base_as("small");
  played_computer_ = "cores=8 memory_mb=16384 small=0.39 large-v3-turbo=0.95";
  const pid_t app = start_with_game_language("es");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(log_shows("Download started: asr/whisper-small")) << apps_->log_text();
  ASSERT_TRUE(log_shows_after("Successfully loaded Sherpa recognizer for model: whisper_small_es")) << apps_->log_text();
  EXPECT_TRUE(log_shows("Successfully loaded Sherpa recognizer for model: whisper_base_en")) << apps_->log_text();
  shot("late-large-keeps-small");
  EXPECT_GT(share_heard("es", {"Necesitamos ayuda ahora mismo.", "La partida empieza en dos minutos."}), 0.0)
      << history().dump();
  const std::string log = apps_->log_text();
  EXPECT_EQ(log.find("asr/whisper-large-v3-turbo"), std::string::npos) << log;
  EXPECT_EQ(log.find("model: whisper_large_v3_turbo"), std::string::npos) << log;
  quit(app);
}

TEST_F(DefaultWhisperBesideLarge, OnEightFastCoresTheSpanishGameGetsTheLargeModelAndAComputerThatCannotRunItNever) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  KAVREL_SKIP_UNLESS_TEST_COMPUTER();
  played_computer_ = "cores=8 memory_mb=16384 small=0.39 large-v3-turbo=0.6";
  pid_t app = start_with_game_language("es");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(log_shows("Download started: asr/whisper-base")) << apps_->log_text();
  EXPECT_TRUE(log_shows("Download started: asr/whisper-large-v3-turbo")) << apps_->log_text();
  EXPECT_TRUE(log_shows("Successfully loaded Sherpa recognizer for model: whisper_base_en")) << apps_->log_text();
  EXPECT_TRUE(log_shows("Successfully loaded Sherpa recognizer for model: whisper_base_es")) << apps_->log_text();
  // The main page says that the model is on its way, and how far it has come, while the session
  // translates with base.
  const std::string note = "const n = document.querySelector('.download-note'); const bar = "
                           "document.querySelector('.start-download'); return !!n && !n.hidden && !bar.hidden && ";
  EXPECT_TRUE(until(note + "/^Downloading the speech model… [0-9]+%$/.test(n.textContent) && "
                           "document.querySelector('.start-btn').classList.contains('is-running')", 60s))
      << eval("return document.querySelector('.header-actions').innerText").dump() << apps_->log_text();
  shot("large-on-its-way");
  // Its download (held half-way above, then the rest) ends in its folder; base serves until then.
  const std::string installed = "Resource asr/whisper-large-v3-turbo extracted";
  ASSERT_TRUE(log_shows_after(installed)) << apps_->log_text();
  EXPECT_LT(apps_->log_text().find("model: whisper_base_es"), apps_->log_text().find(installed))
      << "base serves the Spanish lane until the large model is there";
  // There, the page's line about it goes.
  EXPECT_TRUE(until("const n = document.querySelector('.download-note'); return n.hidden && "
                    "document.querySelector('.start-download').hidden"))
      << eval("return document.querySelector('.header-actions').innerText").dump();
  // The lane takes it up at its next sentence: the lines from then on are heard by it.
  const double share = share_heard("es", {"El equipo enemigo está en el puente.", "Necesitamos ayuda ahora mismo.",
                                          "La partida empieza en dos minutos."});
  EXPECT_GE(share, 0.2) << history().dump();
  std::string log = apps_->log_text();
  const std::size_t large = log.rfind("Successfully loaded Sherpa recognizer for model: whisper_large_v3_turbo_es");
  ASSERT_NE(large, std::string::npos) << log;
  EXPECT_LT(log.rfind("Successfully loaded Sherpa recognizer for model: whisper_base_es"), large) << log;
  EXPECT_EQ(log.find("model: whisper_large_v3_turbo_en"), std::string::npos) << log;
  EXPECT_EQ(log.find("Download started: asr/whisper-tiny"), std::string::npos) << log;
  quit(app);
  ASSERT_FALSE(HasFatalFailure());

  // Five cores, the large model still on disk, small offered: Spanish gets small, fetched at the
  // start; the large model is neither run nor measured. (The first start never ran small.)
  const auto count = [this](const std::string& line) {
    const std::string text = apps_->log_text();
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  const std::size_t large_runs = count("Successfully loaded Sherpa recognizer for model: whisper_large_v3_turbo");
  const std::size_t measured = count("measuring Whisper large-v3-turbo");
  serve_base_as("small");
  played_computer_ = "cores=5 memory_mb=16384 small=0.39";
  app = relaunch_and_start("game-es-five-cores");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(log_shows_after("Download started: asr/whisper-small")) << apps_->log_text();
  ASSERT_TRUE(log_shows_after("Successfully loaded Sherpa recognizer for model: whisper_small_es")) << apps_->log_text();
  shot("five-cores-small");
  EXPECT_GT(share_heard("es", {"Necesitamos ayuda ahora mismo.", "La partida empieza en dos minutos."}), 0.0)
      << history().dump();
  EXPECT_EQ(count("Successfully loaded Sherpa recognizer for model: whisper_large_v3_turbo"), large_runs)
      << apps_->log_text();
  EXPECT_EQ(count("measuring Whisper large-v3-turbo"), measured) << apps_->log_text();
  quit(app);
}

}  // namespace
}  // namespace kavrel::testing

namespace kavrel::testing {
namespace {

class FirstDownload : public FirstSession {
 protected:
  FirstDownload() {
    preinstalled_models_ = false;
    shot_prefix_ = "first-download-";
  }

  // The make-run catalogue, its recognizer held half-way.
  void start_cloud() override {
    serve_make_run_catalogue();
    ASSERT_FALSE(HasFatalFailure());
    // The recognizer is held half-way for a while, so that the panel is seen in the middle of it.
    recognizer_size_ = hold_the_recognizer_half_way(8s);
  }

  // Keeps the start's outcome events in window.__events.
  void watch_start() {
    eval(R"(
        window.__events = [];
        for (const name of ['pipeline-ready', 'pipeline-start-error', 'pipeline-init-error'])
          window.__KAVREL_IPC__.listen(name, e => window.__events.push({name: e.event, payload: e.payload}));
        return true)");
  }

  // Starts translation (unless the start was clicked already, after watch_start), expects it ready and running, and
  // plays the game's sentence, which must come out translated.
  void start_and_hear(const std::string& prefix, bool click_start = true) {
    if (click_start) {
      watch_start();
      click(".start-btn");
    }
    ASSERT_TRUE(until("return window.__events.length > 0", 90s))
        << apps_->log_text();
    ASSERT_EQ(eval("return window.__events.filter(e => e.name !== 'pipeline-ready')"), json::array()) << apps_->log_text();
    EXPECT_TRUE(until("return document.querySelector('.start-btn').classList.contains('is-running') && "
                      "!!document.querySelector('.readiness.is-ready')"))
        << eval("return document.querySelector('.header-actions').innerText").dump() << apps_->log_text();
    shot(prefix + "translating");

    // Speech in the game comes out translated. (A model that is still arriving is taken up at the
    // pipeline's next try, so the sentence is played again until it is heard.)
    const std::string heard = "return [...document.querySelectorAll('.history-entry.from-desktop')].some("
                              "e => e.dataset.status !== 'streaming' && e.dataset.status !== 'pending' && "
                              "!!e.querySelector('.translated:not(.placeholder)'))";
    EXPECT_TRUE(hear_until(kGameSink, game_wav_, heard, 6)) << history().dump() << "\n" << apps_->log_text();
    shot(prefix + "translated");
  }

  std::uint64_t recognizer_size_ = 0;
};

TEST_F(FirstDownload, ANewcomersModelsComeFromTheCatalogueWithTheirProgressShownAndTranslationStarts) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  pid_t app = start_app("download");
  ASSERT_FALSE(HasFatalFailure());
  // Nothing is put in the data folder by hand: whatever the application finds there, it wrote itself.
  {
    std::error_code ec;
    for (const auto& e : stdfs::recursive_directory_iterator(dir() / "data", ec))
      EXPECT_FALSE(e.path().extension() == ".onnx") << e.path();
  }
  std::string mic_id;
  std::string desktop_id;
  walk_onboarding("1-", mic_id, desktop_id);
  ASSERT_FALSE(HasFatalFailure());

  // 2. The models panel lists the whole catalogue, with names and sizes.
  click(".nav-item[data-page=settings]");
  click(".kv-nav-item[data-panel=models]");
  for (const auto& id : ids_)
    ASSERT_TRUE(until("return !!document.querySelector(" + json("[data-resource=\"" + id + "\"]").dump() + ")"))
        << id << ": " << eval("return document.querySelector('.kv-settings-content')?.innerText").dump()
        << apps_->log_text();
  EXPECT_THAT(row(kRecognizerId)["text"].get<std::string>(), ::testing::HasSubstr("Whisper tiny"));

  // The recognizer for the player's English: fetched from the panel (unless the start-up sync
  // queued it already), held half-way by the stand-in, its progress shown meanwhile.
  const std::string recognizer = json(std::string("[data-resource=\"") + kRecognizerId + "\"]").dump();
  see_the_recognizer_downloading();
  ASSERT_FALSE(HasFatalFailure());
  shot("2-models-downloading");
  const std::string during = row(kRecognizerId)["text"];
  EXPECT_THAT(during, ::testing::ContainsRegex("Downloading [1-9][0-9]?%")) << during;
  // Cancelled half-way, it can be asked for again.
  click(std::string("[data-resource=\"") + kRecognizerId + "\"] [data-action=cancel]");
  ASSERT_TRUE(until("return !!document.querySelector(" + recognizer + " + ' [data-action=download]')", 60s))
      << row(kRecognizerId).dump() << apps_->log_text();

  // Every model of the catalogue ends installed: what the start-up sync did not queue is asked for here.
  install_every_model();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(until("return /[1-9][0-9.]* (KB|MB)/.test(document.querySelector('.kv-usage-total')?.innerText ?? '')"))
      << eval("return document.querySelector('.kv-usage-slot')?.innerText").dump();
  shot("2-models-installed");
  // An installed model checks out intact, and nothing is left to clean up.
  const auto toasts = [this] { return eval("return [...document.querySelectorAll('.toast')].map(t => t.innerText).join(' | ')"); };
  click(std::string("[data-resource=\"") + kRecognizerId + "\"] [data-action=verify]");
  EXPECT_TRUE(until("return [...document.querySelectorAll('.toast')].some(t => /is intact/.test(t.innerText))", 60s))
      << toasts().dump() << row(kRecognizerId).dump() << apps_->log_text();
  click("[data-action=cleanup]");
  EXPECT_TRUE(until("return [...document.querySelectorAll('.toast')].some(t => /Nothing to clean up/.test(t.innerText))"))
      << toasts().dump();

  // 3. Translation starts with the downloaded models and becomes ready.
  click(".nav-item[data-page=translate]");
  start_and_hear("3-");
  quit(app);
}

TEST_F(FirstDownload, ANewcomerWhoStartsAtOnceSeesTheStartDownloadItsModelAndTranslates) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  pid_t app = start_app("start");
  ASSERT_FALSE(HasFatalFailure());
  std::string mic_id;
  std::string desktop_id;
  walk_onboarding("4-", mic_id, desktop_id);
  ASSERT_FALSE(HasFatalFailure());
  // The start itself fetches the recognizer, held half-way by the stand-in: the page says so. The
  // voice-activity models, which the catalogue marks as needed, come meanwhile by themselves.
  watch_start();
  click(".start-btn");
  ASSERT_TRUE(until("const r = document.querySelector('.readiness'); const bar = document.querySelector('.start-download'); "
                    "return !!r && /Downloading the speech model… [1-9][0-9]?%/.test(r.innerText) && !!bar && "
                    "!bar.hidden", 60s))
      << eval("return document.querySelector('.header-actions').innerText").dump() << apps_->log_text();
  shot("4-start-downloading");
  start_and_hear("4-", false);
  quit(app);
}

// The models panel against the real resource manager: the disk space it shows is the manager's,
// a damaged model fails its check and is fetched again, and a model the catalogue no longer lists
// is forgotten by the clean-up.
TEST_F(FirstDownload, TheModelsPanelChecksMeasuresAndCleansUpThroughTheManager) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  pid_t app = start_app("panel");
  ASSERT_FALSE(HasFatalFailure());
  std::string mic_id;
  std::string desktop_id;
  walk_onboarding("5-", mic_id, desktop_id);
  ASSERT_FALSE(HasFatalFailure());
  const auto invoke = [this](const std::string& command, const json& args) {
    return eval("try { return {ok: await window.__KAVREL_IPC__.invoke(" + json(command).dump() + ", " + args.dump() +
                ")}; } catch (e) { return {error: String(e?.message ?? e)}; }");
  };
  const auto toasts = [this] { return eval("return [...document.querySelectorAll('.toast')].map(t => t.innerText).join(' | ')"); };
  const auto sel = [](const std::string& id) { return json("[data-resource=\"" + id + "\"]").dump(); };

  click(".nav-item[data-page=settings]");
  click(".kv-nav-item[data-panel=models]");
  for (const auto& id : ids_)
    ASSERT_TRUE(until("return !!document.querySelector(" + sel(id) + ")")) << id << apps_->log_text();

  // Every model installed, through the panel's own buttons.
  install_every_model();
  ASSERT_FALSE(HasFatalFailure());

  // The disk space shown is the manager's figure; the recognizer's archive is in it, and the count is
  // the number of resources the manager holds a state for.
  json usage;
  ASSERT_TRUE(until("const u = await window.__KAVREL_IPC__.invoke('rm_get_storage_usage', {}); "
                    "return (u.by_category.asr ?? 0) > 0"))
      << invoke("rm_get_storage_usage", json::object()).dump();
  usage = invoke("rm_get_storage_usage", json::object())["ok"];
  SCOPED_TRACE(usage.dump());
  std::uint64_t by_category = 0;
  for (const auto& [word, bytes] : usage["by_category"].items()) by_category += bytes.get<std::uint64_t>();
  EXPECT_EQ(usage["total_bytes"].get<std::uint64_t>(), by_category);
  EXPECT_GT(usage["total_bytes"].get<std::uint64_t>(), recognizer_size_ / 2);
  const json states = invoke("rm_get_all_states", json::object())["ok"];
  EXPECT_EQ(usage["resource_count"].get<std::size_t>(), states.size()) << states.dump();
  EXPECT_TRUE(until("const u = document.querySelector('.kv-usage-slot')?.innerText ?? ''; return u.includes(" +
                    json(std::to_string(states.size()) + " resources").dump() + ")"))
      << eval("return document.querySelector('.kv-usage-slot')?.innerText").dump();
  shot("5-models-measured");

  // A damaged recognizer fails its check, says so on its row, and is fetched again from there.
  const json path = invoke("rm_get_resource_path", json{{"resourceId", kRecognizerId}});
  ASSERT_TRUE(path.contains("ok")) << path.dump();
  stdfs::path damaged;
  std::error_code ec;
  const stdfs::path installed = path["ok"].get<std::string>();
  if (stdfs::is_regular_file(installed)) damaged = installed;
  for (const auto& e : stdfs::recursive_directory_iterator(installed, ec))
    if (e.is_regular_file() && (damaged.empty() || e.file_size() > stdfs::file_size(damaged))) damaged = e.path();
  ASSERT_FALSE(damaged.empty()) << installed;
  {
    std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
    char first = 0;
    f.read(&first, 1);
    f.seekp(0);
    first = static_cast<char>(first ^ 0x5a);
    f.write(&first, 1);
  }
  click(std::string("[data-resource=\"") + kRecognizerId + "\"] [data-action=verify]");
  ASSERT_TRUE(until("const r = document.querySelector(" + sel(kRecognizerId) + "); return !!r && r.dataset.state === "
                    "'error' && !!r.querySelector('.kv-resource-error') && !!r.querySelector('[data-action=retry]')",
                    60s))
      << row(kRecognizerId).dump() << toasts().dump() << apps_->log_text();
  EXPECT_EQ(invoke("rm_get_state", json{{"resourceId", kRecognizerId}})["ok"]["state"], "error");
  shot("5-models-damaged");
  click(std::string("[data-resource=\"") + kRecognizerId + "\"] [data-action=retry]");
  ASSERT_TRUE(until("return document.querySelector(" + sel(kRecognizerId) + ")?.dataset.state === 'ready'", 120s))
      << row(kRecognizerId).dump() << apps_->log_text();
  click(std::string("[data-resource=\"") + kRecognizerId + "\"] [data-action=verify]");
  EXPECT_TRUE(until("return [...document.querySelectorAll('.toast')].some(t => /is intact/.test(t.innerText))", 60s))
      << toasts().dump() << row(kRecognizerId).dump();

  // The catalogue drops the segmenter: "Check for updates" says so, the row stays while the
  // manager keeps its state, and the clean-up forgets it (its files stay on the disk).
  const std::string dropped = "segmenters/sat-3l-sm";
  devcloud::catalogue::Catalogue smaller = catalogue_;
  std::erase_if(smaller.entries, [&](const auto& e) { return e.id == dropped; });
  ASSERT_EQ(smaller.entries.size() + 1, catalogue_.entries.size());
  smaller.version = catalogue_.version + 1;
  served_.manifest->publish(devcloud::catalogue::manifest_json(smaller, local_cloud_->base_url(), *served_.manifest));
  click("[data-action=sync]");
  EXPECT_TRUE(until("return [...document.querySelectorAll('.toast')].some(t => /Catalogue updated: 0 new, 0 updated, 1 removed/.test(t.innerText))", 60s))
      << toasts().dump() << apps_->log_text();
  click("[data-action=cleanup]");
  EXPECT_TRUE(until("return [...document.querySelectorAll('.toast')].some(t => /Removed 1 entr/.test(t.innerText))"))
      << toasts().dump();
  EXPECT_TRUE(until("return !document.querySelector(" + sel(dropped) + ")")) << row(dropped).dump();
  EXPECT_FALSE(invoke("rm_get_all_states", json::object())["ok"].contains(dropped));
  EXPECT_TRUE(until("const u = document.querySelector('.kv-usage-slot')?.innerText ?? ''; return u.includes(" +
                    json(std::to_string(states.size() - 1) + " resources").dump() + ")"))
      << eval("return document.querySelector('.kv-usage-slot')?.innerText").dump();
  // Nothing further to clean up.
  click("[data-action=cleanup]");
  EXPECT_TRUE(until("return [...document.querySelectorAll('.toast')].some(t => /Nothing to clean up/.test(t.innerText))"))
      << toasts().dump();
  shot("5-models-cleaned");
  quit(app);
}


// The road with real models: the stand-in serves the make-run catalogue, whose recognizer is the
// real Whisper tiny, and translates with the real T5 small. Rendered English sentences played into
// the game's output come out as their words (the word error rate is printed) and as the model's
// German in the history, the overlay and the OBS view.
class RealRoad : public FirstDownload {
 protected:
  RealRoad() {
    shot_prefix_ = "real-road-";
    native_language_ = "de";
  }
  void start_cloud() override {
    ASSERT_TRUE(stdfs::is_regular_file(translator_dir() / "encoder_model.onnx"))
        << translator_dir() << " is missing: run scripts/bootstrap";
    devcloud::testing::DevcloudOptions options;
    options.server.translator_dirs = {translator_dir()};
    serve_make_run_catalogue(std::move(options));
  }
  static stdfs::path translator_dir() { return stdfs::path(KAVREL_DEPS_DIR) / "real-models" / "t5-small"; }
};

// Lower-case words without punctuation ("Don't!" -> "don't"), the numbers up to twenty spelled out
// ("2" -> "two"), as a recognizer may write either.
std::vector<std::string> words_of(const std::string& text) {
  static constexpr std::array<const char*, 21> kNumbers = {
      "zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven", "twelve",
      "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen", "twenty"};
  std::vector<std::string> words;
  std::string word;
  const auto done = [&] {
    if (word.empty()) return;
    if (word.size() <= 2 && std::ranges::all_of(word, [](char c) { return c >= '0' && c <= '9'; }) && std::stoi(word) <= 20)
      word = kNumbers[static_cast<std::size_t>(std::stoi(word))];
    words.push_back(std::move(word));
    word.clear();
  };
  for (char c : text + " ") {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'') {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      done();
    }
  }
  return words;
}

// Word-level edit distance of `hypothesis` from `reference`.
std::size_t word_errors(const std::vector<std::string>& reference, const std::vector<std::string>& hypothesis) {
  return text::edit_distance(reference, hypothesis);
}

// 16-bit PCM mono WAV.
void write_pcm16_wav(const stdfs::path& path, const std::vector<std::int16_t>& samples, std::uint32_t rate) {
  std::ofstream out(path, std::ios::binary);
  const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4), u32(36 + bytes), out.write("WAVEfmt ", 8), u32(16), u16(1), u16(1), u32(rate), u32(rate * 2),
      u16(2), u16(16), out.write("data", 4), u32(bytes);
  out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(bytes));
}

TEST(WordErrors, CountSubstitutionsInsertionsAndDeletionsOfWords) {
  struct Row {
    const char* reference;
    const char* hypothesis;
    std::size_t errors;
  };
  const Row rows[] = {
      {"The enemy team is pushing.", "the enemy team is pushing", 0},
      {"we need a healer", "we need the healer", 1},
      {"we need a healer", "we need a healer now", 1},
      {"we need a healer", "need healer", 2},
      {"", "something", 1},
      {"The match starts in two minutes.", "The match starts in 2 minutes", 0},
  };
  for (const Row& r : rows) EXPECT_EQ(word_errors(words_of(r.reference), words_of(r.hypothesis)), r.errors) << r.hypothesis;
}

TEST_F(RealRoad, SpokenSentencesComeOutAsTheirWordsAndAsTheRealModelsTranslationEverywhere) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  // The sentences, spoken by the real Piper voice (natural speech) and by espeak-ng (robotic
  // speech, which Whisper tiny hears far worse: reported apart, with a loose bound).
  struct Sentence {
    std::string text;
    bool piper;
    stdfs::path wav;
  };
  std::vector<Sentence> sentences = {
      {kGameLine, true, {}},
      {"We need a healer in the next fight.", true, {}},
      {"Watch out for the sniper on the roof.", true, {}},
      {"The match starts in two minutes.", true, {}},
      {"Let us meet at the bridge after this round.", true, {}},
      {kGameLine, false, game_wav_},
      {"Open the map and mark the target.", false, {}},
  };
  devcloud::VoiceModelOptions voice_options;
  voice_options.model_dir = stdfs::path(KAVREL_DEPS_DIR) / "real-models" / "piper-en-us-ljspeech";
  auto voice = devcloud::sherpa_voice::Voice::load(voice_options);
  ASSERT_TRUE(voice) << voice.error() << " (run scripts/bootstrap)";
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    Sentence& s = sentences[i];
    if (!s.wav.empty()) continue;
    const stdfs::path folder = dir() / "speech" / ("real-" + std::to_string(i));
    stdfs::create_directories(folder);
    if (s.piper) {
      auto spoken = (*voice)->speak(s.text, 16000);
      ASSERT_TRUE(spoken) << spoken.error();
      // A third of a second of quiet before and after, as around speech in a game: a sink that
      // wakes for the playback may miss its very first samples.
      std::vector<std::int16_t> padded(16000 / 3, 0);
      padded.insert(padded.end(), spoken->samples.begin(), spoken->samples.end());
      padded.resize(padded.size() + 16000 / 3, 0);
      s.wav = folder / "speech.wav";
      write_pcm16_wav(s.wav, padded, 16000);
    } else {
      auto wav = test::write_speech_wav(s.text, folder);
      ASSERT_TRUE(wav) << wav.error();
      s.wav = *wav;
    }
  }
  voice->reset();
  pid_t app = start_app("real");
  ASSERT_FALSE(HasFatalFailure());
  std::string mic_id;
  std::string desktop_id;
  walk_onboarding("1-", mic_id, desktop_id);
  ASSERT_FALSE(HasFatalFailure());

  // The start fetches the real recognizer from the catalogue and becomes ready. (It is clicked
  // once the resource manager holds the catalogue the first launch fetched, which a start that
  // comes sooner cannot choose from.)
  bool listed = false;
  for (const auto deadline = std::chrono::steady_clock::now() + 120s;
       !listed && std::chrono::steady_clock::now() < deadline;) {
    const json states = invoke("rm_get_all_states", json::object());
    listed = states.contains("ok") && states["ok"].is_object() && states["ok"].contains(kRecognizerId);
    if (!listed) std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(listed) << apps_->log_text();
  watch_start();
  click(".start-btn");
  ASSERT_TRUE(until("return window.__events.length > 0", 300s)) << apps_->log_text();
  ASSERT_EQ(eval("return window.__events.filter(e => e.name !== 'pipeline-ready')"), json::array()) << apps_->log_text();
  if (!until("return await window.__KAVREL_IPC__.invoke('get_overlay_visible', {}) === true", 30s)) click(".overlay-tile");
  ASSERT_TRUE(until("return await window.__KAVREL_IPC__.invoke('get_overlay_visible', {}) === true")) << apps_->log_text();
  open_obs_view();
  ASSERT_FALSE(HasFatalFailure());

  // Each sentence in turn, until the game's lane has heard it to its end and the history shows one
  // more finished, translated entry from the game and none still under way: what it added is what
  // was heard of that sentence.
  const std::string translated_count =
      "const d = [...document.querySelectorAll('.history-entry.from-desktop')]; "
      "if (d.some(e => e.dataset.status === 'streaming' || e.dataset.status === 'pending')) return -1; "
      "return d.filter(e => e.dataset.status === 'complete' && !!e.querySelector('.translated:not(.placeholder)')).length";
  json entries = json::array();
  std::size_t translated = 0;
  std::map<bool, std::pair<std::size_t, std::size_t>> errors;  // by voice: errors, reference words
  for (const Sentence& sentence : sentences) {
    const std::size_t before = entries.size();
    ASSERT_TRUE(play_and_hear(kGameSink, sentence.wav)) << sentence.text << "\n" << history().dump() << "\n"
                                                        << apps_->log_text();
    const std::string count = "return (() => { " + translated_count + " })()";
    ASSERT_TRUE(until("const n = (() => { " + count + " })(); return " + heard_and_shown_expr() + " && n > " +
                          std::to_string(translated),
                      120s))
        << sentence.text << "\n" << history().dump() << "\n" << apps_->log_text();
    const json counted = eval(count);
    ASSERT_TRUE(counted.is_number_unsigned()) << counted.dump();
    translated = counted.get<std::size_t>();
    entries = json::array();
    for (const json& entry : history())
      if (entry["kind"] == "from-desktop") entries.push_back(entry);
    std::string heard;
    for (std::size_t i = before; i < entries.size(); ++i)
      heard += entries[i]["original"].is_string() ? entries[i]["original"].get<std::string>() + " " : std::string();
    const auto reference = words_of(sentence.text);
    const std::size_t wrong = word_errors(reference, words_of(heard));
    errors[sentence.piper].first += wrong;
    errors[sentence.piper].second += reference.size();
    std::printf("[real-road] %s: \"%s\" heard as \"%s\" (%zu of %zu words wrong)\n", sentence.piper ? "piper" : "espeak",
                sentence.text.c_str(), heard.c_str(), wrong, reference.size());
  }
  shot("2-history");
  const auto rate = [&](bool piper) {
    return static_cast<double>(errors[piper].first) / static_cast<double>(std::max<std::size_t>(1, errors[piper].second));
  };
  std::printf("[real-road] word error rate: Piper voice %.1f%% (%zu of %zu words), espeak-ng %.1f%% (%zu of %zu words)\n",
              100 * rate(true), errors[true].first, errors[true].second, 100 * rate(false), errors[false].first,
              errors[false].second);
  // Loose bounds, against a road that stops hearing: the figures themselves are the report.
  // Whisper tiny hears the same Piper sentences differently with where the utterance's cut
  // falls: 0-12 % over many runs on an idle and on a loaded machine, one sentence alone up to 5
  // of its 8 words ("Watch out for the sniper" heard as "Ratch our Prudis night"), and over 20 %
  // once in a full parallel suite. A road that stops hearing stays far above the bound.
  EXPECT_LE(rate(true), 0.35);
  EXPECT_LE(rate(false), 0.60);

  // What carries a translation (an utterance cut where a sentence ended may leave an entry without one).
  {
    json kept = json::array();
    for (const json& e : entries)
      if (e["original"].is_string() && e["translated"].is_string()) kept.push_back(e);
    entries = std::move(kept);
  }
  ASSERT_FALSE(entries.empty());

  // The overlay and the OBS view show the newest of them, in order.
  // Each line that shows what was heard under it is one of the history's entries, with the same
  // translation, and the newest translation is among them. (A line without the heard text under
  // it is the translation of an interim the utterance's cut left behind: not compared.)
  const auto newest_shown = [&](const json& lines, const char* where) {
    SCOPED_TRACE(where);
    ASSERT_TRUE(lines.is_array() && !lines.empty()) << lines.dump();
    bool newest = false;
    for (const json& line : lines) {
      newest = newest || line["primary"] == entries.back()["translated"];
      const std::string heard_line = line.value("secondary", "");
      if (heard_line.empty()) continue;
      const bool known = std::ranges::any_of(entries, [&](const json& e) {
        return e["original"] == heard_line && e["translated"] == line["primary"];
      });
      EXPECT_TRUE(known) << line.dump() << "\n" << entries.dump();
    }
    EXPECT_TRUE(newest) << lines.dump();
  };
  const std::string last = entries.back()["translated"].get<std::string>();
  EXPECT_TRUE(control_->wait_true("overlay", "return [...document.querySelectorAll('.ov-primary')].some(p => p.textContent === " +
                                                 json(last).dump() + ")", 20s));
  auto overlay_lines = control_->eval("overlay", kOverlayLines);
  ASSERT_TRUE(overlay_lines) << overlay_lines.error();
  newest_shown(json::parse(*overlay_lines), "overlay window");
  if (auto png = control_->screenshot("overlay"))
    std::ofstream(stdfs::path(KAVREL_BINARY_DIR) / "real-road-3-overlay.png", std::ios::binary) << *png;
  newest_shown(obs_view_->ask("lines 1 real-road-3-obs", "lines", 60s)["lines"], "OBS view");
  obs_view_.reset();

  // Each translation is the real model's German for what was heard, never the stand-in's echo.
  auto translator = devcloud::t5::Translator::load(translator_dir());
  ASSERT_TRUE(translator) << translator.error();
  for (const json& entry : entries) {
    const std::string original = entry["original"].get<std::string>();
    const std::string translated = entry["translated"].get<std::string>();
    auto expected = (*translator)->translate(original, "en", "de");
    ASSERT_TRUE(expected) << expected.error();
    EXPECT_EQ(translated, *expected) << original;
    EXPECT_NE(translated, devcloud::translate_routes::stand_in_translation(original, "de"));
  }

  quit(app);
}
}  // namespace
}  // namespace kavrel::testing

namespace kavrel::testing {
namespace {

// Data collection in the real application, on a desktop whose keyring keeps the collection keys:
// the player shares samples in onboarding, a spoken sentence becomes a training sample sealed in
// the data folder and submitted to the stand-in in-process (its request log is the proof), the
// privacy page shows the consent and withdraws it, which empties the queue and the buffers, and
// afterwards speech leaves nothing on the disk and sends nothing ("collection-*.png").
class Collection : public FirstSession {
 protected:
  Collection() {
    share_samples_ = true;
    use_keyring_ = true;
    shot_prefix_ = "collection-";
  }
  // Waits for the current launch's background steps to end (the last line), then checks that its
  // lines came in the given order. Gives back where each line stands in the log.
  std::vector<std::size_t> expect_launch_order(const std::vector<std::string>& lines) {
    const std::string& first = lines.front();
    std::string log;
    std::size_t launch = std::string::npos;
    for (auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(200ms)) {
      log = apps_->log_text();
      launch = log.rfind(first);
      if (launch != std::string::npos && log.find(lines.back(), launch) != std::string::npos) break;
    }
    std::vector<std::size_t> order;
    std::size_t from = launch;
    for (const auto& line : lines) {
      SCOPED_TRACE(line);
      from = from == std::string::npos ? from : log.find(line, from);
      EXPECT_NE(from, std::string::npos) << "missing or out of order\n" << log;
      order.push_back(from);
    }
    if (launch != std::string::npos) {
      EXPECT_EQ(log.find("Startup preload failed", launch), std::string::npos) << log;
      // One preload per launch, reported once.
      const std::size_t done = log.find(lines.back(), launch);
      EXPECT_TRUE(done == std::string::npos || log.find(lines.back(), done + 1) == std::string::npos) << log;
    }
    return order;
  }

  void start_cloud() override { start_cloud_with_late_previews(); }

  std::optional<stdfs::path> queue_file() const {
    for (const auto& p : collected_files())
      if (p.filename() == "queue.json" && p.parent_path().filename() == "training_samples") return p;
    return std::nullopt;
  }
  // Plays the player's sentence and waits until the microphone's lane has heard it to its end and
  // the history holds its `n`-th finished microphone entry.
  void speak(std::size_t n) {
    ASSERT_TRUE(play_and_hear(kHeadsetSink, mic_wav_, 60s)) << history().dump() << "\n" << apps_->log_text();
    // A line whose translation waits behind the late previews says meanwhile that it is late; it
    // is done once its translation filled it in.
    ASSERT_TRUE(until("return " + heard_and_shown_expr() +
                      " && [...document.querySelectorAll('.history-entry.from-microphone')].filter("
                      "e => e.dataset.status !== 'streaming' && e.dataset.status !== 'pending' && "
                      "!['Not translated: the translation took too long', "
                      "'The Kavrel cloud service is not answering: translated once it answers']"
                      ".includes(e.querySelector('.untranslated-note')?.textContent)"
                      ").length >= " +
                          std::to_string(n),
                      60s))
        << history().dump() << "\n" << apps_->log_text();
  }
};

TEST_F(Collection, ConsentedSpeechIsSealedAndSubmittedAndAWithdrawalLeavesNothingCollectedOrSent) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  pid_t app = start_app("collect");
  ASSERT_FALSE(HasFatalFailure());
  std::string mic_id;
  std::string desktop_id;
  walk_onboarding("1-", mic_id, desktop_id);
  ASSERT_FALSE(HasFatalFailure());
  // A launch without a stored sign-in: its background steps skip the account and still end in the
  // models' preload, reported once.
  expect_launch_order({"Starting background initialization (parallel with frontend)...",
                       "Checking authentication for WebSocket auto-connect...",
                       "No stored session, skipping WebSocket auto-connect (user needs to login)",
                       "Background model initialization complete in "});
  ASSERT_FALSE(HasFatalFailure());
  // The choice went to the account's consent record.
  const auto consent_writes = requests_to("PATCH", "/api/v1/consent/preferences");
  ASSERT_FALSE(consent_writes.empty());
  EXPECT_EQ(json::parse(consent_writes.back().body).value("allow_data_collection", false), true)
      << consent_writes.back().body;

  // 1. Translation runs; the player speaks, in English, to German players (a line to players of
  //    its own language is no translation, and makes no sample).
  choose("#partner-language", "de");
  ASSERT_TRUE(until("return JSON.parse(localStorage.getItem('kavrel-config') || 'null')?.state?.languages?.desktopLanguage === 'de'"));
  start_translation();
  ASSERT_FALSE(HasFatalFailure());
  speak(1);
  ASSERT_FALSE(HasFatalFailure());
  const json entries = history();
  ASSERT_FALSE(entries.empty());
  const std::string heard = entries.back().value("original", "");
  ASSERT_FALSE(heard.empty()) << entries.dump();
  shot("2-spoken");

  // 2. The sentence waits in the training-sample queue, sealed: nothing of it is on the disk in the clear.
  std::optional<stdfs::path> queued;
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end && !queued;
       std::this_thread::sleep_for(100ms)) {
    auto q = queue_file();
    std::error_code ec;
    if (q && stdfs::file_size(*q, ec) > 100) queued = q;
  }
  ASSERT_TRUE(queued) << "no training sample was queued\n" << apps_->log_text();
  {
    const std::string bytes = slurp(*queued);
    EXPECT_EQ(bytes.find(heard.substr(0, 10)), std::string::npos) << "the queue holds the transcript in the clear";
    EXPECT_EQ(bytes.find("source_text"), std::string::npos);
    EXPECT_EQ(stdfs::status(*queued).permissions() & stdfs::perms::all,
              stdfs::perms::owner_read | stdfs::perms::owner_write);
  }

  // 3. The submitter sends it to the stand-in with the account's token, then the queue is empty
  //    (an empty sealed queue: "[]" and the 28 bytes of the seal).
  std::vector<devcloud::Request> submitted;
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end && submitted.empty();
       std::this_thread::sleep_for(200ms))
    submitted = requests_to("POST", devcloud::training_routes::kSamplesPath);
  ASSERT_FALSE(submitted.empty()) << apps_->log_text();
  EXPECT_THAT(submitted[0].header("Authorization").value_or(""), ::testing::StartsWith("Bearer "));
  const json batch = json::parse(submitted[0].body, nullptr, false);
  ASSERT_TRUE(batch.contains("samples")) << submitted[0].body;
  ASSERT_FALSE(batch["samples"].empty());
  EXPECT_EQ(batch["samples"][0].value("source_text", ""), heard) << batch.dump();
  for (auto end = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < end && stdfs::file_size(*queued) != 30; std::this_thread::sleep_for(100ms)) {
  }
  EXPECT_EQ(stdfs::file_size(*queued), 30U) << "the submitted sample stays queued";

  // 3b. The utterance's clip came with its record: chosen for the sample, kept sealed in the clip buffer
  //     (no WAV in the clear), then uploaded to the stand-in and linked to the submitted sample.
  const std::string sample_id = batch["samples"][0].value("sample_id", "");
  ASSERT_FALSE(sample_id.empty()) << batch.dump();
  {
    std::optional<stdfs::path> kept;
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end && !kept;
         std::this_thread::sleep_for(50ms))
      for (const auto& p : collected_files())
        if (p.parent_path().filename() == "audio_buffer" && p.filename() == sample_id + ".bin") kept = p;
    if (kept) {
      const std::string sealed = slurp(*kept);
      EXPECT_GT(sealed.size(), 16'000U) << "a clip of speech is seconds of audio";
      EXPECT_EQ(sealed.find("RIFF"), std::string::npos) << "the clip is kept in the clear";
      EXPECT_EQ(stdfs::status(*kept).permissions() & stdfs::perms::all,
                stdfs::perms::owner_read | stdfs::perms::owner_write);
    } else {
      // The uploader may already have taken it (a clip leaves the buffer once it is stored): its
      // upload must then be there already.
      bool stored = false;
      for (const auto& r : local_cloud_->server().requests())
        stored = stored || (r.method == "PUT" && r.path.starts_with("/storage/uploads/"));
      if (!stored)
        ADD_FAILURE_AT(__FILE__, __LINE__) << "no sealed clip " << sample_id << " seen in the clip buffer\n"
                                           << apps_->log_text();
    }
  }
  std::vector<devcloud::Request> linked;
  for (auto end = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < end && linked.empty();
       std::this_thread::sleep_for(250ms))
    for (const auto& r : local_cloud_->server().requests())
      if (r.method == "POST" && r.path.ends_with("/link-sample")) linked.push_back(r);
  ASSERT_FALSE(linked.empty()) << "the clip was not uploaded\n" << apps_->log_text();
  EXPECT_EQ(json::parse(linked[0].body, nullptr, false).value("sample_id", ""), sample_id) << linked[0].body;
  {
    std::vector<std::string> steps;
    std::optional<std::string> wav;
    for (const auto& r : local_cloud_->server().requests()) {
      if (r.path == devcloud::upload_routes::kInitiatePath || r.path.starts_with("/storage/uploads/") ||
          r.path.starts_with("/api/v1/uploads/"))
        steps.push_back(r.method + (r.path.starts_with("/storage/") ? " storage" : " " + r.path.substr(r.path.rfind('/'))));
      if (r.method == "PUT" && r.path.starts_with("/storage/uploads/")) wav = r.body;
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"POST /initiate", "PUT storage", "POST /complete", "POST /link-sample"}));
    ASSERT_TRUE(wav);
    // A 16 kHz mono WAV of the player's utterance: over half a second of audio.
    EXPECT_EQ(wav->substr(0, 4), "RIFF");
    EXPECT_GT(wav->size(), 44U + 16'000U);
  }
  // An uploaded clip leaves the buffer.
  const auto clip_kept = [&] {
    for (const auto& p : collected_files())
      if (p.filename() == sample_id + ".bin") return true;
    return false;
  };
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end && clip_kept();
       std::this_thread::sleep_for(100ms)) {
  }
  EXPECT_FALSE(clip_kept()) << "the uploaded clip stays buffered";

  // 4. The privacy page shows the consent; switching it off withdraws it.
  click(".nav-item[data-page=settings]");
  click(".kv-nav-item[data-panel=privacy]");
  ASSERT_TRUE(until("return document.getElementById('kv-data-collection')?.checked === true"))
      << eval("return document.querySelector('.kv-settings-content')?.innerText").dump();
  shot("4-privacy-consented");
  // Something of the session is kept in the stores before the withdrawal (at least the queue file).
  EXPECT_FALSE(collected_files().empty());
  const std::size_t consent_before = requests_to("PATCH", "/api/v1/consent/preferences").size();
  click("#kv-data-collection");
  ASSERT_TRUE(until("const c = document.getElementById('kv-data-collection'); return !!c && !c.checked && !c.disabled"));
  for (auto end = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < end && !collected_files().empty(); std::this_thread::sleep_for(100ms)) {
  }
  EXPECT_EQ(collected_files(), std::vector<stdfs::path>{}) << "withdrawing consent left collected data";
  const auto withdrawn = requests_to("PATCH", "/api/v1/consent/preferences");
  ASSERT_GT(withdrawn.size(), consent_before);
  EXPECT_EQ(json::parse(withdrawn.back().body).value("allow_data_collection", true), false) << withdrawn.back().body;
  // The picture shows the switch at rest, not halfway through its slide.
  EXPECT_TRUE(until("const w = document.getElementById('kv-data-collection')?.parentElement;"
                    "return !!w && document.getAnimations().every(a => !w.contains(a.effect?.target ?? null));"));
  shot("4-privacy-withdrawn");

  // 5. Without consent the player speaks again: translated as before, nothing collected or sent,
  //    up to the exit's last upload pass.
  const std::size_t samples_before = requests_to("POST", devcloud::training_routes::kSamplesPath).size();
  local_cloud_->server().clear_requests();
  click(".nav-item[data-page=translate]");
  speak(2);
  ASSERT_FALSE(HasFatalFailure());
  click(".start-btn.is-running");
  EXPECT_TRUE(until("return window.__events.some(e => e.name === 'translation-stopped')")) << apps_->log_text();

  // The developer page: the service the application talks to, the speech gateway, and the tools that
  // need debug mode saying so in place (this launch is not in debug mode).
  click(".nav-item[data-page=settings]");
  click(".kv-nav-item[data-panel=developer]");
  ASSERT_TRUE(until("return document.querySelectorAll('.kv-settings-content .kv-loading').length === 0 && "
                    "!!document.querySelector('[data-field=current]') && !!document.querySelector('#kv-dev-environment')"))
      << eval("return document.querySelector('.kv-settings-content')?.innerText").dump();
  const std::string developer = eval("return document.querySelector('.kv-settings-content').innerText");
  EXPECT_THAT(developer, ::testing::HasSubstr("Needs debug mode: start Kavrel with --debug."));
  EXPECT_EQ(eval_as<std::string>("return document.querySelector('[data-field=gatewayValue]')?.textContent ?? ''"),
            local_cloud_->ws_base_url() + "/v1/stream")
      << developer;
  shot("5-developer");
  quit(app);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(collected_files(), std::vector<stdfs::path>{});
  std::vector<std::string> sent;
  for (const auto& r : local_cloud_->server().requests())
    if (r.path.starts_with("/api/v1/training") || r.path.find("upload") != std::string::npos ||
        r.path.find("clip") != std::string::npos)
      sent.push_back(r.method + " " + r.path);
  EXPECT_EQ(sent, std::vector<std::string>{}) << "sent without consent";
  EXPECT_GE(samples_before, 1U);

  // 6. The next launch restores the sign-in the keyring kept: its background steps run in order, the
  //    account's cloud translation link last, and the withdrawn consent stays withdrawn.
  app = start_app("restored");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(until("return !!document.querySelector('.main-app .start-btn')", 30s)) << apps_->log_text();
  const std::vector<std::size_t> restored = expect_launch_order(
      {"Starting background initialization (parallel with frontend)...",
       "Checking authentication for WebSocket auto-connect...", "Session restored for ",
       "WebSocket auto-connected after sign-in", "Background model initialization complete in "});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(apps_->log_text().find(devcloud::account_routes::kDemoEmail, restored[2]), std::string::npos)
      << "the e-mail address is logged unmasked";
  click(".nav-item[data-page=settings]");
  click(".kv-nav-item[data-panel=privacy]");
  EXPECT_TRUE(until("const c = document.getElementById('kv-data-collection'); return !!c && !c.checked"));
  quit(app);
  EXPECT_EQ(collected_files(), std::vector<stdfs::path>{});
}

// After an evening's session the player is asked how it went; a "fine" with a reason and a
// comment goes to the service as the report, signed, with the session's translations in it
// (their texts too: this player shares samples).
class SessionFeedback : public Collection {
 protected:
  SessionFeedback() { shot_prefix_ = "session-feedback-"; }
  // The prompt's picture once its dialog has finished appearing. The thank-you note stays only
  // a moment, so its picture is taken however far it got (`settled` false).
  void prompt_shot(const std::string& name, bool settled = true) {
    const bool done = until("const p = document.querySelector('.feedback-prompt'); return !!p && "
                            "p.getAnimations({subtree: true}).every(a => a.playState === 'finished')",
                            settled ? 10s : 1s);
    if (settled) {
      EXPECT_TRUE(done) << name;
    }
    shot(name);
  }
};

TEST_F(SessionFeedback, AfterASessionTheQuestionIsAskedAndTheReportReachesTheService) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  pid_t app = start_app("feedback");
  ASSERT_FALSE(HasFatalFailure());
  std::string mic_id;
  std::string desktop_id;
  walk_onboarding("0-", mic_id, desktop_id);
  ASSERT_FALSE(HasFatalFailure());
  start_translation();
  ASSERT_FALSE(HasFatalFailure());
  constexpr std::size_t kSentences = 5;
  for (std::size_t n = 1; n <= kSentences; ++n) {
    speak(n);
    ASSERT_FALSE(HasFatalFailure());
  }
  // The session is long enough for the question: the page's clock is moved on by a minute.
  eval("const real = Date.now.bind(Date); Date.now = () => real() + 60000; return true");
  click(".start-btn");

  // 1. Two seconds after the stop, the question.
  ASSERT_TRUE(until("return !!document.querySelector('.feedback-prompt [data-rating=fine]')", 30s))
      << eval("return document.body.innerText").dump() << "\n" << apps_->log_text();
  EXPECT_EQ(eval("return [...document.querySelectorAll('.feedback-prompt [data-rating]')].map(b => b.dataset.rating)"),
            json({"not_satisfied", "fine", "satisfied"}));
  prompt_shot("1-question");

  // 2. "Fine": the reasons for speech and a comment.
  click(".feedback-prompt [data-rating=fine]");
  ASSERT_TRUE(until("return !!document.querySelector('.feedback-prompt [data-tag=latency_high]')"));
  EXPECT_EQ(eval("return document.querySelectorAll('.feedback-prompt [data-tag^=ocr_]').length"), 0);
  click(".feedback-prompt [data-tag=latency_high]");
  eval(R"(const c = document.querySelector('.feedback-comment');
          c.value = '  a little slow tonight  '; c.dispatchEvent(new Event('input', {bubbles: true})); return true)");
  prompt_shot("2-reasons");
  click(".feedback-prompt [data-action=send]");

  // 3. The thank-you note, then the prompt is gone.
  ASSERT_TRUE(until("return !!document.querySelector('.feedback-thanks')", 10s));
  prompt_shot("3-thanks", false);
  ASSERT_TRUE(until("return !document.querySelector('.feedback-prompt')", 10s));

  std::vector<devcloud::Request> sent;
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end && sent.empty();
       std::this_thread::sleep_for(100ms))
    sent = requests_to("POST", "/api/v1/feedback/quality-feedback");
  ASSERT_EQ(sent.size(), 1U) << apps_->log_text();
  const auto auth = sent[0].header("authorization");
  EXPECT_TRUE(auth && auth->starts_with("Bearer "));
  const json report = json::parse(sent[0].body, nullptr, false);
  ASSERT_TRUE(report.is_object()) << sent[0].body;
  SCOPED_TRACE(report.dump());
  EXPECT_EQ(report["session_id"].get<std::string>().size(), 36U);
  EXPECT_EQ(report["rating"], "fine");
  EXPECT_EQ(report["reason_tags"], json({"latency_high"}));
  EXPECT_EQ(report["comment"], "a little slow tonight");
  ASSERT_TRUE(report["events"].is_array());
  EXPECT_EQ(report["events"].size(), kSentences);
  for (const json& e : report["events"]) {
    EXPECT_EQ(e["source"], "microphone");
    EXPECT_TRUE(e["source_text"].is_string() && !e["source_text"].get<std::string>().empty());
    EXPECT_EQ(e["in_len"], e["source_text"].get<std::string>().size());
  }
  // The player's own speech goes into the other players' language.
  EXPECT_TRUE(report["source_lang"].is_string());
  EXPECT_EQ(report["target_lang"], "en");
  EXPECT_TRUE(report["os_name"].is_string() && !report["os_name"].get<std::string>().empty());
  EXPECT_TRUE(report["client_version"].is_string());
  EXPECT_EQ(report["metrics"]["translations_completed"], kSentences);
  EXPECT_EQ(report["metrics"]["input_modality"], json({"voice"}));
  EXPECT_GE(report["metrics"]["pipeline_runs"].get<int>(), 1);
  EXPECT_EQ(report["metrics"]["config_languages"], "native=ja mic=en desktop=en conversation=on");
  quit(app);
}

// The stand-in as `make run` starts it where it has no translation model: it refuses every text
// instead of echoing it.
class RefusingCloud : public FirstDownload {
 protected:
  void start_cloud() override {
    devcloud::testing::DevcloudOptions options;
    options.server.echo_untranslated = false;
    serve_make_run_catalogue(std::move(options));
  }
  // Plays the game's sentence until a finished line of it matches `script` (an expression over
  // the entry `e`), as a model still arriving is taken up at the pipeline's next try.
  page::Waited hear_the_game_until(const std::string& script) {
    const std::string heard = "return [...document.querySelectorAll('.history-entry.from-desktop')].some("
                              "e => e.dataset.status !== 'streaming' && e.dataset.status !== 'pending' && (" +
                              script + "))";
    return hear_until(kGameSink, game_wav_, heard, 6);
  }
  std::string page_text() { return eval_as<std::string>("return document.querySelector('.history-list')?.innerText ?? ''"); }
  std::string overlay_text() {
    return eval_as<std::string>("return document.querySelector('.ov-lines')?.innerText ?? ''", "overlay");
  }
};

// Translation on this computer: with the cloud refusing, the player downloads the catalogue's
// translator from the models panel, and the game's English comes out in German from it, in the
// main window and the overlay.
class LocalTranslation : public RefusingCloud {
 protected:
  LocalTranslation() {
    shot_prefix_ = "local-translation-";
    native_language_ = "de";
  }
};

TEST_F(LocalTranslation, WithTheCloudRefusingTheGamesEnglishIsTranslatedByTheDownloadedModel) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  pid_t app = start_app("local");
  ASSERT_FALSE(HasFatalFailure());
  std::string mic_id;
  std::string desktop_id;
  walk_onboarding("1-", mic_id, desktop_id);
  ASSERT_FALSE(HasFatalFailure());
  click(".nav-item[data-page=settings]");
  click(".kv-nav-item[data-panel=models]");
  install_every_model();
  ASSERT_FALSE(HasFatalFailure());
  const std::string translator = "mt/madlad400-int4-awq";
  // The notices read, as a player would, and the translator's row in view for the picture.
  eval("document.querySelectorAll('.toast .toast-dismiss').forEach(b => b.click()); document.querySelector(" +
       json("[data-resource=\"" + translator + "\"]").dump() + ").scrollIntoView(); return true");
  const std::string listed = row(translator).value("text", "");
  EXPECT_THAT(listed, ::testing::HasSubstr("Translation on this computer (T5 small)"));
  EXPECT_THAT(listed, ::testing::ContainsRegex("[0-9.]+ MB"));
  shot("2-translator-installed");

  click(".nav-item[data-page=translate]");
  start_and_hear("3-");
  ASSERT_FALSE(HasFatalFailure());
  std::string translated;
  for (const json& e : history()) {
    if (e.value("kind", "") == "from-desktop" && e["translated"].is_string()) translated = e["translated"];
  }
  ASSERT_FALSE(translated.empty()) << history().dump();
  // The model's German, not the stand-in's echo: no "[de]", no upper-cased English, no "(refined)".
  EXPECT_EQ(translated.find("[de]"), std::string::npos) << translated;
  EXPECT_EQ(translated.find("(refined)"), std::string::npos) << translated;
  EXPECT_EQ(translated.find("ENEMY"), std::string::npos) << translated;
  EXPECT_TRUE(until("return document.querySelector('.ov-lines')?.innerText.includes(" + json(translated).dump() + ")",
                    30s, "overlay"))
      << overlay_text();
  EXPECT_THAT(apps_->log_text(), ::testing::HasSubstr("Fallback to local MT successful"));
  shot("3-overlay", "overlay");
  quit(app);
}

// A pair no model translates (English into "Your language" Japanese): the page and the overlay
// show what was said and say it is not translated; never the stand-in's echo or "(refined)".
class NoModelForThePair : public RefusingCloud {
 protected:
  NoModelForThePair() { shot_prefix_ = "no-model-"; }
};

TEST_F(NoModelForThePair, JapaneseIsShownAsNotTranslatedOnThePageAndTheOverlayNeverAsAnEcho) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  pid_t app = start_app("ja");
  ASSERT_FALSE(HasFatalFailure());
  std::string mic_id;
  std::string desktop_id;
  walk_onboarding("1-", mic_id, desktop_id);
  ASSERT_FALSE(HasFatalFailure());
  // The first launch fetches the recognizer: the start waits for it, as a player who sees it
  // arrive in Models and storage would (a start before it arrives rightly says there is none).
  bool recognizer = false;
  for (const auto deadline = std::chrono::steady_clock::now() + 120s;
       !recognizer && std::chrono::steady_clock::now() < deadline;) {
    const json path = invoke("rm_get_resource_path", json{{"resourceId", kRecognizerId}});
    std::error_code ec;
    recognizer = path.contains("ok") && path["ok"].is_string() &&
                 stdfs::is_regular_file(stdfs::path(path["ok"].get<std::string>()) / "encoder.onnx", ec);
    if (!recognizer) std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(recognizer) << apps_->log_text();
  watch_start();
  click(".start-btn");
  ASSERT_TRUE(until("return window.__events.length > 0", 120s)) << apps_->log_text();
  ASSERT_EQ(eval("return window.__events.filter(e => e.name !== 'pipeline-ready')"), json::array()) << apps_->log_text();
  const std::string note = "Kavrel cannot translate English into Japanese on this computer yet";
  EXPECT_TRUE(hear_the_game_until("e.querySelector('.untranslated-note')?.textContent === " + json(note).dump()))
      << history().dump() << "\n" << apps_->log_text();
  shot("2-not-translated");
  EXPECT_TRUE(until("return document.querySelector('.ov-lines')?.innerText.includes(" + json(note).dump() + ")", 30s,
                    "overlay"))
      << overlay_text();
  shot("2-overlay", "overlay");
  for (const std::string& shown : {page_text(), overlay_text()}) {
    EXPECT_EQ(shown.find("(refined)"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("[ja]"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("ENEMY TEAM"), std::string::npos) << shown;
  }
  quit(app);
}

}  // namespace
}  // namespace kavrel::testing
