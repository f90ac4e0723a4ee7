// Gaming mode in the real application, on its own display with the stand-in cloud: a
// program started under a known game's executable name (a copy of sleep) is detected from
// the process table, gaming mode turns on with that game and the overlay goes into game
// mode; ending the program turns both off again. The gaming panel and the overlay are
// photographed on the way.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/client/app/game_process.h"
#include "tests/client/app/app_session.h"

namespace kavrel::testing {
namespace {

class GamingApp : public AppSession {
 protected:
  GamingApp() { shot_prefix_ = "gaming-app-"; }

  void SetUp() override {
    make_folder("kavrel-gaming-app-");
    ASSERT_FALSE(HasFatalFailure());
    start_sound_server();
    ASSERT_FALSE(HasFatalFailure());
    spawn_cloud();
  }
  void TearDown() override {
    if (HasFailure() && control_)
      std::printf("--- page events\n%s\n", eval("return window.__gaming ?? null").dump().c_str());
    AppSession::TearDown();
  }

  json gaming_status() { return invoke("get_gaming_mode_ui_status", json::object())["ok"]; }
  // The events of `name` the page heard so far.
  json heard(const std::string& name, const std::string& window = "main") { return eval(gaming_events_of(name), window); }
};

TEST_F(GamingApp, AGameProgramTurnsGamingModeOnAndItsEndTurnsItOff) {
  const pid_t app = start_past_onboarding("gaming");
  ASSERT_TRUE(eval(kRecordGaming).is_boolean());
  ASSERT_TRUE(until("return document.readyState === 'complete' && !!window.__KAVREL_IPC__", 30s, "overlay"));
  ASSERT_TRUE(eval(kRecordGaming, "overlay").is_boolean());
  // The main window starts detection by itself; nothing runs yet.
  ASSERT_TRUE(wait_for_log("Game detection service started with 3000ms poll interval", 30s)) << apps_->log_text();
  const json before = gaming_status();
  EXPECT_EQ(before["enabled"], false) << before.dump();
  EXPECT_TRUE(before["currentGameId"].is_null()) << before.dump();

  // The gaming panel, opened by the player.
  eval("document.querySelector('.nav-item[data-page=settings]').click(); return true");
  click(".kv-nav-item[data-panel=\"gaming\"]");
  ASSERT_TRUE(until("return !!document.querySelector('[data-field=\"gaming-enabled\"][data-value=\"off\"]')"));

  GameProcess game(dir(), "tekken8.exe");
  ASSERT_GT(game.pid(), 0);
  const std::string pid = std::to_string(game.pid());

  // Detected at the next poll: the front end hears the start and the overlay's game mode.
  ASSERT_TRUE(until("return window.__gaming.some(e => e.event === 'game-detection-event' && "
                    "e.payload.type === 'game_started' && e.payload.game_id === 'tekken8' && e.payload.pid === " + pid + ")",
                    30s))
      << heard("game-detection-event").dump();
  EXPECT_TRUE(until("return window.__gaming.some(e => e.event === 'gaming-overlay-active' && e.payload === true)"));
  EXPECT_TRUE(until("return window.__gaming.some(e => e.event === 'gaming-overlay-active' && e.payload === true)", 30s,
                    "overlay"));
  // The engine names the game and switches gaming mode on; the page hears its status.
  ASSERT_TRUE(wait_for_log("[GAMING] engine game: tekken8 (gaming true", 30s)) << apps_->log_text();
  EXPECT_TRUE(until("return window.__gaming.some(e => e.event === 'gaming-mode-event' && e.payload.type === 'enabled')"))
      << heard("gaming-mode-event").dump();
  const json during = gaming_status();
  EXPECT_EQ(during["enabled"], true) << during.dump();
  EXPECT_EQ(during["currentGameId"], "tekken8") << during.dump();
  EXPECT_EQ(during["isGameRunning"], true) << during.dump();

  // What the player sees: the panel with the game and gaming mode on, the overlay's game tag.
  EXPECT_TRUE(until("return document.querySelector('[data-field=\"gaming-enabled\"]')?.dataset.value === 'on' && "
                    "document.querySelector('[data-field=\"gaming-game\"]')?.textContent === 'Tekken 8'"))
      << eval("return document.querySelector('.kv-settings-content')?.innerText ?? null").dump();
  EXPECT_TRUE(until("return !!document.querySelector('[data-field=\"gaming-seen\"] [data-game=\"tekken8\"]')"));
  shot("1-panel-detected");
  EXPECT_EQ(invoke("show_overlay", json::object()).dump().find("error"), std::string::npos);
  EXPECT_TRUE(until("return document.querySelector('[data-field=\"overlay-game\"]')?.textContent === 'Tekken 8' && "
                    "document.querySelector('.ov-frame')?.classList.contains('is-gaming')",
                    30s, "overlay"));
  shot("2-overlay", "overlay");

  // The program ends: stopped, the overlay leaves game mode and gaming mode goes off.
  game.end();
  ASSERT_TRUE(until("return window.__gaming.some(e => e.event === 'game-detection-event' && "
                    "e.payload.type === 'game_stopped' && e.payload.game_id === 'tekken8')",
                    30s))
      << heard("game-detection-event").dump();
  EXPECT_TRUE(until("const a = window.__gaming.filter(e => e.event === 'gaming-overlay-active'); "
                    "return a.length >= 2 && a[a.length - 1].payload === false"));
  ASSERT_TRUE(wait_for_log("[GAMING] engine game: none (gaming false", 30s)) << apps_->log_text();
  EXPECT_TRUE(until("return window.__gaming.some(e => e.event === 'gaming-mode-event' && e.payload.type === 'disabled')"))
      << heard("gaming-mode-event").dump();
  const json after = gaming_status();
  EXPECT_EQ(after["enabled"], false) << after.dump();
  EXPECT_TRUE(after["currentGameId"].is_null()) << after.dump();
  EXPECT_TRUE(until("return document.querySelector('[data-field=\"gaming-enabled\"]')?.dataset.value === 'off'"));
  EXPECT_TRUE(until("return !document.querySelector('.ov-frame')?.classList.contains('is-gaming')", 30s, "overlay"));
  shot("3-panel-stopped");

  // One start and one stop: a running program is not announced again at every poll.
  const json detections = heard("game-detection-event");
  int started = 0;
  int stopped = 0;
  for (const auto& e : detections) {
    started += e["type"] == "game_started";
    stopped += e["type"] == "game_stopped";
  }
  EXPECT_EQ(started, 1) << detections.dump();
  EXPECT_EQ(stopped, 1) << detections.dump();
  quit(app);
}

}  // namespace
}  // namespace kavrel::testing
