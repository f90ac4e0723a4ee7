#include "core/log/redacted.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <random>

namespace kavrel::log {
namespace {

struct Salt {
  unsigned char bytes[32];
  Salt() {
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
      std::random_device rd;
      for (auto& b : bytes) b = static_cast<unsigned char>(rd());
    }
  }
};

const Salt& salt() {
  static const Salt s;
  return s;
}

}  // namespace

Redacted::Redacted(std::string_view text) noexcept : size_(text.size()) {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  bool ok = false;
  if (EVP_MD_CTX* ctx = EVP_MD_CTX_new()) {
    ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
         EVP_DigestUpdate(ctx, salt().bytes, sizeof salt().bytes) == 1 &&
         EVP_DigestUpdate(ctx, text.data(), text.size()) == 1 &&
         EVP_DigestFinal_ex(ctx, digest, &digest_len) == 1 && digest_len >= 4;
    EVP_MD_CTX_free(ctx);
  }
  if (!ok) {
    hash_.fill('?');
    return;
  }
  for (std::size_t i = 0; i < 4; ++i) {
    hash_[2 * i] = kHex[digest[i] >> 4];
    hash_[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
}

}  // namespace kavrel::log
