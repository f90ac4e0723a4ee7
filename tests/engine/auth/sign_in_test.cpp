// The sign-in against the local stand-in: each answer of the exchange, the
// requests it sends, renewal and back-off on scripted time, the host's
// account changes, and that no secret reaches the log.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <mutex>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <sys/utsname.h>

#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/endpoints/endpoints.h"
#include "core/http/upgrade_required.h"
#include "core/runtime/runtime.h"
#include "devcloud/sdk_session.h"
#include "engine/auth/sign_in.h"
#include "engine/auth/token_source.h"
#include "engine/host/host_hooks.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/user_token.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace kavrel::auth {
namespace {

runtime::RuntimeOptions options_named(const char* name) {
  runtime::RuntimeOptions options;
  options.name = name;
  return options;
}

using namespace std::chrono_literals;
namespace cloud = devcloud::sdk_session;
constexpr std::uint64_t kStart = 1'700'000'000;
using testing::eventually;
using testing::user_token;
constexpr const char* kKey = "pk_test_Secret123";

class FixedTokenSource final : public UserTokenSource {
 public:
  std::optional<std::string> current_user_token() const override {
    std::lock_guard lock(m);
    return token;
  }
  void set(std::optional<std::string> t) {
    std::lock_guard lock(m);
    token = std::move(t);
  }
  mutable std::mutex m;
  std::optional<std::string> token;
};

devcloud::Response grant(std::uint64_t expires_in, std::optional<std::string> sid = std::nullopt,
                         std::optional<std::string> quota = std::nullopt) {
  cloud::Grant g;
  g.expires_in = expires_in;
  g.sid = std::move(sid);
  g.quota_json = std::move(quota);
  return cloud::granted(g);
}

class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt = std::move(*runtime::Runtime::create(options_named("auth-test")));
    auto started = devcloud::testing::start_devcloud();
    ASSERT_TRUE(started) << started.error();
    cloud_handle.emplace(std::move(*started));
    route = cloud::install(cloud_handle->server());
    ASSERT_FALSE(host::set_endpoint_override(SdkEndpoints::for_api_base(cloud_handle->base_url())));
    SignInOptions options;
    options.time = time;
    options.runtime = rt.get();
    // The limit binds every exchange, the healthy ones too: it leaves a loaded
    // machine room, and the slow reply below still comes well after it.
    options.request_timeout = 1500ms;
    options.token_wait = 300ms;
    options.emit = [this](std::string_view name, const std::string& payload) {
      std::lock_guard lock(m);
      events.emplace_back(std::string(name) + " " + payload);
    };
    options.token_source = [this] { return source; };
    sign_in = SignIn::create(std::move(options));
  }
  // The runtime's tasks (renewals, account checks) reach the fixture's members: end them first.
  void TearDown() override { rt.reset(); }

  nlohmann::json set(CredentialKind kind, const std::string& value) {
    auto status = rt->block_on(sign_in->set_credential(kind, value, std::nullopt));
    return nlohmann::json::parse(*status);
  }
  std::vector<std::string> recorded() {
    std::lock_guard lock(m);
    return events;
  }
  // Waits until the background tasks begun after `before` was counted have ended.
  bool background_settled(std::size_t before) {
    return eventually([&] { return sign_in->background_tasks() <= before; });
  }
  std::vector<devcloud::Request> session_requests() {
    std::vector<devcloud::Request> out;
    for (auto& r : cloud_handle->server().requests())
      if (r.path == cloud::kPath) out.push_back(std::move(r));
    return out;
  }

  std::unique_ptr<runtime::Runtime> rt;
  std::optional<devcloud::testing::DevcloudHandle> cloud_handle;
  std::shared_ptr<devcloud::ScriptedRoute> route;
  std::shared_ptr<host::ManualTime> time = std::make_shared<host::ManualTime>(kStart);
  std::shared_ptr<FixedTokenSource> source = std::make_shared<FixedTokenSource>();
  std::shared_ptr<SignIn> sign_in;
  std::mutex m;
  std::vector<std::string> events;
};

TEST_F(SignInTest, EachAnswerOfTheExchange) {
  struct Case {
    const char* what;
    devcloud::Response answer;
    std::string session;
    nlohmann::json error;
    nlohmann::json expires_at;
  } cases[] = {
      {"granted with sid and quota", grant(3600, "s1", R"({"left":5})"),
       "active", nullptr, kStart + 3600},
      {"granted for longer than a week", grant(10'000'000, std::nullopt, std::nullopt), "active", nullptr, kStart + 604800},
      {"401 with a code", cloud::refused(401, "key_revoked"), "refused", "key_revoked", nullptr},
      {"403 without a code", cloud::refused(403), "refused", "http_403", nullptr},
      {"410", cloud::refused(410, "gone"), "refused", "gone", nullptr},
      {"402 without a code", cloud::refused(402), "refused", "http_402", nullptr},
      {"404", cloud::refused(404), "error", "the service has no session endpoint", nullptr},
      {"429 without a session", cloud::rate_limited("5"), "refused", "http_429", nullptr},
      {"500", cloud::refused(500), "error", "HTTP 500", nullptr},
      {"201", cloud::refused(201), "error", "HTTP 201", nullptr},
      {"not the record", cloud::not_a_record(), "error", "the reply carries no session", nullptr},
      {"zero lifetime", grant(0, std::nullopt, std::nullopt), "error", "the reply carries no session", nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    route->push(c.answer);
    nlohmann::json status = set(CredentialKind::ApiKey, kKey);
    EXPECT_EQ(status["credential"], "api_key");
    EXPECT_EQ(status["session"], c.session);
    EXPECT_EQ(status["error"], c.error);
    EXPECT_EQ(status["expires_at"], c.expires_at);
    EXPECT_EQ(sign_in->valid_service_token().has_value(), c.session == "active");
  }
  EXPECT_EQ(nlohmann::json::parse(sign_in->status_json())["accepts"], nlohmann::json({"api_key", "oauth"}));
}

TEST_F(SignInTest, SlowReplyAnd426) {
  route->push(cloud::late(cloud::granted(), 4s));
  nlohmann::json status = set(CredentialKind::ApiKey, kKey);
  EXPECT_EQ(status["session"], "error");
  EXPECT_TRUE(status["error"].get<std::string>().starts_with("request failed: ")) << status;

  http::detail::reset_upgrade_notice_for_tests();  // none left from an earlier repeat in this process
  EXPECT_FALSE(http::upgrade_notice());
  route->push(cloud::refused(426));
  status = set(CredentialKind::ApiKey, kKey);
  EXPECT_EQ(status["error"], "the service has no session endpoint");
  EXPECT_TRUE(http::upgrade_notice());
}

TEST_F(SignInTest, RequestsCarryTheCredentialTheRightWay) {
  route->set_default(grant(3600, "s1", std::nullopt));
  set(CredentialKind::ApiKey, std::string("  ") + kKey + "\u200b");
  source->set(user_token("u1"));
  set(CredentialKind::OAuth, user_token("u1"));
  auto requests = session_requests();
  ASSERT_EQ(requests.size(), 2u);
  auto key_body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(key_body["credential"], nlohmann::json({{"kind", "api_key"}, {"value", kKey}}));
  EXPECT_FALSE(requests[0].header("Authorization"));
  EXPECT_FALSE(key_body.contains("sid"));
  EXPECT_EQ(key_body["sdk_version"], "0.1.11");
  // The system and processor this runs on, as the machine reports them.
  struct utsname machine {};
  ASSERT_EQ(::uname(&machine), 0);
  EXPECT_EQ(key_body["platform"], std::string("linux-") + machine.machine);
  auto oauth_body = nlohmann::json::parse(requests[1].body);
  EXPECT_EQ(oauth_body["credential"], nlohmann::json({{"kind", "oauth"}}));
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer " + user_token("u1"));
  // The stand-in refuses a request that breaks the rules.
  devcloud::Request bad = requests[0];
  bad.headers.emplace_back("Authorization", "Bearer x");
  EXPECT_EQ(cloud::check_session_request(bad), "an Authorization header with an API key");
}

TEST_F(SignInTest, RenewsBeforeExpiry) {
  route->set_default(grant(3600, "s1", std::nullopt));
  set(CredentialKind::ApiKey, kKey);
  ASSERT_TRUE(eventually([&] { return !time->sleeping().empty(); }));
  time->advance(2879s);
  // The renewal looks at the clock again and waits out the last second.
  ASSERT_TRUE(eventually([&] { return time->sleeping() == std::vector<host::TimeSource::Duration>{1s}; }));
  EXPECT_EQ(route->served(), 1u);
  time->advance(1s);
  ASSERT_TRUE(eventually([&] { return route->served() == 2; }));
  // The renewal presents the session it holds, with the local usage.
  sign_in->add_local_usage(1234);
  ASSERT_TRUE(eventually([&] { return !time->sleeping().empty(); }));
  time->advance(2880s);
  ASSERT_TRUE(eventually([&] { return route->served() == 3; }));
  auto body = nlohmann::json::parse(session_requests().back().body);
  EXPECT_EQ(body["sid"], "s1");
  EXPECT_EQ(body["usage"]["local_recognised_ms"], 1234);
}

TEST_F(SignInTest, RenewalKeepsToTheWallClockWhenTheMachineSlept) {
  route->set_default(grant(3600, "s1", std::nullopt));
  set(CredentialKind::ApiKey, kKey);
  // The wait is cut into pieces of at most 10 minutes, each followed by a look at the clock.
  ASSERT_TRUE(eventually([&] { return time->sleeping() == std::vector<host::TimeSource::Duration>{600s}; }));
  time->set_wall_seconds(kStart + 2880 - 600);  // the machine slept through most of the wait
  time->advance(600s);
  EXPECT_TRUE(eventually([&] { return route->served() == 2; }));
}

TEST_F(SignInTest, BacksOffOnRateLimit) {
  route->push(cloud::rate_limited("5"));
  route->push(cloud::rate_limited("Wed, 21 Oct 2015 07:28:00 GMT"));
  route->push(cloud::rate_limited("120"));
  set(CredentialKind::ApiKey, kKey);
  // Retry-After below 60 s still waits 60 s; an HTTP date counts as 60 s.
  for (std::uint64_t wait : {60u, 60u, 120u}) {
    const std::size_t before = route->served();
    ASSERT_TRUE(eventually([&] { return !time->sleeping().empty(); }));
    time->advance(std::chrono::seconds(wait - 1));
    // A second short of it the back-off still waits, and nothing went out.
    EXPECT_EQ(time->sleeping(), std::vector<host::TimeSource::Duration>{std::chrono::seconds(wait)}) << wait;
    EXPECT_EQ(route->served(), before) << wait;
    time->advance(1s);
    ASSERT_TRUE(eventually([&] { return route->served() == before + 1; })) << wait;
  }
  EXPECT_TRUE(eventually([&] { return nlohmann::json::parse(sign_in->status_json())["session"] == "active"; }));
}

TEST_F(SignInTest, HostAccountChanges) {
  route->set_default(grant(3600, "s1", std::nullopt));
  source->set(user_token("u1"));
  EXPECT_EQ(set(CredentialKind::OAuth, user_token("u1"))["session"], "active");
  const std::size_t after_set = recorded().size();

  // The same account again: nothing happens.
  const std::size_t tasks = sign_in->background_tasks();
  sign_in->on_access_token_changed();
  ASSERT_TRUE(background_settled(tasks));  // the account check has ended
  EXPECT_EQ(recorded().size(), after_set);
  // Another account's token ends the session.
  source->set(user_token("u2"));
  sign_in->on_access_token_changed();
  ASSERT_TRUE(eventually([&] { return recorded().size() == after_set + 1; }));
  EXPECT_EQ(nlohmann::json::parse(sign_in->status_json())["session"], "none");
  EXPECT_FALSE(sign_in->valid_service_token());  // never for oauth

  // With no user token at all the next exchange sends nothing.
  source->set(std::nullopt);
  (void)rt->block_on(sign_in->reexchange());
  time->advance(11s);
  (void)rt->block_on(sign_in->reexchange());
  EXPECT_EQ(nlohmann::json::parse(sign_in->status_json())["error"], "no user is signed in to the host");
  EXPECT_EQ(session_requests().size(), 1u);
}

TEST_F(SignInTest, HostTokenChangesPerSessionState) {
  struct Case {
    const char* what;
    CredentialKind kind;
    devcloud::Response answer;
    std::optional<std::string> host_token;  // what the host presents afterwards
    bool ends;
  } cases[] = {
      {"token cleared after a granted session", CredentialKind::OAuth, grant(3600, "s1"), std::nullopt, true},
      {"same account", CredentialKind::OAuth, grant(3600, "s1"), user_token("u1"), false},
      {"token without a subject", CredentialKind::OAuth, grant(3600, "s1"), "opaque", true},
      {"token cleared before any session", CredentialKind::OAuth, cloud::refused(401), std::nullopt, false},
      {"an API key ignores the host's token", CredentialKind::ApiKey, grant(3600, "s1"), std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    route->push(c.answer);
    source->set(user_token("u1"));
    const std::string before = set(c.kind, c.kind == CredentialKind::OAuth ? user_token("u1") : kKey)["session"];
    const std::size_t events = recorded().size();
    const std::size_t tasks = sign_in->background_tasks();
    source->set(c.host_token);
    sign_in->on_access_token_changed();
    if (c.ends) {
      ASSERT_TRUE(eventually([&] { return recorded().size() == events + 1; }));
      EXPECT_EQ(nlohmann::json::parse(sign_in->status_json())["session"], "none");
    } else {
      ASSERT_TRUE(background_settled(tasks));
      EXPECT_EQ(recorded().size(), events);
      EXPECT_EQ(nlohmann::json::parse(sign_in->status_json())["session"], before);
    }
  }
}

TEST_F(SignInTest, ClearingAndRejectedToken) {
  (void)rt->block_on(sign_in->clear_credential());
  EXPECT_TRUE(recorded().empty());  // nothing was set

  set(CredentialKind::ApiKey, kKey);
  sign_in->on_service_token_rejected();
  nlohmann::json status = nlohmann::json::parse(sign_in->status_json());
  EXPECT_EQ(status["session"], "error");
  EXPECT_EQ(status["error"], "the service rejected the session token");

  auto cleared = nlohmann::json::parse(*rt->block_on(sign_in->clear_credential()));
  EXPECT_EQ(cleared, nlohmann::json::parse(
                         R"({"accepts":["api_key","oauth"],"credential":null,"error":null,"expires_at":null,"quota":null,"session":"none"})"));
  EXPECT_EQ(recorded().back().rfind("auth-changed ", 0), 0u);
}

TEST_F(SignInTest, BalanceUsedUpHoldsTheKeyBackForAMinute) {
  route->set_default(grant(3600, "s1", std::nullopt));
  set(CredentialKind::ApiKey, kKey);
  ASSERT_TRUE(sign_in->valid_service_token());
  const std::uint64_t generation = sign_in->generation();
  const std::size_t events_before = recorded().size();

  sign_in->report_balance_used_up("balance_exhausted");
  ASSERT_TRUE(eventually([&] { return recorded().size() == events_before + 1; }));
  auto event = recorded().back();
  ASSERT_EQ(event.rfind("auth-changed ", 0), 0u) << event;
  auto payload = nlohmann::json::parse(event.substr(std::string("auth-changed ").size()));
  EXPECT_EQ(payload["session"], "refused");
  EXPECT_EQ(payload["error"], "balance_exhausted");
  EXPECT_FALSE(sign_in->valid_service_token());
  EXPECT_EQ(sign_in->generation(), generation + 1);
  EXPECT_EQ(sign_in->state_copy().not_before, kStart + 60);

  // 30 s later an on-demand exchange is still held back: nothing is sent.
  time->advance(30s);
  (void)rt->block_on(sign_in->reexchange());
  EXPECT_FALSE(*rt->block_on(sign_in->refresh_service_token()));
  EXPECT_EQ(route->served(), 1u);
  // The renewal of the new generation asks again after the minute. Time then moves on in 1 s
  // steps while something waits on it, so a renewal that began its wait only after the jump
  // still wakes; one that never started fails the check.
  time->advance(30s);
  for (int step = 0; step < 120 && route->served() < 2; ++step) {
    if (!time->sleeping().empty()) time->advance(1s);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(route->served(), 2u);
  EXPECT_TRUE(eventually([&] { return sign_in->valid_service_token().has_value(); }));

  // Only an API key's balance can run out.
  source->set(user_token("u1"));
  set(CredentialKind::OAuth, user_token("u1"));
  const std::size_t oauth_events = recorded().size();
  const std::uint64_t oauth_generation = sign_in->generation();
  const std::size_t tasks = sign_in->background_tasks();
  sign_in->report_balance_used_up("balance_exhausted");
  ASSERT_TRUE(background_settled(tasks));
  EXPECT_EQ(recorded().size(), oauth_events);
  EXPECT_EQ(sign_in->generation(), oauth_generation);
  EXPECT_EQ(nlohmann::json::parse(sign_in->status_json())["session"], "active");
}

TEST_F(SignInTest, ThrottledRefreshOfAnApiKey) {
  // Nothing to refresh without a credential.
  EXPECT_FALSE(*rt->block_on(sign_in->refresh_service_token()));
  EXPECT_EQ(route->served(), 0u);

  route->push(cloud::refused(401, "revoked"));
  set(CredentialKind::ApiKey, kKey);  // refused: the key's renewal stops
  EXPECT_FALSE(*rt->block_on(sign_in->refresh_service_token()));  // the attempt is too recent
  EXPECT_EQ(route->served(), 1u);

  // Two refreshes at once, 10 s later: one exchange, both see its token.
  route->set_default(grant(3600, "s1", std::nullopt));
  time->advance(10s);
  const std::size_t events_before = recorded().size();
  auto first = rt->spawn(sign_in->refresh_service_token());
  auto second = rt->spawn(sign_in->refresh_service_token());
  EXPECT_TRUE(*first.join());
  EXPECT_TRUE(*second.join());
  EXPECT_EQ(route->served(), 2u);
  ASSERT_EQ(recorded().size(), events_before + 1);  // refused -> active
  EXPECT_NE(recorded().back().find(R"("session":"active")"), std::string::npos);

  // The refresh restarted the renewal that the refusal had stopped.
  ASSERT_TRUE(eventually([&] { return !time->sleeping().empty(); }));
  time->advance(2880s);
  EXPECT_TRUE(eventually([&] { return route->served() == 3; }));
}

TEST_F(SignInTest, EndingTheBackgroundWorkStopsTheRenewalAndAnExchangeUnderWay) {
  route->set_default(grant(3600, "s1", std::nullopt));
  set(CredentialKind::ApiKey, kKey);
  ASSERT_TRUE(eventually([&] { return !time->sleeping().empty(); }));  // the renewal waits

  // A re-exchange in the background whose answer comes late, well within the request bound.
  sign_in->set_bounds(30s, 300ms);
  route->push(cloud::late(grant(3600, "s2", std::nullopt), 3s));
  time->advance(10s);
  sign_in->on_service_token_rejected();
  ASSERT_TRUE(eventually([&] { return session_requests().size() == 2; }));
  const std::size_t events_before = recorded().size();

  EXPECT_TRUE(sign_in->end_background_work(2s));
  EXPECT_EQ(sign_in->background_tasks(), 0u);
  EXPECT_TRUE(time->sleeping().empty());
  // The stopped exchange concluded nothing; the credential stays.
  nlohmann::json status = nlohmann::json::parse(sign_in->status_json());
  EXPECT_EQ(status["error"], "the service rejected the session token");
  EXPECT_EQ(status["credential"], "api_key");
  EXPECT_EQ(recorded().size(), events_before);

  // The next exchange starts a renewal again.
  time->advance(10s);
  (void)rt->block_on(sign_in->reexchange());
  EXPECT_EQ(nlohmann::json::parse(sign_in->status_json())["session"], "active");
  EXPECT_TRUE(eventually([&] { return !time->sleeping().empty(); }));
}

// Events the host receives through an engine's hooks.
struct HookEvents {
  static void on_event(void* user, const char* name, const char* payload) {
    auto* self = static_cast<HookEvents*>(user);
    std::lock_guard lock(self->m);
    self->lines.emplace_back(std::string(name) + " " + payload);
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(m);
    return lines;
  }
  std::mutex m;
  std::vector<std::string> lines;
};

// The host's answer to "tokens.refresh", chosen per test (null: the call is refused).
const char* g_refresh_answer = nullptr;
std::int32_t answer_refresh(void*, const char* name, const char*, const std::uint8_t*, std::size_t, std::uint64_t id,
                            host::HostReplyFn reply) {
  if (std::string_view(name) != "tokens.refresh" || !g_refresh_answer) return 1;
  reply(id, g_refresh_answer, nullptr, 0);
  return 0;
}

class HostTokenSourceTest : public SignInTest {
 protected:
  void SetUp() override {
    SignInTest::SetUp();
    hooks = std::make_shared<host::HostHooks>(&host_events, &HookEvents::on_event, nullptr);
    hooks->set_host_call(&answer_refresh);
    tokens = std::make_shared<HostTokenSource>(hooks, *rt, *sign_in);
    source = nullptr;
  }
  void TearDown() override {
    SignInTest::TearDown();
    g_refresh_answer = nullptr;
  }

  HookEvents host_events;
  std::shared_ptr<host::HostHooks> hooks;
  std::shared_ptr<HostTokenSource> tokens;
};

TEST_F(HostTokenSourceTest, RefreshTakesOnlyANonEmptyAccessToken) {
  struct Case {
    const char* answer;  // null: the host refuses the call
    bool refreshed;
  } cases[] = {
      {R"({"access_token":"B"})", true}, {R"({"access_token":""})", false}, {R"({"access_token":null})", false},
      {R"({"access_token":7})", false},  {R"({})", false},                  {R"(["B"])", false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer ? c.answer : "refused");
    tokens->store("A");
    g_refresh_answer = c.answer;
    EXPECT_EQ(*rt->block_on(tokens->refresh()), c.refreshed);
    EXPECT_EQ(tokens->access_token_now(), c.refreshed ? "B" : "A");
  }
}

TEST_F(HostTokenSourceTest, RefreshedHostTokenOfAnotherAccountEndsTheSession) {
  // A sign-in that reads its user token from this engine's token source.
  route->set_default(grant(3600, "s1", std::nullopt));
  SignInOptions options;
  options.time = time;
  options.runtime = rt.get();
  options.emit = [](std::string_view, const std::string&) {};
  options.token_source = [this]() -> std::shared_ptr<UserTokenSource> { return tokens; };
  auto own = SignIn::create(std::move(options));
  tokens = std::make_shared<HostTokenSource>(hooks, *rt, *own);
  tokens->store(user_token("u1"));
  auto status = rt->block_on(own->set_credential(CredentialKind::OAuth, user_token("u1"), std::nullopt));
  ASSERT_EQ(nlohmann::json::parse(*status)["session"], "active");

  const std::string answer = R"({"access_token":")" + user_token("u2") + R"("})";
  g_refresh_answer = answer.c_str();
  EXPECT_TRUE(*rt->block_on(tokens->refresh()));
  EXPECT_TRUE(eventually([&] { return nlohmann::json::parse(own->status_json())["session"] == "none"; }));
}

TEST_F(HostTokenSourceTest, InvalidatePerMode) {
  // Host-token mode: the host's token is dropped and the host told once.
  tokens->store("A");
  tokens->invalidate();
  tokens->invalidate();
  EXPECT_FALSE(tokens->has_token());
  EXPECT_EQ(host_events.snapshot(), std::vector<std::string>{"sdk-token-invalidated {}"});

  // Service-token mode: the service token is the bearer while valid, whatever the host pushed.
  tokens->store("A");
  route->set_default(grant(3600, "s1", std::nullopt));
  set(CredentialKind::ApiKey, kKey);
  EXPECT_EQ(tokens->access_token_now(), "svc-granted-token");
  const std::size_t events_before = recorded().size();
  time->advance(10s);
  tokens->invalidate();
  EXPECT_EQ(host_events.snapshot().size(), 1u);
  EXPECT_EQ(tokens->stored(), "A");
  ASSERT_GT(recorded().size(), events_before);
  EXPECT_NE(recorded()[events_before].find(R"("error":"the service rejected the session token")"), std::string::npos);
  // The rejection asks the service again at once.
  EXPECT_TRUE(eventually([&] { return route->served() == 2; }));
  EXPECT_TRUE(eventually([&] { return tokens->has_token(); }));
  // An expired session gives no bearer token (and the renewal that comes due fails).
  route->set_default(cloud::refused(500));
  time->advance(3600s);
  EXPECT_FALSE(tokens->has_token());
}

TEST_F(SignInTest, AFailedUserTokenRequestDoesNotBlockTheNextOne) {
  // A token source that fails on its first request only.
  struct FailsOnce final : UserTokenSource {
    std::optional<std::string> current_user_token() const override {
      if (!failed.exchange(true)) throw std::runtime_error("token store unavailable");
      return user_token("u1");
    }
    mutable std::atomic<bool> failed{false};
  };
  route->set_default(grant(3600, "s1", std::nullopt));
  auto fails_once = std::make_shared<FailsOnce>();
  SignInOptions options;
  options.time = time;
  options.runtime = rt.get();
  options.emit = [](std::string_view, const std::string&) {};
  options.token_source = [fails_once] { return fails_once; };
  auto own = SignIn::create(std::move(options));
  // The credential itself serves the first exchange; later ones ask the token source.
  (void)rt->block_on(own->set_credential(CredentialKind::OAuth, user_token("u1"), std::nullopt));
  const std::size_t served = route->served();

  testing::CapturedLog log(log::Level::warn);
  time->advance(10s);
  (void)rt->block_on(own->reexchange());
  EXPECT_EQ(route->served(), served);
  const auto lines = log.snapshot();
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) {
    return line.find("[AUTH] the host's token provider did not answer: no exchange") != std::string::npos;
  }));
  // The next request for the user token is made and the exchange goes out.
  time->advance(10s);
  (void)rt->block_on(own->reexchange());
  EXPECT_EQ(route->served(), served + 1);
}

TEST_F(SignInTest, OneRenewalPerCredentialWhenSettingsOverlap) {
  // The first setting is held in its "auth-changed" until a second setting has finished.
  route->set_default(grant(3600, "s1", std::nullopt));
  // Released at the latest when the test ends, so a failed assertion never leaves a worker waiting.
  struct Release {
    std::promise<void> promise;
    bool done = false;
    void now() {
      if (!std::exchange(done, true)) promise.set_value();
    }
    ~Release() { now(); }
  } release;
  std::shared_future<void> released = release.promise.get_future().share();
  auto emitted = std::make_shared<std::atomic<int>>(0);
  SignInOptions options;
  options.time = time;
  options.runtime = rt.get();
  options.emit = [emitted, released](std::string_view, const std::string&) {
    if (emitted->fetch_add(1) == 0) released.wait();
  };
  auto own = SignIn::create(std::move(options));
  auto first = rt->spawn(own->set_credential(CredentialKind::ApiKey, kKey, std::nullopt));
  ASSERT_TRUE(eventually([&] { return emitted->load() == 1; }));
  (void)rt->block_on(own->set_credential(CredentialKind::ApiKey, kKey, std::nullopt));
  release.now();
  ASSERT_TRUE(first.join());

  // The first setting's renewal ends when it comes due; the second's renews.
  ASSERT_TRUE(eventually([&] { return time->sleeping().size() == 2; }));
  time->advance(2880s);
  ASSERT_TRUE(eventually([&] { return route->served() == 3 && time->sleeping().size() == 1; }));
  ASSERT_TRUE(eventually([&] { return own->background_tasks() == 1; }));  // the first renewal has ended
  // An exchange on demand leaves the running renewal alone instead of starting a second one (a
  // renewal is a background task from the moment it is started).
  time->advance(10s);
  (void)rt->block_on(own->reexchange());
  EXPECT_EQ(route->served(), 4u);
  EXPECT_EQ(own->background_tasks(), 1u);
  EXPECT_EQ(time->sleeping().size(), 1u);
}

TEST_F(SignInTest, AUserTokenWithALineBreakIsNeverSent) {
  route->set_default(grant(3600, "s1", std::nullopt));
  set(CredentialKind::OAuth, user_token("u1"));
  source->set(user_token("u1") + "\r\nX-Injected: yes");
  time->advance(10s);
  (void)rt->block_on(sign_in->reexchange());
  ASSERT_EQ(session_requests().size(), 1u);
  EXPECT_FALSE(session_requests()[0].header("X-Injected"));
  // The session still valid is kept; the failure is retried later.
  EXPECT_EQ(nlohmann::json::parse(sign_in->status_json())["session"], "active");
  // Without a valid session the failure shows, and names no token.
  route->push(cloud::refused(401, "revoked"));
  time->advance(10s);
  source->set(user_token("u1"));
  (void)rt->block_on(sign_in->reexchange());
  source->set(user_token("u1") + "\r\nX-Injected: yes");
  time->advance(10s);
  (void)rt->block_on(sign_in->reexchange());
  EXPECT_EQ(nlohmann::json::parse(sign_in->status_json())["error"],
            "request failed: the request header Authorization holds a line break");
  for (const auto& r : session_requests()) EXPECT_FALSE(r.header("X-Injected"));
}

TEST_F(SignInTest, SecretsNeverLogged) {
  testing::CapturedLog log(log::Level::trace);
  for (auto answer : {cloud::refused(401, "no"), cloud::rate_limited("7"), cloud::refused(500), cloud::granted()}) {
    route->push(answer);
    set(CredentialKind::ApiKey, kKey);
  }
  source->set(user_token("u1"));
  set(CredentialKind::OAuth, user_token("u1"));
  const auto lines = log.snapshot();
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("Secret123"), std::string::npos) << line;
    EXPECT_EQ(line.find("svc-granted-token"), std::string::npos) << line;
    EXPECT_EQ(line.find(user_token("u1")), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace kavrel::auth
