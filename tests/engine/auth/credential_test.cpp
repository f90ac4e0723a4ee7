// Credential trimming and checks, and the subject of a user token.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "engine/auth/credential.h"
#include "tests/support/common/user_token.h"

namespace kavrel::auth {
namespace {

using R = CredentialRefusal;

TEST(CheckCredential, RulesInOrder) {
  const std::string printable(8192, 'a');
  struct Case {
    const char* what;
    std::string text;
    std::optional<R> expected;
  } cases[] = {
      {"plain key", "pk_live_abc123", std::nullopt},
      {"blanks, tabs and zero-width spaces only", " \t\u200b\u200c\ufeff\u00a0", R::Empty},
      {"8192 printable characters within blanks", "  " + printable + "\t", std::nullopt},
      {"8193 characters with a blank inside", "a " + printable, R::TooLong},
      {"blank inside", "abc def", R::Malformed},
      {"accented letter", "caf\u00e9key", R::Malformed},
      {"control byte inside", std::string("ab\x01" "cd"), R::Malformed},
      {"secret prefix, upper case", "KSK_abcdef", R::SecretKey},
      {"secret prefix, mixed case", "kSk_abcdef", R::SecretKey},
      {"the prefix's letters alone", "ksk", std::nullopt},
      {"too long beats the secret prefix", "ksk_" + std::string(9000, 'x'), R::TooLong},
      {"surrounding controls and NBSP trimmed", "\u0085\u00a0tok\u200d\u3000", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (auto kind : {CredentialKind::ApiKey, CredentialKind::OAuth}) EXPECT_EQ(check_credential(c.text, kind), c.expected);
  }
}

TEST(CheckCredential, RefusalCodesAndTexts) {
  EXPECT_EQ(refusal_code(R::SecretKey), "secret_key");
  EXPECT_EQ(refusal_code(R::TooLong), "too_long");
  EXPECT_EQ(refusal_text(R::Empty), "the credential is empty");
  EXPECT_EQ(refusal_text(R::Malformed), "the credential has characters no key or token contains");
}

TEST(TrimCredential, BothEndsOnly) {
  EXPECT_EQ(trim_credential("\u200b\u00a0 a b\u2028\ufeff"), "a b");
  EXPECT_EQ(trim_credential("\x7f\xc2\x9f" "x"), "x");
  EXPECT_EQ(trim_credential(" \u205f "), "");
  // Bytes that are not UTF-8 are kept.
  EXPECT_EQ(trim_credential(" \xff "), "\xff");
}

TEST(TokenSubject, Forms) {
  struct Case {
    const char* what;
    std::string token;
    std::optional<std::string> subject;
  } cases[] = {
      {"text sub", testing::token_with_payload(R"({"sub":"user-1"})"), "user-1"},
      {"number sub", testing::token_with_payload(R"({"sub":42})"), "42"},
      {"padded payload", testing::token_with_payload(R"({"sub":"ab"})") + "", "ab"},
      {"empty sub", testing::token_with_payload(R"({"sub":""})"), std::nullopt},
      {"no sub", testing::token_with_payload(R"({"name":"x"})"), std::nullopt},
      {"not an object", testing::token_with_payload("[1]"), std::nullopt},
      {"not JSON", testing::token_with_payload("sub"), std::nullopt},
      {"bad Base64", "h.@@@.s", std::nullopt},
      {"one part", "opaque-token", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(token_subject(c.token), c.subject);
  }
  // Trailing "=" of a padded payload are removed before decoding.
  std::string padded = testing::token_with_payload(R"({"sub":"u"})");
  padded.insert(padded.rfind('.'), "==");
  EXPECT_EQ(token_subject(padded), "u");
}

}  // namespace
}  // namespace kavrel::auth
