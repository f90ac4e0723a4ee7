// The account service of the stand-in, through real sockets on 127.0.0.1.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "devcloud/account_routes.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace kavrel::devcloud::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace ar = account_routes;

// Drives login, token refresh, profile, browser sign-in and a versioned studio setting over HTTP,
// then checks statuses, bodies and the service's own state. The fixture starts a server for the
// test and installs an account service whose clock is a plain number the test can move. Requests
// go through fetch, while the service handle issues tokens, queues scripted replies and reads
// counters without HTTP. Within a test the order of requests matters, because tokens are spent,
// tickets are used up and versions rise. The TLS test stands apart from the fixture and uses the
// routes the server starts with.
const std::string kForm = "application/x-www-form-urlencoded";

// The JSON payload of a token's middle segment.
json payload_of(const std::string& token) {
  // The payload sits between the first two dots: in "aa.bbb.cc" they are at 2 and 6, so three
  // characters are taken from index 3. A missing second dot fails the test but does not stop the
  // function.
  const auto a = token.find('.');
  const auto b = token.find('.', a + 1);
  EXPECT_NE(b, std::string::npos);
  std::string seg = token.substr(a + 1, b - a - 1);
  // Tokens use the URL-safe base64 alphabet, so '-' and '_' are mapped back to the '+' and '/'
  // that the table below contains.
  for (char& c : seg) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (seg.size() % 4) seg.push_back('=');
  // The position of a character in this string is its 6-bit value, so the order must not change.
  static const std::string kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (char c : seg) {
    if (c == '=') break;
    // Six bits are appended per character and a byte is taken once eight are waiting. For "TW", 19
    // << 6 | 22 is 1238 with 12 bits held; shifting right by 4 gives 77, the letter 'M', and 4
    // bits stay for the next round. Old high bits left in v do no harm, since the 0xff mask drops
    // them.
    v = v << 6 | static_cast<unsigned>(kB64.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((v >> bits) & 0xff));
    }
  }
  // Text that is not JSON throws here, which ends the calling test as a failure.
  return json::parse(out);
}

// Holds the server, the service and the clock they share. Members are destroyed in reverse order,
// so now_, declared first, outlives the server and service whose clock callback reads it through
// this.
class AccountRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = start_devcloud();
    // A fatal failure in SetUp makes the framework skip the test body, so tests can use cloud_ and
    // service_ without checking them.
    ASSERT_TRUE(started) << started.error();
    cloud_.emplace(std::move(*started));
    ar::AccountService::Options options;
    // The callback reads now_ at the time of the call, so changing the field between requests
    // moves the service's time without installing it again.
    options.now = [this] { return now_; };
    service_ = ar::AccountService::install(cloud_->server(), options);
  }
  // The error side means that no HTTP reply arrived. A refusal such as 401 is still a value, so
  // tests check the result first and the status afterwards.
  std::expected<HttpReply, std::string> fetch(std::string_view method, std::string_view target,
                                              const Headers& headers = {}, std::string_view body = {}) {
    return http_fetch(cloud_->base_url(), method, target, headers, body);
  }
  // Takes a form body that is already percent-encoded and returns the token pair. It uses EXPECT
  // because the ASSERT macros need a function returning void.
  json login_ok(const std::string& body) {
    auto reply = fetch("POST", ar::kLoginPath, {{"Content-Type", kForm}}, body);
    EXPECT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200) << reply->body;
    return json::parse(reply->body);
  }
  Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

  // Seconds, fixed at the start so that expiry claims can be compared exactly.
  std::int64_t now_ = 1'800'000'000;
  std::optional<DevcloudHandle> cloud_;
  std::shared_ptr<ar::AccountService> service_;
};

TEST_F(AccountRoutesTest, LoginIssuesJwtShapedPairForTheDemoAccount) {
  json pair = login_ok("username=demo%40kavrel.test&password=kavrel-demo-2026&ui_language=de");
  EXPECT_EQ(pair["token_type"], "bearer");
  const json claims = payload_of(pair["access_token"]);
  EXPECT_EQ(claims["sub"], "usr_demo_0001");
  // The clock has not moved since the login, so the claim must be exactly 1'800'003'600.
  EXPECT_EQ(claims["exp"], now_ + 3600);
  EXPECT_EQ(service_->account(ar::kDemoEmail)->ui_language, "de");  // the form's language is kept

  auto me = fetch("GET", ar::kMePath, bearer(pair["access_token"]));
  ASSERT_TRUE(me) << me.error();
  // Whole objects are compared, so an extra field in the profile fails as well as a missing one.
  EXPECT_EQ(json::parse(me->body),
            (json{{"id", "usr_demo_0001"}, {"email", ar::kDemoEmail}, {"is_verified", true}, {"ui_language", "de"}}));
}

TEST_F(AccountRoutesTest, LoginRefusals) {
  struct Case {
    const char* body;
    int status;
    const char* detail_contains;
  };
  // A complete form that is turned down gives 400, while an absent field gives 422. An empty
  // password counts as present, hence 400. A wrong password and an unknown address share one
  // detail, so the reply does not tell which was wrong.
  const Case cases[] = {
      {"username=demo%40kavrel.test&password=wrong-password", 400, "LOGIN_BAD_CREDENTIALS"},
      {"username=nobody%40kavrel.test&password=kavrel-demo-2026", 400, "LOGIN_BAD_CREDENTIALS"},
      {"username=player%40kavrel.test&password=", 400, "LOGIN_BAD_CREDENTIALS"},  // browser-only account
      {"username=inactive%40kavrel.test&password=password123", 400, "inactive"},
      {"username=demo%40kavrel.test", 422, "password"},
      {"", 422, "username"},
  };
  for (const auto& c : cases) {
    // Adds the form body to failure messages, since the rows share the same assertions.
    SCOPED_TRACE(c.body);
    auto reply = fetch("POST", ar::kLoginPath, {{"Content-Type", kForm}}, c.body);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_NE(reply->body.find(c.detail_contains), std::string::npos) << reply->body;
  }
}

TEST_F(AccountRoutesTest, RefreshRotatesAndRefusesASpentToken) {
  json pair = login_ok("username=demo%40kavrel.test&password=kavrel-demo-2026");
  // Kept in a variable because the same refresh token is sent twice: the first use succeeds and
  // the second must get 401.
  const std::string body = json{{"refresh_token", pair["refresh_token"]}}.dump();
  auto first = fetch("POST", ar::kRefreshPath, {{"Content-Type", "application/json"}}, body);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->status, 200) << first->body;
  json fresh = json::parse(first->body);
  EXPECT_NE(fresh["refresh_token"], pair["refresh_token"]);
  // Both tokens are issued at the same clock value for the same account, so they must differ by
  // something other than subject and time.
  EXPECT_NE(fresh["access_token"], pair["access_token"]);

  auto again = fetch("POST", ar::kRefreshPath, {{"Content-Type", "application/json"}}, body);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->status, 401);

  // Valid JSON but not an object, so it is refused as malformed input with 422, not as a bad token
  // with 401.
  auto bad = fetch("POST", ar::kRefreshPath, {{"Content-Type", "application/json"}}, "[1]");
  ASSERT_TRUE(bad) << bad.error();
  EXPECT_EQ(bad->status, 422);
}

TEST_F(AccountRoutesTest, ProfileRefusesMissingUnknownAndExpiredTokens) {
  json pair = login_ok("username=demo%40kavrel.test&password=kavrel-demo-2026");
  auto no_header = fetch("GET", ar::kMePath);
  // The expiry lies 60 seconds ahead, so age cannot be the reason for the refusal.
  auto unknown = fetch("GET", ar::kMePath, bearer(ar::make_token("usr_demo_0001", now_ + 60, "access")));
  ASSERT_TRUE(no_header && unknown);
  EXPECT_EQ(no_header->status, 401);
  EXPECT_EQ(unknown->status, 401);  // well formed, but not issued here
  // Moves the clock to exactly the expiry of the token from login_ok. The 401 below therefore
  // fixes the boundary: a token is already expired when now equals exp.
  now_ += 3600;
  auto expired = fetch("GET", ar::kMePath, bearer(pair["access_token"]));
  ASSERT_TRUE(expired) << expired.error();
  EXPECT_EQ(expired->status, 401);
  // An unknown token also gives 401, so the text is what shows that expiry caused this one.
  EXPECT_NE(expired->body.find("expired"), std::string::npos);
}

TEST_F(AccountRoutesTest, PatchStoresTheLanguageAndIdentitiesTellTrustedChannels) {
  // Issues a pair directly, with no login request or password.
  auto pair = service_->issue(ar::kBrowserEmail);
  ASSERT_TRUE(pair);
  auto patched = fetch("PATCH", ar::kMePath, bearer(pair->access_token), R"({"ui_language":"fr"})");
  ASSERT_TRUE(patched) << patched.error();
  EXPECT_EQ(patched->status, 200);
  EXPECT_EQ(service_->account(ar::kBrowserEmail)->ui_language, "fr");
  // A number in place of a string must give 422, so the field's type is checked as well as its
  // presence.
  auto wrong = fetch("PATCH", ar::kMePath, bearer(pair->access_token), R"({"ui_language":7})");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 422);

  auto ids = fetch("GET", ar::kIdentitiesPath, bearer(pair->access_token));
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(json::parse(ids->body)["has_trusted_channel"], true);
  auto demo = service_->issue(ar::kDemoEmail);
  auto demo_ids = fetch("GET", ar::kIdentitiesPath, bearer(demo->access_token));
  EXPECT_EQ(json::parse(demo_ids->body)["has_trusted_channel"], false);
}

TEST_F(AccountRoutesTest, AuthorizeRedirectsToTheDeepLinkWithStateAndTokens) {
  auto reply = fetch("GET", std::string(ar::kGoogleAuthorizePath) +
                                "?final_redirect=kavrel%3A%2F%2Fauth%2Fcallback&state=abc123");
  ASSERT_TRUE(reply) << reply.error();
  // The client hands back the redirect itself and does not follow it, which lets the test read
  // Location.
  ASSERT_EQ(reply->status, 302);
  const std::string location = reply->header("Location").value_or("");
  ASSERT_TRUE(location.starts_with("kavrel://auth/callback#access_token=")) << location;
  EXPECT_TRUE(location.ends_with("&state=abc123")) << location;
  // The prefix checked above has its only '=' at index 35, so the token starts at 36 and runs to
  // the next '&'.
  const auto start = location.find('=') + 1;
  const std::string access = location.substr(start, location.find('&') - start);
  EXPECT_EQ(payload_of(access)["sub"], "usr_player_0002");
  auto me = fetch("GET", ar::kMePath, bearer(access));
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200);

  // With link=true the redirect carries a link ticket in place of an access token.
  auto link = fetch("GET", std::string(ar::kSteamAuthorizePath) +
                               "?link=true&final_redirect=kavrel%3A%2F%2Fauth%2Fcallback&state=s2");
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->header("Location").value_or("").starts_with("kavrel://auth/callback#steam_link_ticket="));

  // The first query lacks state, and the second redirects to a web address instead of the app's
  // own scheme. Both must be refused without a redirect.
  for (const char* query : {"?final_redirect=kavrel%3A%2F%2Fauth%2Fcallback", "?final_redirect=https%3A%2F%2Fevil.test&state=x"}) {
    auto refused = fetch("GET", std::string(ar::kGoogleAuthorizePath) + query);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400) << query;
  }
}

// A Steam identity that belongs to no account comes back as a ticket that
// registers one new account, once.
TEST_F(AccountRoutesTest, AnUnboundSteamIdentityRegistersOneAccount) {
  // Options start from their defaults here, so the test clock has to be set again along with the
  // unbound flag. The service from SetUp is replaced on the same running server.
  ar::AccountService::Options options;
  options.now = [this] { return now_; };
  options.steam_identity_unbound = true;
  service_ = ar::AccountService::install(cloud_->server(), options);
  // There is no link=true here: the unbound identity alone leads to a ticket.
  auto reply = fetch("GET", std::string(ar::kSteamAuthorizePath) + "?final_redirect=kavrel%3A%2F%2Fauth%2Fcallback&state=s3");
  ASSERT_TRUE(reply) << reply.error();
  const std::string location = reply->header("Location").value_or("");
  ASSERT_TRUE(location.starts_with("kavrel://auth/callback#steam_link_ticket=")) << location;
  EXPECT_NE(location.find("&steam_persona=Kavrel%20Player&state=s3"), std::string::npos) << location;
  const auto start = location.find('=') + 1;
  const std::string ticket = location.substr(start, location.find('&') - start);

  const std::string body = json{{"link_ticket", ticket}}.dump();
  auto registered = fetch("POST", ar::kSteamRegisterPath, {{"Content-Type", "application/json"}}, body);
  ASSERT_TRUE(registered);
  ASSERT_EQ(registered->status, 200) << registered->body;
  // Registration answers with an access token, so the new account can be used without a separate
  // login.
  const std::string access = json::parse(registered->body)["access_token"];
  auto ids = fetch("GET", ar::kIdentitiesPath, bearer(access));
  EXPECT_EQ(json::parse(ids->body)["identities"], json::parse(R"([{"provider":"steam","trusted":true,"display_name":"Kavrel Player"}])"));
  // The new account has only its Steam identity, so the email is present but null.
  EXPECT_EQ(json::parse(fetch("GET", ar::kMePath, bearer(access))->body)["email"], nullptr);

  // The same ticket again: the first registration used it up, so no second account can come from
  // it.
  auto again = fetch("POST", ar::kSteamRegisterPath, {{"Content-Type", "application/json"}}, body);
  EXPECT_EQ(again->status, 400);
  EXPECT_EQ(json::parse(again->body)["detail"], "LINK_TICKET_INVALID");
  auto health = fetch("GET", ar::kHealthPath);
  EXPECT_EQ(json::parse(health->body), (json{{"status", "ok"}, {"google", true}, {"steam", true}}));
}

TEST_F(AccountRoutesTest, ScriptedAnswersGoFirstAndAreCounted) {
  // Scripted replies are queued for a method and path and used up in the order pushed, one per
  // request. The requests below must follow that same order.
  service_->push("POST", ar::kLoginPath, ar::rate_limited("30"));
  service_->push("POST", ar::kLoginPath, ar::upgrade_required("2.0.0"));
  // Sent as raw text because a parsed JSON object cannot hold the same key twice. The check below
  // compares text for the same reason.
  service_->push("POST", ar::kLoginPath, ar::raw_json(200, R"({"access_token":"a","access_token":"b","token_type":"bearer"})"));
  service_->push("POST", ar::kLoginPath, ar::hang_up(10ms));
  const std::string form = "username=demo%40kavrel.test&password=kavrel-demo-2026";

  auto limited = fetch("POST", ar::kLoginPath, {{"Content-Type", kForm}}, form);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(limited->header("Retry-After"), "30");
  auto retired = fetch("POST", ar::kLoginPath, {{"Content-Type", kForm}}, form);
  EXPECT_EQ(retired->status, 426);
  EXPECT_EQ(retired->header("X-Min-Client-Version"), "2.0.0");
  auto duplicate = fetch("POST", ar::kLoginPath, {{"Content-Type", kForm}}, form);
  EXPECT_EQ(duplicate->body, R"({"access_token":"a","access_token":"b","token_type":"bearer"})");
  EXPECT_FALSE(fetch("POST", ar::kLoginPath, {{"Content-Type", kForm}}, form));  // dropped
  login_ok(form);  // queue spent: the default behaviour again
  // Four scripted replies and one default reply make five, so the dropped connection counts as
  // served too.
  EXPECT_EQ(service_->served("POST", ar::kLoginPath), 5u);
  EXPECT_EQ(service_->served("GET", ar::kMePath), 0u);
}

TEST(AccountRoutesDefault, TheServerStartsWithTheAccountRoutesOverTls) {
  DevcloudOptions options;
  options.tls = true;
  auto cloud = start_devcloud(options);
  ASSERT_TRUE(cloud) << cloud.error();
  // No account service is installed here, so a 200 shows that the routes come with the server. The
  // handle's client options go with the request because the connection uses TLS.
  auto reply = http_fetch(cloud->base_url(), "POST", ar::kLoginPath, {{"Content-Type", kForm}},
                          "username=demo%40kavrel.test&password=kavrel-demo-2026", cloud->client_options());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
}

TEST_F(AccountRoutesTest, StudioSettingIsVersionedPerAccount) {
  const std::string a = service_->issue(ar::kDemoEmail)->access_token;
  const std::string b = service_->issue(ar::kBrowserEmail)->access_token;
  const Headers put_a = {{"Authorization", "Bearer " + a}, {"Content-Type", "application/json"}};
  // One row of a script, not an independent case: a row relies on what earlier rows stored, so
  // reordering them changes the expected replies.
  struct Step {
    const char* name;
    std::string method;
    Headers headers;
    std::string body;
    int status;
    json reply;
  } steps[] = {
      {"no token", "GET", {}, "", 401, json{{"detail", "Not authenticated"}}},
      {"no copy yet", "GET", bearer(a), "", 404, json{{"detail", "Setting not found"}}},
      {"first upload", "PUT", put_a, R"({"data":{"schema":1}})", 200, json{{"data", {{"schema", 1}}}, {"version", 1}}},
      {"based on the copy", "PUT", put_a, R"({"base_version":1,"data":{"schema":2}})", 200,
       json{{"data", {{"schema", 2}}}, {"version", 2}}},
      {"stale base", "PUT", put_a, R"({"base_version":1,"data":{"schema":3}})", 409,
       json{{"detail", {{"current", {{"data", {{"schema", 2}}}, {"version", 2}}}}}}},
      {"no base while a copy exists", "PUT", put_a, R"({"data":{}})", 409,
       json{{"detail", {{"current", {{"data", {{"schema", 2}}}, {"version", 2}}}}}}},
      {"no data", "PUT", put_a, R"({"base_version":2})", 422,
       json{{"detail", json::array({{{"loc", {"body", "data"}}, {"msg", "field required"}}})}}},
      {"the copy", "GET", bearer(a), "", 200, json{{"data", {{"schema", 2}}}, {"version", 2}}},
      {"another account has none", "GET", bearer(b), "", 404, json{{"detail", "Setting not found"}}},
  };
  // The first upload needs no base and creates version 1; naming base 1 then gives version 2.
  // After that, a base of 1 or none at all gets 409 with the current copy, so the caller can merge
  // and retry. The later GET still returns version 2, which shows that the refused uploads changed
  // nothing.
  for (const auto& s : steps) {
    auto reply = fetch(s.method, ar::kStudioSettingPath, s.headers, s.body);
    ASSERT_TRUE(reply) << s.name << ": " << reply.error();
    EXPECT_EQ(reply->status, s.status) << s.name << ": " << reply->body;
    EXPECT_EQ(json::parse(reply->body), s.reply) << s.name;
  }
  // Two accepted and three refused uploads: refusals are counted as well.
  EXPECT_EQ(service_->served("PUT", ar::kStudioSettingPath), 5u);
}

}  // namespace
}  // namespace kavrel::devcloud::testing
