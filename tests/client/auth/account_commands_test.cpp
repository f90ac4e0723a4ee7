// The account commands of linked identities, the e-mail address, the
// verification mail, the session re-read, the handed-over sign-in and Steam,
// through the command table against the devcloud on 127.0.0.1.
#include <gtest/gtest.h>

#include "client/app_state/app_state.h"
#include "client/commands/dispatch/engine_context.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "client/auth/account_links.h"
#include "client/auth/credential_store.h"
#include "client/auth/login_response.h"
#include "client/auth/signin_password.h"
#include "client/auth/token_manager.h"
#include "client/commands/account/auth_commands.h"
#include "client/commands/dispatch/handler.h"
#include "client/commands/account/identity_commands.h"
#include "core/runtime/runtime.h"
#include "devcloud/account_routes.h"
#include "network/http_client.h"
#include "platform/keychain/keychain.h"
#include "tests/client/auth/recording_app.h"
#include "tests/client/commands/probe.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace kavrel::client::auth {
namespace {

namespace ar = devcloud::account_routes;
namespace dt = devcloud::testing;
using json = nlohmann::json;
using namespace std::chrono_literals;
using commands::Answer;
using testing::CapturedLog;

const std::string kNotAuthenticated = "\"Not authenticated\"";
const std::string kUnverified = "unverified@kavrel.test";

// The requests every account command of this file may send.
const std::pair<const char*, const char*> kAccountRoutes[] = {
    {"GET", ar::kIdentitiesPath},     {"POST", ar::kGoogleLinkPath},    {"DELETE", ar::kGoogleLinkPath},
    {"POST", ar::kSteamLinkPath},     {"DELETE", ar::kSteamLinkPath},   {"POST", ar::kSteamRegisterPath},
    {"POST", ar::kAddEmailPath},      {"POST", ar::kVerifyEmailPath},   {"GET", ar::kMePath},
    {"POST", ar::kRefreshPath},       {"GET", ar::kHealthPath},
};

class AccountCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = dt::start_devcloud();
    ASSERT_TRUE(started) << started.error();
    cloud_.emplace(std::move(*started));
    ar::AccountService::Options accounts;
    accounts.now = [this] { return now_.load(); };
    service_ = ar::AccountService::install(cloud_->server(), accounts);

    runtime::RuntimeOptions ro;
    ro.name = "acct-cmd-test";
    ro.worker_threads = 2;
    runtime_ = std::shared_ptr<runtime::Runtime>(runtime::Runtime::create(std::move(ro)).value().release());
    keychain_ = std::make_shared<platform::keychain::MemoryKeychain>();

    auto builder = network::client_builder();
    builder.timeout(5s).max_redirects(0);
    TokenManager::Options o;
    o.api_base = cloud_->base_url();
    o.credentials = std::make_shared<CredentialStore>(std::string(kCredentialService), keychain_);
    o.runtime = runtime_;
    o.client = builder.build().value();
    o.clock = [this] { return TimePoint(std::chrono::seconds(now_.load())); };
    manager_ = TokenManager::create(std::move(o));
    manager_->set_app_handle(app_);

    commands::auth::AuthContext ctx;
    ctx.tokens = manager_;
    ctx.emit = [this](std::string_view name, std::string_view payload) {
      std::lock_guard lock(m_);
      events_.emplace_back(name, payload);
    };
    ctx.follow_ups.engine_call = [this](std::string op, kavrel::json::Value) { return record_op(this, std::move(op)); };
    ctx.follow_ups.rearm_consent = [this] { ++rearms_; };
    ctx.follow_ups.apply_recognition_languages = [this] { return record_step(this, "languages"); };
    ctx.follow_ups.reevaluate_tier = [this](std::string reason, bool) { return record_step(this, "tier:" + reason); };
    commands::auth::install_context(std::move(ctx));
    handler_.emplace(commands::Services{.runtime = runtime_.get(), .tray = nullptr, .sync_resources_on_startup = nullptr});
  }
  void TearDown() override { commands::auth::clear_context(); }

  static boost::asio::awaitable<std::expected<kavrel::json::Value, std::string>> record_op(AccountCommands* self,
                                                                                          std::string op) {
    std::lock_guard lock(self->m_);
    self->ops_.push_back(std::move(op));
    co_return kavrel::json::Value(nullptr);
  }

  static boost::asio::awaitable<void> record_step(AccountCommands* self, std::string step) {
    std::lock_guard lock(self->m_);
    self->ops_.push_back(std::move(step));
    co_return;
  }

  Answer call(const std::string& command, const std::string& payload = "{}") {
    commands::testing::Probe probe;
    EXPECT_TRUE(handler_->invoke_handler(probe.json(command, payload))) << command;
    return probe.wait();
  }
  // The command's reply, which must be a resolution.
  json ok(const std::string& command, const std::string& payload = "{}") {
    auto answer = call(command, payload);
    EXPECT_EQ(answer.kind, Answer::Kind::Resolved) << command << " " << payload << ": " << answer.json;
    return json::parse(answer.json);
  }
  void sign_in(const std::string& email, const std::string& password) {
    auto reply = json::parse(call("cloud_login", json{{"email", email}, {"password", password}, {"remember", false}}.dump()).json);
    ASSERT_EQ(reply["success"], true) << reply.dump();
  }
  std::size_t requests() const {
    std::size_t n = 0;
    for (const auto& [method, path] : kAccountRoutes) n += service_->served(method, path);
    return n;
  }
  std::vector<std::string> providers() {
    std::vector<std::string> out;
    const json reply = ok("cloud_get_identities");
    for (const auto& i : reply["identities"]) out.push_back(i["provider"]);
    return out;
  }
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(m_);
    return events_;
  }

  std::atomic<std::int64_t> now_{1'800'000'000};
  std::optional<dt::DevcloudHandle> cloud_;
  std::shared_ptr<ar::AccountService> service_;
  std::shared_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<platform::keychain::MemoryKeychain> keychain_;
  std::shared_ptr<TokenManager> manager_;
  // What the token manager emits to the windows ("session-expired").
  std::shared_ptr<testing_app::RecordingApp> app_ = std::make_shared<testing_app::RecordingApp>();
  std::optional<commands::Handler> handler_;
  std::mutex m_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::string> ops_;
  std::atomic<int> rearms_{0};
};

TEST_F(AccountCommands, SignedOutTheAccountCommandsRefuseAndSendNothing) {
  const std::pair<const char*, const char*> cases[] = {
      {"cloud_get_identities", "{}"},
      {"cloud_link_google", R"({"linkTicket":"t1"})"},
      {"cloud_unlink_google", "{}"},
      {"cloud_add_email", R"({"email":"new@kavrel.test"})"},
      {"cloud_refresh_session", "{}"},
      {"cloud_request_verify_email", "{}"},
      {"steam_link_account", R"({"linkTicket":"t2"})"},
      {"steam_unlink_account", "{}"},
  };
  for (const auto& [command, payload] : cases) {
    auto answer = call(command, payload);
    EXPECT_EQ(answer.kind, Answer::Kind::Rejected) << command;
    EXPECT_EQ(answer.json, kNotAuthenticated) << command;
  }
  EXPECT_EQ(requests(), 0u);
  // The sign-in methods on offer need no account.
  EXPECT_EQ(ok("cloud_auth_capabilities"), (json{{"google", true}, {"steam", true}}));
}

TEST_F(AccountCommands, BadArgumentsAreRefusedBeforeAnythingIsSent) {
  sign_in(ar::kDemoEmail, ar::kDemoPassword);
  const std::size_t before = requests();
  struct Case {
    const char* command;
    const char* payload;
    std::string error;
  } cases[] = {
      {"cloud_add_email", "{}",
       "invalid args `email` for command `cloud_add_email`: command cloud_add_email missing required key email"},
      {"cloud_add_email", R"({"email":"plain"})", "Invalid email format"},
      {"cloud_add_email", R"({"email":""})", "Email is required"},
      {"cloud_link_google", R"({"linkTicket":"  "})", "linkTicket must not be empty"},
      {"cloud_link_google", R"({"linkTicket":5})", ""},
      {"steam_register_account", "{}", ""},
      {"handle_auth_success", R"({"token":" "})", "token must not be empty"},
      {"handle_auth_success", R"({"token":"a.b.c","refreshToken":7})", ""},
      // Without a browser ticket a link would need the local Steam client.
      {"steam_link_account", "{}", commands::steam_auth::kSteamClientUnavailable},
      {"steam_link_account", R"({"linkTicket":null})", commands::steam_auth::kSteamClientUnavailable},
  };
  for (const auto& c : cases) {
    auto answer = call(c.command, c.payload);
    EXPECT_EQ(answer.kind, Answer::Kind::Rejected) << c.command << " " << c.payload;
    const std::string text = json::parse(answer.json).get<std::string>();
    if (c.error.empty())
      EXPECT_TRUE(text.starts_with("invalid args `")) << c.command << " " << c.payload << ": " << text;
    else
      EXPECT_EQ(text, c.error) << c.command << " " << c.payload;
  }
  EXPECT_EQ(requests(), before);
}

TEST_F(AccountCommands, GoogleLinkFollowsTheTicketRulesAndTheSessionFollowsTheIdentities) {
  sign_in(kUnverified, "password123");
  EXPECT_EQ(providers(), std::vector<std::string>{"email"});
  EXPECT_EQ(manager_->get_session()->verified, false);

  const std::string ticket = service_->issue_link_ticket("google");
  EXPECT_EQ(call("cloud_link_google", json{{"linkTicket", ticket}}.dump()).json, "null");
  EXPECT_EQ(providers(), (std::vector<std::string>{"email", "google"}));
  EXPECT_EQ(manager_->get_session()->verified, true);  // a trusted channel now: read again

  struct Refusal {
    std::string ticket;
    std::string error;
  } refusals[] = {
      {ticket, "LINK_TICKET_INVALID"},                                  // spent by its first use
      {service_->issue_link_ticket("steam"), "LINK_TICKET_INVALID"},    // another provider's
      {"never-issued", "LINK_TICKET_INVALID"},
      {service_->issue_link_ticket("google"), "GOOGLE_ALREADY_LINKED"},
  };
  for (const auto& r : refusals) {
    auto answer = call("cloud_link_google", json{{"linkTicket", r.ticket}}.dump());
    EXPECT_EQ(answer.kind, Answer::Kind::Rejected);
    EXPECT_EQ(json::parse(answer.json), r.error);
  }
  const std::string expiring = service_->issue_link_ticket("google");
  now_ += 601;
  (void)call("cloud_unlink_google");
  EXPECT_EQ(json::parse(call("cloud_link_google", json{{"linkTicket", expiring}}.dump()).json), "LINK_TICKET_INVALID");

  EXPECT_EQ(providers(), std::vector<std::string>{"email"});
  EXPECT_EQ(manager_->get_session()->verified, false);
  EXPECT_EQ(json::parse(call("cloud_unlink_google").json), "GOOGLE_NOT_LINKED");
}

TEST_F(AccountCommands, TheOnlySignInMethodIsNotUnlinked) {
  auto pair = service_->issue(ar::kBrowserEmail);  // signed in by Google alone
  ok("handle_auth_success", json{{"token", pair->access_token}, {"refreshToken", pair->refresh_token}}.dump());
  auto refused = call("cloud_unlink_google");
  EXPECT_EQ(refused.kind, Answer::Kind::Rejected);
  EXPECT_EQ(json::parse(refused.json), "LAST_SIGN_IN_METHOD");
  EXPECT_EQ(providers(), std::vector<std::string>{"google"});
  EXPECT_EQ(json::parse(call("steam_unlink_account").json), "STEAM_NOT_LINKED");
}

TEST_F(AccountCommands, HandedOverSignInIsTakenUpOnlyWhenItsProfileReads) {
  CapturedLog log(log::Level::debug);
  auto pair = service_->issue(ar::kBrowserEmail);
  const json user = ok("handle_auth_success",
                       json{{"token", pair->access_token}, {"tokenType", "bearer"}, {"refreshToken", pair->refresh_token}}.dump());
  EXPECT_EQ(user, (json{{"userId", "usr_player_0002"}, {"email", ar::kBrowserEmail}, {"isVerified", true}}));
  ASSERT_FALSE(events().empty());
  EXPECT_EQ(events().back().first, "auth-success");
  EXPECT_EQ(json::parse(events().back().second), user);
  EXPECT_EQ(rearms_, 1);
  EXPECT_EQ(ops_, (std::vector<std::string>{"languages", "mt.account_connect", "tier:sign-in"}));
  EXPECT_EQ(manager_->current_refresh_token(), pair->refresh_token);
  EXPECT_TRUE(keychain_->peek(kCredentialService, kTokenAccount));

  // A token whose profile does not read changes nothing and announces nothing.
  const std::size_t events_before = events().size();
  auto refused = call("handle_auth_success", R"({"token":"forged.token.value"})");
  EXPECT_EQ(refused.kind, Answer::Kind::Rejected);
  EXPECT_EQ(json::parse(refused.json), "Token expired");
  EXPECT_EQ(manager_->current_access_token(), pair->access_token);
  EXPECT_EQ(events().size(), events_before);
  for (const auto& line : log.snapshot()) {
    EXPECT_EQ(line.find(pair->access_token), std::string::npos) << line;
    EXPECT_EQ(line.find(pair->refresh_token), std::string::npos) << line;
    EXPECT_EQ(line.find("forged.token.value"), std::string::npos) << line;
  }
}

TEST_F(AccountCommands, SteamRegistrationSignsInANewAccountThatCanAddAnAddress) {
  CapturedLog log(log::Level::debug);
  const std::string ticket = service_->issue_link_ticket("steam");
  const json user = ok("steam_register_account", json{{"linkTicket", ticket}}.dump());
  EXPECT_EQ(user, (json{{"userId", "usr_steam_0001"}, {"email", ""}, {"isVerified", true}}));
  EXPECT_EQ(events().back().first, "auth-success");
  EXPECT_EQ(rearms_, 1);
  EXPECT_EQ(providers(), std::vector<std::string>{"steam"});
  EXPECT_EQ(json::parse(call("steam_unlink_account").json), "LAST_SIGN_IN_METHOD");
  EXPECT_EQ(json::parse(call("cloud_request_verify_email").json), "EMAIL_MISSING");

  // The ticket is spent: a second registration is refused, and the text never quotes it.
  auto again = call("steam_register_account", json{{"linkTicket", ticket}}.dump());
  EXPECT_EQ(again.kind, Answer::Kind::Rejected);
  EXPECT_EQ(json::parse(again.json),
            R"(Invalid response: Steam registration returned 400 Bad Request: {"detail":"LINK_TICKET_INVALID"})");
  EXPECT_EQ(manager_->get_session()->user_id, "usr_steam_0001");  // still signed in

  EXPECT_EQ(json::parse(call("cloud_add_email", R"({"email":"demo@kavrel.test"})").json), "EMAIL_ALREADY_IN_USE");
  EXPECT_EQ(call("cloud_add_email", R"({"email":"steam.player@kavrel.test"})").json, "null");
  EXPECT_EQ(manager_->get_session()->email, "steam.player@kavrel.test");  // read again
  EXPECT_EQ(service_->account_by_id("usr_steam_0001")->email, "steam.player@kavrel.test");
  EXPECT_EQ(ok("cloud_request_verify_email"), (json{{"sent", true}, {"already_verified", false}}));
  EXPECT_EQ(json::parse(call("cloud_add_email", R"({"email":"other@kavrel.test"})").json), "EMAIL_ALREADY_SET");

  for (const auto& line : log.snapshot()) {
    EXPECT_EQ(line.find(ticket), std::string::npos) << line;
    EXPECT_EQ(line.find("steam.player@kavrel.test"), std::string::npos) << line;
  }
}

TEST_F(AccountCommands, SteamLinkAndUnlinkOnAPasswordAccount) {
  sign_in(ar::kDemoEmail, ar::kDemoPassword);
  EXPECT_EQ(call("steam_link_account", json{{"linkTicket", service_->issue_link_ticket("steam")}}.dump()).json, "null");
  EXPECT_EQ(providers(), (std::vector<std::string>{"email", "steam"}));
  EXPECT_EQ(json::parse(call("steam_link_account", json{{"linkTicket", service_->issue_link_ticket("steam")}}.dump()).json),
            "STEAM_ALREADY_LINKED");
  EXPECT_EQ(call("steam_unlink_account").json, "null");
  EXPECT_EQ(providers(), std::vector<std::string>{"email"});
  // The address is verified: no mail goes out.
  EXPECT_EQ(ok("cloud_request_verify_email"), (json{{"sent", false}, {"already_verified", true}}));
}

TEST_F(AccountCommands, RefreshSessionReadsTheProfileAgain) {
  sign_in(ar::kDemoEmail, ar::kDemoPassword);
  ASSERT_TRUE(service_->update(ar::kDemoEmail, [](ar::Account& a) { a.is_verified = false; }));
  EXPECT_EQ(ok("cloud_refresh_session"), (json{{"userId", "usr_demo_0001"}, {"email", ar::kDemoEmail}, {"isVerified", false}}));
  EXPECT_EQ(manager_->get_session()->verified, false);

  // An expiring token is refreshed first.
  now_ += 3400;
  EXPECT_EQ(ok("cloud_refresh_session")["userId"], "usr_demo_0001");
  EXPECT_EQ(service_->served("POST", ar::kRefreshPath), 1u);

}

// The service refuses the account's token (it restarted and forgot the session, or revoked it):
// the token is renewed once and the request sent again. When the renewal is refused too, or the
// renewed token is, the player is signed out and the windows are told ("session-expired") in the
// words the command answers with; a renewal that cannot reach the service keeps the session.
TEST_F(AccountCommands, ARefusedSessionIsRenewedOnceAndEndsWhenTheRenewalIsRefusedToo) {
  struct Case {
    const char* name;
    const char* command;
    std::function<void()> refuse;
    std::string answer;  // "" for a resolution; else the start of the rejection's text
    bool signed_in;      // afterwards
    std::size_t renewals;
  };
  const std::string invalid = "Invalid token";
  const Case cases[] = {
      {"forgotten: profile", "cloud_refresh_session", [this] { service_->revoke_all(); },
       "Token refresh failed: Server returned 401 Unauthorized: ", false, 1},
      {"forgotten: identities", "cloud_get_identities", [this] { service_->revoke_all(); },
       "Token refresh failed: Server returned 401 Unauthorized: ", false, 1},
      {"access token refused: profile", "cloud_refresh_session",
       [&] { service_->push("GET", ar::kMePath, ar::detail(401, invalid)); }, "", true, 1},
      {"access token refused: identities", "cloud_get_identities",
       [&] { service_->push("GET", ar::kIdentitiesPath, ar::detail(401, invalid)); }, "", true, 1},
      {"renewed token refused: profile", "cloud_refresh_session",
       [&] {
         service_->push("GET", ar::kMePath, ar::detail(401, invalid));
         service_->push("GET", ar::kMePath, ar::detail(401, invalid));
       },
       "Token refresh failed: the service refused the renewed sign-in (401 Unauthorized)", false, 1},
      {"renewed token refused: identities", "cloud_get_identities",
       [&] {
         service_->push("GET", ar::kIdentitiesPath, ar::detail(401, invalid));
         service_->push("GET", ar::kIdentitiesPath, ar::detail(401, invalid));
       },
       "Token refresh failed: the service refused the renewed sign-in (401 Unauthorized)", false, 1},
      {"renewal unanswered", "cloud_refresh_session",
       [&] {
         service_->push("GET", ar::kMePath, ar::detail(401, invalid));
         service_->push("POST", ar::kRefreshPath, ar::detail(503, "down"));
       },
       "service_unavailable: Server returned 503", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now_ += 600;  // past the renewals' pause and back-off of the case before
    if (!manager_->get_session()) sign_in(ar::kDemoEmail, ar::kDemoPassword);
    ASSERT_TRUE(manager_->get_session());
    const std::size_t renewals = service_->served("POST", ar::kRefreshPath);
    const std::size_t told = app_->snapshot().size();
    c.refuse();

    const Answer answer = call(c.command);
    if (c.answer.empty()) {
      EXPECT_EQ(answer.kind, Answer::Kind::Resolved) << answer.json;
    } else {
      ASSERT_EQ(answer.kind, Answer::Kind::Rejected) << answer.json;
      const std::string text = json::parse(answer.json);
      EXPECT_EQ(text.rfind(c.answer, 0), 0u) << text;
      EXPECT_EQ(text.find("Invalid response"), std::string::npos) << text;
    }
    EXPECT_EQ(service_->served("POST", ar::kRefreshPath) - renewals, c.renewals);
    EXPECT_EQ(manager_->get_session().has_value(), c.signed_in);
    EXPECT_EQ(manager_->current_access_token().has_value(), c.signed_in);
    const auto events = app_->snapshot();
    if (c.signed_in) {
      EXPECT_EQ(events.size(), told);
    } else {
      ASSERT_EQ(events.size(), told + 1);
      EXPECT_EQ(events.back().first, "session-expired");
      EXPECT_EQ(json::parse(events.back().second), (json{{"reason", json::parse(answer.json)}}));
    }
  }
  // Signed in again after the session ended, the account's requests go through.
  sign_in(ar::kDemoEmail, ar::kDemoPassword);
  EXPECT_EQ(ok("cloud_refresh_session")["email"], ar::kDemoEmail);
}

// Two requests refused at once share the one renewal: one request to the service, one end.
TEST_F(AccountCommands, RequestsRefusedTogetherShareOneRenewal) {
  sign_in(ar::kDemoEmail, ar::kDemoPassword);
  service_->revoke_all();
  commands::testing::Probe first, second;
  ASSERT_TRUE(handler_->invoke_handler(first.json("cloud_get_identities", "{}")));
  ASSERT_TRUE(handler_->invoke_handler(second.json("cloud_refresh_session", "{}")));
  const Answer a = first.wait();
  const Answer b = second.wait();
  EXPECT_EQ(a.kind, Answer::Kind::Rejected) << a.json;
  EXPECT_EQ(b.kind, Answer::Kind::Rejected) << b.json;
  EXPECT_EQ(service_->served("POST", ar::kRefreshPath), 1u);
  const auto events = app_->snapshot();
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.first == "session-expired"; }), 1);
  EXPECT_FALSE(manager_->get_session());
}

TEST_F(AccountCommands, AnInterfaceLanguageChangeFollowsTheSignedInAccount) {
  sign_in(ar::kDemoEmail, ar::kDemoPassword);
  EXPECT_EQ(ok("updater_set_ui_language", R"({"lang":"de-AT"})"), nullptr);
  // The push waits a moment, then saves the language to the profile; its last step remembers it.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  auto accepted = [&] {
    const auto bound = manager_->ui_language().account();
    return bound && bound->code == "de";
  };
  while (!accepted() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(accepted());
  EXPECT_EQ(service_->account(ar::kDemoEmail)->ui_language, "de");
  EXPECT_EQ(service_->served("PATCH", ar::kMePath), 1u);
}

TEST_F(AccountCommands, RefusalsAndBrokenRepliesOfTheService) {
  sign_in(ar::kDemoEmail, ar::kDemoPassword);
  CapturedLog log(log::Level::debug);
  // A refusal that quotes the ticket back: neither the answer nor the log carries it.
  const std::string ticket = "plain-ticket-8d1e";
  service_->push("POST", ar::kGoogleLinkPath, ar::detail(400, "ticket " + ticket + " is unknown"));
  auto echoed = call("cloud_link_google", json{{"linkTicket", ticket}}.dump());
  EXPECT_EQ(json::parse(echoed.json), "ticket <redacted> is unknown");
  EXPECT_TRUE(log.contains("Google link returned 400 Bad Request: ticket <redacted> is unknown"));
  for (const auto& line : log.snapshot()) EXPECT_EQ(line.find(ticket), std::string::npos) << line;

  struct Case {
    const char* method;
    const char* path;
    devcloud::Response answer;
    const char* command;
    std::string error;
  } cases[] = {
      {"GET", ar::kHealthPath, ar::detail(503, "down"), "cloud_auth_capabilities", "service_unavailable: Server returned 503"},
      {"GET", ar::kHealthPath, ar::raw_json(200, R"({"google":"yes"})"), "cloud_auth_capabilities", ""},
      {"GET", ar::kIdentitiesPath, ar::raw_json(200, "[1]"), "cloud_get_identities",
       "Invalid response: the identities reply is not an object"},
      {"GET", ar::kIdentitiesPath, ar::rate_limited("7"), "cloud_get_identities",
       "rate_limited: Too many requests, retry after 7 s"},
      {"POST", ar::kVerifyEmailPath, ar::raw_json(200, R"({"already_verified":true})"), "cloud_request_verify_email",
       "Invalid response: missing field `sent` at line 1 column 25"},
      {"DELETE", ar::kSteamLinkPath, ar::hang_up(), "steam_unlink_account", ""},
  };
  for (auto& c : cases) {
    service_->push(c.method, c.path, std::move(c.answer));
    auto answer = call(c.command);
    EXPECT_EQ(answer.kind, Answer::Kind::Rejected) << c.command;
    const std::string text = json::parse(answer.json).get<std::string>();
    if (c.error.empty())
      EXPECT_FALSE(text.empty()) << c.command;
    else
      EXPECT_EQ(text, c.error) << c.command;
  }
}

// The records of these replies: defaults, and no token in the debug form.
TEST(AccountRecords, ReadDefaultsAndHideTokens) {
  EXPECT_EQ(kavrel::json::debug_string(LoginResponse{"acc.ess.tok", "ref.resh.tok", "bearer"}),
            "LoginResponse { access_token: <redacted>, refresh_token: <redacted>, token_type: \"bearer\" }");
  auto caps = kavrel::json::from_text<AuthCapabilities>(R"({"steam":true,"email":true})");
  ASSERT_TRUE(caps);
  EXPECT_FALSE(caps->google);  // not listed: not offered
  EXPECT_TRUE(caps->steam);
  EXPECT_EQ(kavrel::json::to_text(*caps).value(), R"({"google":false,"steam":true})");
  auto verify = kavrel::json::from_text<VerifyEmailResponse>(R"({"sent":true})");
  ASSERT_TRUE(verify);
  EXPECT_FALSE(verify->already_verified);
  EXPECT_EQ(kavrel::json::from_text<VerifyEmailResponse>(R"({"sent":true,"sent":false})").error().message,
            "duplicate field `sent`");
}

TEST_F(AccountCommands, SteamClientCommandsSayTheClientIsMissing) {
  EXPECT_EQ(ok("steam_auth_status"), (json{{"available", false}}));
  for (const char* command : {"steam_get_web_auth_ticket", "steam_session_login"}) {
    auto answer = call(command);
    EXPECT_EQ(answer.kind, Answer::Kind::Rejected) << command;
    EXPECT_EQ(json::parse(answer.json), commands::steam_auth::kSteamClientUnavailable) << command;
  }
  EXPECT_EQ(requests(), 0u);
}

// The quality-feedback report goes out as the page built it, signed; the service's id comes back.
TEST_F(AccountCommands, QualityFeedbackIsSentSignedAndAnswersTheServicesId) {
  auto state = std::make_shared<AppState>();
  state->token_manager = manager_;
  commands::engine::EngineCommandContext ctx;
  ctx.state = state;
  commands::engine::install_engine_commands(std::move(ctx));
  const auto sent = [this] {
    std::vector<std::string> bodies;
    for (const auto& r : cloud_->server().requests())
      if (r.path == "/api/v1/feedback/quality-feedback") bodies.push_back(r.body);
    return bodies;
  };
  const std::string report = R"({"payload":{"session_id":"s-1","rating":"fine","reason_tags":["latency_high"]}})";
  EXPECT_EQ(call("submit_quality_feedback", report).json, R"("Not authenticated")");
  EXPECT_TRUE(sent().empty());
  EXPECT_NE(call("submit_quality_feedback", "{}").json.find("missing required key payload"), std::string::npos);

  sign_in(ar::kDemoEmail, ar::kDemoPassword);
  EXPECT_EQ(call("submit_quality_feedback", report).json, "1");
  EXPECT_EQ(call("submit_quality_feedback", R"({"payload":null})").json, "2");
  ASSERT_EQ(sent().size(), 2U);
  EXPECT_EQ(sent()[0], R"({"rating":"fine","reason_tags":["latency_high"],"session_id":"s-1"})");
  EXPECT_EQ(sent()[1], "null");

  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {201, R"({"id":"42"})", "Invalid response: missing feedback id"},
      {201, R"({"id":4.0})", "Invalid response: missing feedback id"},
      {200, R"({"id":-7})", ""},
      {500, std::string(500, 'x'),
       "Invalid response: Quality feedback submission failed (500 Internal Server Error): " + std::string(200, 'x')},
  };
  for (const Case& c : cases) {
    cloud_->server().route("POST", "/api/v1/feedback/quality-feedback",
                           devcloud::respond(c.status, {{"Content-Type", "application/json"}}, c.body));
    const auto a = call("submit_quality_feedback", report);
    if (c.error.empty()) {
      EXPECT_EQ(a.json, "-7");
    } else {
      EXPECT_EQ(a.kind, Answer::Kind::Rejected) << c.body;
      EXPECT_EQ(json::parse(a.json).get<std::string>(), c.error);
    }
  }
  commands::engine::uninstall_engine_commands();
}

}  // namespace
}  // namespace kavrel::client::auth
