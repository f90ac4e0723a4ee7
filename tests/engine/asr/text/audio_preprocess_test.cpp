#include "engine/asr/text/audio_preprocess.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

using kavrel::asr::processing::AudioPreprocessSettings;
using kavrel::asr::processing::pre_emphasis;
using kavrel::asr::processing::preprocess_audio;

TEST(PreprocessAudio, StepsInOrder) {
  struct Case {
    const char* name;
    std::vector<float> in;
    AudioPreprocessSettings s;
    std::vector<float> expected;
  };
  AudioPreprocessSettings dc;
  dc.remove_dc = true;
  AudioPreprocessSettings norm;
  norm.normalize_rms = true;
  norm.target_rms = 0.5F;
  AudioPreprocessSettings loud;
  loud.normalize_rms = true;
  loud.target_rms = 1.0F;
  AudioPreprocessSettings emph;
  emph.apply_pre_emphasis = true;
  emph.pre_emphasis = 0.5F;
  AudioPreprocessSettings gate;  // frames of 2 samples at 200 Hz
  gate.apply_gate = true;
  gate.sample_rate = 200;
  gate.gate_rms = 0.1F;
  AudioPreprocessSettings dc_then_emph = emph;
  dc_then_emph.remove_dc = true;

  const std::vector<Case> cases = {
      {"offset removed", {0.3F, 0.3F, 0.3F}, dc, {0, 0, 0}},
      {"zeros stay zeros", {0, 0, 0, 0}, norm, {0, 0, 0, 0}},
      {"scaled to the target and clipped", {0.1F, -0.1F, 0.1F, -0.1F}, norm, {0.5F, -0.5F, 0.5F, -0.5F}},
      {"clipped input scaled and clipped at one", {0.2F, -0.2F, 2.0F}, loud,
       {0.2F / std::sqrt(4.08F / 3), -0.2F / std::sqrt(4.08F / 3), 1.0F}},
      {"pre-emphasis uses the block before it", {1.0F, 1.0F, 0.0F}, emph, {1.0F, 0.5F, -0.5F}},
      {"quiet frame gated, last short frame too", {0.05F, 0.05F, 0.5F, 0.5F, 0.01F}, gate, {0, 0, 0.5F, 0.5F, 0}},
      {"dc removal before pre-emphasis", {1.0F, 3.0F}, dc_then_emph, {-1.0F, 1.5F}},
      {"not finite is silence", {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 0.2F},
       {}, {0, 0, 0.2F}},
      {"empty", {}, norm, {}},
  };
  for (const auto& c : cases) {
    const auto out = preprocess_audio(c.in, c.s);
    ASSERT_EQ(out.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], c.expected[i], 1e-4) << c.name << " at " << i;
  }
}

TEST(PreEmphasis, BlocksChainLikeOneBlock) {
  const std::vector<float> all = {0.1F, 0.4F, -0.3F, 0.8F, 0.2F, -0.6F, 0.05F};
  const auto whole = pre_emphasis(all, true, 0.97F, 0.25F);
  const auto first = pre_emphasis(std::span(all).first(3), true, 0.97F, 0.25F);
  const auto second = pre_emphasis(std::span(all).subspan(3), true, 0.97F, first.second);
  std::vector<float> joined = first.first;
  joined.insert(joined.end(), second.first.begin(), second.first.end());
  EXPECT_EQ(joined, whole.first);
  EXPECT_EQ(whole.second, 0.05F);
  EXPECT_FLOAT_EQ(whole.first[0], 0.1F - 0.97F * 0.25F);

  const auto off = pre_emphasis(all, false, 0.97F, 0.25F);
  EXPECT_FLOAT_EQ(off.first[0], 0.1F);  // the previous sample is ignored when disabled
  const auto empty = pre_emphasis({}, true, 0.97F, 0.25F);
  EXPECT_TRUE(empty.first.empty());
  EXPECT_EQ(empty.second, 0.25F);
  EXPECT_EQ(pre_emphasis({}, false, 0.97F, 0.25F).second, 0.0F);
}

}  // namespace
