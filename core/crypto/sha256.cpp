/*
 * Hashes the bytes with one OpenSSL call and writes each digest byte as two digits, high half
 * first; if that call fails, the result is an empty string.
 */
#include "core/crypto/sha256.h"

#include <openssl/evp.h>

#include <array>

namespace kavrel::crypto {

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr) != 1) len = 0;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

}  // namespace kavrel::crypto
