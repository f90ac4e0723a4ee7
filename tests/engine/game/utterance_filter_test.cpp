// The gaming-mode utterance filter: which streams it checks under which
// switches, the verdict it makes of each of gaming mode's answers (and the
// shortcut for a game stream whose audio the host keeps out), the duration it
// hands on, and the reset of the matcher's running score.

#include <gtest/gtest.h>

#include <mutex>

#include "engine/game/gaming_mode.h"
#include "engine/game/utterance_filter.h"
#include "engine/npc/npc_matcher.h"

namespace kavrel::game {
namespace {

// Answers a scripted check and remembers what it was asked.
struct ScriptedChecks : LineChecks {
  LineCheck check_game_stream_line(const GamingModeState&, std::span<const float> s, std::uint32_t ms,
                                   bool flag) override {
    return record("game", s, ms, flag);
  }
  LineCheck check_voice_line(const GamingModeState&, std::span<const float> s, std::uint32_t ms, bool flag) override {
    return record("voice", s, ms, flag);
  }
  LineCheck record(const char* which, std::span<const float> s, std::uint32_t ms, bool flag) {
    std::lock_guard lock(m);
    asked.push_back(std::string(which) + " " + std::to_string(s.size()) + " " + std::to_string(ms) + (flag ? " flag" : ""));
    return answer;
  }
  std::mutex m;
  LineCheck answer;
  std::vector<std::string> asked;
};

LineCheck answer(LineCheck::Kind kind, std::uint8_t reason = 0, float score = 0.0F,
                 std::vector<std::pair<std::uint32_t, std::uint32_t>> spans = {}, std::uint32_t value = 0) {
  return LineCheck{kind, reason, score, std::move(spans), value};
}

struct Switches {
  bool on, isolated, audio_off, needs_isolation;
};

class Filter : public ::testing::Test {
 protected:
  void set(Switches s) {
    auto& st = manager_->state();
    st.gaming_mode_on = s.on;
    st.source_isolation_active = s.isolated;
    st.game_audio_off = s.audio_off;
    st.exclusion_needs_isolation = s.needs_isolation;
  }
  std::shared_ptr<ScriptedChecks> checks_ = std::make_shared<ScriptedChecks>();
  std::shared_ptr<GamingModeManager> manager_ = std::make_shared<GamingModeManager>(checks_);
  GamingUtteranceFilter filter_{manager_};
};

TEST_F(Filter, WhichStreamsAreCheckedUnderWhichSwitches) {
  struct Case {
    const char* name;
    Switches s;
    bool mic, desktop, game;
  };
  const Case cases[] = {
      {"gaming mode off", {false, false, false, false}, true, false, false},
      {"gaming mode on", {true, false, false, false}, true, true, true},
      {"game audio isolated", {true, true, false, false}, true, false, true},
      {"game audio off and out of the capture", {true, false, true, false}, true, false, true},
      {"game audio off but still heard without isolation", {true, false, true, true}, true, true, true},
      {"game audio off, kept out by isolation", {true, true, true, true}, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set(c.s);
    EXPECT_EQ(filter_.applies_to({0, StreamKind::Microphone}), c.mic);
    EXPECT_EQ(filter_.applies_to({1, StreamKind::Desktop}), c.desktop);
    EXPECT_EQ(filter_.applies_to({2, StreamKind::GameStream}), c.game);
  }
  // A kind the router does not define counts as a game stream.
  set({true, false, false, false});
  EXPECT_TRUE(filter_.applies_to({2, static_cast<StreamKind>(7)}));
  EXPECT_EQ(filter_.recheck_interval(), std::chrono::seconds(2));
}

TEST_F(Filter, VerdictsFollowGamingModesAnswers) {
  set({true, false, false, false});
  using K = LineCheck::Kind;
  struct Case {
    const char* name;
    LineCheck answer;
    UtteranceVerdict verdict;
  };
  const Case cases[] = {
      {"not checked", answer(K::NotChecked), Kept{}},
      {"skipped: no matcher", answer(K::Skipped, kNoMatcher, 0.4F), Kept{}},
      {"checked and kept", answer(K::Skipped, kCheckedAndKept, 0.25F), Kept{0.25F}},
      {"filtered", answer(K::Filtered, 0, 0.9F), Filtered{0.9F, false}},
      {"under the floor", answer(K::BelowFloor, 0, 0.1F), Filtered{0.1F, true}},
      {"kept in parts", answer(K::KeptSpans, 0, 0.0F, {{0, 400}, {900, 1000}}, 7), KeptPartly{{{0, 400}, {900, 1000}}, 7}},
  };
  const std::vector<float> audio(16000, 0.1F);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    checks_->answer = c.answer;
    EXPECT_EQ(filter_.evaluate({{1, StreamKind::Desktop}, audio, false}), c.verdict);
    EXPECT_EQ(filter_.evaluate({{2, StreamKind::GameStream}, audio, true}), c.verdict);
  }
  EXPECT_EQ(checks_->asked.front(), "voice 16000 1000");
  EXPECT_EQ(checks_->asked.at(1), "game 16000 1000 flag");
}

TEST_F(Filter, AGameStreamWhoseAudioTheHostKeepsOutIsFilteredWithoutAsking) {
  checks_->answer = answer(LineCheck::Kind::Skipped, kCheckedAndKept, 0.2F);
  const std::vector<float> audio(15999, 0.0F);
  // Kept out: every game-stream line is filtered, gaming mode is not asked.
  set({true, false, true, false});
  EXPECT_EQ(filter_.evaluate({{2, StreamKind::GameStream}, audio, false}), (UtteranceVerdict{Filtered{1.0F, true}}));
  EXPECT_TRUE(checks_->asked.empty());
  // Off but still heard (isolation needed and inactive): gaming mode is asked.
  set({true, false, true, true});
  EXPECT_EQ(filter_.evaluate({{2, StreamKind::GameStream}, audio, false}), (UtteranceVerdict{Kept{0.2F}}));
  EXPECT_EQ(checks_->asked, std::vector<std::string>{"game 15999 999"});
  // Voice lines are not checked while the game's audio is isolated.
  set({true, true, false, false});
  EXPECT_EQ(filter_.evaluate({{1, StreamKind::Desktop}, audio, false}), (UtteranceVerdict{Kept{}}));
  EXPECT_EQ(checks_->asked.size(), 1u);
}

TEST(UtteranceDuration, WholeMillisecondsAt16kHz) {
  EXPECT_EQ(utterance_duration_ms(16000), 1000u);
  EXPECT_EQ(utterance_duration_ms(15999), 999u);
  EXPECT_EQ(utterance_duration_ms(0), 0u);
  // Five minutes of audio is five minutes, not a wrapped 32-bit product.
  EXPECT_EQ(utterance_duration_ms(16000u * 300u), 300000u);
}

TEST_F(Filter, ResetClearsTheMatchersRunningScoreForAnyStream) {
  filter_.reset(0);  // no matcher loaded: nothing happens
  auto matcher = std::make_shared<npc::NpcMatcher>(2, 0.5F, 0.5F);
  auto profile = npc::NpcProfile::create("g1", "en", {npc::NpcEntry{"a", {"A"}, 0}}, {1.0F, 0.0F}, 1, 2);
  ASSERT_TRUE(profile);
  ASSERT_TRUE(matcher->load_profile(std::move(*profile)));
  matcher->match_embedding(std::vector<float>{1.0F, 0.0F});
  ASSERT_GT(matcher->smoothed(), 0.0F);
  manager_->set_matcher(matcher);
  filter_.reset(5);
  EXPECT_EQ(matcher->smoothed(), 0.0F);
}

}  // namespace
}  // namespace kavrel::game
