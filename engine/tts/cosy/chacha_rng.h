#pragma once
// The seeded random generator of a synthesis run: ChaCha with 12 rounds, a
// 256-bit key, a 64-bit block counter and a 64-bit stream number.
//
// Words come out of a 64-word buffer that holds four consecutive blocks
// (counter c, c+1, c+2, c+3, each block's 16 words in state order) and is refilled
// when used up. A 32-bit draw is the next word. A 64-bit draw is two words, the
// first as the low half; when only the buffer's last word is left, that word is
// the low half and the first word of the refilled buffer the high half. This
// order is part of what makes a seed reproduce the same tokens and noise.
//
// Refills work four blocks side by side in vector lanes (eight, the next refill
// kept ahead, where the processor has AVX2): the words are the same either way.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kavrel::tts::cosy {

class ChaChaRng {
 public:
  static constexpr std::size_t kBufferWords = 64;
  static constexpr int kRounds = 12;

  explicit ChaChaRng(const std::array<std::uint8_t, 32>& key, std::uint64_t stream = 0) noexcept;
  // The key expanded from a 64-bit seed, 32 bits at a time, by a PCG32 step
  // (multiplier 6364136223846793005, increment 11634580027462260723, output
  // xorshift 18/27 and a rotation by the top 5 bits), each word little-endian.
  static ChaChaRng from_u64(std::uint64_t seed) noexcept;
  // A key from the system's entropy source.
  static ChaChaRng from_entropy();

  std::uint32_t next_u32() noexcept {
    if (index_ >= kBufferWords) refill();
    return buffer_[index_++];
  }
  std::uint64_t next_u64() noexcept {
    if (index_ + 1 < kBufferWords) {
      const std::uint64_t low = buffer_[index_];
      const std::uint64_t high = buffer_[index_ + 1];
      index_ += 2;
      return high << 32 | low;
    }
    return next_u64_at_end();
  }

  // The next `out.size()` words, as that many 32-bit draws give them.
  void fill(std::span<std::uint32_t> out) noexcept;

  // Moves on by `words` words, as that many 32-bit draws would, without
  // working the blocks in between: a copy moved on draws a later part of the
  // same stream, so that parts of one long draw can be made side by side.
  void skip(std::uint64_t words) noexcept;

  // One block: the state "expand 32-byte k", the eight key words, the counter's
  // low and high words, the stream's low and high words, after `rounds` rounds
  // (an even count) added to the input state.
  static std::array<std::uint32_t, 16> block(const std::array<std::uint32_t, 8>& key, std::uint64_t counter,
                                             std::uint64_t stream, int rounds) noexcept;
  // What one refill holds: the 12-round blocks `counter` .. `counter` + 3 (the
  // counter wrapping at 2^64), one after the other, each in state order. The
  // four are worked side by side in vector registers.
  static void four_blocks(const std::array<std::uint32_t, 8>& key, std::uint64_t counter, std::uint64_t stream,
                          std::array<std::uint32_t, kBufferWords>& out) noexcept;
  // Two refills at once, blocks `counter` .. `counter` + 7: where the processor
  // has eight-lane vectors (AVX2) they are worked side by side, elsewhere as two
  // times four.
  static void eight_blocks(const std::array<std::uint32_t, 8>& key, std::uint64_t counter, std::uint64_t stream,
                           std::array<std::uint32_t, kBufferWords>& first,
                           std::array<std::uint32_t, kBufferWords>& second) noexcept;

 private:
  void refill() noexcept;
  std::uint64_t next_u64_at_end() noexcept;

  std::array<std::uint32_t, 8> key_{};
  std::uint64_t counter_ = 0;
  std::uint64_t stream_ = 0;
  std::array<std::uint32_t, kBufferWords> buffer_{};
  std::size_t index_ = kBufferWords;  // empty until the first draw
  // The next refill, made with this one where eight blocks at once are faster
  // (blocks counter_ .. counter_ + 3).
  std::array<std::uint32_t, kBufferWords> ahead_{};
  bool has_ahead_ = false;
};

}  // namespace kavrel::tts::cosy
