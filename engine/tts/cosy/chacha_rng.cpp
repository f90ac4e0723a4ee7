/*
 * Produces a stream of random 32-bit words by running ChaCha over a key, a stream number and a
 * block counter. Words are served from a buffer of four blocks, which refill replaces and fill,
 * skip and next_u64_at_end read through a shared index. The block functions of different widths
 * have to give identical words for the same counter, because the machine's vector support decides
 * which one runs. Between calls the counter names the block after the buffer's last one, and both
 * refill and skip depend on that.
 */
#include "engine/tts/cosy/chacha_rng.h"

#include <algorithm>
#include <bit>
#include <random>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace kavrel::tts::cosy {
namespace {

constexpr std::array<std::uint32_t, 4> kConstants = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};

// Additions wrap at 32 bits, and each step uses the words the step before has just changed, so the
// statements cannot be reordered. The two vector versions below mirror it.
void quarter_round(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) noexcept {
  x[a] += x[b]; x[d] = std::rotl(x[d] ^ x[a], 16);
  x[c] += x[d]; x[b] = std::rotl(x[b] ^ x[c], 12);
  x[a] += x[b]; x[d] = std::rotl(x[d] ^ x[a], 8);
  x[c] += x[d]; x[b] = std::rotl(x[b] ^ x[c], 7);
}

}  // namespace

ChaChaRng::ChaChaRng(const std::array<std::uint8_t, 32>& key, std::uint64_t stream) noexcept : stream_(stream) {
  for (std::size_t i = 0; i < key_.size(); ++i) {
    // Key bytes are read as little-endian words on any machine: 01 02 03 04 gives 0x04030201. The
    // casts come before the shifts because a byte would otherwise be promoted to a signed int.
    key_[i] = static_cast<std::uint32_t>(key[4 * i]) | static_cast<std::uint32_t>(key[4 * i + 1]) << 8 |
              static_cast<std::uint32_t>(key[4 * i + 2]) << 16 | static_cast<std::uint32_t>(key[4 * i + 3]) << 24;
  }
}

// Stretches a 64-bit seed to a 32-byte key with a small PCG generator, so equal seeds give equal
// sequences.
ChaChaRng ChaChaRng::from_u64(std::uint64_t seed) noexcept {
  constexpr std::uint64_t kMul = 6364136223846793005ull;
  constexpr std::uint64_t kInc = 11634580027462260723ull;
  std::array<std::uint8_t, 32> key{};
  std::uint64_t state = seed;
  for (std::size_t chunk = 0; chunk < key.size(); chunk += 4) {
    // The state moves on before its first output, so a seed of 0 does not give a zero state. The
    // arithmetic wraps at 64 bits.
    state = state * kMul + kInc;
    const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
    // The top five bits of the state choose a rotation from 0 to 31.
    const auto word = std::rotr(xorshifted, static_cast<int>(state >> 59));
    // Written low byte first, the order in which the constructor reads the words back.
    for (std::size_t b = 0; b < 4; ++b) key[chunk + b] = static_cast<std::uint8_t>(word >> (8 * b));
  }
  return ChaChaRng{key};
}

ChaChaRng ChaChaRng::from_entropy() {
  // random_device can throw, and that exception reaches the caller.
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
  // The input state is four constants, eight key words, the counter in words 12 and 13 and the
  // stream in 14 and 15, low half first in both pairs.
  std::array<std::uint32_t, 16> input{};
  for (std::size_t i = 0; i < 4; ++i) input[i] = kConstants[i];
  for (std::size_t i = 0; i < 8; ++i) input[4 + i] = key[i];
  input[12] = static_cast<std::uint32_t>(counter);
  input[13] = static_cast<std::uint32_t>(counter >> 32);
  input[14] = static_cast<std::uint32_t>(stream);
  input[15] = static_cast<std::uint32_t>(stream >> 32);
  auto x = input;
  // One pass is two rounds, four columns and then four diagonals, so an odd count is rounded up: 7
  // would run 8.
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
  // Adding the input back keeps the rounds from simply being undone from the output.
  for (std::size_t i = 0; i < 16; ++i) x[i] += input[i];
  return x;
}

namespace {

// Four lanes of 32-bit words: lane b holds a word of block b. GCC and Clang
// lower these to SSE2 on any x86-64 (and to the matching vector unit elsewhere).
using Lanes = std::uint32_t __attribute__((vector_size(16)));

template <int N>
[[gnu::always_inline]] inline Lanes rotl(Lanes v) noexcept {
  // N has to be from 1 to 31, since a shift by the full 32 bits is undefined.
  return v << N | v >> (32 - N);
}

[[gnu::always_inline]] inline void lanes_quarter_round(Lanes& a, Lanes& b, Lanes& c, Lanes& d) noexcept {
  a += b; d = rotl<16>(d ^ a);
  c += d; b = rotl<12>(b ^ c);
  a += b; d = rotl<8>(d ^ a);
  c += d; b = rotl<7>(b ^ c);
}

}  // namespace

void ChaChaRng::four_blocks(const std::array<std::uint32_t, 8>& key, std::uint64_t counter, std::uint64_t stream,
                            std::array<std::uint32_t, kBufferWords>& out) noexcept {
  Lanes input[16];
  // Adding a scalar to a zero vector copies it into all four lanes.
  for (std::size_t i = 0; i < 4; ++i) input[i] = Lanes{} + kConstants[i];
  for (std::size_t i = 0; i < 8; ++i) input[4 + i] = Lanes{} + key[i];
  for (std::uint32_t b = 0; b < 4; ++b) {
    // The sum is made in 64 bits before it is split, so a carry reaches the high word: counter
    // 0xFFFFFFFE with lane 2 gives low 0 and high 1.
    const std::uint64_t c = counter + b;
    input[12][b] = static_cast<std::uint32_t>(c);
    input[13][b] = static_cast<std::uint32_t>(c >> 32);
  }
  input[14] = Lanes{} + static_cast<std::uint32_t>(stream);
  input[15] = Lanes{} + static_cast<std::uint32_t>(stream >> 32);
  Lanes x[16];
  for (std::size_t i = 0; i < 16; ++i) x[i] = input[i];
  for (int r = 0; r < kRounds; r += 2) {
    lanes_quarter_round(x[0], x[4], x[8], x[12]);
    lanes_quarter_round(x[1], x[5], x[9], x[13]);
    lanes_quarter_round(x[2], x[6], x[10], x[14]);
    lanes_quarter_round(x[3], x[7], x[11], x[15]);
    lanes_quarter_round(x[0], x[5], x[10], x[15]);
    lanes_quarter_round(x[1], x[6], x[11], x[12]);
    lanes_quarter_round(x[2], x[7], x[8], x[13]);
    lanes_quarter_round(x[3], x[4], x[9], x[14]);
  }
  // The vectors hold one word of four blocks, while the output wants whole blocks in a row: lane b
  // of word i goes to 16 x b + i, so block counter + 1 starts at word 16.
  for (std::size_t i = 0; i < 16; ++i) {
    const Lanes word = x[i] + input[i];
    for (std::size_t b = 0; b < 4; ++b) out[16 * b + i] = word[b];
  }
}

#if defined(__x86_64__) || defined(__i386__)
#define KAVREL_CHACHA_AVX2 1

namespace {

#define KAVREL_AVX2 __attribute__((target("avx2"), always_inline)) inline

// Used for the rotations by 12 and 7. Those by 16 and 8 move whole bytes and take a single shuffle
// instead.
template <int N>
KAVREL_AVX2 __m256i rotl8x(__m256i v) noexcept {
  return _mm256_or_si256(_mm256_slli_epi32(v, N), _mm256_srli_epi32(v, 32 - N));
}

KAVREL_AVX2 void quarter_round8(__m256i& a, __m256i& b, __m256i& c, __m256i& d, __m256i rot16,
                                __m256i rot8) noexcept {
  a = _mm256_add_epi32(a, b); d = _mm256_shuffle_epi8(_mm256_xor_si256(d, a), rot16);
  c = _mm256_add_epi32(c, d); b = rotl8x<12>(_mm256_xor_si256(b, c));
  a = _mm256_add_epi32(a, b); d = _mm256_shuffle_epi8(_mm256_xor_si256(d, a), rot8);
  c = _mm256_add_epi32(c, d); b = rotl8x<7>(_mm256_xor_si256(b, c));
}

#undef KAVREL_AVX2

// Must be called only after has_avx2 returned true, as the instructions fault on other processors.
// It writes 64 words to each pointer: blocks counter to counter + 3 to first, the next four to
// second. The stores are unaligned, so the pointers need no special alignment.
__attribute__((target("avx2"))) void eight_blocks_avx2(const std::array<std::uint32_t, 8>& key,
                                                       std::uint64_t counter, std::uint64_t stream,
                                                       std::uint32_t* first, std::uint32_t* second) noexcept {
  // Byte shuffles that rotate each 32-bit word left by 16 and by 8.
  const __m256i rot16 = _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2,  //
                                        13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2);
  // Arguments run from the highest byte down, so result bytes 0 to 3 come from source bytes 3, 0,
  // 1 and 2: 0x11223344 becomes 0x22334411. The pattern is written twice because the shuffle works
  // within each 128-bit half.
  const __m256i rot8 = _mm256_set_epi8(14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3,  //
                                       14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3);
  // The aligned loads below need these arrays on a 32-byte boundary.
  alignas(32) std::uint32_t low[8];
  alignas(32) std::uint32_t high[8];
  for (std::uint32_t b = 0; b < 8; ++b) {
    const std::uint64_t c = counter + b;
    low[b] = static_cast<std::uint32_t>(c);
    high[b] = static_cast<std::uint32_t>(c >> 32);
  }
  __m256i input[16];
  for (std::size_t i = 0; i < 4; ++i) input[i] = _mm256_set1_epi32(static_cast<int>(kConstants[i]));
  for (std::size_t i = 0; i < 8; ++i) input[4 + i] = _mm256_set1_epi32(static_cast<int>(key[i]));
  input[12] = _mm256_load_si256(reinterpret_cast<const __m256i*>(low));
  input[13] = _mm256_load_si256(reinterpret_cast<const __m256i*>(high));
  input[14] = _mm256_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(stream)));
  input[15] = _mm256_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(stream >> 32)));
  __m256i x[16];
  for (std::size_t i = 0; i < 16; ++i) x[i] = input[i];
  for (int r = 0; r < ChaChaRng::kRounds; r += 2) {
    quarter_round8(x[0], x[4], x[8], x[12], rot16, rot8);
    quarter_round8(x[1], x[5], x[9], x[13], rot16, rot8);
    quarter_round8(x[2], x[6], x[10], x[14], rot16, rot8);
    quarter_round8(x[3], x[7], x[11], x[15], rot16, rot8);
    quarter_round8(x[0], x[5], x[10], x[15], rot16, rot8);
    quarter_round8(x[1], x[6], x[11], x[12], rot16, rot8);
    quarter_round8(x[2], x[7], x[8], x[13], rot16, rot8);
    quarter_round8(x[3], x[4], x[9], x[14], rot16, rot8);
  }
  for (std::size_t i = 0; i < 16; ++i) x[i] = _mm256_add_epi32(x[i], input[i]);
  // Each half of the state (words 0-7, 8-15) transposed 8 x 8: from one vector
  // per word (a lane per block) to one vector per block (a lane per word).
  for (std::size_t base = 0; base < 16; base += 8) {
    const __m256i* r = x + base;
    __m256i t[8];
    for (std::size_t k = 0; k < 4; ++k) {
      t[2 * k] = _mm256_unpacklo_epi32(r[2 * k], r[2 * k + 1]);     // blocks 0, 1 | 4, 5
      t[2 * k + 1] = _mm256_unpackhi_epi32(r[2 * k], r[2 * k + 1]);  // blocks 2, 3 | 6, 7
    }
    __m256i u[8];
    for (std::size_t k = 0; k < 2; ++k) {
      u[4 * k] = _mm256_unpacklo_epi64(t[4 * k], t[4 * k + 2]);      // block 0 | 4
      u[4 * k + 1] = _mm256_unpackhi_epi64(t[4 * k], t[4 * k + 2]);  // block 1 | 5
      u[4 * k + 2] = _mm256_unpacklo_epi64(t[4 * k + 1], t[4 * k + 3]);  // block 2 | 6
      u[4 * k + 3] = _mm256_unpackhi_epi64(t[4 * k + 1], t[4 * k + 3]);  // block 3 | 7
    }
    // u[b] holds four words of blocks b and b + 4, and u[4 + b] the next four. Selector 0x20 joins
    // the low halves into block b, 0x31 the high halves into block b + 4.
    for (std::size_t b = 0; b < 4; ++b) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(first + 16 * b + base), _mm256_permute2x128_si256(u[b], u[4 + b], 0x20));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(second + 16 * b + base), _mm256_permute2x128_si256(u[b], u[4 + b], 0x31));
    }
  }
}

bool has_avx2() noexcept {
  // The processor is asked once; later calls read the stored answer.
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

}  // namespace
#endif

void ChaChaRng::eight_blocks(const std::array<std::uint32_t, 8>& key, std::uint64_t counter, std::uint64_t stream,
                             std::array<std::uint32_t, kBufferWords>& first,
                             std::array<std::uint32_t, kBufferWords>& second) noexcept {
#ifdef KAVREL_CHACHA_AVX2
  if (has_avx2()) {
    eight_blocks_avx2(key, counter, stream, first.data(), second.data());
    return;
  }
#endif
  // Two runs of four blocks give the same words in the same places as the wide path.
  four_blocks(key, counter, stream, first);
  four_blocks(key, counter + 4, stream, second);
}

void ChaChaRng::refill() noexcept {
  // ahead_ holds the four blocks that follow the buffer. Starting at counter 0 on the wide path,
  // the first refill makes blocks 0 to 7 and sets the counter to 4, the second copies blocks 4 to
  // 7 and sets it to 8, and the third computes again from 8.
  if (has_ahead_) {
    buffer_ = ahead_;
    has_ahead_ = false;
  } else {
#ifdef KAVREL_CHACHA_AVX2
    if (has_avx2()) {
      eight_blocks_avx2(key_, counter_, stream_, buffer_.data(), ahead_.data());
      has_ahead_ = true;
    } else {
      four_blocks(key_, counter_, stream_, buffer_);
    }
#else
    four_blocks(key_, counter_, stream_, buffer_);
#endif
  }
  // Moves by four blocks even when eight were computed, so the counter always names the first
  // block after buffer_.
  counter_ += kBufferWords / 16;
  index_ = 0;
}

void ChaChaRng::fill(std::span<std::uint32_t> out) noexcept {
  std::size_t done = 0;
  while (done < out.size()) {
    if (index_ >= kBufferWords) refill();
    // Takes what the buffer still has, up to what is wanted. With four words left and ten wanted,
    // it copies four, refills and copies six.
    const std::size_t take = std::min(kBufferWords - index_, out.size() - done);
    std::copy_n(buffer_.data() + index_, take, out.data() + done);
    index_ += take;
    done += take;
  }
}

void ChaChaRng::skip(std::uint64_t words) noexcept {
  // The next word is word index_ of block counter_ - 4 (the buffer's first).
  const std::uint64_t within = index_ + words % 16;
  // Whole blocks and leftover words are added separately, so index_ plus a huge words cannot
  // overflow. With counter_ 4, index_ 10 and 40 words to skip, within is 18 and block is 0 + 2 + 1
  // = 3, and reading goes on at word 2 of block 3, which is word 50.
  const std::uint64_t block = counter_ - kBufferWords / 16 + words / 16 + within / 16;
  counter_ = block;
  // The blocks kept ahead belong to the old position, and refill would serve them if the flag
  // stayed set.
  has_ahead_ = false;
  refill();
  // Set after refill, which resets the index to 0.
  index_ = within % 16;
}

std::uint64_t ChaChaRng::next_u64_at_end() noexcept {
  // Expects at most one unread word in the buffer; with more, the words in between would be lost.
  // Here none is left, so both halves come from the new buffer, low word first.
  if (index_ >= kBufferWords) {
    refill();
    index_ = 2;
    return static_cast<std::uint64_t>(buffer_[1]) << 32 | buffer_[0];
  }
  // Only the last word is left: it is the low half, the refilled buffer's first the high half.
  const std::uint64_t low = buffer_[kBufferWords - 1];
  // Overwrites the buffer, so the low half has to be saved before this call.
  refill();
  index_ = 1;
  return static_cast<std::uint64_t>(buffer_[0]) << 32 | low;
}

}  // namespace kavrel::tts::cosy
