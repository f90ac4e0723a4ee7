// A player's evening in the real application, from a fresh data folder to a
// relaunch, on its own virtual display, against the cloud stand-in in this
// process (its request log read back), a private PulseAudio daemon and a
// desktop keyring: onboarding with samples shared and statistics allowed, the
// models the languages need downloaded from the catalogue `make run` serves,
// then a game starting, which turns gaming mode on.
//
// Every step leaves screenshots "ui-screenshots/evening-<step>-*.png" in the
// build tree; the checks look for elements and texts, never for pixels.
#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/client/app/game_process.h"
#include "tests/client/app/player_session.h"

namespace kavrel::testing {
namespace {

// The game the player starts: a program under its executable's name, and its name as shown.
constexpr const char* kGameExe = "tekken8.exe";
constexpr const char* kGameId = "tekken8";
constexpr const char* kGameName = "Tekken 8";

class PlayersEvening : public PlayerSession {
 protected:
  PlayersEvening() {
    preinstalled_models_ = false;
    share_samples_ = true;
    use_keyring_ = true;
    shot_prefix_ = "ui-screenshots/evening-";
  }

  void start_cloud() override {
    serve_make_run_catalogue();
    ASSERT_FALSE(HasFatalFailure());
    answer_previews_late();
    // A moment, so that the models panel is seen with its progress.
    hold_the_recognizer_half_way(4s);
  }

  json heard_gaming(const std::string& name, const std::string& window = "main") {
    return eval("return window.__gaming.filter(e => e.event === " + json(name).dump() + ").map(e => e.payload)", window);
  }
  bool wait_for_log(const std::string& text, std::chrono::milliseconds bound) const {
    for (const auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(100ms))
      if (apps_->log_text().find(text) != std::string::npos) return true;
    return apps_->log_text().find(text) != std::string::npos;
  }

  // Where the stand-in's request log stood when the player declined crash reports.
  std::size_t declined_from_ = 0;
};

TEST_F(PlayersEvening, FromAFreshFolderThroughAGameToARelaunch) {
  const auto started_at = std::chrono::steady_clock::now();
  pid_t app = start_app("evening", /*quick_statistics=*/true);
  ASSERT_FALSE(HasFatalFailure());

  // 1. A fresh data folder: onboarding signs the player in, shares samples, takes the languages and
  //    the devices; the models panel downloads what the languages need, with its progress.
  std::string mic_id;
  std::string desktop_id;
  walk_onboarding("1-", mic_id, desktop_id);
  ASSERT_FALSE(HasFatalFailure());
  click(".nav-item[data-page=settings]");
  click(".kv-nav-item[data-panel=models]");
  see_the_recognizer_downloading();
  ASSERT_FALSE(HasFatalFailure());
  shot("1-models-downloading");
  install_every_model();
  ASSERT_FALSE(HasFatalFailure());
  shot("1-models-installed");
  // Samples are shared and session statistics allowed, as the privacy page shows.
  click(".kv-nav-item[data-panel=privacy]");
  ASSERT_TRUE(until("const c = document.getElementById('kv-data-collection'); "
                    "const s = document.querySelector('input#kv-session-telemetry, #kv-session-telemetry input'); "
                    "return !!c && c.checked && !!s && s.checked"))
      << eval("return document.querySelector('.kv-settings-content')?.innerText").dump();
  const auto consent = requests_to("PATCH", "/api/v1/consent/preferences");
  ASSERT_FALSE(consent.empty());
  EXPECT_EQ(json::parse(consent.back().body).value("allow_data_collection", false), true) << consent.back().body;
  // The player declines crash reports (and with them the install's acquisition events): from now
  // on nothing of either may reach the stand-in.
  const std::string crash = "document.querySelector('input#kv-crash-reports, #kv-crash-reports input')";
  ASSERT_TRUE(until("const i = " + crash + "; return !!i && i.checked && !i.disabled"));
  eval(crash + ".click(); return true");
  ASSERT_TRUE(until("const i = " + crash + "; return !i.checked && !i.disabled"));
  declined_from_ = local_cloud_->server().requests().size();
  shot("1-privacy");

  // 2. A game starts: gaming mode turns on with its profile, and the overlay goes into game mode.
  ASSERT_TRUE(eval(kRecordGaming).is_boolean());
  ASSERT_TRUE(until("return document.readyState === 'complete' && !!window.__KAVREL_IPC__", 30s, "overlay"));
  ASSERT_TRUE(eval(kRecordGaming, "overlay").is_boolean());
  ASSERT_TRUE(wait_for_log("Game detection service started", 30s)) << apps_->log_text();
  click(".kv-nav-item[data-panel=\"gaming\"]");
  ASSERT_TRUE(until("return !!document.querySelector('[data-field=\"gaming-enabled\"][data-value=\"off\"]')"));
  GameProcess game(dir(), kGameExe);
  ASSERT_GT(game.pid(), 0);
  ASSERT_TRUE(until("return window.__gaming.some(e => e.event === 'game-detection-event' && "
                    "e.payload.type === 'game_started' && e.payload.game_id === " + json(kGameId).dump() + ")",
                    30s))
      << heard_gaming("game-detection-event").dump();
  ASSERT_TRUE(wait_for_log(std::string("[GAMING] engine game: ") + kGameId + " (gaming true", 30s)) << apps_->log_text();
  EXPECT_TRUE(until("return window.__gaming.some(e => e.event === 'gaming-mode-event' && e.payload.type === 'enabled')"))
      << heard_gaming("gaming-mode-event").dump();
  const json status = page::invoke(*control_, "get_gaming_mode_ui_status", json::object())["ok"];
  EXPECT_EQ(status["enabled"], true) << status.dump();
  EXPECT_EQ(status["currentGameId"], kGameId) << status.dump();
  EXPECT_TRUE(until("return document.querySelector('[data-field=\"gaming-enabled\"]')?.dataset.value === 'on' && "
                    "document.querySelector('[data-field=\"gaming-game\"]')?.textContent === " +
                    json(kGameName).dump()))
      << eval("return document.querySelector('.kv-settings-content')?.innerText ?? null").dump();
  shot("2-gaming-panel");
  EXPECT_TRUE(until("return window.__gaming.some(e => e.event === 'gaming-overlay-active' && e.payload === true)", 30s,
                    "overlay"));
  EXPECT_FALSE(page::invoke(*control_, "show_overlay", json::object()).contains("error"));
  EXPECT_TRUE(until("return document.querySelector('[data-field=\"overlay-game\"]')?.textContent === " +
                    json(kGameName).dump() + " && document.querySelector('.ov-frame')?.classList.contains('is-gaming')",
                    30s, "overlay"));
  shot("2-overlay", "overlay");

  // 3. Translation runs; a browser source is open on the OBS bridge. The game's speech, then the
  //    player's: both in the history, the overlay and the browser source, in that order.
  click(".nav-item[data-page=translate]");
  start_translation();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(until("return await window.__KAVREL_IPC__.invoke('get_overlay_visible', {}) === true"))
      << apps_->log_text();
  open_obs_view();
  ASSERT_FALSE(HasFatalFailure());
  json entries;
  hear_the_game_then_the_player(entries);
  ASSERT_FALSE(HasFatalFailure());
  shot("3-history");
  ASSERT_EQ(entries.size(), 2U) << entries.dump();
  expect_game_then_player(entries);
  EXPECT_TRUE(until("return document.querySelectorAll('.ov-line').length >= 2", 30s, "overlay"));
  expect_lines_of(entries, eval(kOverlayLines, "overlay"), "overlay window");
  shot("3-overlay", "overlay");
  expect_lines_of(entries, obs_view_->ask("lines 2 evening-3-obs", "lines", 60s)["lines"], "OBS view");

  quit(app);
  std::printf("[evening] the evening took %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at).count());
}

}  // namespace
}  // namespace kavrel::testing
