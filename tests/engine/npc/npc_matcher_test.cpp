/*
 * Feeds hand-made vectors to NpcMatcher and checks the verdict, the running statistics and the log
 * lines that come out. Profiles are built from vectors along the axes, so each cosine similarity
 * can be worked out by hand. The tests follow an embedding through the checks on its values and
 * width, the best score over the profile's voices, the smoothing with earlier segments and the
 * comparison with the threshold. Later tests replace and unload profiles to show what is reset,
 * which is the smoothing, and what lives on, which is the counters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "engine/npc/npc_matcher.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::npc {
namespace {

using kavrel::testing::CapturedLog;

// The expected texts below spell out 192, 191 and 193, and one case writes to index 191 as the
// last element, so a change of this width must be carried into them.
constexpr std::size_t kDim = 192;

// a * e_i + b * e_j in kDim dimensions.
std::vector<float> mix(float a, std::size_t i, float b = 0.0F, std::size_t j = 1) {
  // Both parts are added, not assigned, so the default b of 0 on axis 1 does no harm when i is 1
  // too: mix(2, 1) is 2 on axis 1. Both indices must stay below kDim.
  std::vector<float> v(kDim, 0.0F);
  v[i] += a;
  v[j] += b;
  return v;
}

// Lays the rows end to end, as create() expects them, and takes the voice count from the number of
// rows. Each row must be dim long, so rows of another width need dim passed along with them. No
// rows at all gives a valid profile of 0 voices.
NpcProfile profile_of(const std::vector<std::vector<float>>& rows, std::size_t dim = kDim) {
  std::vector<float> data;
  for (const auto& row : rows) data.insert(data.end(), row.begin(), row.end());
  auto profile = NpcProfile::create("game", "en", {}, std::move(data), rows.size(), dim);
  EXPECT_TRUE(profile.has_value()) << profile.error();
  return std::move(*profile);
}

// Score sums are kept in millionths of float scores: allow for float rounding.
void expect_stats(const NpcMatchStats& got, std::uint64_t calls, std::uint64_t npc, double npc_sum, double other_sum) {
  EXPECT_EQ(got.calls, calls);
  EXPECT_EQ(got.npc_decisions, npc);
  // The sums are in millionths, so a tolerance of 2 allows an error of 0.000002 in the total
  // score. The two counters above are whole numbers and must match exactly.
  EXPECT_NEAR(static_cast<double>(got.npc_score_sum), npc_sum, 2.0);
  EXPECT_NEAR(static_cast<double>(got.other_score_sum), other_sum, 2.0);
}

// An alpha of 1 and a fresh matcher for each case keep the smoothing out of the result, so the
// recorded score is the plain best similarity, held against a threshold of 0.5.
TEST(NpcMatcher, DecidesOnTheBestCosineSimilarityToAnyVoice) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<std::vector<float>> rows;
    std::vector<float> embedding;
    bool npc;
    double score;  // what the statistics record
  };
  // Axis 5 belongs to no voice and only fills the embedding up to length 1: 0.6 and 0.8 give 0.36
  // + 0.64 = 1, leaving a similarity of 0.6 to the first voice. In the second case the length is
  // 0.5, so 0.3 and 0.4 become 0.6 and 0.8, and the second voice wins with 0.8.
  const std::vector<Case> cases = {
      {"same voice, any loudness", {mix(1, 0), mix(2, 1)}, mix(3, 0), true, 1.0},
      {"best of the voices wins", {mix(1, 0), mix(2, 1)}, mix(0.3F, 0, 0.4F, 1), true, 0.8},
      {"similar enough", {mix(1, 0), mix(1, 1)}, mix(0.6F, 0, 0.8F, 5), true, 0.6},
      {"not similar enough", {mix(1, 0), mix(1, 1)}, mix(0.4F, 0, std::sqrt(0.84F), 5), false, 0.4},
      // A negative best score is recorded as 0.
      {"opposite voice", {mix(1, 0), mix(1, 1)}, mix(-1, 0, -1, 1), false, 0.0},
      {"silence", {mix(1, 0)}, std::vector<float>(kDim, 0.0F), false, 0.0},
      {"norm below 1e-10", {mix(1, 0)}, mix(1e-11F, 0), false, 0.0},
      {"profile without voices", {}, mix(1, 0), false, 0.0},
      // Rows are used as stored by the bundle reader: a broken row never wins.
      {"broken row ignored", {mix(nan, 0), mix(1, 1)}, mix(1, 1), true, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NpcMatcher matcher(kDim, 0.5F, 1.0F);
    ASSERT_TRUE(matcher.load_profile(profile_of(c.rows)).has_value());
    EXPECT_EQ(matcher.match_embedding(c.embedding), c.npc);
    // A score goes into just one of the two sums, chosen by the verdict: 0.8 judged an NPC adds
    // 800000 to the NPC sum and leaves the other at 0.
    expect_stats(matcher.stats(), 1, c.npc ? 1 : 0, c.npc ? c.score * 1e6 : 0.0, c.npc ? 0.0 : c.score * 1e6);
  }
}

TEST(NpcMatcher, WithoutAProfileNothingIsAnNpcButTheCallIsCounted) {
  NpcMatcher matcher(kDim, 0.0F, 1.0F);  // even a threshold of 0 is not reached
  // No profile is reported as no value rather than as 0, unlike loaded_npc_count(), which gives 0
  // after an unload.
  EXPECT_EQ(matcher.npc_count(), std::nullopt);
  EXPECT_FALSE(matcher.match_embedding(mix(1, 0)));
  // With no profile there is no width to compare against yet.
  EXPECT_FALSE(matcher.match_embedding(std::vector<float>(kDim - 1, 1.0F)));
  expect_stats(matcher.stats(), 2, 0, 0.0, 0.0);
}

TEST(NpcMatcher, RefusesUnusableEmbeddingsWithoutCountingThem) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<float> embedding;
    std::string warning;
  };
  const std::string invalid = "[NPC-MATCHER] Invalid embedding received (NaN/Inf or empty)";
  // The bad value sits at index 7, 0 or 191, so a check that looked only at the start of the
  // vector would miss some of them. The last two cases hold finite numbers and fail on width
  // alone.
  const std::vector<Case> cases = {
      {"empty", {}, invalid},
      {"NaN", mix(std::numeric_limits<float>::quiet_NaN(), 7), invalid},
      {"infinite", mix(inf, 0), invalid},
      {"minus infinite", mix(1, 0, -inf, 191), invalid},
      {"one short", std::vector<float>(kDim - 1, 1.0F), "[NPC-MATCHER] Embedding dimension mismatch: expected 192, got 191"},
      {"one long", std::vector<float>(kDim + 1, 1.0F), "[NPC-MATCHER] Embedding dimension mismatch: expected 192, got 193"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NpcMatcher matcher(kDim, -1.0F, 1.0F);  // anything counted would be an NPC
    // The width is compared only once a profile is loaded; without one the short embedding would
    // be counted, as in the test above.
    ASSERT_TRUE(matcher.load_profile(profile_of({mix(1, 0)})).has_value());
    CapturedLog log(log::Level::warn);
    EXPECT_FALSE(matcher.match_embedding(c.embedding));
    EXPECT_EQ(log.snapshot(), std::vector<std::string>{c.warning});
    // Comparing with a fresh NpcMatchStats covers the call counter too: a refused embedding leaves
    // no trace in the statistics.
    EXPECT_EQ(matcher.stats(), NpcMatchStats{});
  }
}

// Scores of 0.8, 0.4 and 0 against the profile's one voice, in that order.
std::vector<std::vector<float>> falling_scores() {
  // Each vector has length 1, so its part on axis 0 is the score itself: 0.16 + 0.84 = 1 for the
  // second. The third has nothing on axis 0 and scores 0.
  return {mix(0.8F, 0, 0.6F, 1), mix(0.4F, 0, std::sqrt(0.84F), 1), mix(1, 1)};
}

// Alpha weighs the new score and 1 - alpha the smoothed score before it. The second segment scores
// 0.4, below the threshold of 0.55, and still passes because the first one lifts it to 0.6.
TEST(NpcMatcher, SmoothsTheScoreOverSegments) {
  NpcMatcher matcher(kDim, 0.55F, 0.5F);
  ASSERT_TRUE(matcher.load_profile(profile_of({mix(1, 0)})).has_value());
  const auto scores = falling_scores();
  EXPECT_TRUE(matcher.match_embedding(scores[0]));   // no history: 0.8 as it is
  EXPECT_TRUE(matcher.match_embedding(scores[1]));   // 0.4 * 0.5 + 0.5 * 0.8 = 0.6
  EXPECT_FALSE(matcher.match_embedding(scores[2]));  // 0 * 0.5 + 0.5 * 0.6 = 0.3
  // The sums take the smoothed scores: 0.8 + 0.6 = 1.4 for the two NPC verdicts and 0.3 for the
  // last. Raw scores would give 1.2 and 0.
  expect_stats(matcher.stats(), 3, 2, 1.4e6, 0.3e6);
}

// Takes the same first two segments as the smoothing test. With nothing carried over, the second
// stays at 0.4 and falls below 0.55.
TEST(NpcMatcher, AnAlphaOfOneJudgesEachSegmentAlone) {
  NpcMatcher matcher(kDim, 0.55F, 1.0F);
  ASSERT_TRUE(matcher.load_profile(profile_of({mix(1, 0)})).has_value());
  const auto scores = falling_scores();
  EXPECT_TRUE(matcher.match_embedding(scores[0]));
  EXPECT_FALSE(matcher.match_embedding(scores[1]));
  expect_stats(matcher.stats(), 2, 1, 0.8e6, 0.4e6);
}

TEST(NpcMatcher, ANewProfileStartsTheSmoothingAfresh) {
  NpcMatcher matcher(kDim, 0.55F, 0.5F);
  ASSERT_TRUE(matcher.load_profile(profile_of({mix(1, 0)})).has_value());
  const auto scores = falling_scores();
  EXPECT_TRUE(matcher.match_embedding(scores[0]));
  // Even an identical profile clears the history. Had it been kept, the next segment would blend
  // to 0.6 and pass, so the verdict below tells the two behaviours apart.
  ASSERT_TRUE(matcher.load_profile(profile_of({mix(1, 0)})).has_value());
  EXPECT_FALSE(matcher.match_embedding(scores[1]));  // 0.4 alone, not blended with 0.8
  // The statistics run on across the replacement: both calls are in them.
  expect_stats(matcher.stats(), 2, 1, 0.8e6, 0.4e6);
}

TEST(NpcMatcher, LoadsAndReplacesProfilesOfItsOwnWidthOnly) {
  NpcMatcher matcher(kDim, 0.5F, 0.3F);
  CapturedLog log(log::Level::info);

  auto first = matcher.load_profile(profile_of({mix(1, 0), mix(1, 1)}));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // The fields are whether a profile was replaced, the voice count before and the voice count now.
  EXPECT_EQ(*first, (ProfileLoadOutcome{false, 0, 2}));
  EXPECT_EQ(matcher.npc_count(), 2U);

  // A width of 128 makes a valid profile by itself; it is the matcher that turns it down, because
  // it was built for 192.
  auto narrow = matcher.load_profile(profile_of({std::vector<float>(128, 1.0F)}, 128));
  ASSERT_FALSE(narrow.has_value());
  EXPECT_EQ(narrow.error(), (NpcMatcherError{NpcMatcherError::Kind::dimension_mismatch, 192, 128, {}}));
  EXPECT_EQ(narrow.error().message(), "Embedding dimension mismatch: expected 192, got 128");
  EXPECT_EQ(matcher.npc_count(), 2U);  // the loaded profile stays
  EXPECT_TRUE(matcher.match_embedding(mix(1, 1)));

  auto second = matcher.load_profile(profile_of({mix(1, 0), mix(1, 1), mix(1, 2)}));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, (ProfileLoadOutcome{true, 2, 3}));
  EXPECT_EQ(matcher.npc_count(), 3U);

  // The whole log is compared, so the refused load and the match between the two loads must not
  // write a line at this level.
  EXPECT_EQ(log.snapshot(),
            (std::vector<std::string>{"NPC profile loaded with 2 NPCs", "NPC profile replaced: 2 -> 3 NPCs"}));
}

// Only totals are checked, not verdicts: a vector on axis 1 scores 0 against the first profile and
// 1 against its replacements, so the answer depends on timing.
TEST(NpcMatcher, ConcurrentMatchesAreAllCountedWhileProfilesAreReplaced) {
  NpcMatcher matcher(kDim, 0.5F, 0.3F);
  ASSERT_TRUE(matcher.load_profile(profile_of({mix(1, 0)})).has_value());
  constexpr int kThreads = 4;
  constexpr int kMatches = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The matcher is shared by reference, while t is copied because the loop goes on changing it.
    // Even threads use axis 0 and odd ones axis 1.
    threads.emplace_back([&matcher, t] {
      const auto embedding = mix(1, static_cast<std::size_t>(t % 2));
      for (int i = 0; i < kMatches; ++i) (void)matcher.match_embedding(embedding);
    });
  }
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(matcher.load_profile(profile_of({mix(1, 0), mix(1, 1)})).has_value());
  // All threads must be done before the counters are read; only then is the total 4 * 500 = 2000.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(matcher.stats().calls, static_cast<std::uint64_t>(kThreads * kMatches));
  EXPECT_EQ(matcher.npc_count(), 2U);
}

}  // namespace
}  // namespace kavrel::npc

namespace kavrel::npc {
namespace {

TEST(NpcMatcherState, UnloadClearsTheKeyAndCountButKeepsTheCounters) {
  NpcMatcher matcher(kDim, 0.5F, 0.3F);
  EXPECT_EQ(matcher.loaded_game_id(), std::nullopt);
  EXPECT_EQ(matcher.loaded_language(), std::nullopt);
  {
    CapturedLog log(log::Level::info);
    matcher.unload_profile();  // empty: nothing changes, nothing is logged
    EXPECT_TRUE(log.snapshot().empty());
  }
  // Built directly because profile_of() gives every profile the key "game" and "en", and this test
  // needs a key it can recognise.
  auto p = NpcProfile::create("overwatch", "ja", {}, mix(1, 0), 1, kDim);
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(matcher.load_profile(std::move(*p)).has_value());
  EXPECT_EQ(matcher.loaded_game_id(), "overwatch");
  EXPECT_EQ(matcher.loaded_language(), "ja");
  EXPECT_EQ(matcher.loaded_npc_count(), 1U);
  EXPECT_TRUE(matcher.match_embedding(mix(1, 0)));
  EXPECT_GT(matcher.smoothed(), 0.0F);

  // Capturing starts after the load, so the unload message is the only line expected.
  CapturedLog log(log::Level::info);
  matcher.unload_profile();
  EXPECT_EQ(log.snapshot(), std::vector<std::string>{"NPC profile unloaded"});
  EXPECT_EQ(matcher.loaded_game_id(), std::nullopt);
  EXPECT_EQ(matcher.loaded_language(), std::nullopt);
  EXPECT_EQ(matcher.loaded_npc_count(), 0U);
  EXPECT_EQ(matcher.smoothed(), 0.0F);
  // Read before the match at the end of the test, since a call without a profile is counted as
  // well and would raise this to 2.
  EXPECT_EQ(matcher.stats().calls, 1U);
  EXPECT_EQ(matcher.stats().npc_decisions, 1U);
  EXPECT_FALSE(matcher.match_embedding(mix(1, 0)));
}

// Only the invalid-profile and computation texts end with the detail string; the other two are
// fixed, and the numbers appear in none of these four.
TEST(NpcMatcherState, ErrorTexts) {
  using K = NpcMatcherError::Kind;
  EXPECT_EQ((NpcMatcherError{K::invalid_profile, 0, 0, "no rows"}).message(), "Invalid profile: no rows");
  EXPECT_EQ((NpcMatcherError{K::profile_already_loaded, 0, 0, {}}).message(),
            "Profile already loaded, call unload_profile() first");
  EXPECT_EQ((NpcMatcherError{K::no_profile_loaded, 0, 0, {}}).message(), "No profile loaded");
  EXPECT_EQ((NpcMatcherError{K::computation, 0, 0, "nan"}).message(), "Computation error: nan");
}

}  // namespace
}  // namespace kavrel::npc
