#pragma once
// The SHA-256 of bytes as 64 lowercase hexadecimal digits, as the slot manifests write digests.

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace kavrel::testing {

inline std::string sha256_hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

}  // namespace kavrel::testing
