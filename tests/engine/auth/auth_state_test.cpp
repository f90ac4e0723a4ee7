// What an exchange's outcome does to the sign-in record and what comes next.

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "engine/auth/auth_state.h"

namespace kavrel::auth {
namespace {

constexpr std::uint64_t kNow = 1'000'000;

ExchangeOutcome outcome(OutcomeKind kind, std::uint64_t seconds = 0, std::string text = {}) {
  ExchangeOutcome o;
  o.kind = kind;
  o.seconds = seconds;
  o.text = std::move(text);
  if (kind == OutcomeKind::Granted) o.service_token = "tok";
  return o;
}

AuthState with_session(CredentialKind kind, std::optional<std::uint64_t> expires_in) {
  AuthState s;
  s.credential_kind = kind;
  s.credential = "cred";
  if (expires_in) {
    s.session = ServiceSession{SessionKind::Active, "null", kNow + *expires_in, {}};
    if (kind == CredentialKind::ApiKey) s.service_token = "old";
    s.session_granted = true;
  }
  return s;
}

TEST(ApplyExchange, PlanPerOutcome) {
  struct Case {
    const char* what;
    CredentialKind kind;
    std::optional<std::uint64_t> valid_for;  // a session valid for this long, or none
    ExchangeOutcome outcome;
    ExchangeStep step;
    SessionKind session;
    std::uint64_t not_before;  // relative to kNow; 0 means none
    bool token_kept;
  } cases[] = {
      {"granted", CredentialKind::ApiKey, std::nullopt, outcome(OutcomeKind::Granted, 3600), {StepKind::Renew, 3600},
       SessionKind::Active, 0, true},
      {"api key refused stops", CredentialKind::ApiKey, 3600, outcome(OutcomeKind::Refused, 0, "revoked"),
       {StepKind::Stop, 0}, SessionKind::Refused, 0, false},
      {"oauth refused backs off", CredentialKind::OAuth, std::nullopt, outcome(OutcomeKind::Refused, 0, "http_401"),
       {StepKind::Retry, 60}, SessionKind::Refused, 0, false},
      {"balance used up holds back 60 s", CredentialKind::ApiKey, 3600, outcome(OutcomeKind::BalanceUsedUp, 0, "http_402"),
       {StepKind::Retry, 60}, SessionKind::Refused, 60, false},
      {"429 short retry, valid session kept", CredentialKind::ApiKey, 3600, outcome(OutcomeKind::RateLimited, 5, "slow"),
       {StepKind::Retry, 60}, SessionKind::Active, 60, true},
      {"429 long retry, valid session kept", CredentialKind::ApiKey, 3600, outcome(OutcomeKind::RateLimited, 120),
       {StepKind::Retry, 120}, SessionKind::Active, 120, true},
      {"429 before a session ending in 100 s", CredentialKind::ApiKey, 100, outcome(OutcomeKind::RateLimited, 60),
       {StepKind::Retry, 55}, SessionKind::Active, 55, true},
      {"429 without a usable session", CredentialKind::ApiKey, 30, outcome(OutcomeKind::RateLimited, 60, "slow"),
       {StepKind::Retry, 60}, SessionKind::Refused, 60, false},
      {"no endpoint, session kept", CredentialKind::ApiKey, 7200, outcome(OutcomeKind::NoEndpoint),
       {StepKind::Retry, 3600}, SessionKind::Active, 0, true},
      {"no endpoint without session", CredentialKind::ApiKey, std::nullopt, outcome(OutcomeKind::NoEndpoint),
       {StepKind::Retry, 3600}, SessionKind::Error, 0, false},
      {"failure, session ending soon: no sooner than 10 s", CredentialKind::ApiKey, 61, outcome(OutcomeKind::Failed, 0, "x"),
       {StepKind::Retry, 16}, SessionKind::Active, 0, true},
      {"failure without session", CredentialKind::ApiKey, std::nullopt, outcome(OutcomeKind::Failed, 0, "HTTP 500"),
       {StepKind::Retry, 60}, SessionKind::Error, 0, false},
      {"no user token", CredentialKind::OAuth, 3600, outcome(OutcomeKind::NoUserToken), {StepKind::Retry, 60},
       SessionKind::Error, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AuthState s = with_session(c.kind, c.valid_for);
    std::atomic<std::uint64_t> usage{0};
    ExchangeStep step = apply_exchange(s, c.outcome, kNow, std::nullopt, usage);
    EXPECT_EQ(step, c.step);
    EXPECT_EQ(s.session.kind, c.session);
    EXPECT_EQ(s.not_before, c.not_before ? kNow + c.not_before : 0);
    EXPECT_EQ(s.service_token.has_value(), c.token_kept && c.kind == CredentialKind::ApiKey);
    EXPECT_EQ(s.session_granted, c.session == SessionKind::Active);
  }
}

TEST(ApplyExchange, MessagesOfFailedSessions) {
  AuthState s = with_session(CredentialKind::ApiKey, std::nullopt);
  std::atomic<std::uint64_t> usage{0};
  apply_exchange(s, outcome(OutcomeKind::NoEndpoint), kNow, std::nullopt, usage);
  EXPECT_EQ(s.session.text, "the service has no session endpoint");
  apply_exchange(s, outcome(OutcomeKind::NoUserToken), kNow, std::nullopt, usage);
  EXPECT_EQ(s.session.text, "no user is signed in to the host");
  apply_exchange(s, outcome(OutcomeKind::Refused, 0, "revoked"), kNow, std::nullopt, usage);
  EXPECT_EQ(s.session.text, "revoked");
}

TEST(ApplyExchange, ExponentialBackOffAndReset) {
  AuthState s = with_session(CredentialKind::ApiKey, std::nullopt);
  std::atomic<std::uint64_t> usage{0};
  std::vector<std::uint64_t> waits;
  for (int i = 0; i < 9; ++i) waits.push_back(apply_exchange(s, outcome(OutcomeKind::Failed, 0, "x"), kNow, {}, usage).seconds);
  EXPECT_EQ(waits, (std::vector<std::uint64_t>{60, 120, 240, 480, 960, 1920, 3600, 3600, 3600}));
  apply_exchange(s, outcome(OutcomeKind::Granted, 600), kNow, {}, usage);
  EXPECT_EQ(s.failure_count, 0u);
  s.session = {};
  EXPECT_EQ(apply_exchange(s, outcome(OutcomeKind::Failed, 0, "x"), kNow, {}, usage).seconds, 60u);
}

TEST(ApplyExchange, LocalUsageReducedOnlyForANewSession) {
  AuthState s = with_session(CredentialKind::ApiKey, 3600);
  s.sid = "s1";
  std::atomic<std::uint64_t> usage{500};
  ExchangeOutcome same = outcome(OutcomeKind::Granted, 3600);
  same.sid = "s1";
  apply_exchange(s, same, kNow, 300, usage);
  EXPECT_EQ(usage.load(), 500u);  // the same session keeps counting
  ExchangeOutcome fresh = outcome(OutcomeKind::Granted, 3600);
  fresh.sid = "s2";
  apply_exchange(s, fresh, kNow, 700, usage);
  EXPECT_EQ(usage.load(), 0u);  // not below 0
  EXPECT_EQ(s.sid, "s2");
}

TEST(ApplyExchange, RefusalDropsSidAndNoUserTokenDropsAccount) {
  AuthState s = with_session(CredentialKind::OAuth, 3600);
  s.sid = "s1";
  s.account = "u1";
  std::atomic<std::uint64_t> usage{0};
  apply_exchange(s, outcome(OutcomeKind::Failed, 0, "x"), kNow, {}, usage);
  EXPECT_EQ(s.sid, "s1");  // kept while the session is valid
  apply_exchange(s, outcome(OutcomeKind::NoUserToken), kNow, {}, usage);
  EXPECT_FALSE(s.sid);
  EXPECT_FALSE(s.account);
}

TEST(RenewalDelay, Table) {
  struct Case {
    ExchangeStep step;
    std::uint64_t delay;
  } cases[] = {{{StepKind::Renew, 3600}, 2880}, {{StepKind::Renew, 60}, 10}, {{StepKind::Renew, 100000}, 21600},
               {{StepKind::Renew, 140}, 35},     {{StepKind::Retry, 55}, 55}};
  for (const auto& c : cases) EXPECT_EQ(renewal_delay(c.step), c.delay) << c.step.seconds;
}

TEST(SessionWord, ExpiryIsExclusive) {
  ServiceSession active{SessionKind::Active, "null", kNow, {}};
  EXPECT_EQ(session_word(active, kNow - 1), "active");
  EXPECT_EQ(session_word(active, kNow), "expired");
}

}  // namespace
}  // namespace kavrel::auth
