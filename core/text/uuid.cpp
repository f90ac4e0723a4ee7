/*
 * Draws 16 bytes from getrandom and writes them as a version-4 UUID, in which 122 of the 128 bits
 * stay random.
 */
#include "core/text/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>

namespace kavrel::text {

std::string uuid_v4_text(std::array<unsigned char, 16> b) {
  // Byte 6 keeps its low four bits and byte 8 its low six: FF and FF become 4F and BF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 15]);
  }
  return out;
}

std::optional<std::string> random_uuid_v4() {
  std::array<unsigned char, 16> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    const ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    // An interrupted call is repeated; a short read goes on at got.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return uuid_v4_text(b);
}

}  // namespace kavrel::text
