// The token manager against an in-process devcloud whose refresh route each
// test scripts, with a fake clock and an in-memory keychain.

#include "client/auth/token_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/json/io.h"
#include "core/log/filter.h"
#include "core/runtime/runtime.h"
#include "platform/keychain/keychain.h"
#include "tests/client/auth/recording_app.h"
#include "tests/client/auth/tokens.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace kavrel::client::auth {
namespace {

namespace kc = platform::keychain;
namespace dc = devcloud;
using namespace std::chrono;

using testing_app::RecordingApp;

const TimePoint kStart = sys_days{2026y / June / 1} + 8h;

std::string token_expiring(TimePoint at, std::string_view sub = "user-1") {
  auto secs = duration_cast<seconds>(at.time_since_epoch()).count();
  return testing_tokens::with_claims(fmt::format(R"({{"sub":"{}","exp":{}}})", sub, secs));
}

class TokenManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_filter(*log::parse_filter("trace"));
    runtime::RuntimeOptions options;
    options.name = "auth-test";
    options.worker_threads = 2;
    auto rt = runtime::Runtime::create(options);
    ASSERT_TRUE(rt);
    runtime_ = std::shared_ptr<runtime::Runtime>(std::move(*rt));
    auto cloud = dc::testing::start_devcloud();
    ASSERT_TRUE(cloud) << cloud.error();
    cloud_.emplace(std::move(*cloud));
    store_ = std::make_shared<CredentialStore>("kavrel-cloud", keychain_);
    TokenManager::Options o;
    o.api_base = cloud_->base_url();
    o.credentials = store_;
    o.runtime = runtime_;
    o.client = network::client_builder().no_proxy().timeout(2s).build().value();
    o.clock = [this] { return now_.load(); };
    tm_ = TokenManager::create(std::move(o));
    tm_->set_app_handle(app_);
  }
  // A new manager on the same keychain and server (no cooldown, no back-off).
  void fresh_manager() {
    TokenManager::Options o;
    o.api_base = cloud_->base_url();
    o.credentials = store_;
    o.runtime = runtime_;
    o.client = network::client_builder().no_proxy().timeout(2s).build().value();
    o.clock = [this] { return now_.load(); };
    tm_ = TokenManager::create(std::move(o));
    tm_->set_app_handle(app_);
  }
  void TearDown() override {
    tm_.reset();
    cloud_.reset();
    runtime_.reset();
  }

  // Signs in with a token expiring at `expires` and the refresh token "rt-1".
  void sign_in(TimePoint expires, std::optional<std::string> refresh = "rt-1", bool remembered = true) {
    tm_->set_token(JwtToken{token_expiring(expires), "bearer", std::move(refresh), expires});
    UserSession s;
    s.user_id = "user-1";
    s.email = "a@b.c";
    tm_->set_session(s);
    tm_->set_remembered(remembered);
  }

  // The refresh route answers with `status`, `headers` and `body`.
  void refresh_answers(int status, dc::Headers headers, std::string body, milliseconds delay = 0ms) {
    cloud_->server().route("POST", "/api/v1/auth/refresh", dc::respond(status, std::move(headers), std::move(body), delay));
  }
  // A good reply carrying a new access token expiring at `expires`.
  void refresh_succeeds(TimePoint expires, std::string refresh = "rt-2", milliseconds delay = 0ms) {
    json::Value body = {{"access_token", token_expiring(expires)}, {"token_type", "bearer"}, {"refresh_token", refresh}};
    refresh_answers(200, {{"Content-Type", "application/json"}}, body.dump(), delay);
  }
  int refresh_requests() {
    int n = 0;
    for (const auto& r : cloud_->server().requests()) n += r.path == "/api/v1/auth/refresh";
    return n;
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto out = runtime_->block_on(std::move(task));
    EXPECT_TRUE(out);
    if constexpr (!std::is_void_v<T>) return std::move(*out);
  }
  std::expected<std::string, AuthError> valid() { return run(tm_->valid_token()); }
  std::expected<void, AuthError> refresh() { return run(tm_->refresh()); }

  std::atomic<TimePoint> now_{kStart};
  std::shared_ptr<runtime::Runtime> runtime_;
  std::optional<dc::testing::DevcloudHandle> cloud_;
  std::shared_ptr<kc::MemoryKeychain> keychain_ = std::make_shared<kc::MemoryKeychain>();
  std::shared_ptr<CredentialStore> store_;
  std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
  std::shared_ptr<TokenManager> tm_;
};

TEST_F(TokenManagerTest, RefreshesOnlyWithinTheMargin) {
  sign_in(kStart + 301s);
  refresh_succeeds(kStart + 2h);
  auto old = tm_->current_access_token();
  EXPECT_EQ(valid().value(), old);
  EXPECT_EQ(refresh_requests(), 0);

  sign_in(kStart + 300s);
  auto fresh = valid();
  ASSERT_TRUE(fresh) << fresh.error().display();
  EXPECT_EQ(*fresh, token_expiring(kStart + 2h));
  EXPECT_EQ(refresh_requests(), 1);
  auto held = tm_->current_token();
  EXPECT_EQ(held->refresh_token, "rt-2");
  EXPECT_EQ(held->expires_at, kStart + 2h);
  // Remembered: the new pair is in the keychain.
  auto stored = store_->load_token();
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, *held);
}

TEST_F(TokenManagerTest, RequestCarriesRefreshTokenAndLanguageOnly) {
  sign_in(kStart + 10s);
  refresh_succeeds(kStart + 2h);
  tm_->ui_language().set("fr");
  ASSERT_TRUE(refresh());
  auto reqs = cloud_->server().requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(json::Value::parse(reqs[0].body), (json::Value{{"refresh_token", "rt-1"}, {"ui_language", "fr"}}));
  EXPECT_FALSE(reqs[0].header("Authorization"));
  // The service accepted "fr" for the new token's account.
  EXPECT_TRUE(tm_->ui_language().account_has("user-1", "fr"));
}

TEST_F(TokenManagerTest, ConcurrentCallersShareOneRefresh) {
  sign_in(kStart + 10s);
  refresh_succeeds(kStart + 2h, "rt-2", 200ms);
  auto a = runtime_->spawn(tm_->valid_token());
  auto b = runtime_->spawn(tm_->valid_token());
  auto ra = a.join();
  auto rb = b.join();
  ASSERT_TRUE(ra && *ra);
  ASSERT_TRUE(rb && *rb);
  EXPECT_EQ(**ra, token_expiring(kStart + 2h));
  EXPECT_EQ(**rb, token_expiring(kStart + 2h));
  EXPECT_EQ(refresh_requests(), 1);
}

TEST_F(TokenManagerTest, CooldownOfThirtySeconds) {
  sign_in(kStart + 10s);
  refresh_succeeds(kStart + 100s, "rt-2");
  ASSERT_TRUE(refresh());
  now_ = kStart + 29s;
  refresh_succeeds(kStart + 2h, "rt-3");
  ASSERT_TRUE(refresh());
  EXPECT_EQ(refresh_requests(), 1);
  now_ = kStart + 30s;
  ASSERT_TRUE(refresh());
  EXPECT_EQ(refresh_requests(), 2);
  EXPECT_EQ(tm_->current_refresh_token(), "rt-3");
}

TEST_F(TokenManagerTest, ServerErrorKeepsTheTokenAndBacksOff) {
  testing::CapturedLog log(log::Level::warn);
  sign_in(kStart + 100s);
  refresh_answers(503, {}, "down");
  auto old = tm_->current_access_token();
  EXPECT_EQ(valid().value(), old);
  EXPECT_TRUE(log.contains("Token refresh failed (service_unavailable: Server returned 503), using the current"));
  EXPECT_TRUE(log.contains("Refresh token request failed: 503 Service Unavailable (service_unavailable"));
  now_ = kStart + 29s;
  EXPECT_EQ(valid().value(), old);
  auto deferred = refresh();
  ASSERT_FALSE(deferred);
  EXPECT_EQ(deferred.error().kind, AuthError::Kind::RefreshDeferred);
  EXPECT_EQ(deferred.error().retry_in_secs, 1u);
  EXPECT_EQ(refresh_requests(), 1);
  now_ = kStart + 30s;
  EXPECT_EQ(valid().value(), old);
  EXPECT_EQ(refresh_requests(), 2);
  EXPECT_TRUE(tm_->get_session());
  EXPECT_TRUE(app_->snapshot().empty());
}

TEST_F(TokenManagerTest, RetryAfterSetsTheBackOff) {
  struct Case {
    std::optional<std::string> retry_after;
    int window;
  };
  const Case cases[] = {{"120", 120}, {"10", 30}, {"Wed, 21 Oct 2015 07:28:00 GMT", 30}, {"soon", 30},
                        {"99999", 3600}, {std::nullopt, 30}};
  for (const auto& c : cases) {
    cloud_->server().clear_requests();
    fresh_manager();
    now_ = kStart + 2h;
    sign_in(kStart + 2h + 4000s);  // valid throughout the window
    dc::Headers headers;
    if (c.retry_after) headers.emplace_back("Retry-After", *c.retry_after);
    refresh_answers(429, headers, R"({"detail":"slow down"})");
    auto first = refresh();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind, AuthError::Kind::RateLimited);
    now_ = kStart + 2h + seconds{c.window - 1};
    auto held_back = refresh();
    ASSERT_FALSE(held_back);
    EXPECT_EQ(held_back.error().kind, AuthError::Kind::RefreshDeferred) << c.window;
    EXPECT_EQ(refresh_requests(), 1);
    now_ = kStart + 2h + seconds{c.window};
    refresh_succeeds(kStart + 5h);
    EXPECT_TRUE(refresh());
    EXPECT_EQ(refresh_requests(), 2) << (c.retry_after ? *c.retry_after : "none");
  }
}

TEST_F(TokenManagerTest, UnauthorizedEndsTheSession) {
  testing::CapturedLog log(log::Level::trace);
  sign_in(kStart + 10s);
  ASSERT_TRUE(store_->store_token(*tm_->current_token()));
  // A reply that echoes the refresh token and carries a token of its own.
  const std::string echoed = testing_tokens::with_claims(R"({"sub":"someone"})");
  refresh_answers(401, {}, R"({"detail":"refresh token rt-1 revoked","hint":")" + echoed + "\"}");
  auto got = valid();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, AuthError::Kind::RefreshFailed);
  EXPECT_EQ(got.error().display().rfind("Token refresh failed: Server returned 401 Unauthorized: ", 0), 0u)
      << got.error().display();
  EXPECT_FALSE(tm_->current_token());
  EXPECT_FALSE(tm_->get_session());
  EXPECT_FALSE(keychain_->peek("kavrel-cloud", "jwt_token"));
  auto events = app_->snapshot();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "session-expired");
  auto payload = json::Value::parse(events[0].second);
  EXPECT_EQ(payload["reason"], got.error().display());
  // Neither the sent token nor the echoed one is shown or logged.
  EXPECT_EQ(events[0].second.find("rt-1"), std::string::npos);
  EXPECT_EQ(events[0].second.find(echoed), std::string::npos);
  for (const auto& line : log.snapshot()) {
    EXPECT_EQ(line.find("rt-1"), std::string::npos) << line;
    EXPECT_EQ(line.find(echoed), std::string::npos) << line;
  }
  auto later = valid();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, AuthError::Kind::NotAuthenticated);
  EXPECT_EQ(refresh_requests(), 1);
}

TEST_F(TokenManagerTest, RefusedAndMalformedReplies) {
  struct Case {
    int status;
    std::string body;
    AuthError::Kind kind;
    std::string text_start;
    bool backs_off;
  };
  const Case cases[] = {
      {403, "no", AuthError::Kind::RefreshFailed, "Token refresh failed: Server returned 403 Forbidden: no", false},
      {404, "gone", AuthError::Kind::InvalidResponse, "Invalid response: Refresh returned 404 Not Found: gone", true},
      {422, "", AuthError::Kind::InvalidResponse, "Invalid response: Refresh returned 422 Unprocessable Entity: ",
       true},
      {408, "", AuthError::Kind::ServiceUnavailable, "service_unavailable: Server returned 408", true},
      {426, "", AuthError::Kind::UpgradeRequired, "upgrade_required:", true},
      {200, R"({"access_token":"a"})", AuthError::Kind::InvalidResponse, "Invalid response: missing field `token_type`",
       true},
      {200, R"({"access_token":"a","access_token":"b","token_type":"t"})", AuthError::Kind::InvalidResponse,
       "Invalid response: duplicate field `access_token`", true},
      {200, "not json", AuthError::Kind::InvalidResponse, "Invalid response: ", true},
  };
  for (const auto& c : cases) {
    now_ = kStart;
    cloud_->server().clear_requests();
    fresh_manager();  // the back-off of the last case must not leak
    sign_in(kStart + 100s);
    refresh_answers(c.status, {}, c.body);
    auto r = refresh();
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error().kind, c.kind) << c.status << " " << c.body;
    EXPECT_EQ(r.error().display().rfind(c.text_start, 0), 0u) << r.error().display();
    now_ = kStart + 1s;
    refresh_succeeds(kStart + 2h);
    auto again = refresh();
    EXPECT_EQ(again.has_value(), !c.backs_off) << c.status << " " << c.body;
  }
}

TEST_F(TokenManagerTest, TransientFailureAfterExpiryReturnsTheError) {
  sign_in(kStart - 1s);
  refresh_answers(502, {}, "");
  auto got = valid();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, AuthError::Kind::ServiceUnavailable);
  EXPECT_TRUE(tm_->current_token());
  EXPECT_TRUE(tm_->get_session());
  // The back-off does not hold back a refresh of an expired token.
  now_ = kStart + 5s;
  refresh_succeeds(kStart + 2h);
  EXPECT_TRUE(valid());
  EXPECT_EQ(refresh_requests(), 2);
}

TEST_F(TokenManagerTest, HangingServerIsANetworkError) {
  sign_in(kStart + 100s);
  refresh_succeeds(kStart + 2h, "rt-2", 5s);
  auto r = refresh();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AuthError::Kind::NetworkError);
  EXPECT_TRUE(r.error().timed_out);
  EXPECT_TRUE(tm_->get_session());
}

TEST_F(TokenManagerTest, ReplyDetails) {
  sign_in(kStart + 10s);
  // No refresh token in the reply keeps the sent one; no "exp" expires an hour later.
  json::Value body = {{"access_token", testing_tokens::with_claims(R"({"sub":"user-1"})")}, {"token_type", "bearer"}};
  refresh_answers(200, {}, body.dump());
  ASSERT_TRUE(refresh());
  auto held = tm_->current_token();
  EXPECT_EQ(held->refresh_token, "rt-1");
  EXPECT_EQ(held->expires_at, kStart + 3600s);
}

TEST_F(TokenManagerTest, NoRefreshTokenEndsTheSession) {
  sign_in(kStart + 10s, std::nullopt);
  auto got = valid();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "Token refresh failed: No refresh token available — user must re-login");
  EXPECT_FALSE(tm_->get_session());
  EXPECT_EQ(app_->snapshot().size(), 1u);
  EXPECT_EQ(refresh_requests(), 0);
}

TEST_F(TokenManagerTest, SignOutDuringTheExchangeDropsTheResult) {
  sign_in(kStart + 10s);
  refresh_succeeds(kStart + 2h, "rt-2", 300ms);
  auto pending = runtime_->spawn(tm_->refresh());
  while (refresh_requests() == 0) std::this_thread::yield();
  tm_->clear_signed_in();
  auto r = pending.join();
  ASSERT_TRUE(r && *r);
  EXPECT_FALSE(tm_->current_token());
  EXPECT_EQ(keychain_->calls().set, 0);
}

TEST_F(TokenManagerTest, UnrememberedPairIsNeverStored) {
  sign_in(kStart + 10s, "rt-1", /*remembered=*/false);
  refresh_succeeds(kStart + 2h);
  ASSERT_TRUE(valid());
  EXPECT_EQ(tm_->current_refresh_token(), "rt-2");
  EXPECT_EQ(keychain_->calls().set, 0);
  EXPECT_FALSE(keychain_->peek("kavrel-cloud", "jwt_token"));
}

TEST_F(TokenManagerTest, KeychainFailureAfterRefreshKeepsTheNewToken) {
  sign_in(kStart + 10s);
  refresh_succeeds(kStart + 2h);
  keychain_->fail_with(kc::Error{kc::Error::Kind::Locked, "collection locked"});
  auto r = refresh();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Credential storage error: Keyring error: collection locked");
  EXPECT_EQ(tm_->current_access_token(), token_expiring(kStart + 2h));
  keychain_->clear_failure();
}

TEST_F(TokenManagerTest, PackAccountForcesARefresh) {
  refresh_succeeds(kStart + 3h);
  EXPECT_FALSE(run(tm_->force_refresh()));
  EXPECT_EQ(refresh_requests(), 0);
  EXPECT_EQ(run(tm_->access_token()), std::nullopt);
  EXPECT_EQ(tm_->user_id(), std::nullopt);

  sign_in(kStart + 2h);
  EXPECT_TRUE(run(tm_->force_refresh()));
  EXPECT_EQ(refresh_requests(), 1);
  EXPECT_EQ(tm_->user_id(), "user-1");
  // Within the cooldown nothing is sent and the answer is still true.
  now_ = kStart + 10s;
  EXPECT_TRUE(run(tm_->force_refresh()));
  EXPECT_EQ(refresh_requests(), 1);
}

TEST_F(TokenManagerTest, EngineRejectionRefreshesInTheBackground) {
  EXPECT_FALSE(tm_->expire_token_now(kStart));
  sign_in(kStart + 2h);
  refresh_succeeds(kStart + 3h);
  tm_->force_refresh_detached();
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       tm_->current_refresh_token() != "rt-2" && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(tm_->current_refresh_token(), "rt-2");
  EXPECT_EQ(refresh_requests(), 1);
}

TEST_F(TokenManagerTest, BackgroundWakeUps) {
  // Signed out: nothing happens.
  run(tm_->background_refresh_once());
  // Ten minutes left: left alone until within 300 s.
  sign_in(kStart + 600s);
  refresh_answers(401, {}, "revoked");
  run(tm_->background_refresh_once());
  now_ = kStart + 299s;
  run(tm_->background_refresh_once());
  EXPECT_EQ(refresh_requests(), 0);
  now_ = kStart + 300s;
  testing::CapturedLog log(log::Level::warn);
  run(tm_->background_refresh_once());
  EXPECT_EQ(refresh_requests(), 1);
  EXPECT_TRUE(log.contains("Background refresh: permanent failure, clearing token (credentials preserved)"));
  EXPECT_FALSE(tm_->get_session());
  now_ = kStart + 400s;
  run(tm_->background_refresh_once());
  EXPECT_EQ(app_->snapshot().size(), 1u);
  EXPECT_EQ(refresh_requests(), 1);
}

TEST_F(TokenManagerTest, BackgroundTransientFailureKeepsTheSession) {
  testing::CapturedLog log(log::Level::warn);
  sign_in(kStart + 100s);
  refresh_answers(503, {}, "");
  run(tm_->background_refresh_once());
  EXPECT_TRUE(log.contains("Background refresh failed: service_unavailable: Server returned 503"));
  EXPECT_TRUE(tm_->get_session());
  now_ = kStart + 60s;
  run(tm_->background_refresh_once());
  EXPECT_EQ(refresh_requests(), 2);
}

TEST_F(TokenManagerTest, GuardedSessionUpdate) {
  UserSession next;
  next.user_id = "user-1";
  next.email = "new@b.c";
  EXPECT_FALSE(tm_->store_session_if_still_signed_in(next));  // nobody signed in
  sign_in(kStart + 2h);
  UserSession other = next;
  other.user_id = "USER-1";
  EXPECT_FALSE(tm_->store_session_if_still_signed_in(other));
  EXPECT_TRUE(tm_->store_session_if_still_signed_in(next));
  EXPECT_EQ(tm_->get_session()->email, "new@b.c");
  tm_->set_token(std::nullopt);
  next.email = "third@b.c";
  EXPECT_FALSE(tm_->store_session_if_still_signed_in(next));
  EXPECT_EQ(tm_->get_session()->email, "new@b.c");
}

TEST_F(TokenManagerTest, AccessorsAndEvents) {
  EXPECT_EQ(tm_->current_refresh_token(), std::nullopt);
  sign_in(kStart + 2h, std::nullopt);
  EXPECT_EQ(tm_->current_refresh_token(), std::nullopt);
  EXPECT_TRUE(tm_->current_access_token());

  auto provider = tm_->account_id_provider();
  EXPECT_EQ(provider(), "user-1");
  UserSession blank;
  blank.user_id = "   ";
  tm_->set_session(blank);
  EXPECT_EQ(provider(), std::nullopt);

  tm_->emit_session_expired("because \"quoted\"");
  auto events = app_->snapshot();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(json::Value::parse(events[0].second), (json::Value{{"reason", "because \"quoted\""}}));

  testing::CapturedLog log(log::Level::warn);
  tm_->set_app_handle(nullptr);
  tm_->emit_session_expired("x");
  EXPECT_TRUE(log.contains("Cannot emit session-expired: no app handle set"));

  UserSession s;
  s.user_id = "u";
  s.email = "e@x";
  s.verified = true;
  EXPECT_EQ(session_webview_json(s), R"({"userId":"u","email":"e@x","isVerified":true})");
}

TEST_F(TokenManagerTest, LegacyCredentialsAreRemoved) {
  ASSERT_TRUE(keychain_->set("kavrel-cloud", "login_credentials", "old"));
  tm_->clear_legacy_credentials();
  EXPECT_FALSE(keychain_->peek("kavrel-cloud", "login_credentials"));
  testing::CapturedLog log(log::Level::debug);
  keychain_->fail_with(kc::Error{kc::Error::Kind::NoService, "no keychain"});
  tm_->clear_legacy_credentials();
  EXPECT_TRUE(log.contains("clear_legacy_credentials: Keyring error: no keychain"));
  keychain_->clear_failure();
}

}  // namespace
}  // namespace kavrel::client::auth
