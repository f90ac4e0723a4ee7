// The speech-token sampler: a straightforward reference (full sort, probabilities stored per id)
// drawn from a copy of the same generator agrees with the partial selection on random logits;
// the end-of-speech id is withheld while early, a repeated token is redrawn, ties go to the lower
// id, and logits a broken model gives (NaN, infinities, none) never read outside the vector.

#include "engine/tts/cosy/token_sampler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

#include <gtest/gtest.h>

namespace kavrel::tts::cosy {
namespace {

// Checks sample_token by comparing it with a plain reference and by building logits whose outcome
// is known beforehand. The reference gets a copy of the generator taken before the draw, so both
// read the same random numbers and must agree on the token and on how many numbers were used. The
// remaining tests shape the logits until one candidate dominates, which makes the result the same
// for every seed they try. NaN and infinite logits are checked against fixed answers, not against
// the reference.
constexpr std::size_t kVocab = 6564;

// The rule written out plainly: every probability stored, every candidate sorted.
std::uint32_t reference(const std::vector<float>& logits, const std::vector<std::uint32_t>& accepted, bool early,
                        ChaChaRng& rng, const SamplingParams& params) {
  // While early, the end id is left out of the maximum, the sum and the candidates alike, so the
  // other probabilities still add up to 1.
  const auto allowed = [&](std::size_t id) { return !(early && id == kTokenEndOfSpeech); };
  float top = -INFINITY;
  for (std::size_t i = 0; i < logits.size(); ++i) {
    if (allowed(i)) top = std::max(top, logits[i]);
  }
  std::vector<double> w(logits.size(), 0.0);
  double s = 0.0;
  std::vector<std::uint32_t> ids;
  for (std::size_t i = 0; i < logits.size(); ++i) {
    if (!allowed(i)) continue;
    // Subtracting the top logit makes the largest weight exp(0) = 1, so the exponential can't
    // overflow. Logits 4 and 2 give weights 1 and about 0.135.
    w[i] = std::exp(static_cast<double>(logits[i] - top));
    s += w[i];
    ids.push_back(static_cast<std::uint32_t>(i));
  }
  // The ids were added in rising order and a stable sort keeps that order among equal logits, so
  // the lower id comes first at the top_k cut too.
  std::stable_sort(ids.begin(), ids.end(), [&](auto a, auto b) { return logits[a] > logits[b]; });
  std::vector<std::uint32_t> short_ids;
  std::vector<double> p;
  double run = 0.0;
  for (std::size_t i = 0; i < std::min(ids.size(), params.top_k); ++i) {
    short_ids.push_back(ids[i]);
    p.push_back(w[ids[i]] / s);
    run += p.back();
    // Tested after the candidate is added, so the one that crosses top_p stays in: with top_p 0.8,
    // probabilities 0.5, 0.2, 0.2 keep all three.
    if (run >= params.top_p) break;
  }
  const double total = std::accumulate(p.begin(), p.end(), 0.0);
  // The shift leaves 53 random bits, and 9007199254740992 is 2^53, so the quotient lies in [0, 1).
  // Scaling by total makes up for a shortlist that sums to less than 1.
  double u = total * static_cast<double>(rng.next_u64() >> 11) / 9007199254740992.0;
  // Rounding in the subtractions below can leave u not smaller than the last probability; the last
  // candidate is then the answer.
  std::size_t pick = p.size() - 1;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (u < p[i]) {
      pick = i;
      break;
    }
    u -= p[i];
  }
  const std::uint32_t t = short_ids[pick];
  const std::size_t win = std::min(params.win_size, accepted.size());
  if (std::count(accepted.end() - static_cast<std::ptrdiff_t>(win), accepted.end(), t) < 1) return t;
  // The second draw covers the whole vocabulary minus t, not just the shortlist, and uses raw
  // weights, hence the scale s - w[t]. This number is taken from rng only on this path.
  u = (s - w[t]) * static_cast<double>(rng.next_u64() >> 11) / 9007199254740992.0;
  for (std::size_t i = 0; i < logits.size(); ++i) {
    if (i == t || !allowed(i)) continue;
    if (u < w[i]) return static_cast<std::uint32_t>(i);
    u -= w[i];
  }
  // Reached when no other id has weight: u is 0, and 0 < 0 fails for each of them, so the repeated
  // token stands.
  return t;
}

std::vector<float> random_logits(std::mt19937& gen, float spread) {
  std::normal_distribution<float> normal(0.0f, spread);
  std::vector<float> logits(kVocab);
  for (auto& v : logits) v = normal(gen);
  return logits;
}

TEST(TokenSampler, AgreesWithAPlainReferenceAndReproducesForASeed) {
  std::mt19937 gen(5);
  for (int round = 0; round < 300; ++round) {
    // Spread 1 leaves the probability spread thinly over many ids, while spread 4 gathers it on a
    // few, so shortlists of different shapes are compared.
    auto logits = random_logits(gen, round % 3 == 0 ? 1.0f : 4.0f);
    // Some exact ties, some around the top-k boundary.
    for (int t = 0; t < 40; ++t) logits[gen() % kVocab] = std::round(logits[gen() % kVocab]);
    std::vector<std::uint32_t> accepted;
    // Lengths run from 0 to 14, so the history is sometimes empty, sometimes shorter and sometimes
    // longer than the window.
    for (int i = 0; i < round % 15; ++i) accepted.push_back(static_cast<std::uint32_t>(gen() % kVocab));
    // Make the window hold likely tokens so that the redraw runs often.
    if (round % 2 == 0 && !accepted.empty()) {
      accepted.back() = static_cast<std::uint32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
    }
    const bool early = round % 4 == 1;
    auto rng = ChaChaRng::from_u64(static_cast<std::uint64_t>(round));
    auto copy = rng;
    auto again = rng;
    const auto got = sample_token(logits, accepted, early, rng);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, reference(logits, accepted, early, copy, {})) << "round " << round;
    // Equal tokens alone would not show a needless extra draw, which would shift every later token
    // of a seeded run.
    EXPECT_EQ(rng.next_u64(), copy.next_u64()) << "the same number of draws, round " << round;
    EXPECT_EQ(*sample_token(logits, accepted, early, again), *got);
  }
}

TEST(TokenSampler, EndOfSpeechIsWithheldOnlyWhileEarly) {
  std::vector<float> logits(kVocab, 0.0f);
  logits[kTokenEndOfSpeech] = 30.0f;
  for (std::uint64_t seed = 0; seed < 200; ++seed) {
    auto rng = ChaChaRng::from_u64(seed);
    const auto early = *sample_token(logits, {}, true, rng);
    EXPECT_NE(early, kTokenEndOfSpeech);
    auto rng2 = ChaChaRng::from_u64(seed);
    EXPECT_EQ(*sample_token(logits, {}, false, rng2), kTokenEndOfSpeech);
  }
  // 6562 and 6563 stay allowed while early, also through the redraw.
  logits[6562] = 29.0f;
  auto rng = ChaChaRng::from_u64(1);
  EXPECT_EQ(*sample_token(logits, {}, true, rng), 6562u);
  const std::vector<std::uint32_t> seen = {6562};
  // Token 6562 now has about 0.73 of the weight, below 0.8, so 6563 joins the shortlist. Either
  // 6563 is drawn at once, or 6562 is drawn, found in the history and redrawn with practically all
  // remaining weight on 6563.
  logits[6563] = 28.0f;
  for (std::uint64_t seed = 0; seed < 50; ++seed) {
    auto r = ChaChaRng::from_u64(seed);
    EXPECT_EQ(*sample_token(logits, seen, true, r), 6563u);
  }
}

TEST(TokenSampler, ARecentTokenIsRedrawnUnlessNothingElseHasWeight) {
  std::mt19937 gen(9);
  auto logits = random_logits(gen, 1.0f);
  logits[77] = 12.0f;  // probability near 1: the first draw always gives 77
  // With twelve tokens the window of ten covers indices 2 to 11, so the two placements of 77 below
  // test both sides of its edge.
  std::vector<std::uint32_t> accepted(12, 5);
  accepted[1] = 77;  // outside the window of the last 10: no redraw
  for (std::uint64_t seed = 0; seed < 100; ++seed) {
    auto rng = ChaChaRng::from_u64(seed);
    EXPECT_EQ(*sample_token(logits, accepted, false, rng), 77u);
  }
  accepted[1] = 5;
  accepted[2] = 77;  // the oldest token of the window
  for (std::uint64_t seed = 0; seed < 100; ++seed) {
    auto rng = ChaChaRng::from_u64(seed);
    EXPECT_NE(*sample_token(logits, accepted, false, rng), 77u);
  }
  // At the first step nothing is redrawn.
  auto first = ChaChaRng::from_u64(3);
  EXPECT_EQ(*sample_token(logits, {}, false, first), 77u);

  // The history still holds 77 within the window, so a redraw is due, but the weight left for it
  // is 1 - 1 = 0.
  std::vector<float> lonely(kVocab, -INFINITY);
  lonely[77] = 0.0f;
  auto rng = ChaChaRng::from_u64(0);
  EXPECT_EQ(*sample_token(lonely, accepted, false, rng), 77u);
}

TEST(TokenSampler, TiesGoToTheLowerIdAndADominantCandidateWins) {
  // One candidate with top_p 1 leaves the choice to the ordering alone; a longer shortlist would
  // let the draw return 900 as well.
  const SamplingParams one{.top_p = 1.0, .top_k = 1};
  std::vector<float> logits(kVocab, 0.0f);
  logits[900] = 3.0f;
  logits[40] = 3.0f;
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    auto rng = ChaChaRng::from_u64(seed);
    EXPECT_EQ(*sample_token(logits, {}, false, rng, one), 40u);
  }
  // A first candidate of probability >= 0.8 ends the nucleus alone.
  logits.assign(kVocab, 0.0f);
  // Solves x / (x + 6563) = 0.8 for x = e^logit: x is 26252 and the logit about 10.18. The added
  // 0.01 keeps rounding from dropping it below 0.8 and letting a second candidate in.
  logits[1234] = std::log(0.8f * (kVocab - 1) / 0.2f) + 0.01f;
  for (std::uint64_t seed = 0; seed < 200; ++seed) {
    auto rng = ChaChaRng::from_u64(seed);
    EXPECT_EQ(*sample_token(logits, {}, false, rng), 1234u);
  }
}

TEST(TokenSampler, MalformedLogitsGiveAnInRangeTokenOrAnError) {
  auto rng = ChaChaRng::from_u64(0);
  const auto none = sample_token({}, {}, false, rng);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "no logits to sample from");

  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> with_nan(kVocab, 0.0f);
  for (std::size_t i = 0; i < kVocab; i += 3) with_nan[i] = nan;
  with_nan[10] = nan;
  with_nan[11] = 5.0f;
  for (std::uint64_t seed = 0; seed < 100; ++seed) {
    auto r = ChaChaRng::from_u64(seed);
    // Id 11 has the highest finite logit and is also the recent token, so drawing it leads to the
    // redraw, which has to avoid the NaN entries too.
    const auto id = *sample_token(with_nan, std::vector<std::uint32_t>{11}, false, r);
    ASSERT_LT(id, kVocab);
    EXPECT_FALSE(std::isnan(with_nan[id])) << id;
  }
  const struct {
    std::vector<float> logits;
    std::uint32_t token;
  } cases[] = {
      {std::vector<float>(kVocab, -INFINITY), 0},
      {std::vector<float>(kVocab, nan), 0},
      {[] {
         std::vector<float> v(kVocab, 1.0f);
         v[300] = INFINITY;
         v[200] = INFINITY;
         return v;
       }(),
       200},
      {std::vector<float>{2.5f}, 0},
  };
  for (const auto& c : cases) {
    auto r = ChaChaRng::from_u64(4);
    // Both expected ids, 0 and 200, are in the history, so the answer has to hold even where a
    // repeat would call for a redraw.
    EXPECT_EQ(*sample_token(c.logits, std::vector<std::uint32_t>{0, 200}, false, r), c.token);
  }
}

}  // namespace
}  // namespace kavrel::tts::cosy
