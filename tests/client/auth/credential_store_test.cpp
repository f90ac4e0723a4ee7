#include "client/auth/credential_store.h"

#include <gtest/gtest.h>

#include "core/log/filter.h"
#include "platform/keychain/keychain.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::client::auth {
namespace {

namespace kc = platform::keychain;
using namespace std::chrono;

TimePoint noon() { return sys_days{2025y / March / 1} + 12h; }

class CredentialStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { log::set_filter(*log::parse_filter("trace")); }

  std::shared_ptr<kc::MemoryKeychain> keychain = std::make_shared<kc::MemoryKeychain>();
  CredentialStore store{"kavrel-cloud", keychain};

  std::optional<std::string> item() const { return keychain->peek("kavrel-cloud", "jwt_token"); }
  void put(std::string text) { ASSERT_TRUE(keychain->set("kavrel-cloud", "jwt_token", text)); }
};

TEST_F(CredentialStoreTest, WritesTheKeychainFormAndReadsItBack) {
  JwtToken token{"acc", "bearer", std::nullopt, noon()};
  ASSERT_TRUE(store.store_token(token));
  EXPECT_EQ(item(),
            R"({"access_token":"acc","refresh_token":null,"expires_at":"2025-03-01T12:00:00+00:00","token_type":"bearer"})");
  auto loaded = store.load_token();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, token);

  token.refresh_token = "ref";
  token.expires_at = noon() + 250ms;
  ASSERT_TRUE(store.store_token(token));
  EXPECT_NE(item()->find(R"("expires_at":"2025-03-01T12:00:00.250+00:00")"), std::string::npos);
  loaded = store.load_token();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, token);
}

TEST(Rfc3339Test, FractionsAndOffsets) {
  EXPECT_EQ(format_rfc3339(noon() + 1us), "2025-03-01T12:00:00.000001+00:00");
  EXPECT_EQ(format_rfc3339(noon() + 1ns), "2025-03-01T12:00:00.000000001+00:00");
  struct Case {
    std::string text;
    std::optional<TimePoint> when;
  };
  const Case cases[] = {
      {"2025-03-01T13:00:00+01:00", noon()},
      {"2025-03-01T12:00:00Z", noon()},
      {"2025-03-01T07:30:00-04:30", noon()},
      {"2025-03-01T12:00:00.5Z", noon() + 500ms},
      {"tomorrow", std::nullopt},
      {"2025-02-30T12:00:00Z", std::nullopt},
      {"2025-03-01T12:00:00", std::nullopt},
      {"2025-03-01T12:00:00Zjunk", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_rfc3339(c.text);
    ASSERT_EQ(parsed.has_value(), c.when.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(*parsed, *c.when) << c.text;
    }
  }
}

TEST_F(CredentialStoreTest, ReadingRules) {
  struct Case {
    std::string item;
    std::optional<CredentialError::Kind> error;
    std::string text_part;
  };
  const Case cases[] = {
      {R"({"access_token":"a","expires_at":"2025-03-01T12:00:00+00:00","token_type":"t"})", std::nullopt, ""},
      {R"({"access_token":"a","expires_at":"2025-03-01T12:00:00+00:00","token_type":"t","later":1})", std::nullopt,
       ""},
      {R"({"access_token":"a","expires_at":"2025-03-01T12:00:00+00:00"})", CredentialError::Kind::Serialization,
       "token_type"},
      {R"({"access_token":"a","access_token":"b","expires_at":"2025-03-01T12:00:00+00:00","token_type":"t"})",
       CredentialError::Kind::Serialization, "duplicate"},
      {R"({"access_token":1,"expires_at":"2025-03-01T12:00:00+00:00","token_type":"t"})",
       CredentialError::Kind::Serialization, ""},
      {R"({"access_token":"a","expires_at":"2025-03-01T12:00:00+00:00","token_type":"t"} x)",
       CredentialError::Kind::Serialization, ""},
      {"not json", CredentialError::Kind::Serialization, ""},
      {R"({"access_token":"a","expires_at":"tomorrow","token_type":"t"})", CredentialError::Kind::Keychain,
       "Keyring error: Invalid date: "},
  };
  for (const auto& c : cases) {
    put(c.item);
    auto loaded = store.load_token();
    ASSERT_EQ(loaded.has_value(), !c.error.has_value()) << c.item;
    if (loaded) {
      ASSERT_TRUE(*loaded);
      EXPECT_EQ((*loaded)->refresh_token, std::nullopt);
      EXPECT_EQ((*loaded)->expires_at, noon());
      continue;
    }
    EXPECT_EQ(loaded.error().kind, *c.error) << c.item;
    auto display = loaded.error().display();
    if (c.error == CredentialError::Kind::Keychain)
      EXPECT_EQ(display.rfind(c.text_part, 0), 0u) << display;
    else
      EXPECT_NE(display.find(c.text_part), std::string::npos) << display;
    EXPECT_EQ(item(), c.item);  // an unreadable item is left in place
  }
}

TEST_F(CredentialStoreTest, MissingItemIsNoError) {
  auto loaded = store.load_token();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
}

TEST_F(CredentialStoreTest, ClearTwiceLogsOnce) {
  testing::CapturedLog log(log::Level::debug);
  ASSERT_TRUE(store.store_token(JwtToken{"a", "t", std::nullopt, noon()}));
  ASSERT_TRUE(keychain->set("kavrel-cloud", "login_credentials", "old"));
  EXPECT_TRUE(store.clear_token());
  EXPECT_TRUE(store.clear_token());
  EXPECT_TRUE(store.clear_login_credentials());
  EXPECT_TRUE(store.clear_login_credentials());
  int token_lines = 0, legacy_lines = 0;
  for (const auto& line : log.snapshot()) {
    token_lines += line.find("Cleared token from keychain") != std::string::npos;
    legacy_lines += line.find("Cleared login credentials from keychain") != std::string::npos;
  }
  EXPECT_EQ(token_lines, 1);
  EXPECT_EQ(legacy_lines, 1);
  EXPECT_FALSE(item());
}

TEST_F(CredentialStoreTest, KeychainFailuresBecomeKeychainErrors) {
  keychain->fail_with(kc::Error{kc::Error::Kind::Locked, "the collection is locked"});
  auto stored = store.store_token(JwtToken{"a", "t", std::nullopt, noon()});
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().display(), "Keyring error: the collection is locked");
  auto loaded = store.load_token();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, CredentialError::Kind::Keychain);
  EXPECT_FALSE(store.clear_token());
  EXPECT_FALSE(store.clear_login_credentials());
}

TEST_F(CredentialStoreTest, TokensNeverReachTheLog) {
  testing::CapturedLog log(log::Level::trace);
  ASSERT_TRUE(store.store_token(JwtToken{"secret-access", "t", "secret-refresh", noon()}));
  ASSERT_TRUE(store.load_token());
  for (const auto& line : log.snapshot()) EXPECT_EQ(line.find("secret-"), std::string::npos) << line;
}

}  // namespace
}  // namespace kavrel::client::auth
