/*
 * Pins the WAV encoder from three sides: the exact header of an empty clip, the conversion of
 * single samples, and a full clip read back through sox. The first two look at bytes in memory.
 * The last one writes a temporary file, so it also catches a header that agrees with these tests
 * but not with another decoder, and it needs sox and soxi on the path.
 */
#include "engine/audio/clips/wav.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <vector>

#include "tests/engine/audio/clips/wav_reader.h"
#include "tests/support/common/temp_dir.h"

namespace {

using kavrel::audio::wav::encode_mono16;
using kavrel::audio::wav::to_pcm16;

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  // The top byte is widened before the shift because a byte promotes to int, where a shift by 24
  // can reach the sign bit. The index is not checked, so callers assert the size first.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t u16_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

TEST(WavClip, EmptyClipIsAHeaderWithZeroData) {
  auto wav = encode_mono16({});
  ASSERT_TRUE(wav.has_value());
  ASSERT_EQ(wav->size(), 44u);
  EXPECT_EQ(std::memcmp(wav->data(), "RIFF", 4), 0);
  // The RIFF size leaves out its own tag and size field: 44 - 8 = 36.
  EXPECT_EQ(u32_at(*wav, 4), 36u);
  EXPECT_EQ(std::memcmp(wav->data() + 8, "WAVEfmt ", 8), 0);
  EXPECT_EQ(u32_at(*wav, 16), 16u);
  EXPECT_EQ(u16_at(*wav, 20), 1u);
  EXPECT_EQ(u16_at(*wav, 22), 1u);
  EXPECT_EQ(u32_at(*wav, 24), 16000u);
  // Bytes per second: 16000 frames of 2 bytes each.
  EXPECT_EQ(u32_at(*wav, 28), 32000u);
  EXPECT_EQ(u16_at(*wav, 32), 2u);
  EXPECT_EQ(u16_at(*wav, 34), 16u);
  EXPECT_EQ(std::memcmp(wav->data() + 36, "data", 4), 0);
  EXPECT_EQ(u32_at(*wav, 40), 0u);
}

TEST(WavClip, SamplesAreClampedScaledAndTruncated) {
  struct Case {
    float in;
    std::int16_t out;
  };
  // The scale is 32767 on both sides and the fraction is cut toward zero, so 0.5 and -0.5 give
  // 16383 and -16383. NaN passes through an ordinary clamp and its conversion to an integer is
  // undefined, so it needs a result of its own, 0.
  const Case cases[] = {{1.5F, 32767},  {-1.5F, -32767}, {1.0F, 32767},   {-1.0F, -32767}, {0.5F, 16383},
                        {-0.5F, -16383}, {0.0F, 0},       {1e-6F, 0},      {std::numeric_limits<float>::quiet_NaN(), 0},
                        {std::numeric_limits<float>::infinity(), 32767}, {-std::numeric_limits<float>::infinity(), -32767}};
  for (const Case& c : cases) {
    EXPECT_EQ(to_pcm16(c.in), c.out) << c.in;
    auto wav = encode_mono16(std::vector<float>{c.in});
    ASSERT_TRUE(wav.has_value());
    ASSERT_EQ(wav->size(), 46u);
    EXPECT_EQ(static_cast<std::int16_t>(u16_at(*wav, 44)), c.out) << c.in;
    // One sample adds 2 bytes to both sizes: 36 + 2 = 38 here, and 0 + 2 for the data chunk.
    EXPECT_EQ(u32_at(*wav, 4), 38u);
    EXPECT_EQ(u32_at(*wav, 40), 2u);
  }
}

// A clip written to disk decodes, through another reader, to exactly the samples put in.
TEST(WavClip, WrittenClipReadsBackIdentical) {
  std::vector<float> samples(16000);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = 0.8F * std::sin(2.0F * 3.14159265F * 440.0F * static_cast<float>(i) / 16000.0F);
  samples[10] = 1.0F;
  samples[11] = -1.0F;
  auto wav = encode_mono16(samples);
  ASSERT_TRUE(wav.has_value());

  auto dir = kavrel::testing::TempDir::create();
  ASSERT_TRUE(dir.has_value());
  const auto path = dir->path() / "clip.wav";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // sox opens the file.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(wav->data()),
                                              static_cast<std::streamsize>(wav->size()));

  EXPECT_EQ(kavrel::testing::sox_format(path), "16000 1 16 16000");
  const std::vector<std::int16_t> back = kavrel::testing::sox_samples(path);
  ASSERT_EQ(back.size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(back[i], to_pcm16(samples[i])) << i;
}

}  // namespace
