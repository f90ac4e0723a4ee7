// The browser sign-in start and the small account commands.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/auth/oauth_state.h"
#include "client/commands/account/auth_commands.h"
#include "client/commands/dispatch/handler.h"
#include "client/shell/deep_link.h"
#include "core/runtime/runtime.h"
#include "tests/client/commands/probe.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/build_doors.h"

namespace auth = kavrel::commands::auth;
using kavrel::commands::Answer;
using kavrel::testing::CapturedLog;

namespace {

TEST(ValidateEmail, ChecksInOrder) {
  // 248 letters plus the six bytes of "@b.com" make 254, the longest address accepted. One more
  // "a" in front gives the 255 that is refused.
  const std::string local_254 = std::string(248, 'a') + "@b.com";  // 254 bytes
  // No message means the address is accepted. The format check is a loose one: it wants a single @
  // with something before it and a dot after it, so even "a@." passes.
  struct Case {
    std::string email;
    std::optional<std::string> message;
  } cases[] = {
      {"", "Email is required"},
      {local_254, std::nullopt},
      {"a" + local_254, "Email is too long"},
      {"plain", "Invalid email format"},
      {"user@host", "Invalid email format"},
      {"a@b@c.d", "Invalid email format"},
      {"@b.c", "Invalid email format"},
      {"a@.", std::nullopt},
      {" A@B.C ", std::nullopt},  // neither trimmed nor folded
  };
  for (const auto& c : cases) EXPECT_EQ(auth::validate_email(c.email), c.message) << c.email;
}

TEST(AuthorizeUrl, HostSchemeAndParseChecks) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  struct Case {
    const char* url;
    std::optional<std::string> error;
  } cases[] = {
      {"https://api.kavrel.test/api/v1/auth/google/authorize", std::nullopt},
      {"https://API.KAVREL.TEST/api/v1/auth/google/authorize", std::nullopt},
      {"https://kavrel.test/x", std::nullopt},
      {"https://accounts.google.com/o/oauth2/auth", std::nullopt},
      {"https://kavrel.test.evil.test/x", "authorize_url host is not allowed"},
      {"https://evilkavrel.test/x", "authorize_url host is not allowed"},
      {"https://api.kavrel.test.example/x", "authorize_url host is not allowed"},
      {"http://api.kavrel.test/x", "authorize_url must be https"},
      {"kavrel://auth/callback", "authorize_url must be https"},
      {"not a url", "invalid authorize_url: invalid URL: relative reference without a usable base URL"},
  };
  for (const auto& c : cases) {
    auto r = auth::check_authorize_url(c.url);
    if (c.error)
      EXPECT_EQ(r.error(), *c.error) << c.url;
    else
      EXPECT_TRUE(r) << c.url << ": " << r.error();
  }
}

// The stand-in's browser sign-in lives on its loopback API origin: a build for
// the local cloud takes that origin and nothing else off the allow-list; a
// release build refuses plain http there as anywhere.
TEST(AuthorizeUrl, LoopbackStandInOnlyInALocalCloudBuild) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const std::string base = "http://127.0.0.1:8123";
  const std::string google = base + "/api/v1/auth/google/authorize?final_redirect=kavrel%3A%2F%2Fauth%2Fcallback";
  // Both rules carry the same API base and differ only in the local-cloud flag, so any difference
  // between their results comes from that flag.
  const auth::AuthorizeRule release{false, base};
  const auth::AuthorizeRule local{true, base};
  // Under the local rule only an exact match of scheme, host and port earns the exception, and
  // everything else falls back to the usual checks. That explains the two messages: plain http on
  // port 8124 stops at the scheme, while https on port 8123 passes the scheme and stops at the
  // host.
  struct Case {
    const auth::AuthorizeRule* rule;
    std::string url;
    std::optional<std::string> error;
  } cases[] = {
      {&release, google, "authorize_url must be https"},
      {&release, "https://127.0.0.1:8123/api/v1/auth/google/authorize", "authorize_url host is not allowed"},
      {&release, "https://api.kavrel.test/api/v1/auth/google/authorize", std::nullopt},
      {&local, google, std::nullopt},
      {&local, "http://127.0.0.1:8124/api/v1/auth/google/authorize", "authorize_url must be https"},   // another port
      {&local, "https://127.0.0.1:8123/api/v1/auth/google/authorize", "authorize_url host is not allowed"},  // another scheme
      {&local, "http://localhost:8123/api/v1/auth/google/authorize", "authorize_url must be https"},   // another host name
      {&local, "http://user:pw@127.0.0.1:8123/api/v1/auth/google/authorize", "authorize_url must be https"},
      {&local, "http://10.0.0.1:8123/api/v1/auth/google/authorize", "authorize_url must be https"},
      {&local, "http://api.kavrel.test/x", "authorize_url must be https"},
      {&local, "https://api.kavrel.test/api/v1/auth/google/authorize", std::nullopt},  // the usual rule still holds
  };
  for (const auto& c : cases) {
    auto r = auth::check_authorize_url(c.url, *c.rule);
    const char* which = c.rule == &local ? "local cloud: " : "release: ";
    if (c.error) {
      // Has to stop the test here, because the next line reads error(), which exists only when the
      // check has failed.
      ASSERT_FALSE(r) << which << c.url;
      EXPECT_EQ(r.error(), *c.error) << which << c.url;
    } else {
      ASSERT_TRUE(r) << which << c.url << ": " << r.error();
      // The provider is taken from the path, so the loopback sign-in URL is recognised as google
      // just like the public one.
      EXPECT_EQ(r->provider, c.url.find("/google/") != std::string::npos ? "google" : "other");
    }
  }
  // A local-cloud build whose API base is not a loopback address takes no loopback address at all.
  EXPECT_EQ(auth::check_authorize_url(google, auth::AuthorizeRule{true, "https://api.kavrel.test"}).error(),
            "authorize_url must be https");
}

// Only a parameter named exactly "link" with the value "true" in any case marks a linking flow, so
// "link=1" and "xlink=true" don't. The provider is the path segment after "auth" in lower case, or
// "other" when the path has none.
TEST(AuthorizeUrl, LinkFlagAndProvider) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  struct Case {
    const char* url;
    bool linking;
    const char* provider;
  } cases[] = {
      {"https://api.kavrel.test/api/v1/auth/google/authorize?link=TRUE", true, "google"},
      {"https://api.kavrel.test/api/v1/auth/Steam/authorize?link=1", false, "steam"},
      {"https://api.kavrel.test/api/v1/auth/discord/authorize?xlink=true", false, "discord"},
      {"https://api.kavrel.test/api/v1/other?link=true", true, "other"},
  };
  for (const auto& c : cases) {
    auto r = auth::check_authorize_url(c.url);
    ASSERT_TRUE(r) << c.url;
    EXPECT_EQ(r->linking, c.linking) << c.url;
    EXPECT_EQ(r->provider, c.provider) << c.url;
  }
}

TEST(AuthorizeUrl, StateReplacesEveryEarlierStateAndGoesLast) {
  // Both old states go, wherever they stand. The other parameters keep their order and their exact
  // encoding, such as "%3A" and "a+b", and the new state is added before the fragment, which would
  // otherwise swallow it.
  EXPECT_EQ(auth::with_state("https://api.kavrel.test:8443/a/authorize?state=old&final_redirect=kavrel%3A%2F%2Fauth%2Fcallback"
                             "&x=a+b&state=older#frag",
                             "abc"),
            "https://api.kavrel.test:8443/a/authorize?final_redirect=kavrel%3A%2F%2Fauth%2Fcallback&x=a+b&state=abc#frag");
  // Without a query the state starts one with "?".
  EXPECT_EQ(auth::with_state("https://kavrel.test/p", "s1"), "https://kavrel.test/p?state=s1");
}

class AuthCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    kavrel::runtime::RuntimeOptions options;
    options.name = "cmd-test";
    options.worker_threads = 1;
    runtime_ = std::move(kavrel::runtime::Runtime::create(std::move(options)).value());
    // The pending state outlives a single test, so it's cleared here to keep a state left by an
    // earlier test from being accepted in this one.
    kavrel::client::oauth_state::clear_for_tests();
    install();
  }
  // The installed callbacks capture this fixture, so they have to be removed before it is
  // destroyed.
  void TearDown() override { auth::clear_context(); }

  void install() {
    auth::AuthContext ctx;
    ctx.emit = [this](std::string_view name, std::string_view payload) {
      std::lock_guard lock(m_);
      events_.emplace_back(name, payload);
    };
    ctx.close_window = [this](std::string_view label) {
      closed_.emplace_back(label);
      // Reports that no window was closed. CloseWindowAlwaysEmits relies on this to show that the
      // event doesn't depend on the result.
      return false;
    };
    ctx.open_url = [this](std::string_view url) -> std::expected<void, std::string> {
      // Returns before the URL is recorded, so opened_ lists only the addresses that a browser
      // would really have shown.
      if (open_fails_) return std::unexpected(std::string("no browser"));
      opened_.emplace_back(url);
      return {};
    };
    ctx.set_pending_oauth_provider = [this](std::string_view p) { telemetry_.push_back("pending:" + std::string(p)); };
    ctx.auth_started = [this](std::string_view mode, std::string_view method) {
      telemetry_.push_back("started:" + std::string(mode) + ":" + std::string(method));
    };
    auth::install_context(std::move(ctx));
  }

  // Sends the command through the real handler as the page would, then blocks until the answer
  // arrives, so callers can look at the recorded effects right afterwards. The EXPECT_TRUE checks
  // that the handler recognises the command at all.
  Answer call(const std::string& command, const std::string& payload) {
    kavrel::commands::Handler handler({.runtime = runtime_.get(), .tray = nullptr, .sync_resources_on_startup = nullptr});
    kavrel::commands::testing::Probe probe;
    EXPECT_TRUE(handler.invoke_handler(probe.json(command, payload)));
    return probe.wait();
  }
  // Decodes everything after the first "?" and keeps the last value if state is repeated. Without
  // a "?", find gives npos, adding 1 wraps to 0, and the whole text is decoded.
  std::string state_of(const std::string& url) {
    const std::string q = url.substr(url.find('?') + 1);
    std::string state;
    for (auto& [k, v] : kavrel::client::deep_link::decode_form(q))
      if (k == "state") state = v;
    return state;
  }

  std::unique_ptr<kavrel::runtime::Runtime> runtime_;
  std::mutex m_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::string> closed_, opened_, telemetry_;
  bool open_fails_ = false;
};

TEST_F(AuthCommands, StartOpensTheBrowserWithAFreshStateThatOnlyTheLatestCallbackMayUse) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const std::string url =
      R"({"authorizeUrl":"https://api.kavrel.test/api/v1/auth/google/authorize?final_redirect=kavrel%3A%2F%2Fauth%2Fcallback&state=forged"})";
  // A command that succeeds without a result answers with the JSON text null.
  ASSERT_EQ(call("start_google_oauth", url).json, "null");
  ASSERT_EQ(call("start_google_oauth", url).json, "null");
  ASSERT_EQ(opened_.size(), 2u);
  const std::string first = state_of(opened_[0]), second = state_of(opened_[1]);
  EXPECT_EQ(second.size(), 64u);
  EXPECT_EQ(opened_[1].find("forged"), std::string::npos);
  // A wrong guess doesn't use up the pending state: "forged" and the first state are both tried
  // and refused, and the second is still accepted after them.
  EXPECT_FALSE(kavrel::client::oauth_state::take_valid("forged"));
  EXPECT_FALSE(kavrel::client::oauth_state::take_valid(first));  // replaced by the second start
  EXPECT_TRUE(kavrel::client::oauth_state::take_valid(second));
  EXPECT_FALSE(kavrel::client::oauth_state::take_valid(second));  // used once
  // Each start reports the pending provider first and the start itself second. The mode is "login"
  // because the URL carries no link flag.
  EXPECT_EQ(telemetry_, (std::vector<std::string>{"pending:google", "started:login:google", "pending:google",
                                                  "started:login:google"}));
  // The event payload is JSON, so the provider name comes with its quotes.
  EXPECT_EQ(events_.back(), (std::pair<std::string, std::string>{"oauth-flow-started", "\"google\""}));
}

TEST_F(AuthCommands, LinkingRecordsNoTelemetryAndRefusalsLeaveThePendingState) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  // Puts a state in place that a refused start must leave alone. If the new state were stored
  // before the URL check, "earlier" would no longer be accepted below and a sign-in already under
  // way would be lost.
  kavrel::client::oauth_state::set_pending_for_tests("earlier");
  auto refused = call("start_google_oauth", R"({"authorizeUrl":"https://evil.test/api/v1/auth/google/authorize"})");
  EXPECT_EQ(refused.kind, Answer::Kind::Rejected);
  EXPECT_EQ(refused.json, "\"authorize_url host is not allowed\"");
  EXPECT_TRUE(kavrel::client::oauth_state::take_valid("earlier"));

  ASSERT_EQ(call("start_google_oauth",
                 R"({"authorizeUrl":"https://api.kavrel.test/api/v1/auth/steam/authorize?link=true"})")
                .json,
            "null");
  EXPECT_TRUE(telemetry_.empty());
  EXPECT_EQ(events_.back().first, "oauth-flow-started");

  // From here the browser can't be opened. Neither the event nor any telemetry may follow, so both
  // have to come after a successful open.
  open_fails_ = true;
  // The linking start above left its own event, which has to go before the check that the failed
  // start emits none.
  events_.clear();
  CapturedLog log(kavrel::log::Level::error);
  auto failed = call("start_google_oauth", R"({"authorizeUrl":"https://api.kavrel.test/api/v1/auth/google/authorize"})");
  EXPECT_EQ(failed.json, "\"Failed to open browser: no browser\"");
  EXPECT_TRUE(log.contains("failed to open google oauth url: no browser"));
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(telemetry_.size(), 0u);
}

TEST_F(AuthCommands, CloseWindowAlwaysEmits) {
  EXPECT_EQ(call("close_auth_window", "{}").json, "null");
  // The command passes the fixed label "auth"; the payload sent with it is empty.
  EXPECT_EQ(closed_, std::vector<std::string>{"auth"});
  EXPECT_EQ(events_.back(), (std::pair<std::string, std::string>{"auth-window-closed", "null"}));
}

TEST_F(AuthCommands, ApiConfigAndEnvironmentSwitch) {
  auto config = nlohmann::json::parse(call("cloud_get_api_config", "{}").json);
  EXPECT_TRUE(config["baseUrl"].is_string());
  // Compares the flag with the environment name instead of a fixed value, so the check holds
  // whichever environment the build uses.
  EXPECT_EQ(config["isProduction"], config["environment"] == "production");

  // The capture has to exist before the command runs, because the warning is logged during the
  // call.
  CapturedLog log(kavrel::log::Level::warn);
  auto switched = call("dev_switch_environment", R"({"environment":"Staging"})");
  EXPECT_EQ(switched.kind, Answer::Kind::Resolved);
  EXPECT_EQ(nlohmann::json::parse(switched.json), config);  // release builds do not switch
  // No engine commands installed here: the push is only logged as failed.
  EXPECT_TRUE(log.contains("[ENGINE] sdk.set_endpoints failed: the engine client is not available"));

  // The name is checked even where no switch takes place, and the error repeats it as it was
  // given.
  auto unknown = call("dev_switch_environment", R"({"environment":"QA"})");
  EXPECT_EQ(unknown.json, "\"Unknown environment: QA\"");
}

}  // namespace
