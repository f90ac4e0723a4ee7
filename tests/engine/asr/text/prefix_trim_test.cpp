/*
 * Follows a growing utterance through repeated decodes, checking when its settled beginning is
 * committed as text and cut from the audio. A pause in one decode leaves an anchor; when later
 * decodes repeat the anchor's text and go on past it, observe commits the prefix and the next
 * window starts at the cut. That next decode verifies the commit and can roll it back, and finish
 * joins what is left. PrefixTrimState carries all of this between calls, so the order of calls
 * matters. The hashing, text and loudness helpers underneath are tested first.
 */
#include "engine/asr/text/prefix_trim.h"

#include <array>

#include <gtest/gtest.h>

#include "engine/asr/text/siphash.h"

namespace {

using namespace kavrel::asr;

TEST(SipHash, ReferenceVectorOfTheTwoFourVariant) {
  // Key 00..0f, message 00..0e: the published SipHash-2-4 output.
  std::uint64_t k0 = 0, k1 = 0;
  // Packs the key bytes little-endian, as SipHash reads them: k0 becomes 0x0706050403020100 and k1
  // 0x0f0e0d0c0b0a0908.
  for (int i = 0; i < 8; ++i) {
    k0 |= static_cast<std::uint64_t>(i) << (8 * i);
    k1 |= static_cast<std::uint64_t>(i + 8) << (8 * i);
  }
  std::array<std::uint8_t, 15> msg{};
  for (std::uint8_t i = 0; i < 15; ++i) msg[i] = i;
  text::SipHasher<2, 4> h(k0, k1);
  // Seven bytes leave an 8-byte word unfinished, so the second write has to complete it with its
  // first byte before going on.
  h.write(std::span(msg).first(7));  // split writes hash like one
  h.write(std::span(msg).subspan(7));
  EXPECT_EQ(h.finish(), 0xa129ca6149be45e5ULL);
}

TEST(PrefixTrimText, NormalizeAndJoin) {
  EXPECT_EQ(prefix_trim::normalize("Hello, World! 42"), U"helloworld42");
  EXPECT_EQ(prefix_trim::normalize("\u4F60\u597D\uFF0C\u4E16\u754C"), U"\u4F60\u597D\u4E16\u754C");
  EXPECT_EQ(prefix_trim::normalize("\u0130stanbul \u00C9T\u00C9"), U"istanbul\u00E9t\u00E9");
  EXPECT_EQ(prefix_trim::normalize("...  "), U"");

  struct Case {
    const char* a;
    const char* b;
    const char* joined;
  };
  // Blanks at the joint are dropped first, then one space is added unless the characters on both
  // sides belong to a script written without spaces. An empty side adds no space.
  const Case cases[] = {
      {"\u4F60\u597D", "\u4E16\u754C", "\u4F60\u597D\u4E16\u754C"},
      {"hello", "world", "hello world"},
      {"hello  ", "", "hello"},
      {"", "  world", "world"},
      {"\u4F60\u597D", "world", "\u4F60\u597D world"},
      {"end.\u3000", "\u3000next", "end. next"},
  };
  for (const auto& c : cases) EXPECT_EQ(prefix_trim::join_text(c.a, c.b), c.joined) << c.a << "|" << c.b;
}

TEST(PrefixTrimText, Audibility) {
  // Loud but only four frames of 320 samples: too short to judge, whatever the level. The
  // five-frame case below is long enough.
  const std::vector<float> four_frames(4 * 320, 0.5F);
  EXPECT_FALSE(prefix_trim::is_audible(four_frames).audible);
  std::vector<float> five_frames(5 * 320 + 100, 0.0F);  // the first 100 samples do not count
  std::fill(five_frames.begin(), five_frames.begin() + 100, 0.9F);
  // One frame of five has sound, so the sorted levels are 0, 0, 0, 0, 0.01 and index 3 is still
  // silent. Filling a second frame below moves 0.01 down to that index.
  std::fill(five_frames.end() - 320, five_frames.end(), 0.01F);
  const auto quiet = prefix_trim::is_audible(five_frames);  // level at index 3 of 5: 0
  EXPECT_FALSE(quiet.audible);
  std::fill(five_frames.end() - 640, five_frames.end(), 0.01F);
  const auto loud = prefix_trim::is_audible(five_frames);  // index (4 * 0.9) = 3: 0.01
  EXPECT_TRUE(loud.audible);
  EXPECT_NEAR(loud.level, 0.01F, 1e-6);
  std::vector<float> nan_frames(10 * 320, std::numeric_limits<float>::quiet_NaN());
  EXPECT_FALSE(prefix_trim::is_audible(nan_frames).audible);
}

TEST(PrefixTrimText, StatsSummary) {
  EXPECT_EQ(prefix_trim::stats_summary({}), std::nullopt);
  TrimStats st;
  // Deliberately unsorted. Sorted it is 100, 300, 500, 700, 900: p50 takes index 2, and p95 takes
  // index 4 * 0.95 = 3.8 cut to 3, hence 700 rather than 900. Seconds are samples / 16,000.
  st.window_ms = {900, 100, 500, 300, 700};
  st.decodes = 5;
  st.commits = 2;
  st.rollbacks = 1;
  st.committed_samples = 40'000;
  st.decoded_samples = 160'000;
  st.full_samples = 8'000;
  EXPECT_EQ(prefix_trim::stats_summary(st),
            "commits=2 rollbacks=1 committed_s=2.5 decoded_s=10.0 full_s=0.5 win_p50_ms=500 win_p95_ms=700");
}

TEST(AudioFingerprint, TiesTheStateToTheUtterance) {
  PrefixTrimState s;
  std::vector<float> utterance(4000, 0.25F);
  asr_pipeline::audio_fingerprint(s, utterance);
  EXPECT_TRUE(s.active);
  s.last_cut = 3000;
  // rollbacks serves as a marker here: it survives while the state is kept and reads 0 once the
  // state has been started afresh, which is why it is set again after each reset.
  s.rollbacks = 1;
  utterance.resize(5000, 0.5F);  // grows past the hashed part: same utterance
  asr_pipeline::audio_fingerprint(s, utterance);
  EXPECT_EQ(s.rollbacks, 1U);
  utterance.resize(2000);  // shorter than the last cut: a new utterance
  asr_pipeline::audio_fingerprint(s, utterance);
  EXPECT_EQ(s.rollbacks, 0U);
  EXPECT_EQ(s.last_cut, 0U);
  EXPECT_TRUE(s.active);
  s.rollbacks = 1;
  utterance[0] = -0.25F;  // different first samples: a new utterance
  asr_pipeline::audio_fingerprint(s, utterance);
  EXPECT_EQ(s.rollbacks, 0U);
  EXPECT_EQ(s.fingerprint, asr_pipeline::fingerprint_of(utterance));
  s.rollbacks = 1;
  // last_cut is 0 by now, so this length can't fall below the cut and cause a reset as 2000
  // samples did above.
  const std::vector<float> short_start(800, 0.1F);  // still short: only the fingerprint follows
  asr_pipeline::audio_fingerprint(s, short_start);
  EXPECT_EQ(s.rollbacks, 1U);
  EXPECT_EQ(s.fingerprint, asr_pipeline::fingerprint_of(short_start));
  // Equal samples but one more of them: for such short audio the length changes the fingerprint
  // too.
  EXPECT_NE(asr_pipeline::fingerprint_of(short_start), asr_pipeline::fingerprint_of(std::vector<float>(801, 0.1F)));
}

// A window of speech at 0.1 with `quiet_tail` samples of silence at its end.
std::vector<float> window(std::size_t size, std::size_t quiet_tail = 0) {
  std::vector<float> w(size, 0.1F);
  std::fill(w.end() - static_cast<std::ptrdiff_t>(quiet_tail), w.end(), 0.0F);
  return w;
}

// Three decodes of one growing utterance: the first ends in a pause at
// 32,000..40,000 (anchor cut 36,000), the next two repeat its text.
struct Growing {
  PrefixTrimState state;
  TrimOutcome last;
};

// The size of the third window decides the outcome: the texts give the anchor its two sightings
// either way, but 100,000 samples lead to a commit and 80,000 do not. The checks inside pin the
// state that the callers build on.
Growing decode_three(std::size_t third_window_size) {
  Growing g;
  auto& s = g.state;
  asr_pipeline::audio_fingerprint(s, window(40'000, 8'000));
  EXPECT_EQ(prefix_trim::observe(s, 0, window(40'000, 8'000), "hello there my friend", true, "en", 0.9F).kind,
            TrimKind::unchanged);
  EXPECT_EQ(s.anchors.size(), 1U);
  // The cut falls in the middle of the pause, (32,000 + 40,000) / 2, which leaves silence on both
  // sides of it.
  EXPECT_EQ(s.anchors[0].cut, 36'000U);
  // The last ten characters of the normalized text, so case, blanks and punctuation can differ
  // between decodes without losing the anchor.
  EXPECT_EQ(s.anchors[0].tail, U"remyfriend");
  prefix_trim::observe(s, 0, window(60'000), "hello there my friend how", true, "en", 0.9F);
  EXPECT_EQ(s.anchors.at(0).sightings.size(), 1U);
  g.last = prefix_trim::observe(s, 0, window(third_window_size), "Hello there my friend, how are you", true, "en",
                                0.9F);
  return g;
}

TEST(PrefixTrim, TwoSightingsCommitAtThePause) {
  auto g = decode_three(100'000);
  EXPECT_EQ(g.last.kind, TrimKind::committed);
  EXPECT_EQ(g.last.cut_offset, 36'000U);
  EXPECT_EQ(g.last.remaining, 64'000U);
  EXPECT_EQ(g.last.text, "Hello there my friend, how are you");
  ASSERT_EQ(g.state.commits.size(), 1U);
  EXPECT_EQ(g.state.commits[0].text, "Hello there my friend,");  // punctuation stays with the prefix
  // The weight counts normalized characters: "hellotheremyfriend" has 18. It sets the prefix's
  // share when confidences are averaged.
  EXPECT_EQ(g.state.commits[0].weight, 18U);
  EXPECT_EQ(g.state.last_cut, 36'000U);
  EXPECT_TRUE(g.state.verify_pending);
  EXPECT_TRUE(g.state.anchors.empty());

  // The next decode starts at the cut; same base language: shown after the commit.
  const auto next = prefix_trim::observe(g.state, 36'000, window(40'000), "how are you", true, "en-US", 0.9F);
  EXPECT_EQ(next.kind, TrimKind::unchanged);
  EXPECT_EQ(next.text, "Hello there my friend, how are you");
  ASSERT_TRUE(next.confidence.has_value());
  EXPECT_NEAR(*next.confidence, 0.9F, 1e-6);

  // finish takes only the text after the cut and puts the committed prefix in front.
  // "howareyoutoday" weighs 14, so the confidence is (7 + 16.2) / 32 = 0.725. The state is then
  // cleared for another utterance.
  const auto done = prefix_trim::finish(g.state, "how are you today", true, 0.5F);
  EXPECT_EQ(done.text, "Hello there my friend, how are you today");
  // (0.5 x 14 + 0.9 x 18) / 32
  EXPECT_NEAR(*done.confidence, (0.5 * 14 + 0.9 * 18) / 32, 1e-6);
  EXPECT_FALSE(g.state.active);
  EXPECT_TRUE(g.state.commits.empty());
  EXPECT_EQ(g.state.min_window, 96'000U);
}

TEST(PrefixTrim, FiveSecondWindowNeverCommits) {
  auto g = decode_three(80'000);
  EXPECT_EQ(g.last.kind, TrimKind::unchanged);
  EXPECT_TRUE(g.state.commits.empty());
}

TEST(PrefixTrim, FirstDecodeAfterACutCanRollBack) {
  struct Case {
    const char* name;
    std::optional<std::string_view> language;
    float confidence;
    bool rolled_back;
  };
  // The three decodes before the cut each had confidence 0.9, so the limit is 0.45, and only a
  // value below it rolls back. The first row passes no language, which does not count as a change.
  const Case cases[] = {
      {"zh_CN then zh-TW share a base", std::nullopt, 0.9F, false},
      {"another language", "de", 0.9F, true},
      {"confidence at half the median", "en", 0.45F, false},
      {"confidence below half the median", "en", 0.4F, true},
  };
  for (const auto& c : cases) {
    // Built anew for each case, because observe uses up verify_pending and a rollback alters the
    // cut and the counters.
    auto g = decode_three(100'000);
    ASSERT_EQ(g.last.kind, TrimKind::committed) << c.name;
    const auto out = prefix_trim::observe(g.state, 36'000, window(40'000), "how are you", true, c.language,
                                          c.confidence);
    EXPECT_EQ(out.kind == TrimKind::rolled_back, c.rolled_back) << c.name;
    EXPECT_FALSE(g.state.verify_pending) << c.name;
    if (c.rolled_back) {
      EXPECT_EQ(out.text, std::nullopt) << c.name;
      EXPECT_EQ(g.state.last_cut, 0U) << c.name;
      EXPECT_EQ(g.state.rollbacks, 1U) << c.name;
      EXPECT_EQ(g.state.confidences.size(), 3U) << c.name;  // not recorded
    }
  }
  // Base codes compared before the first '_' or '-'.
  PrefixTrimState s;
  s.commits.push_back(TrimCommit{"x", "zh_CN", std::nullopt, 10, 1});
  s.last_cut = 10;
  s.verify_pending = true;
  EXPECT_EQ(prefix_trim::observe(s, 10, window(100), "y", false, "zh-TW", 0).kind, TrimKind::unchanged);
  // The call above cleared the flag, since a commit is verified once; without setting it again the
  // change to "en" would not be checked.
  s.verify_pending = true;
  EXPECT_EQ(prefix_trim::observe(s, 10, window(100), "y", false, "en", 0).kind, TrimKind::rolled_back);
  EXPECT_EQ(s.rollbacks, 1U);
  EXPECT_FALSE(s.disabled);
}

TEST(PrefixTrim, SecondRollbackDisablesTrimming) {
  PrefixTrimState s;
  // Stands for one earlier rollback, so the one below is the second and trimming stops for this
  // state.
  s.rollbacks = 1;
  s.commits.push_back(TrimCommit{"x", "en", std::nullopt, 10, 1});
  s.last_cut = 10;
  s.verify_pending = true;
  EXPECT_EQ(prefix_trim::observe(s, 10, window(100), "y", false, "ko", 0).kind, TrimKind::rolled_back);
  EXPECT_TRUE(s.disabled);
  // Disabled: no anchor even after a clear pause.
  prefix_trim::observe(s, 0, window(40'000, 8'000), "hello there my friend", false, "en", 0);
  EXPECT_TRUE(s.anchors.empty());
}

TEST(PrefixTrim, TrackAnchor) {
  struct Case {
    const char* name;
    const char* anchor_text;  // text of the decode that made it
    bool no_space;
    const char* text;         // the new decode
    bool kept;
    std::size_t sightings;
    std::uint64_t misses;
  };
  // A sighting needs the tail to end at a word boundary with more text after it. Text that merely
  // stops at the tail counts neither way, and "friendship" is a miss. Without spaces there is no
  // boundary to check, so one more character is enough.
  const Case cases[] = {
      {"grown past the tail", "hello there my friend", false, "hello there my friend how", true, 1, 0},
      {"not grown yet", "hello there my friend", false, "hello there my friend", true, 0, 0},
      {"tail inside a longer word", "hello there my friend", false, "hello there my friendship now", true, 0, 1},
      {"tail not found", "hello there my friend", false, "something else entirely now", true, 0, 1},
      {"chinese tail of five", "\u4F60\u597D\u4E16\u754C\u5927\u5BB6", true,
       "\u4F60\u597D\u4E16\u754C\u5927\u5BB6\u597D", true, 1, 0},
  };
  for (const auto& c : cases) {
    const auto norm = prefix_trim::normalize(c.anchor_text);
    auto a = prefix_trim::new_anchor(norm, c.no_space, 0, 100);
    EXPECT_EQ(a.tail.size(), std::min<std::size_t>(norm.size(), c.no_space ? 5 : 10)) << c.name;
    EXPECT_EQ(prefix_trim::track_anchor(0, prefix_trim::normalize(c.text), c.text, a), c.kept) << c.name;
    EXPECT_EQ(a.sightings.size(), c.sightings) << c.name;
    EXPECT_EQ(a.misses, c.misses) << c.name;
  }

  auto a = prefix_trim::new_anchor(prefix_trim::normalize("hello there my friend"), false, 0, 100);
  // An anchor's cut belongs to the window it was made in, so a different window start drops it at
  // once. This call adds no miss: two more are still tolerated below.
  EXPECT_FALSE(prefix_trim::track_anchor(1, U"x", "x", a));  // another window
  const auto other = prefix_trim::normalize("nothing alike at all");
  EXPECT_TRUE(prefix_trim::track_anchor(0, other, "nothing alike at all", a));
  EXPECT_TRUE(prefix_trim::track_anchor(0, other, "nothing alike at all", a));
  EXPECT_FALSE(prefix_trim::track_anchor(0, other, "nothing alike at all", a));  // third miss in a row

  auto b = prefix_trim::new_anchor(prefix_trim::normalize("hello there my friend"), false, 0, 100);
  const auto same = prefix_trim::normalize("hello there my friend");
  // These checks are neither sightings nor misses, yet they count toward a limit, so an anchor
  // whose text stops growing is dropped at the ninth.
  for (int i = 1; i < 9; ++i) EXPECT_TRUE(prefix_trim::track_anchor(0, same, "hello there my friend", b)) << i;
  EXPECT_FALSE(prefix_trim::track_anchor(0, same, "hello there my friend", b));  // ninth check
}

}  // namespace
