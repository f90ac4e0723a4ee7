// The resolver's paths: one plain system lookup outside the service domain;
// two bounded attempts, a pause and the HTTPS fallback inside it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/log/init.h"
#include "devcloud/dns_answers.h"
#include "core/runtime/runtime.h"
#include "network/dns/resolver.h"
#include "tests/network/support.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::network::testing {
namespace {

using namespace std::chrono_literals;

using dns::LookupError;
using dns::LookupResult;
using ::testing::ElementsAre;

// Waits (a minute at most) until no lookup of `source` holds a place in `pool`, then says so.
void expect_all_returned(const dns::LookupPool& pool, dns::LookupSource source) {
  for (int i = 0; i < 12000 && pool.in_flight(source) > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool.in_flight(source), 0u);
}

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

TEST(Resolver, OutsideTheServiceDomainOneUnboundedSystemLookup) {
  int answer = 0;
  auto lookup = std::make_shared<ScriptedLookup>(
      [&](const std::string&, std::stop_token) -> LookupResult {
        if (answer == 0) return dns::AddressList{};
        std::this_thread::sleep_for(60ms);  // longer than any limit: none applies here
        return addresses({"198.51.100.7"});
      },
      [](const std::string&, std::stop_token) { return fail_with("unused"); });
  auto resolver = dns::Resolver::make(lookup, 20ms, 5ms, 20ms, kTestDomain);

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
    bool hangs = false;  // only then do the resolver's limits end the lookups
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
       dns::LookupErrorKind::TimedOut, "system DNS timed out", true},
  };
  for (auto& c : cases) {
    auto lookup = std::make_shared<ScriptedLookup>(c.system, c.fallback);
    // Lookups that answer at once get limits a busy machine cannot miss: an
    // attempt given up before it starts never runs.
    auto resolver = c.hangs ? resolver_on(lookup) : dns::Resolver::make(lookup, 5s, 30ms, 5s, kTestDomain);
    auto r = resolver->resolve("api.kavrel.test");
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error().host, "api.kavrel.test") << c.label;
    EXPECT_EQ(r.error().source.kind, c.kind) << c.label;
    EXPECT_EQ(r.error().source.message, c.source) << c.label;
    EXPECT_EQ(lookup->system_calls, 2) << c.label;
    EXPECT_EQ(lookup->fallback_calls, 1) << c.label;
  }
}

TEST(Resolver, HangingSystemThenFallbackRecoversAndSaysSoOnce) {
  kavrel::testing::CapturedLog log(kavrel::log::Level::info);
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

// A system resolver that stalls (a DNS outage) and ignores its stop token, as
// getaddrinfo does: the stalled lookups keep their places, further attempts
// wait for one within their limit and fail, no thread is added, and the
// fallback still runs on its own places.
TEST(Resolver, StalledLookupsAreCappedNotPiledUp) {
  // Shaped as the process's own lookup runtime: one blocking thread per place.
  const dns::LookupCaps caps{.system = 2, .fallback = 1};
  runtime::RuntimeOptions options;
  options.name = "dns-cap-test";
  options.worker_threads = 1;
  options.max_blocking_threads = caps.system + caps.fallback;
  auto created = runtime::Runtime::create(options);
  ASSERT_TRUE(created);
  auto rt = std::move(*created);
  auto pool = dns::LookupPool::make(*rt, caps);

  std::promise<void> outage_over;
  std::shared_future<void> outage = outage_over.get_future().share();
  auto lookup = std::make_shared<ScriptedLookup>(
      [outage](const std::string&, std::stop_token) -> LookupResult {
        outage.wait();
        return addresses({"203.0.113.5"});
      },
      [](const std::string&, std::stop_token) { return fail_with("fallback failed"); });
  // The fallback answers at once; its limit is long so that a busy machine
  // cannot give it up before it starts.
  auto resolver = dns::Resolver::make(lookup, 50ms, 5ms, 5s, kTestDomain, pool);

  // Stalled lookups fill both places. A resolve makes two attempts; on a busy
  // machine its second one may not have started within the limit, and a job
  // given up before it starts never runs and gives its place back: resolve
  // again until both places hold a stalled lookup.
  int fills = 0;
  while (pool->in_flight(dns::LookupSource::System) < caps.system && fills < 20) {
    auto r = resolver->resolve("api.kavrel.test");
    ++fills;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().source.message, "system DNS timed out");
  }
  ASSERT_EQ(pool->in_flight(dns::LookupSource::System), 2u);  // both places held by stalled lookups
  EXPECT_EQ(lookup->system_calls, 2);

  for (const char* name : {"api.kavrel.test", "asr.kavrel.test", "example.org"}) {
    SCOPED_TRACE(name);
    // Outside the service domain a caller's deadline is the only limit.
    std::optional<dns::Resolver::Clock::time_point> deadline;
    if (std::string_view(name) == "example.org") deadline = dns::Resolver::Clock::now() + 50ms;
    auto r = resolver->resolve(name, {}, deadline);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().source.message, "too many DNS lookups in progress");
  }
  EXPECT_EQ(lookup->system_calls, 2);              // a refused lookup never ran
  EXPECT_EQ(lookup->fallback_calls, fills + 2);    // the service names still reached the fallback
  EXPECT_LE(rt->blocking_thread_count(), 3u);

  outage_over.set_value();
  // Places come free as the stalled lookups return; then lookups run again.
  expect_all_returned(*pool, dns::LookupSource::System);
  EXPECT_THAT(texts(resolver->resolve("api.kavrel.test")), ElementsAre("203.0.113.5:0"));
  EXPECT_EQ(lookup->system_calls, 3);
}

TEST(Resolver, DebugFormNamesTheFields) {
  dns::DnsResolutionError e{"api.kavrel.test", LookupError::timed_out("system DNS timed out")};
  EXPECT_EQ(e.debug(),
            R"(DnsResolutionError { host: "api.kavrel.test", source: LookupError { kind: timed out, message: "system DNS timed out" } })");
  EXPECT_EQ(e.chain(), "DNS resolution failed for api.kavrel.test: system DNS timed out");
}

// The real HTTPS providers (the stand-in's) behind a system source scripted to
// fail, as during a DNS outage: what the machine's own DNS makes of the test
// names does not matter. Addresses are only returned, never connected to.
std::shared_ptr<ScriptedLookup> failing_system_real_fallback(const devcloud::testing::DevcloudHandle& cloud) {
  auto providers = std::make_shared<const dns::NetworkLookup>(cloud_doh_settings(cloud));
  return std::make_shared<ScriptedLookup>(
      [](const std::string&, std::stop_token) { return fail_with("Name or service not known"); },
      [providers](const std::string& host, std::stop_token stop) { return providers->fallback(host, stop); });
}

TEST(NetworkLookup, FailingSystemLookupIsRecoveredThroughTheProviders) {
  auto cloud = start_tls_cloud();
  ASSERT_TRUE(cloud) << cloud.error();
  auto resolver = dns::Resolver::make(failing_system_real_fallback(*cloud), 2s, 250ms, 4s, kTestDomain);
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
  auto resolver = dns::Resolver::make(failing_system_real_fallback(*cloud), 1s, 10ms, 300ms, kTestDomain);
  auto r = resolver->resolve("api.kavrel.test");
  ASSERT_FALSE(r);
  // The providers were asked; the error reported is the system's.
  EXPECT_EQ(r.error().source.message, "Name or service not known");
  EXPECT_FALSE(cloud->server().requests().empty());
  // The cut-off lookups finish on their own: the test ends once they have, as a lookup still
  // running on the process's pool while the process exits outlives what it uses.
  expect_all_returned(*resolver->pool(), dns::LookupSource::Fallback);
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
