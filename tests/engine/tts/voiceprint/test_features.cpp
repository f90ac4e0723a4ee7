// The acoustic features of enrolment checked against a direct DFT computed here in double
// precision: the FFT plan of each size, and each of the three extractors written out plainly
// (framing, window, DFT, filters, compression, normalisation). Also frame counts, the mirror
// padding, the filter-bank file and banks of the wrong shape.

#include "engine/tts/voiceprint/features.h"

#include <cmath>
#include <fstream>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

#include "tests/support/common/temp_dir.h"

namespace kavrel::tts::cosy::features {
namespace {

// Recomputes each acoustic feature from first principles in double precision and bounds how far
// the float results stray from it. Seeded signals go to the extractor and to the written-out
// arithmetic alike, so the expected values need no stored data. The two mel extractors that take a
// filter bank are fed random banks, which test the matrix product without depending on real filter
// shapes. Their expected values reuse reflect_pad from the code under test, so the padding has its
// own table of cases further down.
constexpr double kPi = std::numbers::pi;

// |X[k]|^2 for k = 0 .. bins - 1 of the frame zero-padded to n, by the definition.
std::vector<double> dft_power(const std::vector<double>& frame, std::size_t n, std::size_t bins) {
  std::vector<double> power(bins);
  for (std::size_t k = 0; k < bins; ++k) {
    double re = 0.0;
    double im = 0.0;
    for (std::size_t i = 0; i < frame.size() && i < n; ++i) {
      const double angle = -2.0 * kPi * static_cast<double>(k * i % n) / static_cast<double>(n);
      re += frame[i] * std::cos(angle);
      im += frame[i] * std::sin(angle);
    }
    power[k] = re * re + im * im;
  }
  return power;
}

// Two sines make strong peaks, and the noise puts energy between them, so that the logs compare
// real values rather than their floors.
std::vector<float> test_signal(std::size_t n, double rate, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> noise(0.0, 0.05);
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    x[i] = static_cast<float>(0.4 * std::sin(2 * kPi * 220 * t) + 0.2 * std::sin(2 * kPi * 1870 * t) + noise(gen));
  }
  return x;
}

// Weights are stored row by row: filter m starts at m * columns. They are random and dense, so
// swapped indices or a dropped bin change the result.
FilterBank random_bank(std::size_t rows, std::size_t columns, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> weight(0.0f, 0.02f);
  FilterBank bank{rows, columns, std::vector<float>(rows * columns)};
  for (auto& v : bank.values) v = weight(gen);
  return bank;
}

// A fatal size mismatch leaves this helper before the loop can index past the shorter vector, but
// the calling test carries on.
void expect_close(const std::vector<float>& got, const std::vector<double>& want, double tolerance) {
  ASSERT_EQ(got.size(), want.size());
  double worst = 0.0;
  for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
  EXPECT_LT(worst, tolerance);
}

TEST(AcousticFeatures, FftPlanOfEachSizeMatchesTheDirectDft) {
  // The sizes factor as 2^4 * 5^2, 2^9 and 2^7 * 3 * 5, so the plan is tried on factors 2, 3 and
  // 5.
  for (const std::size_t n : {400u, 512u, 1920u}) {
    const auto x = test_signal(n == 512 ? 400 : n, 16000, 3);  // 512 is fed 400 samples and zero-padded
    StftPlan plan(n);
    const auto spectrum = plan.transform(x);
    ASSERT_EQ(spectrum.size(), n);
    const auto want = dft_power(std::vector<double>(x.begin(), x.end()), n, n / 2 + 1);
    double peak = 0.0;
    for (const double p : want) peak = std::max(peak, p);
    double worst = 0.0;
    // Real input gives a spectrum whose upper half mirrors the lower, so bins 0 to n / 2 are
    // enough. The error is judged against the strongest bin, because rounding noise can exceed the
    // value of a weak one.
    for (std::size_t k = 0; k <= n / 2; ++k) worst = std::max(worst, std::abs(std::norm(spectrum[k]) - want[k]));
    EXPECT_LT(worst / peak, 1e-5) << "size " << n;
  }
}

TEST(AcousticFeatures, SpeakerFbankMatchesTheDirectComputation) {
  const auto x = test_signal(4000, 16000, 7);
  const auto got = speaker_fbank(x);
  // For 4000 samples this is 3600 / 160 + 1 = 23 frames; a tail too short for a whole frame is
  // dropped, not padded.
  const std::size_t frames = (x.size() - 400) / 160 + 1;
  ASSERT_EQ(got.size(), frames * 80);
  std::vector<double> want(frames * 80);
  for (std::size_t t = 0; t < frames; ++t) {
    std::vector<double> f(x.begin() + t * 160, x.begin() + t * 160 + 400);
    double mean = 0.0;
    for (double v : f) mean += v / 400.0;
    for (double& v : f) v -= mean;
    // Pre-emphasis runs from the end down so that f[i - 1] is still the unfiltered sample. The
    // first sample has no predecessor and stands in for its own, which leaves 1 - 0.97 = 0.03 of
    // it.
    for (std::size_t i = 399; i >= 1; --i) f[i] -= 0.97 * f[i - 1];
    f[0] *= 0.03;
    // A Hann window raised to 0.85. Dividing by 399 makes it symmetric, with zeros at both ends;
    // the other two extractors divide by the full frame length.
    for (std::size_t i = 0; i < 400; ++i) f[i] *= std::pow(0.5 - 0.5 * std::cos(2 * kPi * i / 399.0), 0.85);
    const auto power = dft_power(f, 512, 257);
    for (std::size_t j = 0; j < 80; ++j) {
      // Filter edges are evenly spaced in mel: the first starts at 1127 * ln(1 + 20 / 700) =
      // 31.7486, which is 20 Hz, and each next one starts a step higher.
      const double left = 31.748642 + j * 34.67024;
      double e = 0.0;
      for (std::size_t k = 0; k < 256; ++k) {
        const double mel = 1127.0 * std::log(1.0 + k * 31.25 / 700.0);
        // The smaller of the rising and falling slopes gives a triangle that peaks at 1 one step
        // above left. Outside the triangle it is negative, hence the test for w > 0.
        const double w = std::min((mel - left) / 34.67024, (left + 2 * 34.67024 - mel) / 34.67024);
        if (w > 0) e += w * power[k];
      }
      want[t * 80 + j] = std::log(std::max(e, 1.1920929e-7));
    }
  }
  // Each band's mean over time is removed after the logarithm, which cancels any constant gain in
  // that band.
  for (std::size_t j = 0; j < 80; ++j) {
    double mean = 0.0;
    for (std::size_t t = 0; t < frames; ++t) mean += want[t * 80 + j] / static_cast<double>(frames);
    for (std::size_t t = 0; t < frames; ++t) want[t * 80 + j] -= mean;
  }
  expect_close(got, want, 2e-3);
}

TEST(AcousticFeatures, TokenizerLogMelMatchesTheDirectComputation) {
  const auto x = test_signal(3200, 16000, 11);
  const auto bank = random_bank(128, 201, 2);
  const auto got = tokenizer_log_mel(x, bank);
  ASSERT_TRUE(got.has_value()) << got.error();
  // Padding by 200 on each side would allow (3600 - 400) / 160 + 1 = 21 frames; the extractor
  // returns 20, leaving out the last.
  const std::size_t frames = x.size() / 160;
  const auto padded = reflect_pad(x, 200);
  std::vector<double> want(128 * frames);
  double top = -1e30;
  for (std::size_t t = 0; t < frames; ++t) {
    std::vector<double> f(400);
    for (std::size_t i = 0; i < 400; ++i) f[i] = padded[t * 160 + i] * (0.5 - 0.5 * std::cos(2 * kPi * i / 400.0));
    const auto power = dft_power(f, 400, 201);
    for (std::size_t m = 0; m < 128; ++m) {
      double e = 0.0;
      for (std::size_t k = 0; k < 201; ++k) e += bank.values[m * 201 + k] * power[k];
      // The layout here is band first, then time. The other two extractors put time first.
      want[m * frames + t] = std::log10(std::max(e, 1e-10));
      top = std::max(top, want[m * frames + t]);
    }
  }
  // The floor depends on the maximum over all bands and frames, so this needs a pass of its own.
  // With top = 1, values below -7 are raised to it and the output runs from -0.75 to 1.25.
  for (double& v : want) v = (std::max(v, top - 8.0) + 4.0) / 4.0;
  expect_close(*got, want, 1e-4);
}

TEST(AcousticFeatures, PromptMelMatchesTheDirectComputation) {
  const auto x = test_signal(4800, 24000, 13);
  const auto bank = random_bank(80, 961, 4);
  const auto got = prompt_mel(x, bank);
  ASSERT_TRUE(got.has_value()) << got.error();
  // 720 is (1920 - 480) / 2, so the frame count equals the samples over the hop: (6240 - 1920) /
  // 480 + 1 = 10 = 4800 / 480.
  const auto padded = reflect_pad(x, 720);
  const std::size_t frames = (padded.size() - 1920) / 480 + 1;
  std::vector<double> want(frames * 80);
  for (std::size_t t = 0; t < frames; ++t) {
    std::vector<double> f(1920);
    for (std::size_t i = 0; i < 1920; ++i) f[i] = padded[t * 480 + i] * (0.5 - 0.5 * std::cos(2 * kPi * i / 1920.0));
    const auto power = dft_power(f, 1920, 961);
    for (std::size_t m = 0; m < 80; ++m) {
      double e = 0.0;
      // The filters weigh magnitudes here, not powers, and 1e-9 is added under the root.
      for (std::size_t k = 0; k < 961; ++k) e += bank.values[m * 961 + k] * std::sqrt(power[k] + 1e-9);
      want[t * 80 + m] = std::log(std::max(e, 1e-5));
    }
  }
  expect_close(*got, want, 1e-4);
}

TEST(AcousticFeatures, FrameCountsRangesAndSilence) {
  EXPECT_TRUE(speaker_fbank(std::vector<float>(399, 0.1f)).empty());
  EXPECT_EQ(speaker_fbank(std::vector<float>(400, 0.1f)).size(), 80u);
  const auto second = speaker_fbank(test_signal(16000, 16000, 1));
  ASSERT_EQ(second.size(), 98u * 80u);
  for (std::size_t j = 0; j < 80; ++j) {
    double sum = 0.0;
    for (std::size_t t = 0; t < 98; ++t) sum += second[t * 80 + j];
    EXPECT_NEAR(sum, 0.0, 1e-3) << "band " << j;
  }

  const auto whisper = random_bank(128, 201, 5);
  const auto mel = *tokenizer_log_mel(test_signal(16000, 16000, 2), whisper);
  ASSERT_EQ(mel.size(), 128u * 100u);
  const float top = *std::max_element(mel.begin(), mel.end());
  for (const float v : mel) ASSERT_GE(v, top - 2.0f - 1e-6f);  // (top' - 8 + 4) / 4 = top - 2
  // Less than one hop of audio is a success with no frames, not an error.
  EXPECT_TRUE(tokenizer_log_mel(std::vector<float>(159, 0.0f), whisper)->empty());

  const auto matcha = random_bank(80, 961, 6);
  const auto silence = *prompt_mel(std::vector<float>(24000, 0.0f), matcha);
  ASSERT_EQ(silence.size(), 50u * 80u);
  // Silence stays above the floor: each bin gives sqrt(1e-9), about 3.2e-5, and 961 weights
  // averaging 0.01 bring the sum to about 3e-4.
  for (const float v : silence) ASSERT_GE(v, std::log(1e-5f));
  EXPECT_TRUE(prompt_mel(std::vector<float>(479, 0.0f), matcha)->empty());
}

TEST(AcousticFeatures, BanksOfTheWrongShapeAreRefused) {
  const auto x = test_signal(1600, 16000, 1);
  const FilterBank short_rows = random_bank(80, 201, 1);
  FilterBank inconsistent = random_bank(128, 201, 1);
  inconsistent.values.pop_back();
  // The cast gives both list elements the same pointer type, without which the loop's list would
  // not compile.
  for (const FilterBank* bank : {&short_rows, static_cast<const FilterBank*>(&inconsistent)}) {
    const auto got = tokenizer_log_mel(x, *bank);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().find("filter bank holds"), std::string::npos) << got.error();
  }
  EXPECT_FALSE(prompt_mel(test_signal(2400, 24000, 1), FilterBank{}).has_value());
  // Fewer columns than bins is fine: the filters cover what they hold.
  EXPECT_TRUE(tokenizer_log_mel(x, random_bank(128, 150, 1)).has_value());
}

TEST(AcousticFeatures, ReflectPadMirrorsWithoutRepeatingTheEdgeAndClamps) {
  // Where the mirror reaches past the far end, the index stops there: {1, 2} padded by 3 takes 2
  // three times on the left and 1 three times on the right. Empty input stays empty.
  const struct {
    std::vector<float> in;
    std::size_t p;
    std::vector<float> out;
  } cases[] = {
      {{1, 2, 3, 4, 5}, 2, {3, 2, 1, 2, 3, 4, 5, 4, 3}},
      {{1, 2}, 3, {2, 2, 2, 1, 2, 1, 1, 1}},
      {{7}, 2, {7, 7, 7, 7, 7}},
      {{1, 2, 3}, 0, {1, 2, 3}},
      {{}, 4, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(reflect_pad(c.in, c.p), c.out);
}

TEST(AcousticFeatures, FilterBankFileIsReadExactlyOrRefusedWithItsSize) {
  auto made = testing::TempDir::create("tts-bank-");
  ASSERT_TRUE(made.has_value()) << made.error();
  const auto& dir = *made;
  const auto path = dir.path() / "bank.f32.bin";
  const std::vector<float> values = {1.5f, -2.0f, 0.25f, 3.0f, 0.0f, 1e-3f};
  {
    std::ofstream out(path, std::ios::binary);
    for (const float v : values) {
      const auto word = std::bit_cast<std::uint32_t>(v);
      // Bytes go out lowest first, so the file is little-endian on any host.
      for (int b = 0; b < 4; ++b) out.put(static_cast<char>(word >> (8 * b)));
    }
  }
  const auto bank = load_filter_bank(path, 2, 3);
  ASSERT_TRUE(bank.has_value());
  EXPECT_EQ(bank->rows, 2u);
  EXPECT_EQ(bank->columns, 3u);
  EXPECT_EQ(bank->values, values);

  const auto longer = load_filter_bank(path, 7, 1);  // one value short of 7
  ASSERT_FALSE(longer.has_value());
  EXPECT_EQ(longer.error().text(), path.string() + ": 24 bytes, expected 7x1 f32");

  const auto missing = load_filter_bank(dir.path() / "absent.bin", 2, 3);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), VoiceprintError::Kind::Io);
  // Finding the prefix at position 0 shows that a read failure is labelled "io: ", whereas the
  // size error above starts with the path.
  EXPECT_EQ(missing.error().text().rfind("io: ", 0), 0u) << missing.error().text();
}

}  // namespace
}  // namespace kavrel::tts::cosy::features
