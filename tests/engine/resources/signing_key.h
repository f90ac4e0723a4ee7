/*
 * Builds minisign public keys and signature files in memory from libsodium primitives. A KeyPair
 * comes either from the random generator or from a stored secret line, and both ways initialise
 * libsodium first. public_key() and sign() put the same eight-byte id into what they encode, which
 * is how a signature names the key that made it. Both turn their raw bytes into text through one
 * base64 helper.
 */
#pragma once
// A minisign-style Ed25519 key pair made at run time, for tests that sign
// native code and check it with the matching public key.

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/minisign.h"

namespace kavrel::resources::testing {

inline std::string b64(const std::vector<std::uint8_t>& bytes) {
  // The encoded length counts a closing NUL, which sodium_bin2base64 writes; the resize cuts it
  // off. The 42 bytes of a public key body need 57 characters here and leave 56.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.find('\0'));
  return out;
}

struct KeyPair {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};

  KeyPair() {
    // sodium_init answers 1 when the library was already initialised, so later pairs pass as well;
    // only -1 is a failure.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk.data(), sk.data());
    randombytes_buf(id.data(), id.size());
  }
  // The pair of a secret key file made by scripts/make-signing-key: one
  // base64 line of "Ed", the key id, the Ed25519 seed and the public key.
  static std::optional<KeyPair> from_secret_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    // Base64 text is longer than what it decodes to, so the line's own size is room enough.
    std::vector<std::uint8_t> raw(line.size());
    std::size_t length = 0;
    // The order matters: raw[0] and raw[1] are read only once the length is known to be 2 + 8 + 32
    // + 32 = 74, so an empty line stops at the length. With no characters to ignore and no end
    // pointer, stray text inside the line fails the decoding.
    if (sodium_init() < 0 ||
        sodium_base642bin(raw.data(), raw.size(), line.data(), line.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length != 2 + 8 + crypto_sign_SEEDBYTES + crypto_sign_PUBLICKEYBYTES || raw[0] != 'E' || raw[1] != 'd')
      return std::nullopt;
    // The constructor makes a random pair first; id, pk and sk are all overwritten below.
    KeyPair k;
    std::copy_n(raw.begin() + 2, k.id.size(), k.id.begin());
    crypto_sign_seed_keypair(k.pk.data(), k.sk.data(), raw.data() + 2 + 8);
    // The public half derived from the seed must equal the stored one, so a line with mismatched
    // halves gives no pair.
    if (!std::equal(k.pk.begin(), k.pk.end(), raw.begin() + 2 + 8 + crypto_sign_SEEDBYTES)) return std::nullopt;
    return k;
  }
  crypto::PublicKey public_key() const {
    std::vector<std::uint8_t> body{'E', 'd'};
    body.insert(body.end(), id.begin(), id.end());
    body.insert(body.end(), pk.begin(), pk.end());
    return *crypto::parse_public_key("untrusted comment: test key\n" + b64(body) + "\n");
  }
  // A minisign signature file; `prehashed` signs the BLAKE2b-512 digest ("ED").
  std::string sign(std::string_view message, bool prehashed) const {
    std::vector<std::uint8_t> signed_bytes(message.begin(), message.end());
    if (prehashed) {
      signed_bytes.assign(crypto_generichash_BYTES_MAX, 0);
      // Hashes the message itself, since signed_bytes already holds only the 64 zero bytes that
      // receive the digest.
      crypto_generichash(signed_bytes.data(), signed_bytes.size(), reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), nullptr, 0);
    }
    std::array<std::uint8_t, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, signed_bytes.data(), signed_bytes.size(), sk.data());
    std::vector<std::uint8_t> line{'E', prehashed ? std::uint8_t('D') : std::uint8_t('d')};
    line.insert(line.end(), id.begin(), id.end());
    line.insert(line.end(), sig.begin(), sig.end());
    const std::string trusted = "timestamp:1 file:x";
    // The second signature covers the first signature's 64 bytes followed by the comment text,
    // without its "trusted comment: " label, so neither can be changed alone.
    std::vector<std::uint8_t> global_msg(sig.begin(), sig.end());
    global_msg.insert(global_msg.end(), trusted.begin(), trusted.end());
    std::array<std::uint8_t, crypto_sign_BYTES> global{};
    crypto_sign_detached(global.data(), nullptr, global_msg.data(), global_msg.size(), sk.data());
    return "untrusted comment: signature\n" + b64(line) + "\ntrusted comment: " + trusted + "\n" +
           b64(std::vector<std::uint8_t>(global.begin(), global.end())) + "\n";
  }
};

}  // namespace kavrel::resources::testing
