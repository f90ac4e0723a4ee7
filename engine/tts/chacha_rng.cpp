/*
 * Produces a repeatable stream of random words from a 32-byte key and a stream number with the
 * ChaCha block function. The factories build the key, from a seed or from the system's random
 * device, and the constructor loads it. next_u32 and next_u64 take words from one shared buffer
 * and call refill when it runs out, so mixing the two changes which words later calls see. Nothing
 * here locks, so threads sharing a generator must take turns.
 */
#include "engine/tts/chacha_rng.h"

#include <bit>
#include <random>

namespace kavrel::tts::cosy {
namespace {

constexpr std::array<std::uint32_t, 4> kConstants = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};

void quarter_round(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) noexcept {
  x[a] += x[b]; x[d] = std::rotl(x[d] ^ x[a], 16);
  x[c] += x[d]; x[b] = std::rotl(x[b] ^ x[c], 12);
  x[a] += x[b]; x[d] = std::rotl(x[d] ^ x[a], 8);
  x[c] += x[d]; x[b] = std::rotl(x[b] ^ x[c], 7);
}

}  // namespace

ChaChaRng::ChaChaRng(const std::array<std::uint8_t, 32>& key, std::uint64_t stream) noexcept : stream_(stream) {
  // Key bytes are read in little-endian order whatever the machine: 01 02 03 04 becomes the word
  // 0x04030201.
  for (std::size_t i = 0; i < key_.size(); ++i) {
    key_[i] = static_cast<std::uint32_t>(key[4 * i]) | static_cast<std::uint32_t>(key[4 * i + 1]) << 8 |
              static_cast<std::uint32_t>(key[4 * i + 2]) << 16 | static_cast<std::uint32_t>(key[4 * i + 3]) << 24;
  }
}

ChaChaRng ChaChaRng::from_u64(std::uint64_t seed) noexcept {
  constexpr std::uint64_t kMul = 6364136223846793005ull;
  constexpr std::uint64_t kInc = 11634580027462260723ull;
  std::array<std::uint8_t, 32> key{};
  std::uint64_t state = seed;
  // Every pass advances the 64-bit state and derives one 32-bit word from it, so eight passes fill
  // the key. The top five bits of the state choose the rotation, 0 to 31. Changing the arithmetic
  // or the byte order would change the sequence that a given seed yields.
  for (std::size_t chunk = 0; chunk < key.size(); chunk += 4) {
    state = state * kMul + kInc;
    const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
    const auto word = std::rotr(xorshifted, static_cast<int>(state >> 59));
    for (std::size_t b = 0; b < 4; ++b) key[chunk + b] = static_cast<std::uint8_t>(word >> (8 * b));
  }
  return ChaChaRng{key};
}

ChaChaRng ChaChaRng::from_entropy() {
  std::random_device device;
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); i += 4) {
    const std::uint32_t word = device();
    for (std::size_t b = 0; b < 4; ++b) key[i + b] = static_cast<std::uint8_t>(word >> (8 * b));
  }
  return ChaChaRng{key};
}

std::array<std::uint32_t, 16> ChaChaRng::block(const std::array<std::uint32_t, 8>& key, std::uint64_t counter,
                                               std::uint64_t stream, int rounds) noexcept {
  std::array<std::uint32_t, 16> input{};
  for (std::size_t i = 0; i < 4; ++i) input[i] = kConstants[i];
  for (std::size_t i = 0; i < 8; ++i) input[4 + i] = key[i];
  input[12] = static_cast<std::uint32_t>(counter);
  input[13] = static_cast<std::uint32_t>(counter >> 32);
  input[14] = static_cast<std::uint32_t>(stream);
  input[15] = static_cast<std::uint32_t>(stream >> 32);
  auto x = input;
  // One pass does two rounds, first on the columns and then on the diagonals of the 4 by 4 state,
  // so an odd `rounds` is rounded up: 7 would run 8.
  for (int r = 0; r < rounds; r += 2) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  // Adding the input back keeps the block from being undone by running the rounds in reverse.
  for (std::size_t i = 0; i < 16; ++i) x[i] += input[i];
  return x;
}

void ChaChaRng::refill() noexcept {
  for (std::size_t b = 0; b < kBufferWords / 16; ++b) {
    const auto words = block(key_, counter_ + b, stream_, kRounds);
    for (std::size_t i = 0; i < 16; ++i) buffer_[16 * b + i] = words[i];
  }
  // The counter moves past the blocks just made, so the next refill continues the stream instead
  // of repeating it.
  counter_ += kBufferWords / 16;
  index_ = 0;
}

std::uint32_t ChaChaRng::next_u32() noexcept {
  if (index_ >= kBufferWords) refill();
  return buffer_[index_++];
}

std::uint64_t ChaChaRng::next_u64() noexcept {
  if (index_ + 1 < kBufferWords) {
    const std::uint64_t low = buffer_[index_];
    const std::uint64_t high = buffer_[index_ + 1];
    index_ += 2;
    return high << 32 | low;
  }
  if (index_ >= kBufferWords) {
    refill();
    // Words 0 and 1 are used up by the value returned here.
    index_ = 2;
    return static_cast<std::uint64_t>(buffer_[1]) << 32 | buffer_[0];
  }
  // Only the last word is left: it is the low half, the refilled buffer's first the high half.
  const std::uint64_t low = buffer_[kBufferWords - 1];
  // `low` has to be read before this call, which overwrites the buffer.
  refill();
  index_ = 1;
  return static_cast<std::uint64_t>(buffer_[0]) << 32 | low;
}

}  // namespace kavrel::tts::cosy
