// The microphone mixdown (dead channels left out, channels that come back let in
// again) and the linear resampler (one sample of delay, seamless across blocks).

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "engine/tts/voiceprint/mic_mixdown.h"

namespace kavrel::tts::voice_out {
namespace {

// `frames` interleaved frames whose channel c holds amplitude levels[c] × a 300 Hz sine at 48 kHz.
std::vector<float> interleaved(std::size_t frames, const std::vector<float>& levels) {
  std::vector<float> out;
  out.reserve(frames * levels.size());
  for (std::size_t f = 0; f < frames; ++f) {
    const float s = std::sin(2.0F * std::numbers::pi_v<float> * 300.0F * static_cast<float>(f) / 48000.0F);
    for (const float level : levels) out.push_back(level * s);
  }
  return out;
}

TEST(MicMixdown, CountsOnlyTheChannelsThatCarrySound) {
  struct Case {
    const char* name;
    std::vector<float> levels;
    float left_share;  // the mono sample as a multiple of channel 0's sample
  };
  const std::vector<Case> cases{
      {"both channels alike", {0.5F, 0.5F}, 1.0F},
      {"a dead right channel is left out (no halved level)", {0.5F, 0.0F}, 1.0F},
      {"a channel at 0.04 % of the energy is left out", {0.5F, 0.01F}, 1.0F},
      {"a quiet channel above 0.1 % is averaged in", {0.5F, 0.25F}, 0.75F},
      {"all silent: every channel counts", {0.0F, 0.0F, 0.0F}, 1.0F},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelPicker picker;
    const auto in = interleaved(480, c.levels);
    const auto mono = downmix_active_channels(picker, in, c.levels.size());
    ASSERT_EQ(mono.size(), 480U);
    for (std::size_t f = 0; f < mono.size(); f += 37) {
      const float left = in[f * c.levels.size()];
      EXPECT_NEAR(mono[f], left * c.left_share, 1e-6F) << "frame " << f;
    }
  }
}

TEST(MicMixdown, MonoIsCopiedAndAPartialFrameIsIgnored) {
  ChannelPicker picker;
  const std::vector<float> mono{0.1F, -0.2F, 0.3F};
  EXPECT_EQ(downmix_active_channels(picker, mono, 1), mono);
  EXPECT_EQ(downmix_active_channels(picker, mono, 0), mono);
  const std::vector<float> stereo{0.2F, 0.4F, -0.2F, -0.4F, 0.9F};  // two frames and a stray sample
  const auto out = downmix_active_channels(picker, stereo, 2);
  ASSERT_EQ(out.size(), 2U);
  EXPECT_FLOAT_EQ(out[0], 0.3F);
  EXPECT_FLOAT_EQ(out[1], -0.3F);
}

TEST(MicMixdown, AChannelThatFallsSilentLeavesAndRejoinsWhenLoudAgain) {
  ChannelPicker picker;
  downmix_active_channels(picker, interleaved(480, {0.5F, 0.5F}), 2);
  // The right channel goes dead: its smoothed energy decays below 0.1 % of the left's.
  for (int i = 0; i < 200; ++i) downmix_active_channels(picker, interleaved(480, {0.5F, 0.0F}), 2);
  ASSERT_EQ(picker.active, (std::vector<bool>{true, false}));
  auto mono = downmix_active_channels(picker, interleaved(480, {0.5F, 0.0F}), 2);
  EXPECT_NEAR(mono[100], interleaved(480, {0.5F, 0.0F})[200], 1e-6F);
  // Back at full level it climbs over 0.4 % within a few blocks and is averaged in again.
  for (int i = 0; i < 10; ++i) downmix_active_channels(picker, interleaved(480, {0.5F, 0.5F}), 2);
  EXPECT_EQ(picker.active, (std::vector<bool>{true, true}));
  // A new channel count starts afresh with every channel active.
  downmix_active_channels(picker, interleaved(48, {0.5F, 0.0F, 0.5F}), 3);
  EXPECT_EQ(picker.active.size(), 3U);
}

TEST(LinearResampler, SameRatePassesTheStreamThroughAcrossBlocks) {
  LinearResampler r(16000, 16000);
  EXPECT_EQ(r.process(std::vector<float>{1, 2, 3}), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(r.process(std::vector<float>{4, 5}), (std::vector<float>{4, 5}));
  // Half the rate up: the first output of a block interpolates from the previous block's last sample.
  LinearResampler up(8000, 16000);
  EXPECT_EQ(up.process(std::vector<float>{2, 4}), (std::vector<float>{2, 3, 4}));
  EXPECT_EQ(up.process(std::vector<float>{6}), (std::vector<float>{5, 6}));
  // After a reset the previous sample is 0 again.
  up.reset(8000, 16000);
  EXPECT_EQ(up.process(std::vector<float>{2}), (std::vector<float>{2}));
}

TEST(LinearResampler, BlocksGiveWhatTheWholeStreamGives) {
  std::vector<float> x(4800);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.01F * static_cast<float>(i));
  struct Case {
    std::uint32_t from, to;
  };
  for (const auto c : {Case{48000, 16000}, Case{44100, 16000}, Case{16000, 24000}, Case{8000, 48000}}) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    LinearResampler whole(c.from, c.to);
    LinearResampler pieces(c.from, c.to);
    const auto expected = whole.process(x);
    std::vector<float> got;
    for (std::size_t at = 0, len = 1; at < x.size(); at += len, len = len * 3 % 997 + 1) {
      const auto n = std::min(len, x.size() - at);
      const auto part = pieces.process(std::span<const float>(x).subspan(at, n));
      got.insert(got.end(), part.begin(), part.end());
    }
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], expected[i], 1e-5F) << i;
    const double want = static_cast<double>(x.size()) * c.to / c.from;
    EXPECT_NEAR(static_cast<double>(expected.size()), want, static_cast<double>(c.to) / c.from + 1.0);
  }
}

TEST(LinearResampler, ARateOfZeroGivesNothing) {
  LinearResampler unset;
  EXPECT_TRUE(unset.process(std::vector<float>{1, 2, 3}).empty());
  LinearResampler no_output(48000, 0);
  EXPECT_TRUE(no_output.process(std::vector<float>{1, 2, 3}).empty());
}

}  // namespace
}  // namespace kavrel::tts::voice_out
