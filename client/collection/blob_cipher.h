#pragma once
// Sealed files of the collection buffers: AES-256-GCM under a 32-byte key kept
// in the keychain (service "kavrel-cloud", one account per buffer).
//
// A sealed blob is nonce (12 bytes) | ciphertext | tag (16 bytes): 28 bytes
// longer than its plaintext, with no header. The associated data binds each
// file to its role and item; it is authenticated, never stored.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::platform::keychain {
class Keychain;
}

namespace kavrel::client::collection {

inline constexpr std::string_view kKeychainService = "kavrel-cloud";

struct CipherError {
  enum class Kind : std::uint8_t { Keyring, Crypto, KeyLength, Encoding };
  Kind kind = Kind::Crypto;
  std::string detail;  // the keychain's or the decoder's text (Keyring, Encoding)

  // "keyring error: {}", "encryption/decryption failed", "key has unexpected length",
  // "encoding error: {}".
  std::string message() const;
};

class BlobCipher {
 public:
  static constexpr std::size_t kNonceLen = 12;
  static constexpr std::size_t kTagLen = 16;
  static constexpr std::size_t kOverhead = kNonceLen + kTagLen;

  // The key of `account` in the process's keychain; made and stored on first use.
  static std::expected<BlobCipher, CipherError> from_keyring(std::string_view account);
  // The same on a given keychain.
  static std::expected<BlobCipher, CipherError> from_keyring(platform::keychain::Keychain& keychain,
                                                             std::string_view account);

  std::expected<std::vector<std::uint8_t>, CipherError> encrypt_bound(std::span<const std::uint8_t> plaintext,
                                                                      std::span<const std::uint8_t> aad) const;
  // Opens with exactly `aad`; a blob sealed under other associated data fails.
  std::expected<std::vector<std::uint8_t>, CipherError> decrypt_bound(std::span<const std::uint8_t> blob,
                                                                      std::span<const std::uint8_t> aad) const;

 private:
  explicit BlobCipher(const std::array<std::uint8_t, 32>& key);
  struct Key;
  std::shared_ptr<const Key> key_;  // immutable; copies share it
};

// Bytes of a text, for associated data.
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace kavrel::client::collection
