#pragma once
// Ed25519 signatures in the minisign format, checked against a public key
// that is a build setting (never a key kept in the sources).
//
// A public key is the base64 line of a minisign public key file ("Ed", an
// 8-byte key id, the 32-byte key), alone or with its comment line. A signature
// is the text of a minisign signature file: an untrusted comment, the base64
// of the algorithm ("Ed": the message itself is signed; "ED": its BLAKE2b-512
// digest is), the key id and the 64-byte signature, a trusted comment, and the
// base64 of the global signature over the signature and the trusted comment.
// Both signatures must verify and the key ids must match.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace kavrel::crypto {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

std::expected<PublicKey, std::string> parse_public_key(std::string_view text);

// Nothing when `signature` is a valid signature of `message` by `key`, else why not.
std::expected<void, std::string> verify(std::span<const std::uint8_t> message, std::string_view signature,
                                        const PublicKey& key);
// The same for a file's contents, read in pieces ("ED" signatures) or whole ("Ed").
std::expected<void, std::string> verify_file(const std::filesystem::path& file, std::string_view signature,
                                             const PublicKey& key);

// The same checks, answering the signature's trusted comment (the text after
// "trusted comment: ", covered by the global signature) when both verify.
std::expected<std::string, std::string> verify_with_comment(std::span<const std::uint8_t> message,
                                                            std::string_view signature, const PublicKey& key);
std::expected<std::string, std::string> verify_file_with_comment(const std::filesystem::path& file,
                                                                 std::string_view signature, const PublicKey& key);

}  // namespace kavrel::crypto
