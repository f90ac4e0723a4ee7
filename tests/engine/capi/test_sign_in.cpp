// Sign-in and offline detection through the C interface: a host loads the
// library with dlopen, points it at the local stand-in and signs in.

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devcloud/sdk_session.h"
#include "tests/support/devcloud/devcloud_fixture.h"
#include "tests/support/common/user_token.h"
#include "tests/support/engine_host/engine_host.h"

namespace kavrel::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace cloud = devcloud::sdk_session;

class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = devcloud::testing::start_devcloud();
    ASSERT_TRUE(started) << started.error();
    cloud_handle.emplace(std::move(*started));
    route = cloud::install(cloud_handle->server());
    sdk = testing_sdk();
    ASSERT_TRUE(sdk);
    host = std::make_unique<TestHost>(sdk);
    base = cloud_handle->base_url();
    ASSERT_EQ(host->create(nullptr, [this](KavrelSdkHostRecord& r) { r.api_base = base.c_str(); }), KAVREL_SDK_OK);
    ASSERT_EQ(host->invoke("test.auth_time", R"({"start":1700000000})").status, KAVREL_SDK_OK);
    // The endpoint source is the first engine's of the process: name the stand-in explicitly.
    ASSERT_EQ(host->invoke("sdk.set_endpoints", (R"({"api_base":")" + base + R"("})").c_str()).status, KAVREL_SDK_OK);
  }
  json invoke_ok(const char* op, const std::string& args = "{}") {
    auto r = host->invoke(op, args.c_str());
    EXPECT_EQ(r.status, KAVREL_SDK_OK) << op << " " << r.last_error.value_or("");
    return r.out ? json::parse(*r.out) : json();
  }
  json status() { return invoke_ok("auth.status"); }
  json last_auth_changed() { return json::parse(host->events_named("auth-changed").back().payload); }

  std::optional<devcloud::testing::DevcloudHandle> cloud_handle;
  std::shared_ptr<devcloud::ScriptedRoute> route;
  const SdkApi* sdk = nullptr;
  std::unique_ptr<TestHost> host;
  std::string base;
};

TEST_F(SignIn, ApiKeySignsInAndRenewsBeforeExpiry) {
  EXPECT_EQ(status()["session"], "none");
  EXPECT_EQ(status()["credential"], nullptr);
  json reply = invoke_ok("auth.set_credential", R"({"kind":"api_key","value":" pk_live_1 ","app_id":"game"})");
  EXPECT_EQ(reply["session"], "active");
  EXPECT_EQ(reply["expires_at"], 1700000000 + 3600);
  ASSERT_TRUE(host->wait_for_events("auth-changed", 1));
  EXPECT_EQ(last_auth_changed()["session"], "active");
  EXPECT_EQ(status()["credential"], "api_key");
  auto body = json::parse(cloud_handle->server().requests().back().body);
  EXPECT_EQ(body["credential"]["value"], "pk_live_1");
  EXPECT_EQ(body["app_id"], "game");

  // Renewed 2880 s into a one-hour session, not before.
  ASSERT_TRUE(eventually([&] { return invoke_ok("test.auth_sleeping") == 1; }));
  invoke_ok("test.auth_advance", R"({"seconds":2879})");
  // The renewal looks at the clock again and waits out the last second (a wait that is due is not counted).
  ASSERT_TRUE(eventually([&] { return invoke_ok("test.auth_sleeping") == 1; }));
  EXPECT_EQ(route->served(), 1u);
  invoke_ok("test.auth_advance", R"({"seconds":1})");
  EXPECT_TRUE(eventually([&] { return route->served() == 2; }));
  EXPECT_TRUE(eventually([&] { return status()["expires_at"] == 1700000000 + 2880 + 3600; })) << status();
  // The log the host received carries no secret.
  for (const auto& line : host->logs()) EXPECT_EQ(line.message.find("pk_live_1"), std::string::npos) << line.message;
}

TEST_F(SignIn, OAuthSignsInWithTheHostTokenAndEndsOnAnotherAccount) {
  ASSERT_EQ(sdk->engine_set_access_token(host->engine(), user_token("u1").c_str()), KAVREL_SDK_OK);
  json reply = invoke_ok("auth.set_credential", R"({"kind":"oauth","value":")" + user_token("u1") + R"("})");
  EXPECT_EQ(reply["session"], "active");
  EXPECT_EQ(reply["credential"], "oauth");
  const auto request = cloud_handle->server().requests().back();
  EXPECT_EQ(request.header("Authorization"), "Bearer " + user_token("u1"));
  EXPECT_EQ(json::parse(request.body)["credential"], json({{"kind", "oauth"}}));
  ASSERT_TRUE(host->wait_for_events("auth-changed", 1));

  // The same token again changes nothing; another account's token ends the session.
  ASSERT_EQ(sdk->engine_set_access_token(host->engine(), user_token("u1").c_str()), KAVREL_SDK_OK);
  ASSERT_EQ(sdk->engine_set_access_token(host->engine(), user_token("u2").c_str()), KAVREL_SDK_OK);
  ASSERT_TRUE(host->wait_for_events("auth-changed", 2));
  EXPECT_EQ(last_auth_changed()["session"], "none");
  EXPECT_TRUE(host->wait_for_log("[AUTH] the host presents no token or another account: session ended"));
  EXPECT_EQ(host->events_named("auth-changed").size(), 2u);
}

TEST_F(SignIn, CredentialRefusals) {
  const std::string long_value(8193, 'a');
  struct Case {
    std::string args;
    std::string message;
    std::optional<std::string> reason;
  } cases[] = {
      {R"({"kind":"API_KEY","value":"x"})", "unknown credential kind (api_key|oauth)", std::nullopt},
      {R"({"kind":"oauth","value":"x","extra":1})", "unknown field `extra`, expected one of `kind`, `value`, `app_id`",
       std::nullopt},
      {R"({"kind":"api_key","value":" \t\u200b"})", "the credential is empty", "empty"},
      {R"({"kind":"api_key","value":")" + long_value + R"("})", "the credential is too long", "too_long"},
      {R"({"kind":"oauth","value":"a b"})", "the credential has characters no key or token contains", "malformed"},
      {R"({"kind":"api_key","value":"KsK_live"})",
       "a secret key must not be given to an application: use a publishable key, or a session token your server "
       "obtained with the secret key",
       "secret_key"},
  };
  invoke_ok("auth.set_credential", R"({"kind":"api_key","value":"pk_1"})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.substr(0, 60));
    auto r = host->invoke("auth.set_credential", c.args.c_str());
    EXPECT_EQ(r.status, KAVREL_SDK_INVALID_ARGUMENT);
    ASSERT_TRUE(r.out);
    json error = json::parse(*r.out);
    EXPECT_EQ(error["code"], "invalid_args");
    EXPECT_EQ(error["message"], c.message);
    if (c.reason)
      EXPECT_EQ(error["detail"], json({{"reason", *c.reason}}));
    else
      EXPECT_FALSE(error.contains("detail"));
  }
  // The credential set before is still in force, and only one exchange was made.
  EXPECT_EQ(status()["session"], "active");
  EXPECT_EQ(route->served(), 1u);
  // Clearing signs out; clearing again sends no event.
  invoke_ok("auth.set_credential", R"({"kind":"api_key"})");
  invoke_ok("auth.set_credential", R"({"kind":"api_key","value":null})");
  EXPECT_EQ(host->events_named("auth-changed").size(), 2u);
  EXPECT_EQ(status()["session"], "none");
}

TEST_F(SignIn, ExpiredOrEmptyServiceSession) {
  route->push(cloud::granted(cloud::Grant{"", 3600, std::nullopt, std::nullopt}));
  json reply = invoke_ok("auth.set_credential", R"({"kind":"api_key","value":"pk_1"})");
  EXPECT_EQ(reply["session"], "error");
  EXPECT_EQ(reply["error"], "the reply carries no session");

  cloud::Grant short_lived;
  short_lived.expires_in = 60;
  route->push(cloud::granted(short_lived));
  invoke_ok("auth.set_credential", R"({"kind":"api_key","value":"pk_1"})");
  invoke_ok("test.auth_advance", R"({"seconds":60})");
  json expired = status();
  EXPECT_EQ(expired["session"], "expired");
  EXPECT_EQ(expired["quota"], nullptr);
}

TEST_F(SignIn, TheLastEngineLeavesNoSignInWorkRunning) {
  invoke_ok("auth.set_credential", R"({"kind":"api_key","value":"pk_1"})");
  ASSERT_TRUE(eventually([&] { return invoke_ok("test.auth_sleeping") == 1; }));  // the renewal waits
  host->destroy();

  // A later engine of the process finds no renewal waiting, and the session still held.
  host = std::make_unique<TestHost>(sdk);
  ASSERT_EQ(host->create(nullptr, [this](KavrelSdkHostRecord& r) { r.api_base = base.c_str(); }), KAVREL_SDK_OK);
  EXPECT_EQ(invoke_ok("test.auth_sleeping"), 0);
  EXPECT_EQ(status()["session"], "active");
}

TEST_F(SignIn, BacksOffOn429AndReports426) {
  route->push(cloud::rate_limited("120", "busy"));
  json reply = invoke_ok("auth.set_credential", R"({"kind":"api_key","value":"pk_1"})");
  EXPECT_EQ(reply["session"], "refused");
  EXPECT_EQ(reply["error"], "busy");
  EXPECT_TRUE(host->wait_for_log("[AUTH] rate limited (busy), asking again in 120 s"));
  ASSERT_TRUE(eventually([&] { return invoke_ok("test.auth_sleeping") == 1; }));
  invoke_ok("test.auth_advance", R"({"seconds":119})");
  EXPECT_EQ(invoke_ok("test.auth_sleeping"), 1) << "a second short of it the back-off still waits";
  EXPECT_EQ(route->served(), 1u);
  route->push(cloud::refused(426));
  invoke_ok("test.auth_advance", R"({"seconds":1})");
  ASSERT_TRUE(eventually([&] { return route->served() == 2; }));
  ASSERT_TRUE(host->wait_for_events("auth-changed", 2));
  EXPECT_EQ(last_auth_changed()["error"], "the service has no session endpoint");
  EXPECT_EQ(invoke_ok("test.upgrade_notice"), true);
}

TEST_F(SignIn, OfflineWhileTheServiceIsGone) {
  EXPECT_EQ(invoke_ok("test.network_check"), 0);
  const std::uint16_t port = cloud_handle->port();
  cloud_handle->stop();
  EXPECT_EQ(invoke_ok("test.network_check"), 1);
  EXPECT_TRUE(host->wait_for_log("Network status: Offline (health check failed after 3 attempts)"));
  devcloud::ServerOptions options;
  options.port = port;
  auto back = devcloud::Server::start(std::move(options));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(invoke_ok("test.network_check"), 0);
}

}  // namespace
}  // namespace kavrel::testing
