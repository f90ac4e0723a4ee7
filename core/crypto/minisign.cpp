/*
 * Parses minisign keys and signatures and checks them with libsodium. The two plain verify
 * functions call their with_comment counterparts and drop the comment, so each rule exists once
 * for memory and once for files. Both paths start the library, parse the signature text, bring the
 * message into the form its algorithm signs (the bytes themselves or their digest) and pass that
 * to check(). Every failure comes back as a text in the std::expected.
 */
#include "core/crypto/minisign.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include <sodium.h>

#include "core/text/base64.h"

namespace kavrel::crypto {
namespace {

constexpr std::size_t kSigLen = crypto_sign_BYTES;  // 64

// The decoded signature file. The untrusted comment has no member here, because neither signature
// covers it.
struct Signature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, kSigLen> sig{};
  std::string trusted_comment;
  std::array<std::uint8_t, kSigLen> global{};
};

// Splits at line feeds, drops one carriage return at each line's end and leaves out empty lines,
// so "a\r\n\nb" gives "a" and "b". Callers can therefore index lines by position despite blank
// lines between them. The views point into `text`, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// sodium_init answers 0 on the first success, 1 when already started and -1 on failure, hence the
// >= 0. The static runs it once, even with several threads arriving together, and a failure is
// remembered for the rest of the process.
bool init() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::expected<Signature, std::string> parse_signature(std::string_view text) {
  const auto lines = lines_of(text);
  // The size test comes first so that the indexing after it stays in range. Lines after the fourth
  // are ignored.
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: "))
    return std::unexpected(std::string("not a minisign signature"));
  auto body = text::decode_base64(lines[1], text::Base64Alphabet::standard);
  // 2 bytes of algorithm, 8 of key id and 64 of signature make 74. The exact size is what lets the
  // fixed offsets 0, 2 and 10 below be read without further checks.
  if (!body || body->size() != 2 + 8 + kSigLen) return std::unexpected(std::string("malformed signature line"));
  Signature s;
  const std::string_view alg(body->data(), 2);
  if (alg == "ED") {
    s.prehashed = true;
  } else if (alg != "Ed") {
    return std::unexpected("unsupported signature algorithm " + std::string(alg));
  }
  std::memcpy(s.key_id.data(), body->data() + 2, 8);
  std::memcpy(s.sig.data(), body->data() + 10, kSigLen);
  // 17 is the length of "trusted comment: " with its final space, the prefix tested above. The
  // rest must be kept byte for byte, since the global signature covers it.
  s.trusted_comment = std::string(lines[2].substr(17));
  auto global = text::decode_base64(lines[3], text::Base64Alphabet::standard);
  if (!global || global->size() != kSigLen) return std::unexpected(std::string("malformed global signature"));
  std::memcpy(s.global.data(), global->data(), kSigLen);
  return s;
}

// `signed_bytes` must already be what the algorithm signs: the message for "Ed", its 64-byte
// digest for "ED". The key ids are compared first, so a wrong key is reported as such and not as a
// signature that does not match.
std::expected<void, std::string> check(const Signature& s, std::span<const std::uint8_t> signed_bytes,
                                       const PublicKey& key) {
  if (s.key_id != key.key_id) return std::unexpected(std::string("signed with another key"));
  if (crypto_sign_verify_detached(s.sig.data(), signed_bytes.data(), signed_bytes.size(), key.key.data()) != 0)
    return std::unexpected(std::string("signature does not match"));
  // The global signature covers the 64 signature bytes followed directly by the comment text,
  // without the prefix or a line end. This ties the comment to this one signature, so a comment
  // taken from another signature file fails.
  std::vector<std::uint8_t> global(s.sig.begin(), s.sig.end());
  global.insert(global.end(), s.trusted_comment.begin(), s.trusted_comment.end());
  if (crypto_sign_verify_detached(s.global.data(), global.data(), global.size(), key.key.data()) != 0)
    return std::unexpected(std::string("trusted comment signature does not match"));
  return {};
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.empty()) return std::unexpected(std::string("no public key"));
  // Taking the last non-empty line accepts both the bare base64 line and the whole key file with
  // its comment line above.
  auto body = text::decode_base64(lines.back(), text::Base64Alphabet::standard);
  // 2 bytes "Ed", 8 of key id and 32 of key make 42. Keys carry "Ed" even when the signatures made
  // with them are prehashed "ED" ones.
  if (!body || body->size() != 42 || std::string_view(body->data(), 2) != "Ed")
    return std::unexpected(std::string("not a minisign public key"));
  PublicKey key;
  std::memcpy(key.key_id.data(), body->data() + 2, 8);
  std::memcpy(key.key.data(), body->data() + 10, 32);
  return key;
}

std::expected<void, std::string> verify(std::span<const std::uint8_t> message, std::string_view signature,
                                        const PublicKey& key) {
  auto comment = verify_with_comment(message, signature, key);
  if (!comment) return std::unexpected(std::move(comment.error()));
  return {};
}

std::expected<void, std::string> verify_file(const std::filesystem::path& file, std::string_view signature,
                                             const PublicKey& key) {
  auto comment = verify_file_with_comment(file, signature, key);
  if (!comment) return std::unexpected(std::move(comment.error()));
  return {};
}

std::expected<std::string, std::string> verify_with_comment(std::span<const std::uint8_t> message,
                                                            std::string_view signature, const PublicKey& key) {
  if (!init()) return std::unexpected(std::string("the signature library could not start"));
  auto s = parse_signature(signature);
  if (!s) return std::unexpected(s.error());
  std::expected<void, std::string> ok;
  if (!s->prehashed) {
    ok = check(*s, message, key);
  } else {
    // BYTES_MAX is 64, which makes this the unkeyed BLAKE2b-512 that "ED" signatures cover. A
    // shorter digest would be another hash value and not a prefix of this one.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0);
    ok = check(*s, digest, key);
  }
  if (!ok) return std::unexpected(std::move(ok.error()));
  return std::move(s->trusted_comment);
}

// The signature is parsed before the file is opened, because its algorithm decides how the
// contents are read: hashed in 64 KiB pieces, or gathered in memory for "Ed", where the file's
// size sets the memory needed.
std::expected<std::string, std::string> verify_file_with_comment(const std::filesystem::path& file,
                                                                 std::string_view signature, const PublicKey& key) {
  if (!init()) return std::unexpected(std::string("the signature library could not start"));
  auto s = parse_signature(signature);
  if (!s) return std::unexpected(s.error());
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return std::unexpected("cannot read " + file.string() + ": " + std::strerror(errno));
  std::vector<std::uint8_t> whole;
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::array<std::uint8_t, 65536> buf{};
  bool failed = false;
  for (;;) {
    const std::size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (s->prehashed) {
      crypto_generichash_update(&state, buf.data(), n);
    } else {
      whole.insert(whole.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    // A short read means end of file or an error, and only ferror tells them apart. It must be
    // asked before fclose. A file whose size is an exact multiple of the buffer takes one more
    // round that reads 0 bytes.
    if (n < buf.size()) {
      failed = std::ferror(f) != 0;
      break;
    }
  }
  std::fclose(f);
  if (failed) return std::unexpected("cannot read " + file.string());
  std::expected<void, std::string> ok;
  if (!s->prehashed) {
    ok = check(*s, whole, key);
  } else {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(&state, digest.data(), digest.size());
    ok = check(*s, digest, key);
  }
  if (!ok) return std::unexpected(std::move(ok.error()));
  return std::move(s->trusted_comment);
}

}  // namespace kavrel::crypto
