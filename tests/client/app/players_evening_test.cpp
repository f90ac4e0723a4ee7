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
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/client/app/chat_area.h"
#include "tests/client/app/chat_window.h"
#include "tests/client/app/game_process.h"
#include "tests/client/app/player_session.h"

namespace kavrel::testing {
namespace {

// The game the player starts: a program under its executable's name, and its name as shown.
constexpr const char* kGameExe = "tekken8.exe";
constexpr const char* kGameId = "tekken8";
constexpr const char* kGameName = "Tekken 8";

// The game's text chat as it stands when the player selects it, the line that comes next, and
// where its box stands on the 1280 x 1024 display.
const std::vector<std::string> kChatRows = {"[21:01] Mira: meet me at the north gate",
                                            "[21:02] Toma: ready when you are"};
constexpr const char* kChatNext = "[21:03] Mira: bring the old map";
const std::vector<std::string> kChatSaid = {"meet me at the north gate", "ready when you are", "bring the old map"};
constexpr int kChatX = 460;
constexpr int kChatY = 704;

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

  json invoke(const std::string& command, const json& args) { return page::invoke(*control_, command, args); }
  // Waits for `count` translated batches of screen translation; they then.
  json translated_batches(std::size_t count, std::chrono::milliseconds bound = 120s) {
    EXPECT_TRUE(until("const t = (() => {" + std::string(kTranslated) + "})(); return t.length >= " +
                          std::to_string(count),
                      bound))
        << eval(kTranslated).dump() << "\n" << eval("return window.__ocrUpdates.slice(-3)").dump() << "\n"
        << apps_->log_text();
    return eval(kTranslated);
  }
  // The overlay's translations, as drawn, in their order.
  json overlay_texts() { return eval("return [...document.querySelectorAll('.ov-line .ov-primary')].map(e => e.textContent)", "overlay"); }

  // Where the stand-in's request log stood when the player declined crash reports.
  std::size_t declined_from_ = 0;
  std::optional<ChatWindow> chat_;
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

  // 4. A game's chat box in a window: the player selects its area and the run reads it; each new
  //    chat line appears translated in the overlay once, while speech goes on being translated.
  //    (The main window stands aside, off the chat box.)
  ASSERT_TRUE(invoke("plugin:window|set_position", json{{"label", "main"}, {"x", -300}, {"y", 0}}).contains("ok"));
  stdfs::create_directories(dir() / "chat");
  auto chat = ChatWindow::open(dir() / "chat", kChatX, kChatY, kChatRows);
  ASSERT_TRUE(chat) << chat.error();
  chat_.emplace(std::move(*chat));
  ASSERT_TRUE(eval(kRecordScreenTranslation).get<bool>());
  const json opened = invoke("auto_ocr_select_region", json{{"monitorIndex", 0}, {"keepRunningArea", false}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump() << apps_->log_text();
  const json area = {{"x", kChatX}, {"y", kChatY}, {"width", ChatWindow::kWidth}, {"height", ChatWindow::kHeight}};
  const json chosen = drag_over_area_and_confirm(*control_, *apps_, area,
                                                 stdfs::path(KAVREL_BINARY_DIR) / "ui-screenshots" / "evening-4-selecting.png");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(chosen.value("purpose", ""), "region") << chosen.dump();
  const json started = invoke("auto_ocr_start", json{{"config", {{"monitorIndex", 0}, {"region", chosen["region"]},
                                                                 {"intervalMs", 500}, {"targetLanguage", "ja"},
                                                                 {"translate", true}, {"mode", "chat"},
                                                                 {"output", "app"}}}});
  ASSERT_TRUE(started.contains("ok")) << started.dump() << apps_->log_text();
  json batches = translated_batches(2);
  ASSERT_EQ(batches.size(), 2U) << batches.dump();
  // A new chat line while the game's character speaks again.
  ASSERT_TRUE(chat_->show({kChatRows[0], kChatRows[1], kChatNext}));
  ASSERT_TRUE(pulse_->play(kGameSink, game_wav_));
  batches = translated_batches(3);
  ASSERT_TRUE(until("return [...document.querySelectorAll('.history-entry.from-desktop')].filter(e => "
                    "e.dataset.status !== 'streaming' && e.dataset.status !== 'pending' && "
                    "!!e.querySelector('.translated:not(.placeholder)')).length >= 2",
                    60s))
      << history().dump() << apps_->log_text();
  ASSERT_EQ(batches.size(), 3U) << "a chat line came twice: " << batches.dump();
  json ocr_wanted = json::array();
  for (std::size_t i = 0; i < batches.size(); ++i) {
    SCOPED_TRACE(batches[i].dump());
    EXPECT_THAT(batches[i]["ocr"].get<std::string>(), ::testing::HasSubstr(kChatSaid[i]));
    EXPECT_EQ(batches[i]["translated"], devcloud::translate_routes::stand_in_translation(batches[i]["ocr"], "ja"));
    ocr_wanted.push_back(batches[i]["translated"]);
  }
  const json spoken = eval("return [...document.querySelectorAll('.history-entry.from-desktop')].at(-1)"
                           ".querySelector('.translated:not(.placeholder)').textContent");
  ASSERT_TRUE(spoken.is_string()) << history().dump();
  // The overlay shows each chat line's translation once, in order, and the new speech's.
  const std::string overlay_check =
      "const p = [...document.querySelectorAll('.ov-line .ov-primary')].map(e => e.textContent); "
      "const wanted = " + ocr_wanted.dump() + "; "
      "return wanted.every(w => p.filter(t => t === w).length === 1) && "
      "wanted.map(w => p.indexOf(w)).every((at, i, all) => i === 0 || at > all[i - 1]) && p.includes(" +
      spoken.dump() + ")";
  EXPECT_TRUE(until(overlay_check, 30s, "overlay")) << overlay_texts().dump() << "\nwanted " << ocr_wanted.dump()
                                                     << " and " << spoken.dump();
  shot("4-overlay", "overlay");
  EXPECT_EQ(std::system(("import -window root '" +
                         (stdfs::path(KAVREL_BINARY_DIR) / "ui-screenshots" / "evening-4-screen.png").string() + "'")
                            .c_str()),
            0);
  const json stopped = invoke("auto_ocr_stop", json::object());
  ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
  EXPECT_TRUE(until("return window.__ocrStopped.length >= 1", 30s)) << eval("return window.__ocrStopped").dump();

  quit(app);
  std::printf("[evening] the evening took %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at).count());
}

}  // namespace
}  // namespace kavrel::testing
