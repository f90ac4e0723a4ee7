// The HTTP client through our resolver to the stand-in over TLS: trust,
// name-resolution failures, manual redirects, time limits, and the API client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/http/api_headers.h"
#include "core/http/upgrade_required.h"
#include "core/runtime/runtime.h"
#include "network/api_client.h"
#include "tests/network/support.h"

namespace kavrel::network::testing {
namespace {

using namespace std::chrono_literals;
using devcloud::Response;
using ::testing::HasSubstr;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = start_tls_cloud();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can dereference
    // cloud_ without checking it.
    ASSERT_TRUE(started) << started.error();
    cloud_.emplace(std::move(*started));
  }
  std::string url(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + std::to_string(cloud_->port()) + path;
  }
  devcloud::Server& server() { return cloud_->server(); }
  Client client(ClientBuilder b) {
    auto c = b.build();
    EXPECT_TRUE(c) << c.error().message;
    return std::move(*c);
  }
  // Empty until SetUp has a running server. The helpers above dereference it unchecked, so they
  // must not be called earlier, for example from a constructor.
  std::optional<devcloud::testing::DevcloudHandle> cloud_;
};

TEST_F(HttpClientTest, ReachesTheServiceNameOverTlsWithTheTestCa) {
  auto c = client(test_builder(*cloud_));
  auto r = c.get(url("api.kavrel.test", "/api/health"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"status":"ok"})");
  EXPECT_EQ(r->header("content-type"), "application/json");
  auto seen = server().requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Accept"), "*/*");
  EXPECT_EQ(seen[0].header("Host"), "api.kavrel.test:" + std::to_string(cloud_->port()));
}

TEST_F(HttpClientTest, WithoutTheTestCaTheCertificateIsRefused) {
  ClientBuilder b = test_builder(*cloud_);
  ClientBuilder untrusted = client_builder();
  untrusted.dns_resolver(b.settings().resolver);
  auto r = client(untrusted).get(url("api.kavrel.test", "/api/health"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::Connect);
  // The refusal comes during the TLS handshake, before a request is written, so nothing is logged.
  EXPECT_TRUE(server().requests().empty());
}

TEST_F(HttpClientTest, AMissingTrustFileFailsTheBuild) {
  // The trust file has to be read by build() itself: a bad path shows up there as a Build error
  // and not at the first request.
  auto built = client_builder().ca_file("/nonexistent/ca.pem").build();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind, HttpErrorKind::Build);
}

TEST_F(HttpClientTest, ResolutionFailureCarriesTheDnsErrorInItsChain) {
  // The two sources fail in different ways: the system lookup answers with an empty list, the
  // fallback with an error. The expected message is the system one, "DNS returned no addresses",
  // so "fallback down" must not displace it, although the fallback was asked once.
  auto lookup = std::make_shared<ScriptedLookup>(
      [](const std::string&, std::stop_token) -> dns::LookupResult { return dns::AddressList{}; },
      [](const std::string&, std::stop_token) -> dns::LookupResult {
        return std::unexpected(dns::LookupError::other("fallback down"));
      });
  ClientBuilder b = test_builder(*cloud_);
  b.dns_resolver(dns::Resolver::make(lookup, 200ms, 10ms, 200ms, kTestDomain));
  auto r = client(b).get(url("api.kavrel.test", "/api/health"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::Connect);
  ASSERT_TRUE(r.error().dns.has_value());
  EXPECT_EQ(r.error().dns->host, "api.kavrel.test");
  EXPECT_THAT(r.error().message, HasSubstr("DNS resolution failed for api.kavrel.test: DNS returned no addresses"));
  EXPECT_EQ(lookup->fallback_calls, 1);
}

TEST_F(HttpClientTest, RequestHeadersReplaceDefaultsOfTheSameName) {
  ClientBuilder b = test_builder(*cloud_);
  b.default_headers({{"X-Client-Version", "1.0"}, {"Accept", "application/json"}});
  Request req;
  req.url = url("api.kavrel.test", "/api/health");
  // The name is in lower case on purpose, to show that matching ignores case. Checking
  // header_values against a one-element list shows that "2.0" took the place of "1.0" and was not
  // sent beside it, while the untouched Accept default still goes out.
  req.headers = {{"x-client-version", "2.0"}};
  auto r = client(b).send(req);
  ASSERT_TRUE(r) << r.error().message;
  auto seen = server().requests().at(0);
  EXPECT_EQ(seen.header_values("X-Client-Version"), std::vector<std::string>{"2.0"});
  EXPECT_EQ(seen.header("Accept"), "application/json");
}

TEST_F(HttpClientTest, HeadersWithLineBreaksAreNeverSent) {
  // The cases cover values and names. A NUL byte is reported with the line-break text; its string
  // is built with an explicit length of 3, as a plain literal would end at the NUL and leave just
  // "a". A bad name is not repeated in the message, whereas a bad value is reported by its
  // header's name and never quoted.
  struct Case {
    http::HeaderMap headers;
    const char* message;
  } cases[] = {
      {{{"Authorization", "Bearer tok\r\nX-Injected: yes"}}, "the request header Authorization holds a line break"},
      {{{"Authorization", "Bearer tok\nX-Injected: yes"}}, "the request header Authorization holds a line break"},
      {{{"X-Note", std::string("a\0b", 3)}}, "the request header X-Note holds a line break"},
      {{{"X-Injected: yes\r\nX-Note", "a"}}, "a request header name holds a line break"},
      {{{"Authorization", "Bearer tok\x01"}}, "the request header Authorization holds a control character"},
      {{{"authorization", "Bearer \x7Ftok"}}, "the request header authorization holds a control character"},
      {{{"Authorization", "Bearer \x1Btok"}}, "the request header Authorization holds a control character"},
  };
  auto c = client(test_builder(*cloud_));
  for (const auto& k : cases) {
    SCOPED_TRACE(k.message);
    Request req;
    req.url = url("api.kavrel.test", "/api/health");
    req.headers = k.headers;
    auto r = c.send(req);
    ASSERT_FALSE(r);
    // The refusal is a Build error: the request is turned down before anything is sent, which the
    // empty log after the loop confirms.
    EXPECT_EQ(r.error().kind, HttpErrorKind::Build);
    EXPECT_EQ(r.error().message, k.message);
  }
  EXPECT_TRUE(server().requests().empty());
  // A tab is no control character here: the credential is sent as given.
  Request req;
  req.url = url("api.kavrel.test", "/api/health");
  req.headers = {{"Authorization", "Bearer\ttok"}};
  ASSERT_TRUE(c.send(req));
  ASSERT_EQ(server().requests().size(), 1u);
  EXPECT_EQ(server().requests().at(0).header("Authorization"), "Bearer\ttok");
}

// A redirect to another origin must not take the caller's credentials along;
// one on the same origin keeps them.
TEST_F(HttpClientTest, RedirectsKeepCredentialsOnTheirOrigin) {
  struct Case {
    const char* label;
    std::string location;
    // Says whether Authorization, Cookie and X-Install-Id are expected on the second request.
    bool credentials_follow;
  } cases[] = {
      {"same origin, relative", "/landing", true},
      {"other host", url("other.kavrel.test", "/landing"), false},
      {"same host, other port", "https://api.kavrel.test:1/landing", false},
  };
  for (const auto& c : cases) {
    // The server outlives the cases, so its log is emptied each time; the checks on seen[0] and
    // seen[1] depend on that.
    server().clear_requests();
    server().route("GET", "/hop", devcloud::respond(302, {{"Location", c.location}}, ""));
    server().route("GET", "/landing", devcloud::respond(200, {}, "landed"));
    ClientBuilder b = test_builder(*cloud_);
    // One of these defaults counts as a credential and one does not. X-Install-Id must be dropped
    // across origins even though it comes from the client's defaults and not from the request.
    b.default_headers({{"X-Install-Id", "install-1"}, {"X-Client-Distribution", "standalone"}});
    Request req;
    req.url = url("api.kavrel.test", "/hop");
    req.headers = {{"Authorization", "Bearer secret"}, {"Cookie", "s=1"}};
    auto r = client(b).send(req);
    if (std::string_view(c.label).starts_with("same host, other port")) {
      // Port 1 has no listener: the hop is attempted without credentials and fails to connect.
      ASSERT_FALSE(r) << c.label;
      EXPECT_EQ(server().requests().size(), 1u) << c.label;
      continue;
    }
    ASSERT_TRUE(r) << c.label << ": " << r.error().message;
    EXPECT_EQ(r->body, "landed") << c.label;
    auto seen = server().requests();
    ASSERT_EQ(seen.size(), 2u) << c.label;
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer secret") << c.label;
    EXPECT_EQ(seen[1].path, "/landing") << c.label;
    EXPECT_EQ(seen[1].header("Authorization").has_value(), c.credentials_follow) << c.label;
    EXPECT_EQ(seen[1].header("X-Install-Id").has_value(), c.credentials_follow) << c.label;
    EXPECT_EQ(seen[1].header("Cookie").has_value(), c.credentials_follow) << c.label;
    EXPECT_EQ(seen[1].header("X-Client-Distribution"), "standalone") << c.label;  // not a credential
  }
}

TEST_F(HttpClientTest, CredentialsStayDroppedWhenARedirectComesBack) {
  // The route goes from api.kavrel.test to other.kavrel.test and back again. The third request is
  // on the origin that first got the credential, yet it must arrive without it: once dropped, a
  // credential is not restored.
  server().route("GET", "/out", devcloud::respond(302, {{"Location", url("other.kavrel.test", "/back")}}, ""));
  server().route("GET", "/back", devcloud::respond(302, {{"Location", url("api.kavrel.test", "/landing")}}, ""));
  server().route("GET", "/landing", devcloud::respond(200, {}, "landed"));
  Request req;
  req.url = url("api.kavrel.test", "/out");
  req.headers = {{"Authorization", "Bearer secret"}};
  auto r = client(test_builder(*cloud_)).send(req);
  ASSERT_TRUE(r) << r.error().message;
  auto seen = server().requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_FALSE(seen[2].header("Authorization").has_value());
}

TEST_F(HttpClientTest, RedirectLimitsAndMethodChanges) {
  server().route("GET", "/loop", devcloud::respond(302, {{"Location", "/loop"}}, ""));
  // /loop always redirects to itself, so only the client's limit ends the chain. Going over the
  // limit is an error of its own kind, not the last 302 handed back.
  auto looped = client(test_builder(*cloud_)).get(url("api.kavrel.test", "/loop"));
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().kind, HttpErrorKind::Redirect);
  EXPECT_EQ(server().requests().size(), 11u);  // the first request and ten redirects

  ClientBuilder none = test_builder(*cloud_);
  // With a limit of zero redirects are not followed at all, and the 302 comes back as an ordinary
  // response for the caller to handle.
  none.max_redirects(0);
  auto kept = client(none).get(url("api.kavrel.test", "/loop"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 302);

  // Removes the requests left by the /loop part, so that the POST is seen[0] and its follow-up
  // seen[1].
  server().clear_requests();
  // A 303 asks for the result to be fetched with GET, so the body must go, and Content-Type with
  // it, since it would describe a body that is no longer there.
  server().route("POST", "/form", devcloud::respond(303, {{"Location", "/api/health"}}, ""));
  Request post;
  post.method = "POST";
  post.url = url("api.kavrel.test", "/form");
  post.headers = {{"Content-Type", "application/json"}};
  post.body = "{}";
  auto after = client(test_builder(*cloud_)).send(post);
  ASSERT_TRUE(after) << after.error().message;
  auto seen = server().requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, "{}");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_TRUE(seen[1].body.empty());
  EXPECT_FALSE(seen[1].header("Content-Type").has_value());
}

TEST_F(HttpClientTest, TheRequestTimeLimitEndsASlowAnswer) {
  server().route("GET", "/slow", devcloud::respond(200, {}, "late", 3s));
  ClientBuilder b = test_builder(*cloud_);
  b.timeout(300ms);
  auto r = client(b).get(url("api.kavrel.test", "/slow"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_timeout()) << r.error().message;
}

// A request's own limit replaces the client's, in both directions.
TEST_F(HttpClientTest, ARequestsOwnTimeLimitReplacesTheClients) {
  // The delay lies between the limits used below: 1500ms is over the client's 300ms and under the
  // request's 5s. The first request can succeed only if its own limit replaces the client's;
  // taking the smaller of the two would cut it off.
  server().route("GET", "/slow", devcloud::respond(200, {}, "late", 1500ms));
  ClientBuilder b = test_builder(*cloud_);
  b.timeout(300ms);
  Request longer;
  longer.url = url("api.kavrel.test", "/slow");
  longer.timeout = 5s;
  auto r = client(b).send(longer);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "late");

  ClientBuilder unbounded = test_builder(*cloud_);
  Request shorter;
  shorter.url = url("api.kavrel.test", "/slow");
  shorter.timeout = 200ms;
  auto cut = client(unbounded).send(shorter);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().is_timeout()) << cut.error().message;
}

TEST_F(HttpClientTest, TheRequestTimeLimitCoversNameResolution) {
  // Neither lookup ever answers, and the resolver's own limits of 2s per system attempt and 4s for
  // the fallback are far above the 300ms set here. The request's limit therefore runs out first,
  // while no connection exists yet, and the log stays empty.
  auto lookup = std::make_shared<ScriptedLookup>(hang_until_stopped, hang_until_stopped);
  ClientBuilder b = test_builder(*cloud_);
  b.dns_resolver(dns::Resolver::make(lookup, 2s, 250ms, 4s, kTestDomain)).timeout(300ms);
  auto r = client(b).get(url("api.kavrel.test", "/api/health"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_timeout()) << r.error().message;
  EXPECT_TRUE(server().requests().empty());
}

// A body past the limit fails as TooLarge, whether its length is declared up
// front or only shows as the chunks arrive; one at the limit arrives whole. The
// client stays usable after a refused body.
TEST_F(HttpClientTest, ResponseBodiesAreBoundedByTheBuildersLimit) {
  // The limit is inclusive: with 65536 bytes allowed, a body of 65536 is taken and one of 65537 is
  // refused.
  constexpr std::size_t kLimit = 64 * 1024;
  struct Case {
    const char* label;
    std::optional<std::size_t> limit;  // none: the builder's default
    std::size_t body_size;
    bool chunked;
    bool taken;
  } cases[] = {
      {"declared length over the limit", kLimit, kLimit + 1, false, false},
      {"chunked body over the limit", kLimit, kLimit + 1, true, false},
      {"declared length at the limit", kLimit, kLimit, false, true},
      {"chunked body at the limit", kLimit, kLimit, true, true},
      {"large chunked body stops early", kLimit, 8 * kLimit, true, false},
      {"default limit, over it", std::nullopt, kDefaultMaxBodySize + 1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    devcloud::Response big;
    big.body.assign(c.body_size, 'x');
    big.chunked = c.chunked;
    // The handler holds its own copy of the response, so it does not depend on this iteration's
    // local variable.
    server().route("GET", "/big", [big](const devcloud::Request&) { return big; });
    ClientBuilder b = test_builder(*cloud_);
    // Left unset for the last case, so the error text must then name kDefaultMaxBodySize.
    if (c.limit) b.max_body_size(*c.limit);
    Client cl = client(b);
    auto r = cl.get(url("api.kavrel.test", "/big"));
    if (c.taken) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->body.size(), c.body_size);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, HttpErrorKind::TooLarge) << r.error().message;
      EXPECT_THAT(r.error().message,
                  HasSubstr("response body larger than the limit of " +
                            std::to_string(c.limit.value_or(kDefaultMaxBodySize)) + " bytes"));
    }
    auto again = cl.get(url("api.kavrel.test", "/api/health"));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->status, 200);
  }
}

// Error texts name the address without what may be secret in it.
TEST_F(HttpClientTest, ErrorTextsLeaveOutUserInfoQueryAndFragment) {
  server().route("GET", "/big", devcloud::respond(200, {}, std::string(2048, 'x')));
  const std::string port = std::to_string(cloud_->port());
  // Each case reaches the error text by a different path: one fails while connecting, the other
  // while reading the body. In both, scheme, host, port and path stay visible.
  struct Case {
    const char* label;
    std::string address;
    HttpErrorKind kind;
    std::string shown;
  } cases[] = {
      {"refused connection", "https://user:pw@api.kavrel.test:1/a/b?token=s3cret&x=1#frag",
       HttpErrorKind::Connect, "(https://api.kavrel.test:1/a/b)"},
      {"body over the limit", "https://user:pw@api.kavrel.test:" + port + "/big?token=s3cret#frag",
       HttpErrorKind::TooLarge, "(https://api.kavrel.test:" + port + "/big)"},
  };
  ClientBuilder b = test_builder(*cloud_);
  // Small enough for the 2048-byte body of /big to fail.
  b.max_body_size(1024);
  Client cl = client(b);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = cl.get(c.address);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
    EXPECT_THAT(r.error().message, HasSubstr(c.shown));
    // The separators are in the list as well, so a text that drops the query's content but keeps a
    // bare "?" fails too.
    for (const char* secret : {"s3cret", "token", "user", "pw@", "frag", "?", "#"})
      EXPECT_THAT(r.error().message, ::testing::Not(HasSubstr(secret)));
  }
}

TEST_F(HttpClientTest, OneClientServesManyThreadsAtOnce) {
  Client c = client(test_builder(*cloud_));
  // Worker threads only count successes, and the check waits until all are joined. Four threads
  // with five requests each give 20; any failed request shows as a lower number.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto r = c.get(url("api.kavrel.test", "/api/health"));
        if (r && r->status == 200) ++ok;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 20);
}

TEST_F(HttpClientTest, SendAsyncRunsOnTheBlockingPool) {
  auto rt = test_runtime("net-test", 2);
  ASSERT_TRUE(rt);
  Client c = client(test_builder(*cloud_));
  Request req;
  req.url = url("api.kavrel.test", "/api/health");
  // The lambda captures nothing and takes the client and the request by value, so both live in the
  // coroutine's frame across the co_await. The runtime is taken by reference, which holds because
  // block_on returns only after the task has ended.
  auto task = [](runtime::Runtime& rt, Client c,
                 Request req) -> boost::asio::awaitable<std::expected<http::Response, HttpError>> {
    auto r = co_await c.send_async(rt, std::move(req));
    co_return r;
  };
  auto done = rt->block_on(task(*rt, c, req));
  // There are two results to unwrap: the outer one tells whether block_on ran the task, the inner
  // one whether the request succeeded.
  ASSERT_TRUE(done);
  ASSERT_TRUE(*done) << done->error().message;
  EXPECT_EQ((*done)->status, 200);
}

TEST_F(HttpClientTest, ApiClientSendsTheIdentityAndRecognisesUpgradeRequired) {
  Client api = http::detail::api_client_from(test_builder(*cloud_));
  EXPECT_EQ(api.settings().timeout, http::kApiRequestTimeout);
  auto ok = api.get(url("api.kavrel.test", "/api/health"));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_FALSE(http::check_upgrade_required(*ok));
  auto seen = server().requests().at(0);
  EXPECT_EQ(seen.header("X-Client-Version"), "0.1.11");
  EXPECT_EQ(seen.header("X-Client-Distribution"), "standalone");
  EXPECT_FALSE(seen.header("X-Install-Id").has_value());

  // A 426 arrives as a normal response, not as an HttpError; check_upgrade_required is what picks
  // it out. The notice is read without passing a client or response, so it is kept outside both.
  auto upgrade = api.get(url("api.kavrel.test", "/api/upgrade-required"));
  ASSERT_TRUE(upgrade) << upgrade.error().message;
  EXPECT_EQ(upgrade->status, 426);
  EXPECT_TRUE(http::check_upgrade_required(*upgrade));
  EXPECT_TRUE(http::upgrade_notice().has_value());
}

// Sets environment variables for one scope and restores them after.
class ScopedEnv {
 public:
  // First saves and clears the listed variables, so that the machine's own proxy settings cannot
  // affect a case, then sets the requested ones. Only names in this list are restored, so a
  // variable outside it must be added here before a case uses it.
  explicit ScopedEnv(const std::vector<std::pair<const char*, const char*>>& vars) {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      const char* old = std::getenv(name);
      // The value is copied before unsetenv, which may invalidate the pointer from getenv.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(name);
    }
    for (auto [name, value] : vars) ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      // A variable that was not set before is removed again and not set to an empty string, as the
      // two can mean different things to a reader.
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A plain stand-in plays the proxy: it logs what the client sends it. The
// target port 1 has no listener, so only a request through the proxy arrives.
TEST(ClientProxy, EnvironmentProxyIsHonouredUnlessExcluded) {
  auto proxy = devcloud::testing::start_devcloud();
  ASSERT_TRUE(proxy) << proxy.error();
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy->port());
  const std::string proxy_by_name = "proxy.kavrel.test:" + std::to_string(proxy->port());  // found by our resolver
  struct Case {
    const char* label;
    // The pointers reach into proxy_url and proxy_by_name, which must outlive the loop.
    std::vector<std::pair<const char*, const char*>> env;
    bool builder_no_proxy;
    bool through_proxy;
  } cases[] = {
      {"http_proxy", {{"http_proxy", proxy_url.c_str()}}, false, true},
      {"all_proxy", {{"ALL_PROXY", proxy_url.c_str()}}, false, true},
      {"proxy by name without scheme", {{"http_proxy", proxy_by_name.c_str()}}, false, true},
      {"no_proxy suffix", {{"http_proxy", proxy_url.c_str()}, {"no_proxy", "localhost,.kavrel.test"}}, false, false},
      {"builder ignores the environment", {{"http_proxy", proxy_url.c_str()}}, true, false},
  };
  for (const auto& c : cases) {
    proxy->server().clear_requests();
    // The table knows both names. The proxy's entry lets the case without an IP address work, and
    // shows that the proxy's name goes through the client's resolver as well.
    auto lookup = std::make_shared<const TableLookup>(
        std::map<std::string, dns::AddressList>{{"api.kavrel.test", addresses({"127.0.0.1"})},
                                                {"proxy.kavrel.test", addresses({"127.0.0.1"})}});
    ClientBuilder b = client_builder();
    b.dns_resolver(dns::Resolver::make(lookup, 2s, 250ms, 4s, kTestDomain)).timeout(5s);
    if (c.builder_no_proxy) b.no_proxy();
    auto client = b.build();
    ASSERT_TRUE(client);
    // Set after build() and before get(), so the cases pass only if the client reads the proxy
    // variables when it sends. The old values come back at the end of each iteration.
    ScopedEnv env(c.env);
    auto r = client->get("http://api.kavrel.test:1/via");
    auto seen = proxy->server().requests();
    if (c.through_proxy) {
      ASSERT_EQ(seen.size(), 1u) << c.label;
      EXPECT_EQ(seen[0].target, "http://api.kavrel.test:1/via") << c.label;
    } else {
      EXPECT_TRUE(seen.empty()) << c.label;
      EXPECT_FALSE(r) << c.label;
    }
  }
}

TEST(ClientBuilderDefaults, ProductionBuilderAndClients) {
  ClientBuilder b = client_builder();
  // A reference into the builder, so b has to stay alive for the checks below.
  const auto& s = b.settings();
  ASSERT_TRUE(s.resolver);
  EXPECT_EQ(s.resolver->system_timeout(), 2s);
  EXPECT_EQ(s.resolver->retry_delay(), 250ms);
  EXPECT_EQ(s.resolver->fallback_timeout(), 4s);
  EXPECT_EQ(s.resolver->domain(), dns::service_domain());
  // The cast succeeds only for the real network source, so a scripted or table lookup here would
  // fail the test.
  EXPECT_NE(dynamic_cast<const dns::NetworkLookup*>(s.resolver->source().get()), nullptr);
  EXPECT_EQ(s.max_redirects, 10u);
  // 4 << 20 is 4194304 bytes, or 4 MiB.
  EXPECT_EQ(s.max_body_size, std::size_t{4} << 20);
  EXPECT_FALSE(s.timeout.has_value());
  EXPECT_FALSE(s.connect_timeout.has_value());
  EXPECT_TRUE(s.use_env_proxy);
  EXPECT_NE(client_builder().settings().resolver, s.resolver);  // nothing shared between calls

  EXPECT_NO_THROW((void)default_client());
  Client api = http::api_client();
  EXPECT_EQ(api.settings().timeout, http::kApiRequestTimeout);
  EXPECT_EQ(api.settings().default_headers, http::api_headers());
}

}  // namespace
}  // namespace kavrel::network::testing
