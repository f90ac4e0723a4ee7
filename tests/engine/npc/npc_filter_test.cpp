/*
 * Tests the verdicts of NpcFilter: when a line is dropped as game speech, kept as a player, or
 * kept with the character's clip cut out. Each evaluate call takes samples, a flag for the final
 * call of a line and a flag for the game stream. Fingerprint evidence from interim calls builds up
 * inside the filter and is cleared after the final call, so the order of calls within a test
 * matters. Keep rules with a fixed outcome stand in for the spectral decision, which leaves
 * fingerprints, settings and call order as the things under test. The last test checks the vote
 * counting behind those rules by itself.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <thread>

#include "engine/npc/npc_filter.h"
#include "tests/engine/npc/npc_audio.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::npc {
namespace {

// Keep rules that never / always recognise player speech, so a case chooses
// the feature side of the decision.
constexpr KeepRuleParams kNeverHuman{0.0F, 1000.0F, 1000.0F, 1};
// In both rules a cutoff below 0 Hz or a crest or modulation above 1000 does not occur in these
// tests, so feature_votes gives 0. The last number is the votes required: 1 is out of reach, and 0
// is met even without a vote.
constexpr KeepRuleParams kAlwaysHuman{0.0F, 1000.0F, 1000.0F, 0};

// The default rule never recognises a player, so a test that expects one to be kept has to ask for
// it.
GameFilterProfile tuned(KeepRuleParams keep = kNeverHuman) {
  GameFilterProfile p;
  p.game_id = "valorant";
  p.tuned = true;
  p.keep_rule = keep;
  return p;
}

class NpcFilterTest : public ::testing::Test {
 protected:
  // The clip and database are built once for the suite, since each test only reads them. Clip 0 is
  // *clip_a_ itself, so evaluating it whole matches "line_a" from time 0.
  static void SetUpTestSuite() {
    clip_a_ = new std::vector<float>(test::clip(48000, 11));
    db_ = std::make_shared<const FingerprintDb>(test::db_of({*clip_a_, test::clip(48000, 22)}, {"line_a", "line_b"}));
  }
  static void TearDownTestSuite() {
    delete clip_a_;
    db_.reset();
  }
  // Each call makes a new filter, so no evidence is left over from another case. The filters share
  // the one constant database.
  static std::unique_ptr<NpcFilter> filter(GameFilterProfile p, bool with_db = true) {
    auto f = std::make_unique<NpcFilter>(std::move(p));
    if (with_db) f->set_fingerprint_db(db_);
    return f;
  }
  // A steady tone serves as a line with no fingerprint evidence: the tests expect 0 votes for it
  // against this database.
  static std::vector<float> tone(std::size_t n = 16000) { return test::sine(n, 700.0); }

  static inline std::vector<float>* clip_a_ = nullptr;
  static inline std::shared_ptr<const FingerprintDb> db_;
};

TEST_F(NpcFilterTest, SingleCallVerdicts) {
  GameFilterProfile no_vc = tuned();
  no_vc.has_ingame_vc = false;
  GameFilterProfile untuned = tuned();
  untuned.tuned = false;
  // Uses the default keep rule for the short lines, because kAlwaysHuman would accept them with no
  // features at all.
  GameFilterProfile defaults_tuned = tuned(KeepRuleParams{});

  struct Case {
    const char* name;
    GameFilterProfile profile;
    bool with_db;
    std::vector<float> samples;
    bool game_stream;
    NpcVerdict want;
  };
  const std::vector<float> short_line(1023, 0.25F);
  // The first two cases pass a clip the database knows and still expect 0 votes, which shows that
  // the settings decide before any matching. The 1023-sample line is too short for features, so it
  // gets no votes: that drops it on the game stream but not on another one.
  const Case cases[] = {
      {"no voice chat drops game audio unheard", no_vc, true, *clip_a_, true,
       DropVerdict{std::nullopt, 0, DropReason::NoInGameVoiceChat, 0}},
      {"untuned passes game audio", untuned, true, *clip_a_, true, KeepVerdict{0, 0, KeepReason::Unfiltered}},
      {"other stream is judged even untuned", untuned, false, tone(), false,
       KeepVerdict{0, 0, KeepReason::NotGameStream}},
      {"game line with a database, not a player", tuned(), true, tone(), true,
       DropVerdict{std::nullopt, 0, DropReason::NotHumanLike, 0}},
      {"game line without a database", tuned(), false, tone(), true, KeepVerdict{0, 0, KeepReason::Unfiltered}},
      {"player on the game stream", tuned(kAlwaysHuman), true, tone(), true,
       KeepVerdict{0, 0, KeepReason::HumanSpeech}},
      {"too short to analyse, game stream", defaults_tuned, true, short_line, true,
       DropVerdict{std::nullopt, 0, DropReason::NotHumanLike, 0}},
      {"too short to analyse, other stream", defaults_tuned, true, short_line, false,
       KeepVerdict{0, 0, KeepReason::NotGameStream}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = filter(c.profile, c.with_db);
    EXPECT_EQ(f->evaluate(c.samples, true, c.game_stream), c.want);
  }
}

TEST_F(NpcFilterTest, KnownClipIsDroppedAndEvidenceCarriesToTheFinalCall) {
  auto f = filter(tuned());
  const NpcVerdict first = f->evaluate(*clip_a_, false, true);
  const auto* drop = std::get_if<DropVerdict>(&first);
  ASSERT_NE(drop, nullptr);
  const std::uint32_t clip_votes = drop->votes;
  EXPECT_GE(clip_votes, 10U);
  EXPECT_EQ(drop->reason, DropReason::Fingerprint);
  EXPECT_EQ(drop->name, "line_a");

  // A weaker interim call and a final call with no evidence of their own: the
  // line's best evidence decides, with the clip's name.
  (void)f->evaluate(std::span<const float>(*clip_a_).first(4096), false, true);
  // The second interim call held only 4096 samples (256 ms) of the clip. Getting clip_votes back
  // exactly shows that the filter keeps the best count of the line, neither the latest nor a sum.
  EXPECT_EQ(f->evaluate(tone(), true, true), (NpcVerdict{DropVerdict{"line_a", clip_votes, DropReason::Fingerprint, 0}}));
  // The final call started the next line afresh.
  EXPECT_EQ(f->evaluate(tone(), true, true), (NpcVerdict{DropVerdict{std::nullopt, 0, DropReason::NotHumanLike, 0}}));

  // On another stream the same evidence also drops the line.
  (void)f->evaluate(*clip_a_, false, false);
  // By itself the tone would be kept on this stream, as in the single-call cases, so the drop can
  // only come from the interim evidence. std::get throws on any other verdict, which fails the
  // test.
  EXPECT_EQ(std::get<DropVerdict>(f->evaluate(tone(), true, false)).votes, clip_votes);
}

TEST_F(NpcFilterTest, PlayerSpeechOverridesTheFingerprint) {
  // Evidence from an interim call, a final call with too few votes of its own:
  // no spans to cut, the player is kept with the line's votes.
  auto kept = filter(tuned(kAlwaysHuman));
  (void)kept->evaluate(*clip_a_, false, true);
  // The tone holds no part of the clip, so there is nothing to cut although the line has enough
  // votes.
  const auto keep = std::get<KeepVerdict>(kept->evaluate(tone(), true, true));
  EXPECT_EQ(keep.reason, KeepReason::HumanSpeech);
  EXPECT_GE(keep.votes, 10U);

  // A final call that itself holds the clip: kept with the clip cut out.
  const NpcVerdict spans = kept->evaluate(*clip_a_, true, true);
  // The same filter is used again on purpose: the final call above closed its line, so this one
  // stands on its own evidence.
  const auto* partial = std::get_if<KeepExceptVerdict>(&spans);
  ASSERT_NE(partial, nullptr);
  ASSERT_EQ(partial->spans.size(), 1U);
  EXPECT_EQ(partial->spans[0].start_ms, 0U);
  EXPECT_EQ(partial->spans[0].end_ms, db_->durations_ms[0]);
  EXPECT_EQ(partial->name, "line_a");

  // Without the override the fingerprint wins.
  GameFilterProfile strict = tuned(kAlwaysHuman);
  // The keep rule still says player here, so this switch alone changes the result.
  strict.keep_overrides_fingerprint = false;
  EXPECT_EQ(std::get<DropVerdict>(filter(strict)->evaluate(*clip_a_, true, true)).reason, DropReason::Fingerprint);

  // A hard threshold drops even a player, in interim calls too, unless spans are cut first.
  GameFilterProfile hard = tuned(kAlwaysHuman);
  // Three seconds of the clip give at least 30 votes, so this threshold is reached and 100000
  // below is not.
  hard.fp_hard_threshold = 30;
  auto hard_filter = filter(hard);
  const auto hard_drop = std::get<DropVerdict>(hard_filter->evaluate(*clip_a_, false, true));
  EXPECT_EQ(hard_drop.reason, DropReason::Fingerprint);
  EXPECT_GE(hard_drop.votes, 30U);
  // The line already carries the votes that caused the hard drop in the interim call. The final
  // call can cut the clip out, and that comes before the hard threshold.
  EXPECT_TRUE(std::holds_alternative<KeepExceptVerdict>(hard_filter->evaluate(*clip_a_, true, true)));
  hard.fp_hard_threshold = 100000;
  EXPECT_TRUE(std::holds_alternative<KeepVerdict>(filter(hard)->evaluate(*clip_a_, false, true)));
}

TEST_F(NpcFilterTest, ResidualCheckKeepsPlayerSpeechAroundACharacterLine) {
  // A character line, then 3 s of something else.
  std::vector<float> line(*clip_a_);
  // The fixed seed repeats the same noise on each run. Another standard library may produce other
  // values, but the case only needs three seconds that are not the clip.
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0F, 0.1F);
  for (int i = 0; i < 48000; ++i) line.push_back(noise(rng));

  struct Case {
    const char* name;
    std::vector<float> samples;
    KeepRuleParams residual;
    bool want_kept;
  };
  // The line is 6 s long, half clip and half noise, so about 3 s remain once the clip is silenced.
  // In the third case almost nothing remains, and the fourth fails on length alone.
  const Case cases[] = {
      {"player speech after the clip", line, kAlwaysHuman, true},
      {"the residual rule refuses what is left", line, kNeverHuman, false},
      {"a 3 s line that is all clip is mostly silenced", *clip_a_, kAlwaysHuman, false},
      {"a 2 s line is too short for the check", std::vector<float>(clip_a_->begin(), clip_a_->begin() + 32000),
       kAlwaysHuman, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The main keep rule is kNeverHuman, so a kept line can only be the work of
    // residual_keep_rule.
    GameFilterProfile p = tuned();
    p.residual_keep_rule = c.residual;
    const NpcVerdict got = filter(p)->evaluate(c.samples, true, true);
    if (c.want_kept) {
      const auto* partial = std::get_if<KeepExceptVerdict>(&got);
      ASSERT_NE(partial, nullptr);
      ASSERT_FALSE(partial->spans.empty());
      // Only the first span is compared, so further spans in the noise would not fail the case.
      EXPECT_EQ(partial->spans[0], (NpcSpan{0, db_->durations_ms[0]}));
      EXPECT_EQ(partial->name, "line_a");
    } else {
      const auto* drop = std::get_if<DropVerdict>(&got);
      ASSERT_NE(drop, nullptr);
      EXPECT_EQ(drop->reason, DropReason::Fingerprint);
    }
  }
  // Interim calls never cut spans.
  GameFilterProfile p = tuned();
  p.residual_keep_rule = kAlwaysHuman;
  // The same line and rule were kept in the final call above, so the interim flag alone makes the
  // difference.
  EXPECT_TRUE(std::holds_alternative<DropVerdict>(filter(p)->evaluate(line, false, true)));
}

TEST_F(NpcFilterTest, DatabaseAttachedWhileLinesAreJudged) {
  // The capture has to exist before the database is attached, because attaching writes the message
  // checked at the end.
  kavrel::testing::CapturedLog log(log::Level::info);
  auto f = filter(tuned(), false);
  EXPECT_FALSE(f->has_fingerprint_db());
  std::atomic<bool> stop{false};
  std::vector<std::thread> judges;
  for (int i = 0; i < 2; ++i) {
    // The verdicts are ignored, since a call may run before or after the database arrives. What
    // matters is that attaching and judging can overlap.
    judges.emplace_back([&] {
      while (!stop.load()) (void)f->evaluate(std::span<const float>(*clip_a_).first(8192), false, true);
    });
  }
  f->set_fingerprint_db(db_);
  // Use only EXPECT checks until the threads are joined. A failed ASSERT would return early, and
  // destroying a joinable std::thread ends the whole program.
  EXPECT_TRUE(f->has_fingerprint_db());
  stop.store(true);
  for (auto& t : judges) t.join();
  EXPECT_TRUE(log.contains("[GAMING] fingerprint DB active: 2 lines, " + std::to_string(db_->size()) + " hashes"));
  (void)f->evaluate(tone(), true, true);  // starts a fresh line
  // The judges made only interim calls, so their evidence was still open until the final tone call
  // closed that line.
  EXPECT_EQ(std::get<DropVerdict>(f->evaluate(*clip_a_, true, true)).name, "line_a");
}

TEST(FeatureVotes, StrictComparisonsAndNaN) {
  // The order is cutoff, crest, modulation and votes required, while SpectralFeatures lists crest,
  // modulation and cutoff. A low cutoff counts as a vote, as do a high crest and a high
  // modulation.
  const KeepRuleParams rule{6000.0F, 18.0F, 0.8F, 2};
  struct Case {
    std::optional<SpectralFeatures> f;
    std::uint8_t want;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // In the second case 18.5 > 18, 0.9 > 0.8 and 5000 < 6000 give three votes; in the last one only
  // the crest of 25 counts. Comparisons with NaN are false, so NaN gives none. The result is the
  // plain count, whether or not it reaches the required 2.
  const Case cases[] = {
      {std::nullopt, 0},
      {SpectralFeatures{18.5F, 0.9F, 5000.0F}, 3},
      {SpectralFeatures{18.0F, 0.8F, 6000.0F}, 0},  // equal is no vote
      {SpectralFeatures{nan, nan, nan}, 0},
      {SpectralFeatures{25.0F, 0.1F, 8000.0F}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(feature_votes(rule, c.f), c.want);
}

}  // namespace
}  // namespace kavrel::npc
