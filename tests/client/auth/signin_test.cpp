// Sign-in, profile, restore, browser sign-in and the account language push,
// end to end against the in-process devcloud (plain HTTP and TLS).
#include <gtest/gtest.h>

#include "core/http/upgrade_required.h"

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "client/auth/browser_signin.h"
#include "client/auth/credential_store.h"
#include "client/auth/language_sync.h"
#include "client/auth/oauth_state.h"
#include "client/auth/signin_password.h"
#include "client/auth/token_manager.h"
#include "client/commands/account/auth_commands.h"
#include "client/commands/dispatch/handler.h"
#include "client/shell/deep_link.h"
#include "client/updater/install_id.h"
#include "core/runtime/runtime.h"
#include "core/runtime/timer.h"
#include "devcloud/account_routes.h"
#include "network/http_client.h"
#include "platform/keychain/keychain.h"
#include "tests/client/commands/probe.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace kavrel::client::auth {
namespace {

namespace ar = devcloud::account_routes;
namespace dt = devcloud::testing;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::CapturedLog;

const std::string kDemoForm = "demo@kavrel.test";

// Engine operations the follow-ups asked for, in order.
struct EngineLog {
  std::mutex m;
  std::vector<std::string> ops;
  bool fail = false;
};

boost::asio::awaitable<std::expected<kavrel::json::Value, std::string>> record_op(std::shared_ptr<EngineLog> log,
                                                                           std::string op) {
  std::lock_guard lock(log->m);
  log->ops.push_back(op);
  if (log->fail) co_return std::unexpected(std::string("engine down"));
  co_return kavrel::json::Value(nullptr);
}

boost::asio::awaitable<void> record_push(std::shared_ptr<EngineLog> log, std::string op) {
  auto recording = record_op(std::move(log), std::move(op));
  co_await std::move(recording);
}

class SignInTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    dt::DevcloudOptions options;
    options.tls = GetParam();
    auto started = dt::start_devcloud(options);
    ASSERT_TRUE(started) << started.error();
    cloud_.emplace(std::move(*started));
    ar::AccountService::Options accounts;
    accounts.now = [this] { return now_.load(); };
    service_ = ar::AccountService::install(cloud_->server(), accounts);

    runtime::RuntimeOptions ro;
    ro.name = "signin-test";
    ro.worker_threads = 2;
    runtime_ = std::shared_ptr<runtime::Runtime>(runtime::Runtime::create(std::move(ro)).value().release());
    keychain_ = std::make_shared<platform::keychain::MemoryKeychain>();
    manager_ = make_manager();
  }

  std::shared_ptr<TokenManager> make_manager() {
    auto builder = network::client_builder();
    builder.timeout(5s).max_redirects(0);
    if (cloud_->ca_cert()) builder.ca_file(*cloud_->ca_cert());
    TokenManager::Options o;
    o.api_base = cloud_->base_url();
    o.credentials = std::make_shared<CredentialStore>(std::string(kCredentialService), keychain_);
    o.runtime = runtime_;
    o.client = builder.build().value();
    o.clock = [this] { return TimePoint(std::chrono::seconds(now_.load())); };
    return TokenManager::create(std::move(o));
  }

  SignInFollowUps follow_ups() {
    SignInFollowUps f;
    auto log = engine_;
    f.engine_call = [log](std::string op, kavrel::json::Value) { return record_op(log, std::move(op)); };
    f.apply_recognition_languages = [log] { return record_push(log, "session.apply_recognition_languages"); };
    f.reevaluate_tier = [log](std::string, bool) { return record_push(log, "session.reevaluate_tier"); };
    f.account_services = [this] { ++account_services_; };
    f.streaming_auto_start = [counter = &auto_starts_] { return count_after_a_pause(counter); };
    return f;
  }
  // Counts only after a pause, so a caller that does not wait sees no count.
  static boost::asio::awaitable<void> count_after_a_pause(std::atomic<int>* counter) {
    co_await runtime::sleep(20ms);
    ++*counter;
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_->block_on(std::move(task)).value();
  }
  CloudLoginReply sign_in(const std::string& email, const std::string& password, bool remember,
                          std::shared_ptr<TokenManager> m = nullptr) {
    return run(sign_in_with_password(m ? m : manager_, follow_ups(), email, password, remember));
  }
  std::optional<std::string> stored() const { return keychain_->peek(kCredentialService, kTokenAccount); }

  std::atomic<std::int64_t> now_{1'800'000'000};
  std::optional<dt::DevcloudHandle> cloud_;
  std::shared_ptr<ar::AccountService> service_;
  std::shared_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<platform::keychain::MemoryKeychain> keychain_;
  std::shared_ptr<TokenManager> manager_;
  std::shared_ptr<EngineLog> engine_ = std::make_shared<EngineLog>();
  std::atomic<int> account_services_{0};
  std::atomic<int> auto_starts_{0};
};

TEST_P(SignInTest, RememberedSignInIsRestoredByTheNextRun) {
  CapturedLog log(log::Level::debug);
  auto reply = sign_in(ar::kDemoEmail, ar::kDemoPassword, true);
  ASSERT_TRUE(reply.success) << reply.error.value_or("");
  EXPECT_EQ(json::parse(reply.to_json()),
            json::parse(R"({"success":true,"user":{"userId":"usr_demo_0001","email":"demo@kavrel.test","isVerified":true},"error":null})"));
  EXPECT_EQ(service_->served("GET", ar::kIdentitiesPath), 0u);  // verified by the profile alone
  EXPECT_TRUE(stored());
  EXPECT_EQ(engine_->ops, (std::vector<std::string>{"session.apply_recognition_languages", "mt.account_connect",
                                                    "session.reevaluate_tier"}));
  EXPECT_EQ(account_services_, 1);
  EXPECT_EQ(auto_starts_, 1);  // the bridge's auto-start was awaited
  EXPECT_TRUE(log.contains("Cloud login attempt for: d***@kavrel.test"));
  for (const auto& line : log.snapshot()) {
    EXPECT_EQ(line.find(ar::kDemoEmail), std::string::npos) << line;
    EXPECT_EQ(line.find(ar::kDemoPassword), std::string::npos) << line;
    EXPECT_EQ(line.find(*manager_->current_access_token()), std::string::npos) << line;
  }

  auto next_run = make_manager();
  engine_->ops.clear();
  auto restored = run(restore_with_follow_ups(next_run, follow_ups()));
  ASSERT_TRUE(restored) << restored.error();
  ASSERT_TRUE(*restored);
  EXPECT_EQ((*restored)->user_id, "usr_demo_0001");
  EXPECT_EQ(service_->served("POST", ar::kLoginPath), 1u);
  EXPECT_EQ(service_->served("POST", ar::kRefreshPath), 0u);  // still valid for more than 300 s
  EXPECT_EQ(engine_->ops, (std::vector<std::string>{"session.apply_recognition_languages", "mt.account_connect"}));
  EXPECT_EQ(auto_starts_, 2);
}

TEST_P(SignInTest, SignInWithoutRememberLeavesNoPairBehind) {
  ASSERT_TRUE(sign_in(ar::kDemoEmail, ar::kDemoPassword, true).success);
  ASSERT_TRUE(stored());
  auto reply = sign_in("unverified@kavrel.test", "password123", false);
  ASSERT_TRUE(reply.success) << reply.error.value_or("");
  EXPECT_FALSE(reply.user->verified);
  EXPECT_FALSE(stored());  // the earlier account's pair is gone
  EXPECT_FALSE(manager_->remembered());

  // A refresh of the unremembered pair keeps it in memory only.
  now_ += 3400;
  ASSERT_TRUE(run(manager_->refresh()));
  EXPECT_EQ(service_->served("POST", ar::kRefreshPath), 1u);
  EXPECT_FALSE(stored());

  auto next_run = make_manager();
  auto restored = run(next_run->try_restore_session());
  ASSERT_TRUE(restored);
  EXPECT_FALSE(*restored);
}

TEST_P(SignInTest, FailuresLeaveTheEarlierSessionAndKeychainAlone) {
  ASSERT_TRUE(sign_in(ar::kDemoEmail, ar::kDemoPassword, true).success);
  const auto token_before = manager_->current_token();
  const auto stored_before = stored();
  const std::string pw = "hunter2-secret";
  const std::string kU = "unverified@kavrel.test", kP = "password123";
  struct Case {
    const char* name;
    std::function<void()> script;
    std::string email;
    std::string password;
    std::string error;
  };
  std::vector<Case> cases = {
      {"bad password", [] {}, "unverified@kavrel.test", "wrong-password", "invalid_credentials: Invalid email or password"},
      {"inactive", [] {}, "inactive@kavrel.test", "password123",
       "account_inactive: User account is inactive"},
      {"rate limited", [this] { service_->push("POST", ar::kLoginPath, ar::rate_limited(" +30 ")); }, kU, kP,
       "rate_limited: Too many requests, retry after 30 s"},
      {"retired", [this] { service_->push("POST", ar::kLoginPath, ar::upgrade_required("9.0.0")); }, kU, kP,
       "upgrade_required: This version of Kavrel is no longer supported. Update Kavrel to sign in"},
      {"server error", [this] { service_->push("POST", ar::kLoginPath, ar::detail(503, "down")); }, kU, kP,
       "service_unavailable: Server returned 503"},
      {"no token_type",
       [this] { service_->push("POST", ar::kLoginPath, ar::raw_json(200, R"({"access_token":"a.b.c"})")); }, kU, kP,
       "Invalid response: missing field `token_type`"},
      {"duplicate key",
       [this] {
         service_->push("POST", ar::kLoginPath,
                        ar::raw_json(200, R"({"access_token":"a","access_token":"b","token_type":"bearer"})"));
       },
       kU, kP, "Invalid response: duplicate field `access_token`"},
      {"profile refused", [this] { service_->push("GET", ar::kMePath, ar::detail(401, "no")); }, kU, kP,
       "Token expired"},
      {"keychain locked",
       [this] {
         keychain_->fail_with({platform::keychain::Error::Kind::Locked, "the keychain is locked"});
       },
       kU, kP, "Credential storage error"},
      {"echoed password",
       [this, pw, kU] { service_->push("POST", ar::kLoginPath, ar::detail(422, "bad input: " + pw + " for " + kU)); }, kU, pw,
       "bad input: "},
  };
  CapturedLog log(log::Level::debug);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.script();
    auto reply = sign_in(c.email, c.password, true);
    keychain_->clear_failure();
    EXPECT_FALSE(reply.success);
    EXPECT_FALSE(reply.user);
    ASSERT_TRUE(reply.error);
    EXPECT_NE(reply.error->find(c.error), std::string::npos) << *reply.error;
    EXPECT_EQ(reply.error->find(pw), std::string::npos) << *reply.error;
    EXPECT_EQ(manager_->current_token(), token_before);
    EXPECT_EQ(manager_->get_session()->user_id, "usr_demo_0001");
    EXPECT_EQ(stored(), stored_before);
  }
  for (const auto& line : log.snapshot()) {
    EXPECT_EQ(line.find(pw), std::string::npos) << line;
    EXPECT_EQ(line.find(kU), std::string::npos) << line;
  }
}

TEST_P(SignInTest, ARetiredVersionAnswerRecordsItsMinimumVersionForTheWatch) {
  const std::string kU = "unverified@kavrel.test", kP = "password123";
  kavrel::http::detail::reset_upgrade_notice_for_tests();
  service_->push("POST", ar::kLoginPath, ar::upgrade_required("9.0.0"));
  EXPECT_FALSE(sign_in(kU, kP, true).success);
  const auto notice = kavrel::http::pending_upgrade();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->minimum_version, "9.0.0");
  kavrel::http::detail::reset_upgrade_notice_for_tests();
}

TEST_P(SignInTest, InputChecksSendNothing) {
  struct Case {
    std::string email, password, error;
  } cases[] = {
      {"bad", "", "Invalid email format"},
      {kDemoForm, "", "Password is required"},
      {kDemoForm, "1234567", "Password must be at least 8 characters"},
      {kDemoForm, std::string(129, 'x'), "Password is too long"},
      {kDemoForm, "\xC3\xA9\xC3\xA9\xC3\xA9", "Password must be at least 8 characters"},  // 6 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(sign_in(c.email, c.password, false).error, c.error) << c.password;
  EXPECT_EQ(service_->served("POST", ar::kLoginPath), 0u);
  // 8 bytes of four two-byte characters pass the check and reach the service.
  EXPECT_EQ(sign_in(kDemoForm, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", false).error,
            "invalid_credentials: Invalid email or password");
}

TEST_P(SignInTest, ProfileVerdictFromIdentities) {
  auto pair = service_->issue("unverified@kavrel.test");
  struct Case {
    std::optional<devcloud::Response> identities;
    bool verified;
    bool warns;
  } cases[] = {
      {ar::raw_json(200, R"({"has_trusted_channel":true})"), true, false},
      {ar::raw_json(200, R"({"has_trusted_channel":"true"})"), false, false},
      {ar::raw_json(200, "[true]"), false, false},
      {ar::detail(404, "none"), false, true},
      {ar::raw_json(200, "{not json"), false, true},
      {ar::hang_up(), false, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto& c = cases[i];
    SCOPED_TRACE(i);
    if (c.identities) service_->push("GET", ar::kIdentitiesPath, *c.identities);
    // A connection dropped on reuse is retried once by the client: drop that one too.
    if (c.identities && c.identities->drop) service_->push("GET", ar::kIdentitiesPath, *c.identities);
    CapturedLog log(log::Level::warn);
    auto session = run(manager_->fetch_user_session(pair->access_token));
    ASSERT_TRUE(session) << session.error().display();
    EXPECT_EQ(session->verified, c.verified);
    EXPECT_EQ(log.contains("treating account as unverified"), c.warns);
  }
  service_->push("GET", ar::kMePath, ar::raw_json(200, R"({"id":"u1","email":null})"));
  auto missing = run(manager_->fetch_user_session(pair->access_token));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().display().find("missing field `is_verified`"), std::string::npos);
  service_->push("GET", ar::kMePath, ar::raw_json(200, R"({"id":"u1","is_verified":true})"));
  EXPECT_EQ(run(manager_->fetch_user_session(pair->access_token))->email, "");
}

TEST_P(SignInTest, RestoreRefreshesAnExpiringPairAndDropsADeadOne) {
  ASSERT_TRUE(sign_in(ar::kDemoEmail, ar::kDemoPassword, true).success);
  const std::string first_refresh = *manager_->current_refresh_token();
  now_ += 3500;  // within 300 s of expiry
  auto next_run = make_manager();
  auto restored = run(next_run->try_restore_session());
  ASSERT_TRUE(restored && *restored);
  EXPECT_EQ(service_->served("POST", ar::kRefreshPath), 1u);
  EXPECT_NE(*next_run->current_refresh_token(), first_refresh);  // rotated and stored
  EXPECT_NE(stored()->find(*next_run->current_refresh_token()), std::string::npos);

  service_->revoke_all();
  now_ += 3500;
  auto third_run = make_manager();
  auto dead = run(third_run->try_restore_session());
  ASSERT_TRUE(dead) << dead.error().display();
  EXPECT_FALSE(*dead);
  EXPECT_FALSE(stored());
  EXPECT_FALSE(third_run->current_token());
}

// A stored pair whose access token is still valid by its clock but no longer known to the service:
// renewed once at the start; a service that refused the renewal too leaves no pair behind.
TEST_P(SignInTest, RestoreRenewsARefusedTokenOnceAndDropsAPairTheServiceForgot) {
  ASSERT_TRUE(sign_in(ar::kDemoEmail, ar::kDemoPassword, true).success);
  service_->push("GET", ar::kMePath, ar::detail(401, "Invalid token"));
  auto next_run = make_manager();
  auto restored = run(next_run->try_restore_session());
  ASSERT_TRUE(restored) << restored.error().display();
  ASSERT_TRUE(*restored);
  EXPECT_EQ((*restored)->user_id, "usr_demo_0001");
  EXPECT_EQ(service_->served("POST", ar::kRefreshPath), 1u);
  EXPECT_NE(stored()->find(*next_run->current_refresh_token()), std::string::npos);  // the renewed pair

  service_->revoke_all();
  auto third_run = make_manager();
  auto forgotten = run(third_run->try_restore_session());
  ASSERT_TRUE(forgotten) << forgotten.error().display();
  EXPECT_FALSE(*forgotten);
  EXPECT_EQ(service_->served("POST", ar::kRefreshPath), 2u);
  EXPECT_FALSE(stored());
  EXPECT_FALSE(third_run->current_token());
}

TEST_P(SignInTest, TwoSignInsAtOnceAreSerialised) {
  // The first sign-in's login answer is held back; the second starts meanwhile.
  auto pair = service_->issue(ar::kDemoEmail);
  devcloud::Response slow = ar::raw_json(
      200, json{{"access_token", pair->access_token}, {"refresh_token", pair->refresh_token}, {"token_type", "bearer"}}
               .dump());
  slow.delay = 400ms;
  service_->push("POST", ar::kLoginPath, slow);
  auto first = runtime_->spawn(sign_in_with_password(manager_, follow_ups(), ar::kDemoEmail, ar::kDemoPassword, false));
  const auto deadline = std::chrono::steady_clock::now() + dt::kWait;
  while (service_->served("POST", ar::kLoginPath) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  auto second = runtime_->spawn(sign_in_with_password(manager_, follow_ups(), "unverified@kavrel.test", "password123", false));
  ASSERT_TRUE(first.join().value().success);
  ASSERT_TRUE(second.join().value().success);
  // The later sign-in ran after the earlier one: token and session are both its own.
  EXPECT_EQ(manager_->get_session()->user_id, "usr_unverified_0003");
  EXPECT_EQ(jwt_subject(*manager_->current_access_token()), "usr_unverified_0003");
}

TEST_P(SignInTest, BrowserSignInThroughTheDeepLinkChecksItsState) {
  const std::string state = oauth_state::begin();
  auto reply = dt::http_fetch(cloud_->base_url(), "GET",
                              std::string(ar::kGoogleAuthorizePath) +
                                  "?final_redirect=kavrel%3A%2F%2Fauth%2Fcallback&state=" + state,
                              {}, {}, cloud_->client_options());
  ASSERT_TRUE(reply) << reply.error();
  const std::string location = reply->header("Location").value_or("");
  const std::string fragment = location.substr(location.find('#') + 1);
  std::map<std::string, std::string> fields;
  for (auto& [k, v] : deep_link::decode_form(fragment)) fields[k] = v;
  std::string forged = state;
  forged[0] = forged[0] == 'a' ? 'b' : 'a';
  EXPECT_FALSE(oauth_state::take_valid(forged));
  ASSERT_TRUE(oauth_state::take_valid(fields["state"]));
  EXPECT_FALSE(oauth_state::take_valid(fields["state"]));  // reused

  auto session = run(manager_->adopt_external_token(fields["access_token"], fields["refresh_token"], "bearer"));
  ASSERT_TRUE(session) << session.error().display();
  EXPECT_EQ(session->email, ar::kBrowserEmail);
  EXPECT_TRUE(session->verified);  // through its trusted sign-in channel
  EXPECT_TRUE(stored());
  EXPECT_EQ(service_->served("GET", ar::kIdentitiesPath), 1u);

  // The deep-link handler's form of the hand-over, as a task of the runtime.
  auto again = service_->issue(ar::kBrowserEmail);
  auto email = run(adopt_external_token_text(manager_, again->access_token, again->refresh_token, "bearer"));
  EXPECT_EQ(email, std::string(ar::kBrowserEmail));
  service_->push("GET", ar::kMePath, ar::detail(503, "down"));
  auto refused = run(adopt_external_token_text(manager_, "x.y.z", std::nullopt, "bearer"));
  EXPECT_EQ(refused.error(), "service_unavailable: Server returned 503");
  EXPECT_EQ(manager_->current_access_token(), again->access_token);  // the failed hand-over changed nothing
}

TEST_P(SignInTest, LanguagePushAfterAChange) {
  auto dir = testing::TempDir::create("lang-sync-").value();
  ui_language_sync::seed_from_install(manager_->ui_language(), dir.path());
  ASSERT_TRUE(sign_in(ar::kDemoEmail, ar::kDemoPassword, false).success);
  const auto changed = manager_->ui_language().set("de");
  ASSERT_TRUE(changed.changed);
  auto push = [&](std::uint64_t count) {
    return run(ui_language_sync::push_account_language(manager_, "usr_demo_0001", count, 0));
  };
  using ui_language_sync::PushOutcome;
  EXPECT_EQ(push(changed.change_count - 1), PushOutcome::Superseded);
  EXPECT_EQ(push(changed.change_count), PushOutcome::Sent);
  EXPECT_EQ(service_->account(ar::kDemoEmail)->ui_language, "de");
  auto record = install_id::read(dir.path());
  ASSERT_TRUE(record && record->account_ui_language);
  EXPECT_EQ(record->account_ui_language->code, "de");
  EXPECT_EQ(record->account_ui_language->account, ui_language::account_key("usr_demo_0001"));
  EXPECT_EQ(push(changed.change_count), PushOutcome::AlreadyKnown);
  EXPECT_EQ(service_->served("PATCH", ar::kMePath), 1u);

  now_ += 3300;  // expires within 300 s and has a refresh token: not used, not refreshed
  ASSERT_TRUE(manager_->ui_language().set("fr").changed);
  EXPECT_EQ(push(manager_->ui_language().change_count()), PushOutcome::Nothing);
  EXPECT_EQ(service_->served("POST", ar::kRefreshPath), 0u);

  ASSERT_TRUE(run(sign_out_serialised(manager_)));
  EXPECT_EQ(push(manager_->ui_language().change_count()), PushOutcome::NotSignedIn);
  EXPECT_FALSE(install_id::read(dir.path())->account_ui_language);
}

TEST_P(SignInTest, AccountCommandsThroughTheCommandTable) {
  commands::auth::AuthContext ctx;
  ctx.tokens = manager_;
  ctx.follow_ups = follow_ups();
  commands::auth::install_context(std::move(ctx));
  commands::Handler handler({.runtime = runtime_.get(), .tray = nullptr, .sync_resources_on_startup = nullptr});
  auto call = [&](const char* command, const std::string& payload) {
    commands::testing::Probe probe;
    EXPECT_TRUE(handler.invoke_handler(probe.json(command, payload)));
    return probe.wait();
  };
  EXPECT_EQ(call("cloud_restore_session", "{}").json, "null");
  auto missing = call("cloud_login", R"({"email":"demo@kavrel.test","password":"kavrel-demo-2026"})");
  EXPECT_EQ(missing.kind, commands::Answer::Kind::Rejected);
  EXPECT_NE(missing.json.find("missing required key remember"), std::string::npos);
  auto wrong = call("cloud_login", R"({"email":"demo@kavrel.test","password":"not-the-password","remember":true})");
  EXPECT_EQ(wrong.kind, commands::Answer::Kind::Resolved);  // failures travel inside the reply
  EXPECT_EQ(wrong.json, R"({"success":false,"user":null,"error":"invalid_credentials: Invalid email or password"})");
  auto ok = call("cloud_login", R"({"email":"demo@kavrel.test","password":"kavrel-demo-2026","remember":true})");
  EXPECT_EQ(json::parse(ok.json)["user"]["userId"], "usr_demo_0001");
  EXPECT_EQ(json::parse(call("cloud_restore_session", "{}").json)["email"], ar::kDemoEmail);
  EXPECT_EQ(call("cloud_logout", "{}").json, "null");
  // The bridge's auto-start ran after the sign-in, the restore and the sign-out,
  // not after the refused sign-in or the restore that found nothing.
  EXPECT_EQ(auto_starts_, 3);
  EXPECT_FALSE(manager_->get_session());
  EXPECT_FALSE(stored());
  EXPECT_EQ(call("cloud_restore_session", "{}").json, "null");
  commands::auth::clear_context();
}

TEST_P(SignInTest, SeedingReadsTheInstallRecord) {
  auto dir = testing::TempDir::create("lang-seed-").value();
  install_id::InstallRecord record;
  record.install_id = "id";
  record.created_at = "t";
  record.ui_language = "ja";
  record.account_ui_language = install_id::AccountUiLanguage{ui_language::account_key("usr_demo_0001"), "ja"};
  {
    std::lock_guard lock(install_id::record_lock());
    ASSERT_TRUE(install_id::write(dir.path() / install_id::kFileName, record));
  }
  ui_language_sync::seed_from_install(manager_->ui_language(), dir.path());
  EXPECT_EQ(manager_->ui_language().get(), "ja");
  EXPECT_TRUE(manager_->ui_language().account_has("usr_demo_0001", "ja"));
  EXPECT_EQ(manager_->ui_language().store(), dir.path());
  // A sign-in sends the held language and remembers that the account took it.
  ASSERT_TRUE(sign_in("unverified@kavrel.test", "password123", false).success);
  EXPECT_EQ(service_->account("unverified@kavrel.test")->ui_language, "ja");
  EXPECT_TRUE(manager_->ui_language().account_has("usr_unverified_0003", "ja"));
  EXPECT_EQ(install_id::read(dir.path())->account_ui_language->account, ui_language::account_key("usr_unverified_0003"));
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, SignInTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace kavrel::client::auth
