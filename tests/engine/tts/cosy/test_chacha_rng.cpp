// The run's random generator: the ChaCha block function against the published 20-round test
// vector, the order in which 32- and 64-bit draws take the words of the four-block buffer, and
// seeds that reproduce; a long pinned stream so that no change of the generator's code changes a
// single word a seed gives.

#include "engine/tts/cosy/chacha_rng.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace kavrel::tts::cosy {
namespace {

std::array<std::uint32_t, 8> key_words(const std::array<std::uint8_t, 32>& key) {
  std::array<std::uint32_t, 8> words{};
  for (std::size_t i = 0; i < 8; ++i) {
    words[i] = key[4 * i] | key[4 * i + 1] << 8 | key[4 * i + 2] << 16 | static_cast<std::uint32_t>(key[4 * i + 3]) << 24;
  }
  return words;
}

std::array<std::uint8_t, 32> counting_key() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

TEST(ChaChaRng, BlockMatchesThePublishedTwentyRoundVector) {
  // Key 00..1f, nonce 00000009 0000004a 00000000, block counter 1: words 12..15 are
  // 1, 0x09000000, 0x4a000000, 0.
  const auto out = ChaChaRng::block(key_words(counting_key()), 1 | 0x09000000ull << 32, 0x4a000000ull, 20);
  const std::array<std::uint32_t, 16> expected = {
      0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033, 0x9aaa2204, 0x4e6cd4c3,
      0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9, 0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  EXPECT_EQ(out, expected);
}

TEST(ChaChaRng, DrawsWalkFourBlocksInOrderAndStraddleTheRefill) {
  const auto key = counting_key();
  const auto words = key_words(key);
  ChaChaRng rng{key, 7};
  std::vector<std::uint32_t> expected;
  for (std::uint64_t counter = 0; counter < 8; ++counter) {
    const auto block = ChaChaRng::block(words, counter, 7, ChaChaRng::kRounds);
    expected.insert(expected.end(), block.begin(), block.end());
  }
  // 63 single words, then a 64-bit draw made of the last word (low) and the next buffer's first (high).
  for (std::size_t i = 0; i < 63; ++i) ASSERT_EQ(rng.next_u32(), expected[i]) << i;
  EXPECT_EQ(rng.next_u64(), static_cast<std::uint64_t>(expected[64]) << 32 | expected[63]);
  EXPECT_EQ(rng.next_u32(), expected[65]);
  EXPECT_EQ(rng.next_u64(), static_cast<std::uint64_t>(expected[67]) << 32 | expected[66]);

  // A fresh generator's first 64-bit draws take words 0/1, 2/3, ...; the 33rd starts the next buffer.
  ChaChaRng fresh{key, 7};
  for (std::size_t i = 0; i < 33; ++i) {
    ASSERT_EQ(fresh.next_u64(), static_cast<std::uint64_t>(expected[2 * i + 1]) << 32 | expected[2 * i]) << i;
  }
}

TEST(ChaChaRng, BlocksSideBySideEqualTheBlocksOneByOne) {
  // Four and eight at once (eight in vector lanes where the processor has them), at counters
  // whose low word or whole value wraps inside the run of blocks.
  const auto words = key_words(counting_key());
  constexpr std::uint64_t kStream = 0x0123456789abcdefull;
  for (const std::uint64_t counter : {0ull, 0xfffffffaull, 0xfffffffeull, 0x1fffffffdull, 0xfffffffffffffffcull}) {
    std::array<std::uint32_t, ChaChaRng::kBufferWords> four{};
    std::array<std::uint32_t, ChaChaRng::kBufferWords> first{};
    std::array<std::uint32_t, ChaChaRng::kBufferWords> second{};
    ChaChaRng::four_blocks(words, counter, kStream, four);
    ChaChaRng::eight_blocks(words, counter, kStream, first, second);
    for (std::uint64_t b = 0; b < 8; ++b) {
      const auto one = ChaChaRng::block(words, counter + b, kStream, ChaChaRng::kRounds);
      for (std::size_t i = 0; i < 16; ++i) {
        const std::size_t at = 16 * (b % 4) + i;
        if (b < 4) {
          ASSERT_EQ(four[at], one[i]) << std::hex << "four from " << counter << ", block " << b;
        }
        ASSERT_EQ((b < 4 ? first : second)[at], one[i]) << std::hex << "eight from " << counter << ", block " << b;
      }
    }
  }
}

TEST(ChaChaRng, SkippingLandsWhereTheDrawsWouldHave) {
  // From a fresh generator and from offsets across a buffer, skips short and long, then a 64-bit
  // and a 32-bit draw.
  auto reference = ChaChaRng::from_u64(99);
  std::vector<std::uint32_t> stream(4096);
  for (auto& w : stream) w = reference.next_u32();
  for (const std::size_t before : {0, 1, 15, 16, 63, 64, 65, 100}) {
    for (const std::size_t skip : {0, 1, 14, 15, 16, 62, 63, 64, 1000}) {
      auto rng = ChaChaRng::from_u64(99);
      for (std::size_t i = 0; i < before; ++i) rng.next_u32();
      rng.skip(skip);
      const std::size_t at = before + skip;
      ASSERT_EQ(rng.next_u64(), static_cast<std::uint64_t>(stream[at + 1]) << 32 | stream[at])
          << before << " then " << skip;
      ASSERT_EQ(rng.next_u32(), stream[at + 2]) << before << " then " << skip;
    }
  }
}

TEST(ChaChaRng, AFillGivesTheWordsOfSingleDraws) {
  // Fills short and long, from offsets across a buffer, then a 64-bit draw.
  auto reference = ChaChaRng::from_u64(5);
  std::vector<std::uint32_t> stream(2048);
  for (auto& w : stream) w = reference.next_u32();
  for (const std::size_t before : {0, 1, 63, 64, 70}) {
    for (const std::size_t count : {0, 1, 63, 64, 65, 1000}) {
      auto rng = ChaChaRng::from_u64(5);
      for (std::size_t i = 0; i < before; ++i) rng.next_u32();
      std::vector<std::uint32_t> got(count);
      rng.fill(got);
      EXPECT_TRUE(std::equal(got.begin(), got.end(), stream.begin() + static_cast<std::ptrdiff_t>(before)))
          << count << " after " << before;
      const std::size_t at = before + count;
      EXPECT_EQ(rng.next_u64(), static_cast<std::uint64_t>(stream[at + 1]) << 32 | stream[at]) << count << " after " << before;
    }
  }
}

// FNV-1a over the words, low byte first.
struct StreamHash {
  std::uint64_t value = 0xcbf29ce484222325ull;
  void add(std::uint32_t word) {
    for (int b = 0; b < 4; ++b) {
      value ^= (word >> (8 * b)) & 0xffu;
      value *= 0x100000001b3ull;
    }
  }
};

TEST(ChaChaRng, ALongStreamOfMixedDrawsStaysPinned) {
  // 300,000 draws, 32- and 64-bit in a pattern of period 7, so that 64-bit draws land on every
  // offset of the buffer and straddle its end again and again; the seeded and keyed forms, on
  // streams 0 and 5.
  struct Case {
    const char* what;
    ChaChaRng rng;
    std::uint64_t hash;
    std::uint32_t first, last;
  };
  Case cases[] = {
      {"seed 2026", ChaChaRng::from_u64(2026), 0x8ac316fa10ce0b9bull, 0x08b3ba6c, 0x07ce56e0},
      {"counting key, stream 5", ChaChaRng{counting_key(), 5}, 0xe28d0468e5a49c5dull, 0x685f0c7b, 0x6c28d340},
  };
  for (auto& c : cases) {
    StreamHash hash;
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    for (int i = 0; i < 300'000; ++i) {
      if (i % 7 == 2 || i % 7 == 3 || i % 7 == 6) {
        const std::uint64_t x = c.rng.next_u64();
        hash.add(static_cast<std::uint32_t>(x));
        hash.add(static_cast<std::uint32_t>(x >> 32));
        last = static_cast<std::uint32_t>(x >> 32);
      } else {
        last = c.rng.next_u32();
        hash.add(last);
      }
      if (i == 0) first = last;
    }
    EXPECT_EQ(hash.value, c.hash) << c.what << std::hex << " hash 0x" << hash.value;
    EXPECT_EQ(first, c.first) << c.what << std::hex << " first 0x" << first;
    EXPECT_EQ(last, c.last) << c.what << std::hex << " last 0x" << last;
  }
}

TEST(ChaChaRng, SeedsReproduceAndDiffer) {
  auto a = ChaChaRng::from_u64(42);
  auto b = ChaChaRng::from_u64(42);
  auto c = ChaChaRng::from_u64(43);
  bool differs = false;
  for (int i = 0; i < 200; ++i) {
    const auto x = a.next_u64();
    ASSERT_EQ(x, b.next_u64());
    differs |= x != c.next_u64();
  }
  EXPECT_TRUE(differs);
  auto e1 = ChaChaRng::from_entropy();
  auto e2 = ChaChaRng::from_entropy();
  EXPECT_NE(e1.next_u64(), e2.next_u64());
}

}  // namespace
}  // namespace kavrel::tts::cosy
