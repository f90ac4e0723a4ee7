#include "client/auth/auth_error.h"

#include <gtest/gtest.h>

#include <string>

namespace kavrel::client::auth {
namespace {

TEST(AuthErrorTest, DisplayTexts) {
  struct Case {
    AuthError error;
    std::string text;
  };
  const Case cases[] = {
      {AuthError::invalid_credentials(), "invalid_credentials: Invalid email or password"},
      {AuthError::token_expired(), "Token expired"},
      {AuthError::refresh_failed("x"), "Token refresh failed: x"},
      {AuthError::rate_limited(30), "rate_limited: Too many requests, retry after 30 s"},
      {AuthError::rate_limited(std::nullopt), "rate_limited: Too many requests"},
      {AuthError::service_unavailable(503), "service_unavailable: Server returned 503"},
      {AuthError::upgrade_required("9.9.9"),
       "upgrade_required: This version of Kavrel is no longer supported. Update Kavrel to sign in"},
      {AuthError::refresh_deferred(61), "Token refresh deferred for 61 s after a server error"},
      {AuthError::network("refused"), "Network error: refused"},
      {AuthError::invalid_response("bad"), "Invalid response: bad"},
      {AuthError::not_authenticated(), "Not authenticated"},
      {AuthError::credential("Keyring error: locked"), "Credential storage error: Keyring error: locked"},
      {AuthError::rejected(422, std::string("E1"), "nope"), "E1: nope"},
      {AuthError::rejected(422, std::string(""), "nope"), "nope"},
      {AuthError::rejected(422, std::nullopt, "nope"), "nope"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text) << c.error.kind_name();
  EXPECT_TRUE(AuthError::refresh_failed("x").is_permanent());
  EXPECT_TRUE(AuthError::invalid_credentials().is_permanent());
  EXPECT_FALSE(AuthError::service_unavailable(500).is_permanent());
  EXPECT_FALSE(AuthError::not_authenticated().is_permanent());
}

TEST(AuthErrorTest, RetryAfterForms) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::uint64_t> secs;
  };
  const Case cases[] = {
      {"120", 120},
      {"7200", 3600},
      {"  45 ", 45},
      {"\t45", 45},
      {"+45", 45},
      {"0", 0},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"10s", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++4", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {std::string("4\x01"), std::nullopt},
      {std::string("4\xC3\xA9"), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    http::HeaderMap headers;
    if (c.header) headers.emplace_back("retry-after", *c.header);
    auto e = transient_status_error(429, headers);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, AuthError::Kind::RateLimited);
    EXPECT_EQ(e->retry_after_secs, c.secs) << (c.header ? *c.header : "(none)");
  }
}

TEST(AuthErrorTest, TransientStatuses) {
  struct Case {
    std::uint16_t status;
    std::optional<AuthError::Kind> kind;
  };
  const Case cases[] = {
      {408, AuthError::Kind::ServiceUnavailable}, {500, AuthError::Kind::ServiceUnavailable},
      {599, AuthError::Kind::ServiceUnavailable}, {426, AuthError::Kind::UpgradeRequired},
      {429, AuthError::Kind::RateLimited},        {499, std::nullopt},
      {600, std::nullopt},                        {401, std::nullopt},
      {403, std::nullopt},                        {404, std::nullopt},
  };
  for (const auto& c : cases) {
    auto e = transient_status_error(c.status, {});
    ASSERT_EQ(e.has_value(), c.kind.has_value()) << c.status;
    if (e) {
      EXPECT_EQ(e->kind, *c.kind) << c.status;
      if (e->kind == AuthError::Kind::ServiceUnavailable) {
        EXPECT_EQ(e->status, c.status);
      }
    }
  }
}

TEST(AuthErrorTest, LoginRejection) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string display;
  };
  const Case cases[] = {
      {400, R"({"detail":"Account is INACTIVE"})", "account_inactive: Account is INACTIVE"},
      {401, R"({"detail":"user inactive","code":"X"})", "account_inactive: user inactive"},
      {401, R"({"detail":"whatever"})", "invalid_credentials: Invalid email or password"},
      {400, R"({"detail":"login_bad_credentials"})", "invalid_credentials: Invalid email or password"},
      {400, R"({"message":"m","code":"LOGIN_BAD_CREDENTIALS"})", "invalid_credentials: Invalid email or password"},
      {422, R"({"message":"too short","code":"weak"})", "weak: too short"},
      {400, "", "Unknown error"},
  };
  for (const auto& c : cases) EXPECT_EQ(login_rejection(c.status, c.body).display(), c.display) << c.body;
  auto inactive = login_rejection(400, R"({"detail":"Account is INACTIVE","code":"other"})");
  EXPECT_EQ(inactive.kind, AuthError::Kind::Rejected);
  EXPECT_EQ(inactive.status, 400);
  EXPECT_EQ(inactive.code, "account_inactive");
}

TEST(AuthErrorTest, RejectedReadsTheBodyAndStatusText) {
  http::Response reply;
  reply.status = 409;
  reply.body = R"({"message":"already linked","code":"linked"})";
  auto e = rejected("Steam unlink", reply);
  EXPECT_EQ(e.kind, AuthError::Kind::Rejected);
  EXPECT_EQ(e.status, 409);
  EXPECT_EQ(e.display(), "linked: already linked");
  EXPECT_EQ(status_text(409), "409 Conflict");
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(599), "599");
}

TEST(AuthErrorTest, BodyExcerptCountsCharacters) {
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\xC3\xA9";
  auto cut = body_excerpt(wide);
  EXPECT_EQ(cut.size(), 400u);
  EXPECT_EQ(body_excerpt(std::string_view{}), "");
  EXPECT_EQ(body_excerpt(std::string_view("ab\xFF")), "ab\xEF\xBF\xBD");
}

TEST(AuthErrorTest, RedactTokensCutsSecretsAndTokenShapes) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1MSJ9.c2lnbmF0dXJlLXNpZw";
  EXPECT_EQ(redact_tokens("bad token " + jwt + " here"), "bad token <redacted> here");
  EXPECT_EQ(redact_tokens("refresh rt-secret-1 refused", {"rt-secret-1"}), "refresh <redacted> refused");
  EXPECT_EQ(redact_tokens("short eyJhbGciOiJub25lIn0.eyJzdWIiOiJ4In0.c2ln"), "short <redacted>");
  EXPECT_EQ(redact_tokens("version 1.2.3 of a.b.c at api.kavrel.test"), "version 1.2.3 of a.b.c at api.kavrel.test");
  EXPECT_EQ(redact_tokens("plain text"), "plain text");
}

}  // namespace
}  // namespace kavrel::client::auth
