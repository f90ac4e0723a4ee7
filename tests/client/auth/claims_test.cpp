#include <gtest/gtest.h>

#include "client/auth/token_manager.h"
#include "tests/client/auth/tokens.h"

namespace kavrel::client::auth {
namespace {

using namespace std::chrono;

TEST(ClaimsTest, ExpiryOrDefault) {
  const TimePoint now = sys_days{2026y / January / 1};
  const TimePoint hour_later = now + 3600s;
  struct Case {
    std::string token;
    TimePoint expected;
  };
  const Case cases[] = {
      {testing_tokens::with_claims(R"({"exp":1700000000})"), sys_days{2023y / November / 14} + 22h + 13min + 20s},
      {testing_tokens::with_claims(R"({"exp":-10})"), TimePoint{} - 10s},
      {testing_tokens::with_claims(R"({"exp":1700000000.5})"), hour_later},
      {testing_tokens::with_claims(R"({"exp":"1700000000"})"), hour_later},
      {testing_tokens::with_claims(R"({"sub":"u"})"), hour_later},
      {testing_tokens::with_claims(R"({"exp":18446744073709551615})"), hour_later},
      {testing_tokens::with_claims(R"({"exp":9223372036854775807})"), hour_later},  // past the clock's range
      {testing_tokens::with_claims(R"([1700000000])"), hour_later},
      {"no-dots-here", hour_later},
      {"a.!!!.c", hour_later},
      {"a." + testing_tokens::b64url("not json") + ".c", hour_later},
  };
  for (const auto& c : cases) EXPECT_EQ(token_expiry_or_default(c.token, now), c.expected) << c.token;
}

TEST(ClaimsTest, Subject) {
  EXPECT_EQ(jwt_subject(testing_tokens::with_claims(R"({"sub":"user-1"})")), "user-1");
  EXPECT_EQ(jwt_subject(testing_tokens::with_claims(R"({"sub":7})")), std::nullopt);
  // A payload segment carrying base64 padding has no claims.
  std::string padded = "h." + testing_tokens::b64url(R"({"sub":"abc"})") + "=.s";
  EXPECT_EQ(jwt_subject(padded), std::nullopt);
  // Without a second dot the payload runs to the end.
  EXPECT_EQ(jwt_subject("h." + testing_tokens::b64url(R"({"sub":"x"})")), "x");
}

}  // namespace
}  // namespace kavrel::client::auth
