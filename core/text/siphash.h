/*
 * Hashes a byte stream under a 128-bit key given as two words. Bytes collect in a tail word that
 * is mixed into four state words each time it fills. The tail and the length carry over between
 * writes, so how the input is split does not change the hash.
 */
#pragma once
// SipHash with c compression and d finalisation rounds over a byte stream.

#include <cstdint>
#include <span>

namespace kavrel::text {

template <int C, int D>
class SipHasher {
 public:
  SipHasher(std::uint64_t k0, std::uint64_t k1) noexcept
      : v0_(k0 ^ 0x736f6d6570736575ULL), v1_(k1 ^ 0x646f72616e646f6dULL),
        v2_(k0 ^ 0x6c7967656e657261ULL), v3_(k1 ^ 0x7465646279746573ULL) {}

  void write(std::span<const std::uint8_t> bytes) noexcept {
    for (std::uint8_t b : bytes) {
      // The first byte lands lowest: the fifth of a word is shifted by 8 * 4 = 32.
      tail_ |= static_cast<std::uint64_t>(b) << (8 * (length_ % 8));
      ++length_;
      if (length_ % 8 == 0) {
        compress(tail_);
        tail_ = 0;
      }
    }
  }

  std::uint64_t finish() const noexcept {
    // Works on a copy, so the hasher can take more bytes afterwards.
    SipHasher h = *this;
    // The tail holds at most seven bytes here, which leaves the top byte free for the length
    // modulo 256.
    h.compress(h.tail_ | (static_cast<std::uint64_t>(h.length_ & 0xFF) << 56));
    h.v2_ ^= 0xFF;
    for (int i = 0; i < D; ++i) h.round();
    return h.v0_ ^ h.v1_ ^ h.v2_ ^ h.v3_;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

  void round() noexcept {
    v0_ += v1_; v1_ = rotl(v1_, 13); v1_ ^= v0_; v0_ = rotl(v0_, 32);
    v2_ += v3_; v3_ = rotl(v3_, 16); v3_ ^= v2_;
    v0_ += v3_; v3_ = rotl(v3_, 21); v3_ ^= v0_;
    v2_ += v1_; v1_ = rotl(v1_, 17); v1_ ^= v2_; v2_ = rotl(v2_, 32);
  }

  void compress(std::uint64_t m) noexcept {
    v3_ ^= m;
    for (int i = 0; i < C; ++i) round();
    v0_ ^= m;
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace kavrel::text
