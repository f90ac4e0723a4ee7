// The resolver's paths: one plain system lookup outside the service domain;
// two bounded attempts, a pause and the HTTPS fallback inside it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "core/log/init.h"
#include "devcloud/dns_answers.h"
#include "network/dns/resolver.h"
#include "tests/network/support.h"

namespace kavrel::network::testing {
namespace {

using namespace std::chrono_literals;
using dns::LookupError;
using dns::LookupResult;
using ::testing::ElementsAre;

// Short limits: the outcome is what matters, not the seconds of production.
std::shared_ptr<const dns::Resolver> resolver_on(std::shared_ptr<const dns::Lookup> lookup) {
  return dns::Resolver::make(std::move(lookup), 150ms, 30ms, 300ms, kTestDomain);
}

LookupResult fail_with(std::string message) { return std::unexpected(LookupError::other(std::move(message))); }

template <class R>
std::vector<std::string> texts(const R& r) {
  std::vector<std::string> out;
  if (r)
    for (const auto& a : *r) out.push_back(a.to_string());
  return out;
}

struct InfoLines {
  std::mutex m;
  std::vector<std::string> lines;
  log::CallbackHandle handle = log::add_callback_sink(
      [this](log::Level, std::string_view line) {
        std::lock_guard lock(m);
        lines.emplace_back(line);
      },
      log::Level::info);
  std::vector<std::string> snapshot() {
    std::lock_guard lock(m);
    return lines;
  }
};

TEST(Resolver, OutsideTheServiceDomainOneUnboundedSystemLookup) {
  int answer = 0;
  auto lookup = std::make_shared<ScriptedLookup>(
      [&](const std::string&, std::stop_token) -> LookupResult {
        if (answer == 0) return dns::AddressList{};
        std::this_thread::sleep_for(400ms);  // longer than any limit: none applies here
        return addresses({"198.51.100.7"});
      },
      [](const std::string&, std::stop_token) { return fail_with("unused"); });
  auto resolver = resolver_on(lookup);

  auto empty = resolver->resolve("example.org");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  answer = 1;
  EXPECT_THAT(texts(resolver->resolve("kavrel.test.example.org")), ElementsAre("198.51.100.7:0"));
  EXPECT_THAT(texts(resolver->resolve("evilkavrel.test")), ElementsAre("198.51.100.7:0"));
  EXPECT_EQ(lookup->system_calls, 3);
  EXPECT_EQ(lookup->fallback_calls, 0);
}

TEST(Resolver, OutsideTheServiceDomainAFailureIsReportedAsIs) {
  auto lookup = std::make_shared<ScriptedLookup>(
      [](const std::string&, std::stop_token) { return fail_with("Name or service not known"); },
      [](const std::string&, std::stop_token) { return fail_with("unused"); });
  auto r = resolver_on(lookup)->resolve("Example.ORG.");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().host, "Example.ORG.");
  EXPECT_EQ(r.error().message(), "DNS resolution failed for Example.ORG.");
  EXPECT_EQ(r.error().source.message, "Name or service not known");
  EXPECT_EQ(lookup->system_calls, 1);
}

TEST(Resolver, AFirstSuccessfulAttemptNeverTouchesTheFallback) {
  auto lookup = std::make_shared<ScriptedLookup>(
      [](const std::string&, std::stop_token) -> LookupResult { return addresses({"203.0.113.1", "2001:db8::1"}); },
      [](const std::string&, std::stop_token) { return fail_with("unused"); });
  for (const char* name : {"kavrel.test", "API.Kavrel.Test.", "a.b.kavrel.test"})
    EXPECT_THAT(texts(resolver_on(lookup)->resolve(name)), ElementsAre("203.0.113.1:0", "[2001:db8::1]:0")) << name;
  EXPECT_EQ(lookup->system_calls, 3);
  EXPECT_EQ(lookup->fallback_calls, 0);
}

// Which error a service-domain name reports when every source fails.
TEST(Resolver, InTheServiceDomainTheLastSystemErrorIsReported) {
  struct Case {
    const char* label;
    ScriptedLookup::Fn system;
    ScriptedLookup::Fn fallback;
    dns::LookupErrorKind kind;
    std::string source;
  } cases[] = {
      {"both attempts fail at once",
       [n = std::make_shared<std::atomic<int>>(0)](const std::string&, std::stop_token) {
         return fail_with("attempt " + std::to_string(++*n));
       },
       [](const std::string&, std::stop_token) { return fail_with("fallback failed"); }, dns::LookupErrorKind::Other,
       "attempt 2"},
      {"empty lists everywhere",
       [](const std::string&, std::stop_token) -> LookupResult { return dns::AddressList{}; },
       [](const std::string&, std::stop_token) -> LookupResult { return dns::AddressList{}; },
       dns::LookupErrorKind::Other, "DNS returned no addresses"},
      {"first fails, second is empty",
       [n = std::make_shared<std::atomic<int>>(0)](const std::string&, std::stop_token) -> LookupResult {
         if (++*n == 1) return fail_with("refused");
         return dns::AddressList{};
       },
       [](const std::string&, std::stop_token) { return fail_with("fallback failed"); }, dns::LookupErrorKind::Other,
       "refused"},
      {"system hangs, fallback hangs past its limit", hang_until_stopped, hang_until_stopped,
       dns::LookupErrorKind::TimedOut, "system DNS timed out"},
  };
  for (auto& c : cases) {
    auto lookup = std::make_shared<ScriptedLookup>(c.system, c.fallback);
    auto r = resolver_on(lookup)->resolve("api.kavrel.test");
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error().host, "api.kavrel.test") << c.label;
    EXPECT_EQ(r.error().source.kind, c.kind) << c.label;
    EXPECT_EQ(r.error().source.message, c.source) << c.label;
    EXPECT_EQ(lookup->system_calls, 2) << c.label;
    EXPECT_EQ(lookup->fallback_calls, 1) << c.label;
  }
}

TEST(Resolver, HangingSystemThenFallbackRecoversAndSaysSoOnce) {
  InfoLines log;
  auto lookup = std::make_shared<ScriptedLookup>(
      hang_until_stopped,
      [](const std::string&, std::stop_token) -> LookupResult { return addresses({"203.0.113.9"}); });
  auto r = resolver_on(lookup)->resolve("Api.Kavrel.Test");
  EXPECT_THAT(texts(r), ElementsAre("203.0.113.9:0"));
  EXPECT_EQ(lookup->system_calls, 2);
  auto lines = log.snapshot();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "DNS recovered through HTTPS fallback host=Api.Kavrel.Test"), 1)
      << ::testing::PrintToString(lines);
}

TEST(Resolver, DebugFormNamesTheFields) {
  dns::DnsResolutionError e{"api.kavrel.test", LookupError::timed_out("system DNS timed out")};
  EXPECT_EQ(e.debug(),
            R"(DnsResolutionError { host: "api.kavrel.test", source: LookupError { kind: timed out, message: "system DNS timed out" } })");
  EXPECT_EQ(e.chain(), "DNS resolution failed for api.kavrel.test: system DNS timed out");
}

// The real sources: the system cannot resolve a .test name, the stand-in's
// providers can. Their addresses are only returned, never connected to.
TEST(NetworkLookup, FailingSystemLookupIsRecoveredThroughTheProviders) {
  auto cloud = start_tls_cloud();
  ASSERT_TRUE(cloud) << cloud.error();
  auto lookup = std::make_shared<const dns::NetworkLookup>(cloud_doh_settings(*cloud));
  EXPECT_FALSE(lookup->system("api.kavrel.test", {}));
  auto resolver = dns::Resolver::make(lookup, 2s, 250ms, 4s, kTestDomain);
  EXPECT_THAT(texts(resolver->resolve("api.kavrel.test")), ElementsAre("203.0.113.10:0", "[2001:db8::10]:0"));
  EXPECT_FALSE(cloud->server().requests().empty());
}

TEST(NetworkLookup, SlowProvidersAreCutOffByTheFallbackLimit) {
  auto cloud = start_tls_cloud();
  ASSERT_TRUE(cloud) << cloud.error();
  auto slow = [](const devcloud::Request& req) {
    devcloud::Response r = devcloud::answer_dns_query(req, devcloud::default_dns_records());
    r.delay = 2s;
    return r;
  };
  cloud->server().route("GET", "/dns-query", slow);
  cloud->server().route("GET", "/resolve", slow);
  auto lookup = std::make_shared<const dns::NetworkLookup>(cloud_doh_settings(*cloud));
  auto system_error = lookup->system("api.kavrel.test", {});
  ASSERT_FALSE(system_error);
  auto resolver = dns::Resolver::make(lookup, 1s, 10ms, 300ms, kTestDomain);
  auto r = resolver->resolve("api.kavrel.test");
  ASSERT_FALSE(r);
  // The providers were asked, but the error reported is the system's (or its
  // time-out, should the machine's DNS stall).
  EXPECT_THAT(r.error().source.message,
              ::testing::AnyOf(system_error.error().message, std::string("system DNS timed out")));
  EXPECT_FALSE(cloud->server().requests().empty());
}

TEST(NetworkLookup, SystemGivesLiteralsAndLocalNames) {
  dns::NetworkLookup lookup(dns::DohSettings{});
  EXPECT_THAT(texts(lookup.system("127.0.0.1", {})), ElementsAre("127.0.0.1:0"));
  auto local = lookup.system("localhost", {});
  ASSERT_TRUE(local) << local.error().message;
  EXPECT_FALSE(local->empty());
}

TEST(NetworkLookup, BuildSettingsNameTwoProvidersWithPinnedAddresses) {
  auto s = dns::default_doh_settings();
  ASSERT_EQ(s.providers.size(), 2u);
  EXPECT_EQ(s.providers[0].path, "/dns-query");
  EXPECT_EQ(s.providers[1].path, "/resolve");
  for (const auto& p : s.providers) {
    ASSERT_EQ(p.bootstrap.size(), 2u);
    EXPECT_FALSE(p.bootstrap[0].ip.v6);
    EXPECT_TRUE(p.bootstrap[1].ip.v6);
    for (const auto& a : p.bootstrap) EXPECT_EQ(a.port, 443);
  }
}

}  // namespace
}  // namespace kavrel::network::testing
