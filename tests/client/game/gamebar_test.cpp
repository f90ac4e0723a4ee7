// The game-bar run statistics follow the session's audio starts.

#include <gtest/gtest.h>

#include "client/game/gamebar.h"
#include "client/session_state/session_state.h"

namespace kavrel::client::gamebar {
namespace {

TEST(GamebarRunStats, FiguresBelongToTheAudioStartTheyWereRecordedFor) {
  const RunStats first = run_stats();
  EXPECT_EQ(first.widget, WidgetStats{});

  SessionStateManager session;
  for (int i = 0; i < 3; ++i) {
    session.mark_audio_started(true, i % 2 == 0);
    session.set_idle("stopped");
  }
  const RunStats later = run_stats();
  EXPECT_EQ(later.generation, first.generation + 3);
  EXPECT_EQ(later.widget, WidgetStats{});

  WidgetStats figures;
  figures.fullscreen_s = 12;
  figures.guide_withheld = 1;
  record(later.generation, figures);
  EXPECT_EQ(run_stats().widget, figures);

  // A newer start: the figures of the earlier run are not reported for it.
  session.mark_audio_started(true, false);
  const RunStats newer = run_stats();
  EXPECT_EQ(newer.generation, later.generation + 1);
  EXPECT_EQ(newer.widget, WidgetStats{});
}

}  // namespace
}  // namespace kavrel::client::gamebar
