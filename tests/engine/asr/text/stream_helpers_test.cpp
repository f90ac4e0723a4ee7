/*
 * Checks the helpers that work between the chunks of a live stream: a gain that adapts to
 * loudness, the end of a transcript cut to a useful length, a per-thread context string, and a
 * vote among recent hypotheses. AutoGain carries its gain from one chunk to the next, and the
 * context stays in its thread's slot until it is set again. The other two depend only on their
 * arguments. Expected values are worked out by hand from small inputs.
 */
#include "engine/asr/text/stream_helpers.h"
#include "engine/asr/text/chars.h"

#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

namespace {

using kavrel::asr::AutoGain;
using kavrel::asr::Consensus;
using kavrel::asr::consensus_hypothesis;
using kavrel::asr::Hypothesis;
using kavrel::asr::transcript_tail;
using kavrel::asr::text::encode;

// attack and release differ on purpose, so a result shows which rate was used. enabled keeps its
// default, and the gain tests rely on that being on.
AutoGain gain_of(float gain) {
  AutoGain g;
  g.gain = gain;
  g.target_rms = 0.1F;
  g.min_gain = 0.5F;
  g.max_gain = 4.0F;
  g.gate_ratio = 0.5F;
  g.attack = 0.5F;
  g.release = 0.25F;
  return g;
}

TEST(AutoGain, Steps) {
  struct Case {
    const char* name;
    float gain;
    std::vector<float> chunk;
    float reference;
    float expected_gain;
    std::vector<float> expected_chunk;
  };
  // The gain moves a fraction of the way to its aim, attack when rising and release when falling.
  // Clipped row: rms 0.707 aims at 0.14, held to 0.5, giving 1 - 0.25 * 0.5 = 0.875. Silence
  // relaxes at the release rate: 3 - 0.25 * 2 = 2.5.
  const std::vector<Case> cases = {
      // rms 0.01: aimed 4.0 (clamped from 10), attack: 1 + 0.5 * 3 = 2.5.
      {"rising gain", 1.0F, {0.01F, -0.01F, 0.01F, -0.01F}, 0.0F, 2.5F, {0.025F, -0.025F, 0.025F, -0.025F}},
      // rms 0.4: aimed 0.5 (clamped from 0.25), release: 2 + 0.25 * -1.5 = 1.625; 0.9 clamps to 1.
      {"falling gain", 2.0F, {0.4F, -0.4F, 0.4F, -0.4F}, 0.0F, 1.625F, {0.65F, -0.65F, 0.65F, -0.65F}},
      {"clipped samples stay in range", 1.0F, {1.0F, -1.0F, 0.001F, 0.0F}, 0.0F, 0.875F,
       {0.875F, -0.875F, 0.000875F, 0.0F}},
      // Below half of the reference level: silence, gain relaxes toward 1, samples untouched.
      {"silence", 3.0F, {0.01F, -0.01F}, 0.1F, 2.5F, {0.01F, -0.01F}},
      // Exactly at the gate (0.5 x 0.02 = 0.01) is not silence.
      {"at the gate", 1.0F, {0.01F, -0.01F}, 0.02F, 2.5F, {0.025F, -0.025F}},
      {"absolute floor", 1.0F, {0.00005F, 0.00005F}, 0.0F, 1.0F, {0.00005F, 0.00005F}},
  };
  for (const auto& c : cases) {
    AutoGain g = gain_of(c.gain);
    std::vector<float> chunk = c.chunk;
    EXPECT_NEAR(g.apply(chunk, c.reference), c.expected_gain, 1e-5) << c.name;
    EXPECT_NEAR(g.gain, c.expected_gain, 1e-5) << c.name;
    for (std::size_t i = 0; i < chunk.size(); ++i) EXPECT_NEAR(chunk[i], c.expected_chunk[i], 1e-5) << c.name;
  }
}

TEST(AutoGain, ScaledSamplesAreClamped) {
  AutoGain g = gain_of(1.0F);
  std::vector<float> chunk(1000, 0.0F);
  chunk[0] = 0.5F;  // rms 0.0158: aimed 4.0, new gain 2.5
  EXPECT_FLOAT_EQ(g.apply(chunk, 0.0F), 2.5F);
  // 0.5 * 2.5 would be 1.25, so the sample is held at full scale while the returned gain stays
  // 2.5.
  EXPECT_EQ(chunk[0], 1.0F);
}

TEST(AutoGain, DisabledEmptyAndNotFinite) {
  AutoGain g = gain_of(2.0F);
  g.enabled = false;
  std::vector<float> chunk = {0.5F};
  // Returns 1, the gain really applied, and not the stored 2. The stored gain is kept for when the
  // stage is switched on again.
  EXPECT_EQ(g.apply(chunk, 0.0F), 1.0F);
  EXPECT_EQ(chunk[0], 0.5F);
  EXPECT_EQ(g.gain, 2.0F);
  g.enabled = true;
  EXPECT_EQ(g.apply({}, 0.0F), 1.0F);
  EXPECT_EQ(g.gain, 2.0F);

  // NaN and infinities must not poison the gain of the stream.
  std::vector<float> bad = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 0.1F,
                            -0.1F};
  const float used = g.apply(bad, 0.0F);
  EXPECT_TRUE(std::isfinite(used));
  EXPECT_TRUE(std::isfinite(g.gain));
  for (float v : bad) EXPECT_TRUE(std::isfinite(v) && v >= -1.0F && v <= 1.0F);
  // Clamping alone would let NaN through, since every comparison with it is false; it has to be
  // replaced by silence explicitly.
  EXPECT_EQ(bad[0], 0.0F);
}

TEST(TranscriptTail, SizedForTheScript) {
  std::u32string kana40;
  // Forty different characters, so a tail taken from the wrong place can't match by chance.
  // substr(16) leaves the last 24.
  for (char32_t c = 0x3041; c < 0x3041 + 40; ++c) kana40.push_back(c);
  struct Case {
    const char* name;
    std::string in;
    std::optional<std::string> expected;
  };
  // Fifteen words lose their first five, and the blanks between words collapse. In the "GG" row
  // the last letter is kana, so the limit counts characters, and the short text stays whole. Text
  // without a letter or digit gives no tail at all.
  const std::vector<Case> cases = {
      {"no-space script, last 24 characters", encode(kana40), encode(kana40.substr(16))},
      {"short no-space text whole", " \u4F60\u597D\u3002 ", "\u4F60\u597D\u3002"},
      {"english, last ten words",
       "one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen.",
       "six seven eight nine ten eleven twelve thirteen fourteen fifteen."},
      {"words joined by single blanks", "  a\t\tb \n c  ", "a b c"},
      {"punctuation only", "?!... \u3002", std::nullopt},
      {"empty", "", std::nullopt},
      {"tail starting with punctuation loses it", "\u2014 ok", "ok"},
      {"last letter decides the script", "GG \u52DD\u3063\u305F\uFF01", "GG \u52DD\u3063\u305F\uFF01"},
      {"digits beyond ASCII count", "-- \u00B2", "\u00B2"},
  };
  for (const auto& c : cases) EXPECT_EQ(transcript_tail(c.in), c.expected) << c.name;
}

TEST(DecoderContext, OneSlotPerThread) {
  kavrel::asr::set_decoder_context("left over");
  EXPECT_EQ(kavrel::asr::current_decoder_context(), "left over");
  EXPECT_EQ(kavrel::asr::current_decoder_context(), "left over");  // reading keeps it
  // Starts with a value so that the empty result proves the other thread really read its own slot.
  // The join must come before the check, as the thread writes to this local variable.
  std::optional<std::string> seen_elsewhere = "unset";
  std::thread([&] { seen_elsewhere = kavrel::asr::current_decoder_context(); }).join();
  EXPECT_EQ(seen_elsewhere, std::nullopt);
  // Clears the slot, which would otherwise keep its text for later code on this thread.
  kavrel::asr::set_decoder_context(std::nullopt);
  EXPECT_EQ(kavrel::asr::current_decoder_context(), std::nullopt);
}

TEST(ConsensusHypothesis, AgreementSupportAndLength) {
  const std::vector<Hypothesis> same3 = {{{1, 2, 3}, "first"}, {{1, 2, 3}, "second"}, {{1, 2, 3}, "third"}};
  // Both sequences have support 2. {1} wins because it appeared first, but its text is "d", from
  // its latest occurrence.
  const std::vector<Hypothesis> tie = {{{1}, "a"}, {{2, 2}, "b"}, {{2, 2}, "c"}, {{1}, "d"}};
  const std::vector<Hypothesis> split = {{{7}, "x"}, {{8}, "y"}};
  struct Case {
    const char* name;
    std::uint64_t support, length;
    const std::vector<Hypothesis>* window;
    std::optional<Consensus> expected;
  };
  const std::vector<Hypothesis> empty;
  // The vote compares token sequences, not texts. The second number in Consensus is the length of
  // the winning sequence, and 42 is handed through from the call. An empty window gives no result
  // even when both minimums are 0.
  const std::vector<Case> cases = {
      {"three identical, text of the latest", 2, 1, &same3, Consensus{42, 3, "third"}},
      {"too short", 2, 4, &same3, std::nullopt},
      {"not enough support", 4, 1, &same3, std::nullopt},
      {"tie keeps the earlier sequence", 2, 1, &tie, Consensus{42, 1, "d"}},
      {"no agreement", 2, 1, &split, std::nullopt},
      {"single support suffices when asked", 1, 1, &split, Consensus{42, 1, "x"}},
      {"empty window", 0, 0, &empty, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(consensus_hypothesis(c.support, c.length, *c.window, 42), c.expected) << c.name;
  }
}

}  // namespace
