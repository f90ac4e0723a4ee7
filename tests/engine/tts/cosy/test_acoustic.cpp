// The acoustic stage on the real ONNX Runtime, over synthetic models whose
// bodies are closed forms (tests/support/models/cosy_acoustic_models.py). The
// results are checked against the same maths done directly here: the front's
// formulas, the noise draws, ten Euler steps with the guidance formula and the
// vocoder's formula over the padded mel.

#include "engine/tts/cosy/acoustic.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "engine/tts/synthesis/synthesis_cancel.h"
#include "engine/tts/voiceprint/voiceprint.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/process_threads.h"
#include "tests/engine/tts/cosy_test_models.h"

namespace kavrel::tts::cosy {
namespace {

namespace fs = std::filesystem;
using acoustic::kMelBands;

// The stage and the direct computation must both start from this seed, because their noise is
// compared draw by draw.
constexpr std::uint64_t kSeed = 20261220;

class AcousticStage : public ::testing::Test {
 protected:
  // Without the generated models no test here can mean anything, so an empty folder fails the
  // whole suite at once.
  static void SetUpTestSuite() { ASSERT_FALSE(test_models::folder().empty()); }
  static fs::path model(const std::string& name) { return test_models::model(name); }

  static AcousticModelPaths paths(bool with_dynamic = true) {
    return {model("flow_front.onnx"), model("flow_estimator.onnx"), model("hift.onnx"),
            with_dynamic ? std::optional{model("flow_estimator.dynamic.onnx")} : std::nullopt};
  }

  static AcousticSessions open_cpu(bool with_dynamic = true) {
    auto opened = acoustic::open_with(paths(with_dynamic), ExecutionChoice::Cpu);
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().text());
    // On failure the sessions come back empty, and running a model through them would crash; the
    // failure itself is already recorded by the EXPECT above.
    return opened ? std::move(*opened) : AcousticSessions{};
  }

  static std::unique_ptr<inference::Session> session_of(const std::string& name) {
    auto opened = acoustic::open_session(model(name), ExecutionChoice::Cpu);
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().text());
    return opened ? std::move(*opened) : nullptr;
  }

};

// Builds a repeatable speaker with an embedding of the accepted size. Its values repeat every 37
// entries, from -0.2 to 0.16, so neighbouring mel rows get different offsets. With both counts at
// zero the sentence has no prompt.
SpeakerConditioning speaker(std::size_t prompt_tokens, std::size_t prompt_frames) {
  SpeakerConditioning s;
  s.embedding.resize(acoustic::kEmbeddingSize);
  for (std::size_t i = 0; i < s.embedding.size(); ++i) s.embedding[i] = 0.01F * static_cast<float>(i % 37) - 0.2F;
  for (std::size_t i = 0; i < prompt_tokens; ++i) s.prompt_tokens.push_back(static_cast<std::int32_t>(100 + i));
  s.prompt_features.resize(prompt_frames * kMelBands);
  for (std::size_t i = 0; i < s.prompt_features.size(); ++i) {
    s.prompt_features[i] = std::sin(0.1F * static_cast<float>(i)) * 0.3F;
  }
  return s;
}

std::vector<std::int32_t> new_tokens(std::size_t count) {
  std::vector<std::int32_t> tokens;
  // Scatters the tokens repeatably over 0 to 6560: the first three are 0, 1358 and 2716. Differing
  // neighbours make a shifted or swapped token visible in the mel.
  for (std::size_t i = 0; i < count; ++i) tokens.push_back(static_cast<std::int32_t>((i * 7919) % 6561));
  return tokens;
}

// One standard normal value computed in double from two of the generator's words.
double reference_normal(ChaChaRng& rng) {
  // The top 24 bits divided by 2^24 give a value from 0 up to but not including 1; the word
  // 0x80000000 gives 0.5. The two words are taken in separate statements because their order
  // matters.
  const double u1 = static_cast<double>(rng.next_u32() >> 8) / 16777216.0;
  const double u2 = static_cast<double>(rng.next_u32() >> 8) / 16777216.0;
  // The lower bound on u1 keeps the logarithm finite when the word gives 0, and limits a draw to
  // about 5.68 in size.
  return std::sqrt(-2.0 * std::log(std::max(u1, 1e-7))) * std::cos(2.0 * 3.14159265358979323846 * u2);
}

struct Expected {
  // Stored row after row, so frame k of row r is at r * G + k. G counts the generated frames only,
  // without the prompt's.
  std::vector<double> mel;      // 80 x G
  std::vector<double> samples;  // G x 480
};

// The stage done directly: `velocity_scale` is 1 for the static estimator and
// 0.5 for the dynamic one.
Expected reference(const SpeakerConditioning& s, const std::vector<std::int32_t>& tokens, double velocity_scale) {
  std::vector<std::int32_t> all = s.prompt_tokens;
  all.insert(all.end(), tokens.begin(), tokens.end());
  // Each token, the prompt's included, makes two mel frames. With 10 prompt tokens and 50 new ones
  // there are 120 frames; the 20 prompt frames are dropped later, which leaves 100.
  const std::size_t m = 2 * all.size();
  const std::size_t fp = s.prompt_features.size() / kMelBands;
  double feat_sum = 0;
  for (const float v : s.prompt_features) feat_sum += v;
  // f / 2 gives both frames of a token the same value: for token 100, row 40 is 1 + 0.04 - 0.04 =
  // 1 in both.
  auto mu = [&](std::size_t r, std::size_t f) { return 0.01 * all[f / 2] + (0.001 * static_cast<double>(r) - 0.04); };
  auto cond = [&](std::size_t r, std::size_t f) { return 0.5 * mu(r, f) + 0.001 * feat_sum; };

  ChaChaRng rng = ChaChaRng::from_u64(kSeed);
  // The flow's start covers the prompt's frames too and is drawn before the vocoder's noise.
  // Another order would hand different words of the generator to each of them.
  std::vector<double> x(kMelBands * m);
  for (double& v : x) v = reference_normal(rng);  // row by row, frame by frame
  std::vector<double> t(11);
  // The steps grow along the cosine: the first is about 0.012 wide and the last about 0.156.
  for (int i = 0; i <= 10; ++i) t[static_cast<std::size_t>(i)] = 1.0 - std::cos(i / 10.0 * 0.5 * 3.14159265358979323846);
  for (std::size_t i = 0; i < 10; ++i) {
    for (std::size_t r = 0; r < kMelBands; ++r) {
      for (std::size_t f = 0; f < m; ++f) {
        // Updating in place is sound because each value depends only on its own row and frame;
        // both velocities are computed from the old value before it changes.
        double& xv = x[r * m + f];
        const double conditional = velocity_scale * (mu(r, f) + t[i] * cond(r, f) + s.embedding[r] - xv);
        const double unconditional = velocity_scale * (0.0 - xv);  // the second half carries no speaker
        // With a scale of 1 and the conditional target T, the guided velocity comes to 1.7 * T -
        // x. The guidance therefore pulls towards 1.7 times the target, and leaving out either
        // half would change the result.
        xv += (t[i + 1] - t[i]) * (1.7 * conditional - 0.7 * unconditional);
      }
    }
  }
  Expected out;
  // Assumes fewer prompt frames than frames in all; otherwise this subtraction, or the g - 1
  // below, would wrap around.
  const std::size_t g = m - fp;
  const std::size_t h = std::max<std::size_t>(g, 468);
  std::vector<double> mel_in(kMelBands * h);
  for (std::size_t r = 0; r < kMelBands; ++r) {
    for (std::size_t k = 0; k < h; ++k) mel_in[r * h + k] = x[r * m + fp + std::min(k, g - 1)];
    for (std::size_t k = 0; k < g; ++k) out.mel.push_back(x[r * m + fp + k]);
  }
  // The mean runs over the padded input. With 100 generated frames the last one counts 369 times,
  // once for itself and 368 times as padding, so padding with zeros would give other samples.
  const double mel_mean = std::accumulate(mel_in.begin(), mel_in.end(), 0.0) / static_cast<double>(mel_in.size());
  std::vector<double> noise0(h * 480);
  for (std::size_t k = 0; k < h * 480; ++k) {
    // Nine values are drawn for each output sample, 4320 for a frame, though the formula uses only
    // the first. The other eight must be drawn as well, or each later sample would get the wrong
    // noise.
    for (std::size_t ch = 0; ch < 9; ++ch) {
      const double v = reference_normal(rng);
      if (ch == 0) noise0[k] = v;
    }
  }
  // Sample k belongs to frame k / 480. Only the generated frames are kept, so the audio made from
  // padding is cut off.
  for (std::size_t k = 0; k < g * 480; ++k) out.samples.push_back(mel_in[k / 480] + 0.001 * noise0[k] + 0.1 * mel_mean);
  return out;
}

void expect_near_all(const std::vector<float>& got, const std::vector<double>& want, double tolerance,
                     const char* what) {
  // A size mismatch leaves only this helper; the calling test goes on with its next check.
  ASSERT_EQ(got.size(), want.size()) << what;
  std::size_t bad = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::abs(got[i] - want[i]) > tolerance) {
      // Prints the first three differences and counts the rest, so that a broken formula does not
      // fill the log with hundreds of thousands of lines.
      if (++bad <= 3) ADD_FAILURE() << what << "[" << i << "] = " << got[i] << ", expected " << want[i];
    }
  }
  EXPECT_EQ(bad, 0U) << what;
}

TEST(AcousticMaths, StandardNormalTakesTwoWordsPerDraw) {
  ChaChaRng a = ChaChaRng::from_u64(7);
  ChaChaRng b = ChaChaRng::from_u64(7);
  // Both generators start alike and must stay in step: if a draw took more or fewer than two
  // words, the values would part from the next draw on. 200 draws use 400 words, a little over six
  // refills. The tolerance covers float against double.
  for (int i = 0; i < 200; ++i) {  // crosses the 64-word refills
    const float got = acoustic::standard_normal(a);
    EXPECT_NEAR(got, reference_normal(b), 2e-5) << i;
  }
}

TEST(AcousticMaths, ASentencesWorthOfNoiseStaysPinnedBitForBit) {
  // The vocoder's noise of a short sentence (468 frames x 4320 values): every value equal, bit for
  // bit, to the draw's formula in f32 on the next two words, and the whole run pinned by a hash of
  // the values' bits (FNV-1a), so that no change in how the draws are made changes the audio a
  // seed gives.
  ChaChaRng drawn = ChaChaRng::from_u64(3);
  // Supplies the raw words for the formula while `drawn` makes the real draws, both from the same
  // seed.
  ChaChaRng words = ChaChaRng::from_u64(3);
  std::uint64_t hash = 0xcbf29ce484222325ull;
  std::size_t unequal = 0;
  for (std::size_t i = 0; i < 468 * 4320; ++i) {
    const float got = acoustic::standard_normal(drawn);
    // A 24-bit integer fits a float exactly, and scaling by a power of two adds no rounding, so
    // the two sides can be compared bit by bit.
    const float u1 = static_cast<float>(words.next_u32() >> 8) * 0x1p-24F;
    const float u2 = static_cast<float>(words.next_u32() >> 8) * 0x1p-24F;
    const float want = std::sqrt(-2.0F * std::log(std::max(u1, 1e-7F))) * std::cos(6.2831855F * u2);
    // Comparing bits also tells 0 from -0. The count goes up only on a difference, because &&
    // stops before it otherwise.
    if (std::bit_cast<std::uint32_t>(got) != std::bit_cast<std::uint32_t>(want) && ++unequal <= 3) {
      ADD_FAILURE() << "draw " << i << " = " << got << ", the formula gives " << want;
    }
    const auto bits = std::bit_cast<std::uint32_t>(got);
    // Takes the low byte first by shifting, so the hash does not depend on the machine's byte
    // order.
    for (int b = 0; b < 4; ++b) {
      hash ^= (bits >> (8 * b)) & 0xffu;
      hash *= 0x100000001b3ull;
    }
  }
  EXPECT_EQ(unequal, 0U);
  // The loop above would miss a change that moved the formula and the draw together, such as other
  // results from log or cos; the fixed hash notices it.
  EXPECT_EQ(hash, 0xcbc335d175c74ccaull) << std::hex << "hash 0x" << hash;
}

TEST(AcousticMaths, AFillGivesTheDrawsOneByOneAndLeavesTheGeneratorWhereTheyWould) {
  // Short fills are drawn in one part, long ones in several (a part is 65,536 values): sizes on
  // and around the part edges, and fills that start mid-buffer.
  for (const std::size_t size : {0UL, 1UL, 777UL, 65'536UL, 65'537UL, 3 * 65'536UL + 5, 468 * 4320UL}) {
    // After 31 words an odd number of the 64 remains, so one draw takes its first word from the
    // old buffer and its second from the new one.
    for (const std::size_t before : {0UL, 31UL}) {
      ChaChaRng one = ChaChaRng::from_u64(11);
      ChaChaRng filled = ChaChaRng::from_u64(11);
      for (std::size_t i = 0; i < before; ++i) {
        one.next_u32();
        filled.next_u32();
      }
      std::vector<float> want(size);
      for (float& v : want) v = acoustic::standard_normal(one);
      // The -1 marks places that the fill might leave unwritten, for instance at the edge between
      // two parts.
      std::vector<float> got(size, -1.0F);
      acoustic::fill_standard_normal(got, filled);
      std::size_t unequal = 0;
      for (std::size_t i = 0; i < size; ++i) {
        if (std::bit_cast<std::uint32_t>(got[i]) != std::bit_cast<std::uint32_t>(want[i]) && ++unequal <= 3) {
          ADD_FAILURE() << size << " values after " << before << " words: [" << i << "] = " << got[i] << ", expected "
                        << want[i];
        }
      }
      EXPECT_EQ(unequal, 0U) << size;
      // Equal values are not enough: the generator must also end at the same word, or whatever is
      // drawn next would differ. For size 0 it must not have moved at all.
      EXPECT_EQ(filled.next_u64(), one.next_u64()) << size << " values after " << before << " words";
    }
  }
}

TEST(AcousticMaths, TimePointsRunFromZeroToOneOnTheCosineSchedule) {
  const std::vector<float> t = acoustic::time_points();
  ASSERT_EQ(t.size(), 11U);
  EXPECT_EQ(t.front(), 0.0F);
  EXPECT_EQ(t.back(), 1.0F);
  // The middle point is about 0.293 and not 0.5, which tells the cosine schedule from an even one.
  EXPECT_NEAR(t[5], 1.0 - std::cos(0.25 * 3.14159265358979323846), 1e-6);
}

TEST_F(AcousticStage, SentencesMatchTheDirectComputation) {
  AcousticSessions sessions = open_cpu();
  ASSERT_TRUE(sessions.front);
  struct Case {
    std::size_t prompt_tokens, prompt_frames, tokens, frames, samples;
  };
  // 100 generated frames are vocoded at the 468-frame minimum (whose padding
  // repeats the last frame: the vocoder's mean over its input sees it); 500
  // frames are vocoded as they are.
  for (const Case c : {Case{10, 20, 50, 100, 48'000}, Case{0, 0, 250, 500, 240'000}, Case{3, 4, 1, 4, 1'920}}) {
    SCOPED_TRACE(::testing::Message() << c.tokens << " tokens after a prompt of " << c.prompt_tokens);
    const SpeakerConditioning s = speaker(c.prompt_tokens, c.prompt_frames);
    const std::vector<std::int32_t> tokens = new_tokens(c.tokens);
    ChaChaRng rng = ChaChaRng::from_u64(kSeed);
    auto out = acoustic::run(sessions, tokens, s, rng);
    ASSERT_TRUE(out.has_value()) << out.error().text();
    // The count is twice all tokens less the prompt's frames: the last case gives 2 * (3 + 1) - 4
    // = 4 frames, and 4 * 480 = 1,920 samples.
    EXPECT_EQ(out->frames, c.frames);
    EXPECT_EQ(out->samples.size(), c.samples);
    const Expected want = reference(s, tokens, 1.0);
    expect_near_all(out->mel, want.mel, 1e-4, "mel");
    expect_near_all(out->samples, want.samples, 1e-4, "samples");
    EXPECT_GE(out->front_ms, 0.0);
    EXPECT_GT(out->flow_ms, 0.0);
    EXPECT_GT(out->vocoder_ms, 0.0);
    // The generator is left past the flow's start and the vocoder's noise (drawn alongside the
    // flow), two words a value, as the next sentence expects it.
    ChaChaRng counted = ChaChaRng::from_u64(kSeed);
    // The noise is drawn for the padded length. In the first case that makes 80 * 120 values for
    // the flow and 468 * 4320 for the vocoder, together 4,062,720 words.
    const std::size_t padded = std::max<std::size_t>(c.frames, 468);
    for (std::size_t i = 0; i < 2 * (kMelBands * (c.prompt_frames + c.frames) + padded * 4320); ++i) counted.next_u32();
    EXPECT_EQ(rng.next_u64(), counted.next_u64());

    // The same generator state gives the same samples.
    ChaChaRng again = ChaChaRng::from_u64(kSeed);
    auto second = acoustic::run(sessions, tokens, s, again);
    ASSERT_TRUE(second.has_value());
    // Exact equality, unlike the tolerance above: noise drawn alongside the flow must not let
    // thread timing into the audio.
    EXPECT_EQ(second->samples, out->samples);
  }
}

TEST_F(AcousticStage, LongRequestsTakeTheDynamicEstimatorOpenedOnce) {
  AcousticSessions sessions = open_cpu();
  const SpeakerConditioning s = speaker(0, 0);
  testing::CapturedLog log(log::Level::info);
  {
    // 768 frames still fit the static shapes.
    const std::vector<std::int32_t> tokens = new_tokens(384);
    ChaChaRng rng = ChaChaRng::from_u64(kSeed);
    auto out = acoustic::run(sessions, tokens, s, rng);
    ASSERT_TRUE(out.has_value()) << out.error().text();
    // The scale shows which estimator ran, 1 for the static and 0.5 for the dynamic one, so
    // matching samples prove the choice as well as the maths.
    expect_near_all(out->samples, reference(s, tokens, 1.0).samples, 1e-4, "768 frames");
    EXPECT_FALSE(sessions.dynamic_estimator);
    EXPECT_FALSE(log.contains("slow path"));
  }
  const std::vector<std::int32_t> tokens = new_tokens(385);  // 770 frames
  // The first round opens the dynamic estimator on demand and the second must reuse it. The log is
  // therefore expected to hold one "opened" line but a "slow path" line for each round.
  for (int round = 0; round < 2; ++round) {
    ChaChaRng rng = ChaChaRng::from_u64(kSeed);
    auto out = acoustic::run(sessions, tokens, s, rng);
    ASSERT_TRUE(out.has_value()) << out.error().text();
    expect_near_all(out->samples, reference(s, tokens, 0.5).samples, 1e-4, "770 frames");
    EXPECT_TRUE(sessions.dynamic_estimator);
  }
  std::size_t opened = 0;
  std::size_t slow = 0;
  for (const std::string& line : log.snapshot()) {
    if (line.find("[TTS] cosy: dynamic estimator opened for a 770-frame request in ") != std::string::npos) ++opened;
    if (line.find("[TTS] cosy: 770 mel frames exceed the fused 768; slow path") != std::string::npos) ++slow;
  }
  EXPECT_EQ(opened, 1U);
  EXPECT_EQ(slow, 2U);
}

TEST_F(AcousticStage, WithoutADynamicEstimatorTheStaticOneTakesTheLargerShape) {
  AcousticSessions sessions = open_cpu(/*with_dynamic=*/false);
  EXPECT_FALSE(sessions.dynamic_estimator_path);
  const SpeakerConditioning s = speaker(0, 0);
  const std::vector<std::int32_t> tokens = new_tokens(400);  // 800 frames
  ChaChaRng rng = ChaChaRng::from_u64(kSeed);
  auto out = acoustic::run(sessions, tokens, s, rng);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  // A scale of 1 shows that the static model did the work, although 800 frames are above the 768
  // at which the dynamic one would take over.
  expect_near_all(out->samples, reference(s, tokens, 1.0).samples, 1e-4, "800 frames");
}

TEST_F(AcousticStage, NoTokensGiveAnEmptyOutputWithoutTouchingTheModels) {
  AcousticSessions none;  // no sessions at all: a model run would crash
  ChaChaRng rng = ChaChaRng::from_u64(kSeed);
  auto out = acoustic::run(none, {}, speaker(4, 8), rng);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->samples.empty());
  EXPECT_TRUE(out->mel.empty());
  EXPECT_EQ(out->frames, 0U);
  EXPECT_EQ(out->paced_ms, 0.0);
  // The generator was not drawn from.
  ChaChaRng fresh = ChaChaRng::from_u64(kSeed);
  EXPECT_EQ(rng.next_u32(), fresh.next_u32());
}

TEST_F(AcousticStage, BadConditioningIsRefused) {
  AcousticSessions sessions = open_cpu();
  struct Case {
    SpeakerConditioning speaker;
    std::string text;
  };
  SpeakerConditioning short_embedding = speaker(2, 4);
  short_embedding.embedding.pop_back();
  SpeakerConditioning ragged_features = speaker(2, 4);
  // One value too many makes 4 * 80 + 1 = 321, which cannot be split into whole frames of 80.
  ragged_features.prompt_features.push_back(0.5F);
  SpeakerConditioning long_prompt = speaker(2, 40);  // 40 prompt frames, 2 x (2 + 3) frames in all
  const std::vector<Case> cases = {
      {short_embedding, "embedding has 191 dims, expected 192"},
      {ragged_features, "ShapeError/IncompatibleShape: incompatible shapes"},
      {long_prompt, "prompt has 40 mel frames, more than the 10 of the request"},
  };
  for (const Case& c : cases) {
    ChaChaRng rng = ChaChaRng::from_u64(kSeed);
    auto out = acoustic::run(sessions, new_tokens(3), c.speaker, rng);
    ASSERT_FALSE(out.has_value()) << c.text;
    EXPECT_EQ(out.error().kind(), AcousticError::Kind::Message);
    EXPECT_EQ(out.error().text(), c.text);
  }
}

TEST_F(AcousticStage, ModelsThatBreakTheirContractAreRefused) {
  struct Case {
    const char* file;
    // A pointer to member names the session to replace, so each case breaks one model and keeps
    // the other two working.
    std::unique_ptr<inference::Session> AcousticSessions::*slot;
    std::string text;
  };
  // 5 tokens: 10 mel frames.
  const std::vector<Case> cases = {
      {"front_frames3.onnx", &AcousticSessions::front, "front produced 15 mel frames for 5 tokens"},
      {"front_rank2.onnx", &AcousticSessions::front, "front output \"mu\" has shape [80, 10], expected [1, 80, 10]"},
      {"front_spks79.onnx", &AcousticSessions::front, "front output \"spks\" holds 79 f32 values, expected 80"},
      {"front_cond40.onnx", &AcousticSessions::front,
       "front output \"cond\" has shape [1, 40, 10], expected f32 [1, 80, 10]"},
      {"estimator_rows40.onnx", &AcousticSessions::estimator,
       "estimator output has shape [2, 40, 768], expected f32 [2, 80, 768]"},
      {"hift_short.onnx", &AcousticSessions::vocoder,
       "vocoder produced 100 f32 samples for 8 frames, expected at least 3840"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    AcousticSessions sessions = open_cpu();
    sessions.*c.slot = session_of(c.file);
    ChaChaRng rng = ChaChaRng::from_u64(kSeed);
    // One prompt token and four new ones make the 10 frames in the expected texts. Two of them
    // belong to the prompt, so the vocoder owes 8 * 480 = 3,840 samples. The estimator's shape
    // still says 768, the fixed length it is padded to.
    auto out = acoustic::run(sessions, new_tokens(4), speaker(1, 2), rng);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), AcousticError::Kind::Message);
    EXPECT_EQ(out.error().text(), c.text);
  }
}

TEST_F(AcousticStage, ACancelledThreadStopsBeforeTheNextModelRun) {
  AcousticSessions sessions = open_cpu();
  // The flag is set before the run starts, so the result does not depend on timing.
  auto token = std::make_shared<std::atomic<bool>>(true);
  cancel::enter_scope(token);
  ChaChaRng rng = ChaChaRng::from_u64(kSeed);
  auto out = acoustic::run(sessions, new_tokens(4), speaker(1, 2), rng);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().text(), "cancelled");

  // A stale epoch counts as cancelled too; a current one does not.
  token->store(false);
  // Watching the current epoch is not a cancellation; raising the shared epoch afterwards makes
  // the watched one stale.
  cancel::watch_epoch(cancel::synthesis_epoch().load());
  EXPECT_FALSE(cancel::is_cancelled());
  cancel::synthesis_epoch().fetch_add(1);
  EXPECT_TRUE(cancel::is_cancelled());
  // Clears the flag and the watched epoch together. The thread runs later tests too, and a stale
  // epoch left behind would cancel their synthesis.
  cancel::enter_scope(nullptr);
  EXPECT_FALSE(cancel::is_cancelled());
}

// The synthesis models' CPU sessions run no more threads inside one operator than the process has
// processors (at most four): on two cores four spinning pool threads would take the time from
// each other and from the rest of the engine.
TEST_F(AcousticStage, CpuSessionsRunNoMoreOperatorThreadsThanTheProcessHasProcessors) {
  const std::vector<int> cpus = kavrel::testing::allowed_cpus(4);
  // Both ways of opening a session are tried, because each has to limit its own thread pool.
  const struct {
    const char* name;
    std::function<std::unique_ptr<inference::Session>()> open;
  } openers[] = {
      {"acoustic", [] {
         auto s = acoustic::open_session(model("flow_front.onnx"), ExecutionChoice::Cpu);
         return s ? std::move(*s) : nullptr;
       }},
      {"voiceprint", [] {
         auto s = voiceprint::open_session(model("campplus.onnx"));
         return s ? std::move(*s) : nullptr;
       }},
  };
  for (const auto& opener : openers) {
    for (const std::size_t allowed : {std::size_t{1}, std::size_t{2}, std::size_t{4}}) {
      // A machine with fewer processors skips the counts it cannot offer instead of failing.
      if (allowed > cpus.size()) continue;
      SCOPED_TRACE(::testing::Message() << opener.name << " on " << allowed);
      std::unique_ptr<inference::Session> session;  // held open while the threads are counted
      std::size_t started = 0;
      // Opens the session while the process is held to `allowed` processors and counts the threads
      // that start: none are expected on one processor, and three on four.
      ASSERT_TRUE(kavrel::testing::threads_started_on(cpus, allowed, [&] { session = opener.open(); }, started));
      ASSERT_NE(session, nullptr);
      // The calling thread runs operators too: the pool holds one fewer.
      EXPECT_EQ(started + 1, allowed);
    }
  }
}

TEST_F(AcousticStage, OpeningOnTheAcceleratedChoiceFallsBackToCpuSessionsQuietly) {
  testing::CapturedLog log(log::Level::info);
  auto opened = acoustic::open(paths());
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  // The sessions keep the choice they were asked for, and the fallback leaves no "failed" line in
  // the log. The dynamic estimator is only remembered by its path here and is opened when a long
  // request needs it.
  EXPECT_EQ(opened->choice, ExecutionChoice::DirectML);
  EXPECT_TRUE(opened->dynamic_estimator_path);
  EXPECT_FALSE(opened->dynamic_estimator);
  EXPECT_TRUE(log.contains("[TTS] cosy acoustic sessions on DirectML, static shapes fused in "));
  EXPECT_FALSE(log.contains("failed"));
}

TEST_F(AcousticStage, AFailingWarmUpIsTriedOnBothChoices) {
  testing::CapturedLog log(log::Level::warn);
  AcousticModelPaths broken = paths();
  // The other models stay valid, so the failure comes from the estimator. Both log lines are
  // required, which shows that Cpu was tried after DirectML and that an error is returned only
  // when neither works.
  broken.estimator = model("estimator_fails.onnx");
  auto opened = acoustic::open(broken);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), AcousticError::Kind::Ort);
  EXPECT_TRUE(log.contains("[TTS] cosy acoustic on DirectML failed: ort: "));
  EXPECT_TRUE(log.contains("[TTS] cosy acoustic on Cpu failed: ort: "));

  AcousticModelPaths missing = paths();
  missing.vocoder = model("no_such_model.onnx");
  auto absent = acoustic::open_with(missing, ExecutionChoice::Cpu);
  ASSERT_FALSE(absent.has_value());
  // A missing file is reported as the runtime's own error, not as the Message kind used for bad
  // conditioning and broken model outputs.
  EXPECT_EQ(absent.error().kind(), AcousticError::Kind::Ort);
}

}  // namespace
}  // namespace kavrel::tts::cosy
