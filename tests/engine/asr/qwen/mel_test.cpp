// The log-mel front end against an independent numpy reference, and its framing edges.

#include "engine/asr/qwen/mel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/common/temp_dir.h"

namespace kavrel::asr::qwen::mel {
namespace {

namespace fs = std::filesystem;

// Raw 32-bit floats in native byte order with no header, so the element count can be recovered
// from the file length alone.
void write_floats(const fs::path& file, const std::vector<float>& values) {
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
}

// Opening at the end makes tellg the byte length, from which the element count follows; the seek
// back to 0 must come before the read.
std::vector<float> read_floats(const fs::path& file) {
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  const auto size = static_cast<std::size_t>(in.tellg());
  std::vector<float> values(size / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(size));
  return values;
}

// Both arrays are flat and are compared index by index with the C++ results, so they have to share
// the layout of LogMel::values and of dense_filter_bank().
struct Reference {
  std::vector<float> logmel;
  std::vector<float> bank;
};

// Runs the script once per call, passing the samples through a file and reading both results back
// into memory. It reports with EXPECT since gtest's ASSERT macros work only in functions returning
// void.
Reference reference(const std::vector<float>& samples) {
  auto dir = testing::TempDir::create("kavrel-mel-");
  EXPECT_TRUE(dir.has_value());
  const fs::path in = dir->path() / "x.f32";
  const fs::path out = dir->path() / "mel.f32";
  const fs::path bank = dir->path() / "bank.f32";
  write_floats(in, samples);
  // The single quotes keep a path with spaces as one shell argument.
  const std::string command = std::string("/usr/bin/python3 '") + KAVREL_QWEN_FIXTURES + "/mel_reference.py' '" +
                              in.string() + "' '" + out.string() + "' '" + bank.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return {read_floats(out), read_floats(bank)};
}

// A voiced-speech stand-in: a gliding tone with harmonics over faint noise, then silence.
std::vector<float> test_signal(std::size_t n) {
  std::vector<float> x(n, 0.0f);
  // The xorshift steps repeat the same noise on every run. The seed must not be zero, because zero
  // would stay zero.
  std::uint32_t state = 0x9e3779b9u;
  for (std::size_t i = 0; i < n; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    const double t = static_cast<double>(i) / 16000.0;
    // The phase is f0 * t, so the pitch heard rises twice as fast as f0: at t = 1 s f0 is 320, but
    // the fundamental sweeps through 520 Hz.
    const double f0 = 120.0 + 200.0 * t;
    double v = 0.0;
    for (int h = 1; h <= 6; ++h) v += std::sin(2.0 * M_PI * f0 * h * t) / h;
    // Integer division sets the voiced part: 75 of 100 samples, and none for n = 1, which leaves
    // that signal with noise alone.
    const double envelope = i < n * 3 / 4 ? 0.3 : 0.0;
    x[i] = static_cast<float>(envelope * v / 2.5 + (static_cast<double>(state) / 4294967296.0 - 0.5) * 0.002);
  }
  return x;
}

// The bank does not depend on the audio, so one zero sample is enough to make the script write it.
TEST(MelFrontEnd, FilterBankMatchesTheSlaneyReference) {
  const auto ref = reference({0.0f});
  const auto& bank = dense_filter_bank();
  ASSERT_EQ(ref.bank.size(), kMels * kBins);
  ASSERT_EQ(bank.size(), kMels * kBins);
  float largest = 0.0f;
  for (std::size_t i = 0; i < bank.size(); ++i) {
    ASSERT_NEAR(bank[i], ref.bank[i], 1e-8f) << "entry " << i;
    largest = std::max(largest, bank[i]);
  }
  // Pins the absolute scale without the script, so an error of scale shared by both sides would
  // still show.
  EXPECT_NEAR(largest, 0.0417f, 0.0005f);

  // The sparse filters hold exactly the positive run of each row, and every row has one.
  MelFrontEnd front;
  ASSERT_EQ(front.filters().size(), kMels);
  for (std::size_t m = 0; m < kMels; ++m) {
    const auto& filter = front.filters()[m];
    ASSERT_FALSE(filter.weights.empty()) << m;
    EXPECT_LE(filter.weights.size(), 9u) << m;
    // Positive weights at both ends mean the stored run is trimmed tight, with no zero padding
    // inside start and size.
    EXPECT_GT(filter.weights.front(), 0.0f);
    EXPECT_GT(filter.weights.back(), 0.0f);
    for (std::size_t k = 0; k < kBins; ++k) {
      const bool inside = k >= filter.start && k < filter.start + filter.weights.size();
      if (!inside) {
        EXPECT_EQ(bank[m * kBins + k], 0.0f) << m << "/" << k;
      }
    }
  }
  EXPECT_FLOAT_EQ(front.window()[0], 0.0f);
  EXPECT_FLOAT_EQ(front.window()[200], 1.0f);
  // A symmetric window of 400 points would return to zero at index 399 and have no sample at
  // exactly 1.
  EXPECT_NE(front.window()[399], 0.0f) << "periodic window: divisor 400";
}

// The frame count is n / 160 rounded down, but at least 1: 319 gives 1, 320 gives 2, and 16123
// still gives 100.
TEST(MelFrontEnd, MatchesTheReferenceAcrossLengths) {
  MelFrontEnd front;
  // Lengths around the framing edges and below the 201-sample reflection.
  const struct {
    std::size_t n;
    std::size_t frames;
  } cases[] = {{1, 1}, {100, 1}, {159, 1}, {319, 1}, {320, 2}, {480, 3}, {16000, 100}, {16123, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE("n=" + std::to_string(c.n));
    const auto x = test_signal(c.n);
    const LogMel mel = front.compute(x);
    ASSERT_EQ(mel.mels, kMels);
    ASSERT_EQ(mel.frames, c.frames);
    const auto ref = reference(x);
    ASSERT_EQ(ref.logmel.size(), mel.values.size());
    float top = -100.0f;
    for (float v : mel.values) top = std::max(top, v);
    double worst = 0.0;
    for (std::size_t i = 0; i < mel.values.size(); ++i) {
      worst = std::max(worst, static_cast<double>(std::fabs(mel.values[i] - ref.logmel[i])));
      // Every value lies within 8 log units (2 after scaling) below the maximum.
      EXPECT_GE(mel.values[i], top - 2.0f - 1e-6f);
    }
    // One check on the largest difference gives a single failure line per length instead of one
    // per value.
    EXPECT_LT(worst, 2e-4) << "largest difference from the reference";
  }
}

// An empty signal still yields one frame, and 800 samples yield 5. With no energy anywhere the
// maximum is itself the floor, so all values are equal.
TEST(MelFrontEnd, SilenceAndEmptyInputFloorAtMinusOneAndAHalf) {
  MelFrontEnd front;
  for (std::size_t n : {std::size_t{0}, std::size_t{800}}) {
    const LogMel mel = front.compute(std::vector<float>(n, 0.0f));
    ASSERT_EQ(mel.frames, std::max<std::size_t>(1, n / kHop));
    for (float v : mel.values) ASSERT_FLOAT_EQ(v, -1.5f);
  }
}

// The three samples differ, so padding with the last one (0.125) instead of the first would move
// the result away from the reference.
TEST(MelFrontEnd, ShortSignalsPadRightWithTheFirstSample) {
  // With 3 samples the right padding runs out at once and repeats x[0]: a constant 0.5 tail.
  MelFrontEnd front;
  const std::vector<float> x = {0.5f, -0.25f, 0.125f};
  const LogMel mel = front.compute(x);
  const auto ref = reference(x);
  ASSERT_EQ(mel.values.size(), ref.logmel.size());
  for (std::size_t i = 0; i < mel.values.size(); ++i) EXPECT_NEAR(mel.values[i], ref.logmel[i], 2e-4f) << i;
}

}  // namespace
}  // namespace kavrel::asr::qwen::mel
