/*
 * Checks the signal steps applied to synthesized speech: a zero-phase high-pass filter, resampling
 * in fixed chunks, and time stretching. The inputs are generated tones, so expected results can be
 * computed directly, by a second filter in double precision, by a tone at the new rate, or by
 * comparing the streamed form with the one-shot form. Edge cases such as short buffers, a rate of
 * 0 and speeds out of range are tested beside the normal ones.
 */
#include "engine/tts/output/voice_out_audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace kavrel::tts::voice_out {
namespace {

std::vector<float> tone(std::size_t n, double hz, double rate, double amplitude = 0.5) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  }
  return out;
}

double rms(std::span<const float> x) {
  double sum = 0;
  for (const float v : x) sum += static_cast<double>(v) * v;
  return x.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(x.size()));
}

// The filter worked out from the analog prototype s^2 / (s^2 + sqrt2 wc s + wc^2) under the bilinear
// transform s = 2 fs (z - 1) / (z + 1), with the cut-off prewarped, run forward and backward in double.
std::vector<double> reference_high_pass(const std::vector<float>& in, double fs) {
  // The tangent prewarps the cut-off: the bilinear transform bends the frequency axis, and without
  // it the corner would not fall exactly on 75 Hz.
  const double wc = 2.0 * fs * std::tan(std::numbers::pi * 75.0 / fs);
  const double c = 2.0 * fs;
  const double d0 = c * c + std::numbers::sqrt2 * wc * c + wc * wc;
  // Multiplying out by (1 + 1/z) squared and dividing by d0 makes the leading denominator
  // coefficient 1, so the recursion below needs no division.
  const double b[3] = {c * c / d0, -2.0 * c * c / d0, c * c / d0};
  const double a[3] = {1.0, (2.0 * wc * wc - 2.0 * c * c) / d0, (c * c - std::numbers::sqrt2 * wc * c + wc * wc) / d0};
  // Terms before the first sample are left out, so the filter starts from rest. The argument is a
  // copy and the output a separate buffer, because the recursion needs the unfiltered x[j - 1] and
  // x[j - 2].
  auto run = [&](std::vector<double> x) {
    std::vector<double> y(x.size());
    for (std::size_t j = 0; j < x.size(); ++j) {
      y[j] = b[0] * x[j];
      if (j >= 1) y[j] += b[1] * x[j - 1] - a[1] * y[j - 1];
      if (j >= 2) y[j] += b[2] * x[j - 2] - a[2] * y[j - 2];
    }
    return y;
  };
  std::vector<double> y = run(std::vector<double>(in.begin(), in.end()));
  // Filtering the reversed signal delays it the other way, which cancels the phase shift of the
  // first pass. The gain is applied twice.
  std::ranges::reverse(y);
  y = run(std::move(y));
  std::ranges::reverse(y);
  return y;
}

TEST(VoiceOutAudio, HighPassMatchesTheFilterComputedDirectly) {
  for (const std::uint32_t fs : {16000U, 24000U, 48000U}) {
    std::vector<float> x = tone(3000, 40.0, fs);
    const std::vector<float> click = tone(3000, 900.0, fs, 0.2);
    // The single spike at sample 1500 excites all frequencies, so an error in any coefficient
    // shows up around it, not only at the two tones.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += click[i] + (i == 1500 ? 0.7F : 0.0F);
    const std::vector<double> expected = reference_high_pass(x, fs);
    high_pass_zero_phase(x, fs);
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(x[i], expected[i], 2e-5) << "rate " << fs << " at " << i;
  }
}

TEST(VoiceOutAudio, HighPassRemovesRumbleAndKeepsSpeechInPhase) {
  const double fs = 24000;
  std::vector<float> rumble = tone(48000, 20.0, fs);
  high_pass_zero_phase(rumble, 24000);
  // The ratio 20/75 to the fourth power is about 0.005, which is roughly the gain left after both
  // passes, so the limit of 0.01 holds with room. The first and last 12000 samples are skipped
  // because the filter settles there.
  EXPECT_LT(rms(std::span(rumble).subspan(12000, 24000)), 0.5 / std::sqrt(2.0) * 0.01);  // >40 dB down at 20 Hz

  const std::vector<float> voice = tone(48000, 1000.0, fs);
  std::vector<float> filtered = voice;
  high_pass_zero_phase(filtered, 24000);
  // No phase shift: sample for sample the middle is the input.
  for (std::size_t i = 12000; i < 36000; ++i) ASSERT_NEAR(filtered[i], voice[i], 2e-3) << i;
}

TEST(VoiceOutAudio, HighPassLeavesTooShortBuffersAndRateZeroAlone) {
  const std::vector<float> fifteen(15, 0.25F);
  std::vector<float> x = fifteen;
  high_pass_zero_phase(x, 24000);
  EXPECT_EQ(x, fifteen);
  // Sixteen samples are the shortest buffer that is filtered. A constant is pure 0 Hz, so the
  // filter must change it, and an untouched buffer is easy to tell.
  std::vector<float> sixteen(16, 0.25F);
  high_pass_zero_phase(sixteen, 0);
  EXPECT_EQ(sixteen, std::vector<float>(16, 0.25F));
  high_pass_zero_phase(sixteen, 24000);
  EXPECT_NE(sixteen, std::vector<float>(16, 0.25F));
}

TEST(VoiceOutAudio, ResampleBufferGivesWholeChunksOfTheTargetRate) {
  struct Case {
    std::size_t samples;
    std::uint32_t from, to;
    std::size_t expected;
  };
  // Input is padded to whole chunks of 1024: 1500 samples become 2048 and give 4096 at twice the
  // rate, and 1000 at an equal rate give 1024. A third of 1024 is 341, but 3072 samples give 1024
  // and not 3 * 341 = 1023, so the fraction is carried from chunk to chunk.
  for (const Case& c : {Case{1500, 24000, 48000, 4096}, Case{1024, 48000, 16000, 341}, Case{3072, 48000, 16000, 1024},
                        Case{2048, 22050, 44100, 4096}, Case{0, 24000, 48000, 0}, Case{1000, 16000, 16000, 1024}}) {
    auto out = resample_buffer(tone(c.samples, 300.0, c.from), c.from, c.to);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->size(), c.expected) << c.samples << " " << c.from << "->" << c.to;
  }
  auto bad = resample_buffer(tone(100, 300.0, 24000), 0, 48000);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("rate of 0"), std::string::npos);
}

TEST(VoiceOutAudio, ResamplerStreamsTheToneAtTheNewRateInProportionalChunks) {
  auto made = Resampler::create(24000, 48000);
  ASSERT_TRUE(made.has_value()) << made.error();
  Resampler resampler = std::move(*made);
  const std::vector<float> in = tone(1024 * 60, 440.0, 24000);
  std::vector<float> out;
  for (std::size_t at = 0; at < in.size(); at += 1024) {
    auto part = resampler.process(std::span(in).subspan(at, 1024));
    ASSERT_TRUE(part.has_value()) << part.error();
    ASSERT_EQ(part->size(), 2048U);
    out.insert(out.end(), part->begin(), part->end());
  }
  EXPECT_EQ(resampler.late_chunks(), 0U);
  // After the delay the output is the same tone at 48 kHz: find the delay, then compare.
  const std::vector<float> want = tone(out.size(), 440.0, 48000);
  std::size_t best_lag = 0;
  double best = -1;
  // The lag with the largest correlation is taken as the delay. Starting at 20000 keeps i - lag
  // from wrapping below zero for lags up to 4095. The tone repeats, so the lag may be off by whole
  // periods, which does not matter for the comparison.
  for (std::size_t lag = 0; lag < 4096; ++lag) {
    double dot = 0;
    for (std::size_t i = 20000; i < 40000; ++i) dot += static_cast<double>(out[i]) * want[i - lag];
    if (dot > best) best = dot, best_lag = lag;
  }
  for (std::size_t i = 20000; i < 100000; ++i) ASSERT_NEAR(out[i], want[i - best_lag], 0.01) << i;

  // A streaming call takes a full chunk of 1024; 100 samples are refused rather than padded.
  auto wrong = resampler.process(std::span(in).subspan(0, 100));
  EXPECT_FALSE(wrong.has_value());
}

TEST(VoiceOutStretch, SpeedsSetTheHopAndTolerance) {
  struct Case {
    float speed;
    std::size_t hop, tolerance;
  };
  // The speed is held within 0.5 to 2 and the hop is 512 times it, rounded down: 1.02 gives 522.
  // The tolerances fit the distance from 512 less one, at most 300: 522 gives 9, 768 gives 255,
  // and 1024 would give 511 but is capped.
  for (const Case& c : {Case{2.0F, 1024, 300}, Case{3.0F, 1024, 300}, Case{0.5F, 256, 255}, Case{0.2F, 256, 255},
                        Case{1.02F, 522, 9}, Case{1.5F, 768, 255}}) {
    const StreamStretcher s(c.speed);
    EXPECT_FALSE(s.bypass()) << c.speed;
    EXPECT_EQ(s.input_hop(), c.hop) << c.speed;
    EXPECT_EQ(s.tolerance(), c.tolerance) << c.speed;
  }
  const std::vector<float> in = tone(20000, 230.0, 24000);
  // Speeds within about one percent of 1, and NaN, return the input as it is, while 1.02 already
  // stretches.
  for (const float speed : {1.01F, 0.99F, NAN}) EXPECT_EQ(time_stretch(in, speed), in) << speed;
  EXPECT_NE(time_stretch(in, 1.02F), in);
  EXPECT_EQ(time_stretch(in, 3.0F), time_stretch(in, 2.0F));
  EXPECT_EQ(time_stretch(in, 0.2F), time_stretch(in, 0.5F));
  const std::vector<float> short_clip = tone(4095, 230.0, 24000);
  EXPECT_EQ(time_stretch(short_clip, 2.0F), short_clip);
}

TEST(VoiceOutStretch, StreamingAgreesWithTheOneShotFormAndEndsOnSound) {
  std::vector<float> in = tone(30000, 190.0, 24000);
  in.resize(34000, 0.0F);  // a silent tail is trimmed from either form
  for (const float speed : {0.6F, 1.3F, 2.0F}) {
    const std::vector<float> whole = time_stretch(in, speed);
    StreamStretcher stream(speed);
    std::vector<float> out;
    for (std::size_t at = 0; at < in.size(); at += 1000) {
      auto part = stream.push(std::span(in).subspan(at, std::min<std::size_t>(1000, in.size() - at)));
      out.insert(out.end(), part.begin(), part.end());
    }
    // The end may be empty if the pushes have already given everything, so its last sample is
    // looked at only when there is one.
    auto tail = stream.finish();
    if (!tail.empty()) {
      EXPECT_GE(std::abs(tail.back()), 1e-6F) << speed;
    }
    out.insert(out.end(), tail.begin(), tail.end());
    ASSERT_FALSE(whole.empty());
    EXPECT_GE(std::abs(whole.back()), 1e-6F) << speed;
    // The same frames are chosen: the outputs agree up to the one-shot form's closing frame.
    const std::size_t common = std::min(out.size(), whole.size()) - 2048;
    // The last 2048 samples are left out, because the two forms may close differently.
    for (std::size_t i = 0; i < common; ++i) ASSERT_NEAR(out[i], whole[i], 1e-5) << speed << " at " << i;
  }
  // Less than a frame gives nothing until the end; less than a frame in all comes out unchanged.
  const std::vector<float> bit = tone(800, 190.0, 24000);
  StreamStretcher small(1.5F);
  EXPECT_TRUE(small.push(bit).empty());
  // With less than a frame in total there is nothing to overlap, so the held samples come back
  // exactly, and a second finish() has nothing left to give.
  EXPECT_EQ(small.finish(), bit);
  EXPECT_TRUE(small.finish().empty());
  StreamStretcher two(1.5F);
  EXPECT_TRUE(two.push(bit).empty());
  // The stretcher now holds 1600 samples, which at speed 1.5 should give about 1067, hence the
  // limit of 1000 below.
  std::vector<float> got = two.push(bit);
  const std::vector<float> rest = two.finish();
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_GT(got.size(), 1000U);  // two pieces of 800 make frames: nothing is lost to the wait
}

}  // namespace
}  // namespace kavrel::tts::voice_out
