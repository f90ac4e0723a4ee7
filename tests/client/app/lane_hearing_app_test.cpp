// The player deletes Kavrel's data folder while a session runs, in the real application on its own
// virtual display, against the stand-in serving the catalogue that `make run` serves, and a game
// then starts and ends (each switches the recognition profile, which builds the game lane's
// listening anew): the game lane goes on hearing the game's sentences with the voice-activity model
// it loaded, and its tile goes on saying, truly, that it listens. Screenshots "lane-hearing-*.png"
// are left in the build tree.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/client/app/game_process.h"
#include "tests/client/app/player_session.h"
#include "tests/support/common/build_doors.h"

namespace kavrel::testing {
namespace {

namespace stdfs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The game lane's and the microphone lane's tiles, as the page shows them.
constexpr const char* kTiles = "return Object.fromEntries([...document.querySelectorAll('.toggle-tile[data-mute]')].map("
                               "b => [b.dataset.mute, b.querySelector('.tile-state')?.textContent ?? null]))";
constexpr const char* kStatus = "return document.querySelector('.titlebar-status')?.textContent ?? null";
constexpr const char* kProfileSwitch = "Pipeline config updated to profile: ";

class LaneHearing : public PlayerSession {
 protected:
  LaneHearing() {
    preinstalled_models_ = false;
    shot_prefix_ = "lane-hearing-";
  }
  void start_cloud() override { serve_make_run_catalogue(); }

  // The game lane's finished, translated lines the history shows.
  int game_lines() {
    return eval("return [...document.querySelectorAll('.history-entry.from-desktop')].filter("
                "e => e.dataset.status !== 'streaming' && e.dataset.status !== 'pending' && "
                "!!e.querySelector('.translated:not(.placeholder)')).length")
        .get<int>();
  }
  // Plays the game's sentence (again, up to `attempts` times, for a sentence lost to a busy
  // machine) until the history shows one more translated line of the game lane; whether it did.
  bool hear_the_game_again(int attempts) {
    const int before = game_lines();
    for (int attempt = 0; attempt < attempts; ++attempt) {
      if (!pulse_->play(kGameSink, game_wav_)) return false;
      if (until("return [...document.querySelectorAll('.history-entry.from-desktop')].filter("
                "e => e.dataset.status !== 'streaming' && e.dataset.status !== 'pending' && "
                "!!e.querySelector('.translated:not(.placeholder)')).length > " + std::to_string(before),
                20s))
        return true;
    }
    return false;
  }
  // How many times the log says `text`.
  std::size_t logged(const std::string& text) const {
    const std::string log = apps_->log_text();
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
    return n;
  }
  bool until_logged(const std::string& text, std::size_t times, std::chrono::milliseconds bound) const {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (logged(text) < times) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }
};

TEST_F(LaneHearing, TheGameLaneHearsOnAfterTheDataFolderIsDeletedAndAGameComesAndGoes) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const pid_t app = start_app("lane-hearing");
  ASSERT_FALSE(HasFatalFailure());
  std::string mic_id;
  std::string desktop_id;
  walk_onboarding("1-", mic_id, desktop_id);
  ASSERT_FALSE(HasFatalFailure());

  // 1. The start fetches its models; the game lane hears the game.
  start_translation({"pipeline-init-status", "audio-stream-unavailable", "audio-stream-restored"});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(hear_the_game_again(6)) << history().dump() << "\n" << apps_->log_text();
  EXPECT_EQ(eval(kTiles), json({{"micMuted", "Listening"}, {"desktopMuted", "Listening"}}));
  shot("1-heard");

  // 2. A game starts: the game lane listens anew, with the gaming profile.
  GameProcess game(dir(), "tekken8.exe");
  ASSERT_GT(game.pid(), 0);
  ASSERT_TRUE(until_logged(std::string(kProfileSwitch) + "gaming", 1, 60s)) << apps_->log_text();

  // 3. The data folder goes, the voice-activity model with it; then the game ends, and the game
  //    lane listens anew once more, with no model file to read.
  const stdfs::path data = dir() / "data" / "kavrel";
  ASSERT_TRUE(stdfs::is_directory(data / "store"));
  stdfs::remove_all(data);
  ASSERT_FALSE(stdfs::exists(data));
  game.end();
  ASSERT_TRUE(until_logged(std::string(kProfileSwitch) + "meeting", 1, 60s)) << apps_->log_text();

  // 4. The game lane hears the game's next sentences, and its tile says it listens.
  EXPECT_TRUE(hear_the_game_again(4)) << history().dump() << "\n" << apps_->log_text();
  EXPECT_TRUE(hear_the_game_again(4)) << history().dump() << "\n" << apps_->log_text();
  EXPECT_EQ(eval(kTiles), json({{"micMuted", "Listening"}, {"desktopMuted", "Listening"}}));
  EXPECT_EQ(eval(kStatus), "Translating");
  EXPECT_EQ(logged("Failed to create stream pipeline"), 0U) << apps_->log_text();
  EXPECT_EQ(eval("return window.__events.filter(e => e.name === 'audio-stream-unavailable').length"), 0)
      << eval("return window.__events").dump();
  shot("4-heard-after-the-folder-went");
  quit(app);
}

}  // namespace
}  // namespace kavrel::testing
