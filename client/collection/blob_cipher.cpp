#include "client/collection/blob_cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <optional>

#include "core/text/base64.h"
#include "platform/keychain/keychain.h"

namespace kavrel::client::collection {

namespace {

constexpr std::uint64_t kGcmLimit = std::uint64_t{1} << 36;

using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherError crypto_error() { return CipherError{CipherError::Kind::Crypto, {}}; }

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

struct BlobCipher::Key {
  explicit Key(const std::array<std::uint8_t, 32>& k) : bytes(k) {}
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  std::array<std::uint8_t, 32> bytes;
};

BlobCipher::BlobCipher(const std::array<std::uint8_t, 32>& key) : key_(std::make_shared<const Key>(key)) {}

std::string CipherError::message() const {
  switch (kind) {
    case Kind::Keyring: return "keyring error: " + detail;
    case Kind::Crypto: return "encryption/decryption failed";
    case Kind::KeyLength: return "key has unexpected length";
    case Kind::Encoding: return "encoding error: " + detail;
  }
  return "encryption/decryption failed";
}

std::expected<BlobCipher, CipherError> BlobCipher::from_keyring(std::string_view account) {
  auto keychain = platform::keychain::default_keychain();
  if (!keychain) return std::unexpected(CipherError{CipherError::Kind::Keyring, "no keychain"});
  return from_keyring(*keychain, account);
}

std::expected<BlobCipher, CipherError> BlobCipher::from_keyring(platform::keychain::Keychain& keychain,
                                                                std::string_view account) {
  auto stored = keychain.get(kKeychainService, account);
  if (!stored) return std::unexpected(CipherError{CipherError::Kind::Keyring, stored.error().message});
  std::array<std::uint8_t, 32> key{};
  if (*stored) {
    // Standard alphabet with its padding: 44 characters for a good key.
    std::optional<std::string> decoded;
    if ((*stored)->size() % 4 == 0) decoded = text::decode_base64(**stored, text::Base64Alphabet::standard);
    // The stored text is a secret: the error names no part of it.
    if (!decoded) return std::unexpected(CipherError{CipherError::Kind::Encoding, "invalid base64 text"});
    if (decoded->size() != key.size()) {
      OPENSSL_cleanse(decoded->data(), decoded->size());
      return std::unexpected(CipherError{CipherError::Kind::KeyLength, {}});
    }
    std::memcpy(key.data(), decoded->data(), key.size());
    OPENSSL_cleanse(decoded->data(), decoded->size());
  } else {
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return std::unexpected(crypto_error());
    std::string text = encode_base64(key);
    auto saved = keychain.set(kKeychainService, account, text);
    OPENSSL_cleanse(text.data(), text.size());
    if (!saved) {
      OPENSSL_cleanse(key.data(), key.size());
      return std::unexpected(CipherError{CipherError::Kind::Keyring, saved.error().message});
    }
  }
  BlobCipher cipher(key);
  OPENSSL_cleanse(key.data(), key.size());
  return cipher;
}

std::expected<std::vector<std::uint8_t>, CipherError> BlobCipher::encrypt_bound(
    std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad) const {
  if (plaintext.size() > kGcmLimit || aad.size() > kGcmLimit) return std::unexpected(crypto_error());
  std::vector<std::uint8_t> out(kNonceLen + plaintext.size() + kTagLen);
  if (RAND_bytes(out.data(), static_cast<int>(kNonceLen)) != 1) return std::unexpected(crypto_error());
  CtxPtr ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_->bytes.data(), out.data()) != 1)
    return std::unexpected(crypto_error());
  // EVP lengths are ints: feed large inputs in slices.
  constexpr std::size_t kSlice = std::size_t{1} << 30;
  for (std::size_t at = 0; at < aad.size(); at += kSlice) {
    const auto n = std::min(kSlice, aad.size() - at);
    if (EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data() + at, static_cast<int>(n)) != 1)
      return std::unexpected(crypto_error());
  }
  std::uint8_t* dst = out.data() + kNonceLen;
  for (std::size_t at = 0; at < plaintext.size(); at += kSlice) {
    const auto n = std::min(kSlice, plaintext.size() - at);
    if (EVP_EncryptUpdate(ctx.get(), dst, &len, plaintext.data() + at, static_cast<int>(n)) != 1)
      return std::unexpected(crypto_error());
    dst += len;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), dst, &len) != 1) return std::unexpected(crypto_error());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen),
                          out.data() + kNonceLen + plaintext.size()) != 1)
    return std::unexpected(crypto_error());
  return out;
}

namespace {

std::optional<std::vector<std::uint8_t>> open_with(const std::array<std::uint8_t, 32>& key,
                                                   std::span<const std::uint8_t> blob,
                                                   std::span<const std::uint8_t> aad) {
  if (blob.size() < BlobCipher::kOverhead) return std::nullopt;
  const std::size_t n = blob.size() - BlobCipher::kOverhead;
  if (n > kGcmLimit || aad.size() > kGcmLimit) return std::nullopt;
  CtxPtr ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(BlobCipher::kNonceLen), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), blob.data()) != 1)
    return std::nullopt;
  constexpr std::size_t kSlice = std::size_t{1} << 30;
  for (std::size_t at = 0; at < aad.size(); at += kSlice) {
    const auto k = std::min(kSlice, aad.size() - at);
    if (EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data() + at, static_cast<int>(k)) != 1) return std::nullopt;
  }
  std::vector<std::uint8_t> out(n);
  const std::uint8_t* src = blob.data() + BlobCipher::kNonceLen;
  std::uint8_t* dst = out.data();
  for (std::size_t at = 0; at < n; at += kSlice) {
    const auto k = std::min(kSlice, n - at);
    if (EVP_DecryptUpdate(ctx.get(), dst, &len, src + at, static_cast<int>(k)) != 1) return std::nullopt;
    dst += len;
  }
  std::array<std::uint8_t, BlobCipher::kTagLen> tag{};
  std::memcpy(tag.data(), blob.data() + blob.size() - BlobCipher::kTagLen, tag.size());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()) != 1)
    return std::nullopt;
  // OpenSSL compares the tag in constant time.
  if (EVP_DecryptFinal_ex(ctx.get(), dst, &len) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, CipherError> BlobCipher::decrypt_bound(
    std::span<const std::uint8_t> blob, std::span<const std::uint8_t> aad) const {
  // No second try without associated data: a file must open as what it is
  // bound to (its role and item), or not at all.
  if (auto plain = open_with(key_->bytes, blob, aad)) return std::move(*plain);
  return std::unexpected(crypto_error());
}

}  // namespace kavrel::client::collection
