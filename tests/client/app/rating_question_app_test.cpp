// The end-of-session rating question in the real application, on its own virtual display,
// against the stand-in and a private PulseAudio daemon: a session long enough to be rated (the
// game's sentence heard and translated five times, half a minute of translation), then Stop. The
// question comes up beside the page, and the player's next click on Start, a real click of the X
// server's pointer at the button's place, starts the next session; the question goes with it.
//
// Screenshot "rating-question-<step>.png" is left in the build tree.
#include <array>
#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/client/app/player_session.h"
#include "tests/support/common/build_doors.h"

namespace kavrel::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// What the page needs of a session before it asks for a rating: this many finished translations
// of speech, over this long.
constexpr int kRatedLines = 5;
constexpr int kRatedSessionMs = 30000;

// A window's place on the X server by its name: x, y (-1 for what xwininfo did not tell).
std::array<int, 2> window_origin(const std::string& name) {
  const std::string info = kavrel::test::run_tool("xwininfo -name '" + name + "' 2>&1");
  auto field = [&](const std::string& key) {
    const auto at = info.find(key);
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + key.size());
  };
  return {field("Absolute upper-left X:"), field("Absolute upper-left Y:")};
}

class RatingQuestion : public PlayerSession {
 protected:
  RatingQuestion() { shot_prefix_ = "rating-question-"; }

  // Plays the game's sentence until the game's lane has heard it to its end and the main window
  // holds `count` finished lines of the game.
  void hear_the_game_until(int count) {
    const std::string heard = "return [...document.querySelectorAll('.history-entry.from-desktop')].filter("
                              "e => e.dataset.status === 'complete').length >= " + std::to_string(count);
    ASSERT_TRUE(hear_until(kGameSink, game_wav_, heard, 4))
        << "line " << count << " was not heard: " << history().dump() << apps_->log_text();
  }
  // The start button's text.
  std::string start_button() { return eval("return document.querySelector('.start-btn')?.textContent ?? ''").dump(); }
};

TEST_F(RatingQuestion, StartAfterStopStartsWhileTheQuestionIsUp) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  pid_t app = start_app("rating-question");
  ASSERT_FALSE(HasFatalFailure());
  std::string mic_id;
  std::string desktop_id;
  walk_onboarding("1-", mic_id, desktop_id);
  ASSERT_FALSE(HasFatalFailure());
  start_translation();
  ASSERT_FALSE(HasFatalFailure());
  const json started = eval("return window.__events.find(e => e.name === 'pipeline-ready').at");
  ASSERT_TRUE(started.is_number()) << started.dump();

  for (int line = 1; line <= kRatedLines; ++line) {
    hear_the_game_until(line);
    ASSERT_FALSE(HasFatalFailure());
  }
  // The rest of the half minute, with a second to spare for when the page counts the session from.
  ASSERT_TRUE(until("return Date.now() - " + started.dump() + " > " + std::to_string(kRatedSessionMs + 1000), 60s));

  // Stop: the question comes up once the session is over, taking no focus.
  click(".start-btn");
  ASSERT_TRUE(until("return document.querySelector('.start-btn')?.textContent.includes('Start')"))
      << start_button();
  ASSERT_TRUE(until("return !!document.querySelector('.feedback-prompt [data-rating=satisfied]')", 30s))
      << history().dump() << apps_->log_text();
  EXPECT_EQ(eval("return !!document.activeElement?.closest('.feedback-prompt')"), json(false));
  ASSERT_TRUE(until("return [...document.querySelector('.feedback-prompt').getAnimations({subtree: true})]"
                    ".every(a => a.playState === 'finished')"));
  shot("question-up");

  // The player clicks Start where they see it.
  const auto origin = window_origin("Kavrel");
  ASSERT_GE(origin[0], 0);
  ASSERT_GE(origin[1], 0);
  const json at = eval(R"(const r = document.querySelector('.start-btn').getBoundingClientRect();
      return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)])");
  ASSERT_TRUE(at.is_array()) << at.dump();
  kavrel::test::run_tool("xdotool mousemove " + std::to_string(origin[0] + at[0].get<int>()) + " " +
                         std::to_string(origin[1] + at[1].get<int>()) + " click 1 2>&1");

  // The next session runs, and the question is given up.
  EXPECT_TRUE(until("return window.__events.filter(e => e.name === 'pipeline-ready').length === 2", 90s))
      << eval("return window.__events").dump() << start_button() << apps_->log_text();
  EXPECT_TRUE(until("return document.querySelector('.start-btn')?.textContent.includes('Stop')")) << start_button();
  EXPECT_TRUE(until("return !document.querySelector('.feedback-prompt')"))
      << eval("return document.querySelector('.feedback-prompt')?.innerText ?? null").dump();
  quit(app);
}

}  // namespace
}  // namespace kavrel::testing
