#include "client/collection/blob_cipher.h"
#include "client/collection/collection_owner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/keychain/keychain.h"

namespace kavrel::client::collection {
namespace {

using platform::keychain::MemoryKeychain;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

BlobCipher cipher_on(MemoryKeychain& kc) {
  auto c = BlobCipher::from_keyring(kc, "audio_buffer_key");
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

TEST(BlobCipher, FirstUseStoresA44CharacterKeyAndLaterUsesReuseIt) {
  MemoryKeychain kc;
  BlobCipher first = cipher_on(kc);
  auto stored = kc.peek("kavrel-cloud", "audio_buffer_key");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 44U);
  BlobCipher second = cipher_on(kc);
  EXPECT_EQ(kc.peek("kavrel-cloud", "audio_buffer_key"), stored);
  auto sealed = first.encrypt_bound(bytes("clip"), as_bytes("audio:a"));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(second.decrypt_bound(*sealed, as_bytes("audio:a")), bytes("clip"));
}

TEST(BlobCipher, UnusableKeysAndKeychainFailuresAreErrors) {
  struct Row {
    const char* name;
    std::optional<std::string> item;
    bool keychain_fails;
    CipherError::Kind kind;
    const char* message;
  };
  const Row rows[] = {
      {"not base64", "***not base64***", false, CipherError::Kind::Encoding, "encoding error: invalid base64 text"},
      {"unpadded", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", false, CipherError::Kind::Encoding,
       "encoding error: invalid base64 text"},
      {"16 bytes", "AAAAAAAAAAAAAAAAAAAAAA==", false, CipherError::Kind::KeyLength, "key has unexpected length"},
      {"locked keychain", std::nullopt, true, CipherError::Kind::Keyring, "keyring error: locked"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MemoryKeychain kc;
    if (row.item) {
      ASSERT_TRUE(kc.set("kavrel-cloud", "k", *row.item));
    }
    if (row.keychain_fails) kc.fail_with({platform::keychain::Error::Kind::Locked, "locked"});
    auto c = BlobCipher::from_keyring(kc, "k");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, row.kind);
    EXPECT_EQ(c.error().message(), row.message);
    // A bad item is never replaced.
    if (row.item) {
      EXPECT_EQ(kc.peek("kavrel-cloud", "k"), row.item);
    }
  }
}

TEST(BlobCipher, SealedBlobsOpenOnlyUnderTheirAssociatedData) {
  MemoryKeychain kc;
  BlobCipher c = cipher_on(kc);
  auto empty = c.encrypt_bound({}, as_bytes("audio:x"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 28U);
  EXPECT_EQ(c.decrypt_bound(*empty, as_bytes("audio:x")), std::vector<std::uint8_t>{});

  auto a = c.encrypt_bound(bytes("payload"), as_bytes("ocr-img:1"));
  auto b = c.encrypt_bound(bytes("payload"), as_bytes("ocr-img:1"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);  // fresh nonces
  EXPECT_EQ(a->size(), 7U + 28U);
  for (const char* other : {"ocr-img:2", "ocr-meta:1", ""})
    EXPECT_EQ(c.decrypt_bound(*a, as_bytes(other)).error().message(), "encryption/decryption failed") << other;
  for (std::size_t i : {std::size_t{0}, std::size_t{12}, a->size() - 1}) {
    auto damaged = *a;
    damaged[i] ^= 1;
    EXPECT_FALSE(c.decrypt_bound(damaged, as_bytes("ocr-img:1"))) << i;
  }
  EXPECT_FALSE(c.decrypt_bound(std::vector<std::uint8_t>(27, 0), as_bytes("ocr-img:1")));
  // Sealed without associated data: opens only without it, never in place of a bound file.
  auto bare = c.encrypt_bound(bytes("x"), {});
  ASSERT_TRUE(bare);
  EXPECT_EQ(c.decrypt_bound(*bare, {}), bytes("x"));
  EXPECT_FALSE(c.decrypt_bound(*bare, as_bytes("audio:x")));
  // Another key opens nothing.
  MemoryKeychain other_kc;
  EXPECT_FALSE(cipher_on(other_kc).decrypt_bound(*a, as_bytes("ocr-img:1")));
}

std::string b64url(std::string_view s) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    const unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (s.size() - i == 1) {
    const unsigned v = (unsigned char)s[i] << 16;
    out += {t[v >> 18], t[(v >> 12) & 63]};
  } else if (s.size() - i == 2) {
    const unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63]};
  }
  return out;
}

TEST(CollectionOwner, TokenSubject) {
  const std::string p = b64url(R"({"sub":" user-7 "})");  // 18 bytes: no padding needed
  struct Row {
    std::string token;
    std::optional<std::string> subject;
  };
  const Row rows[] = {
      {"no-dot", std::nullopt},
      {"h." + p, "user-7"},
      {"h." + p + ".sig", "user-7"},
      {"h." + b64url(R"({"sub":"ab"})") + "==.s", "ab"},  // trailing "=" removed first
      {"h." + b64url(R"({"sub":"   "})") + ".s", std::nullopt},
      {"h." + b64url(R"({"sub":42})") + ".s", std::nullopt},
      {"h." + b64url(R"(["sub"])") + ".s", std::nullopt},
      {"h.%%%.s", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(collection_owner::token_subject(row.token), row.subject) << row.token;
}

TEST(CollectionOwner, Ownership) {
  using collection_owner::Ownership;
  using collection_owner::ownership;
  EXPECT_EQ(ownership(std::nullopt, "u"), Ownership::Foreign);
  EXPECT_EQ(ownership(std::nullopt, std::nullopt), Ownership::Foreign);
  EXPECT_EQ(ownership(" User-1 ", "user-1"), Ownership::Own);
  EXPECT_EQ(ownership("u1", "u2"), Ownership::Foreign);
  EXPECT_EQ(ownership("\xC3\x89", "\xC3\xA9"), Ownership::Foreign);  // É against é
  EXPECT_EQ(ownership("", std::nullopt), Ownership::Own);
}

}  // namespace
}  // namespace kavrel::client::collection
