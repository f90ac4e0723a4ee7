/*
 * Computes SipHash-1-3 over two byte runs as if they were joined, without building the joined
 * string. Bytes are gathered into little-endian 64-bit words, each mixed in with one round, and
 * three more rounds finish the hash. Both public functions share this path and differ only in the
 * key and in what follows the text.
 */
#include "engine/mt/local/text_key.h"

#include <bit>

namespace kavrel::mt {
namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void absorb(std::uint64_t m) noexcept {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

std::uint64_t load_le(const unsigned char* p, std::size_t n) noexcept {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return m;
}

// SipHash-1-3 of `a` followed by `b`, streamed.
std::uint64_t sip13(std::uint64_t k0, std::uint64_t k1, std::string_view a, std::string_view b) noexcept {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  unsigned char tail[8];
  std::size_t fill = 0;
  auto feed = [&](std::string_view part) {
    const auto* p = reinterpret_cast<const unsigned char*>(part.data());
    std::size_t n = part.size();
    while (n > 0) {
      // Whole words are read directly only while the tail is empty. After a 5-byte first part, the
      // next 3 bytes complete the tail, so where the parts meet does not change the hash.
      if (fill == 0 && n >= 8) {
        s.absorb(load_le(p, 8));
        p += 8;
        n -= 8;
        continue;
      }
      tail[fill++] = *p++;
      --n;
      if (fill == 8) {
        s.absorb(load_le(tail, 8));
        fill = 0;
      }
    }
  };
  feed(a);
  feed(b);
  const std::uint64_t length = a.size() + b.size();
  // At most 7 bytes remain, leaving the top byte free for the length modulo 256. For
  // text_cache_key("hi") the length is 3 and this word is 0x0300000000FF6968.
  const std::uint64_t last = ((length & 0xFF) << 56) | load_le(tail, fill);
  s.absorb(last);
  s.v2 ^= 0xFF;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) noexcept {
  return sip13(k0, k1, bytes, {});
}

std::uint64_t text_cache_key(std::string_view text) noexcept {
  static constexpr char kEnd[] = {'\xFF'};
  return sip13(0, 0, text, std::string_view(kEnd, 1));
}

}  // namespace kavrel::mt
