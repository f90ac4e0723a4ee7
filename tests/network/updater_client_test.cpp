/*
 * Checks that configure_updater_client() puts its own resolver and a 15 s connect bound into a
 * builder and leaves the caller's other settings as they were. Both tests send the resulting
 * resolver through one helper that compares its source, timings and domain. The second test also
 * follows the resolver into the built client.
 */
#include "network/updater_client.h"

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "network/dns/lookup.h"
#include "network/dns/resolver.h"
#include "network/http_client.h"

namespace kavrel::network {
namespace {

using namespace std::chrono_literals;

// A failed ASSERT returns from this helper only, so a null resolver is recorded and the calling
// test goes on.
void expect_service_resolver(const std::shared_ptr<const dns::Resolver>& r) {
  ASSERT_NE(r, nullptr);
  EXPECT_NE(dynamic_cast<const dns::NetworkLookup*>(r->source().get()), nullptr);
  EXPECT_EQ(r->system_timeout(), 2s);
  EXPECT_EQ(r->retry_delay(), 250ms);
  EXPECT_EQ(r->fallback_timeout(), 4s);
  EXPECT_EQ(r->domain(), dns::service_domain());
}

TEST(UpdaterClient, ReplacesResolverAndConnectBoundAndKeepsTheRest) {
  // The updater's own choices, including a resolver and a connect bound of its own.
  auto foreign = dns::Resolver::make(std::make_shared<const dns::NetworkLookup>(), 9s, 9s, 9s, "example.org");
  ClientBuilder mine;
  mine.default_headers({{"User-Agent", "kavrel-updater/1.0"}})
      .timeout(120s)
      .connect_timeout(1s)
      .no_proxy()
      .ca_file("/tmp/ca.pem")
      .max_body_size(std::size_t{512} << 20)
      .dns_resolver(foreign);
  // Held by value, so the comparisons below use the settings as they stood before the call.
  const ClientBuilder::Settings before = mine.settings();

  const ClientBuilder out = configure_updater_client(mine);
  const ClientBuilder::Settings& after = out.settings();
  // The foreign resolver's 9 s timings would fail these checks, so it cannot pass for the
  // service's own.
  expect_service_resolver(after.resolver);
  EXPECT_NE(after.resolver, foreign);
  EXPECT_EQ(after.connect_timeout, std::optional<std::chrono::milliseconds>(15s));
  EXPECT_EQ(after.default_headers, before.default_headers);
  EXPECT_EQ(after.timeout, before.timeout);
  EXPECT_EQ(after.use_env_proxy, before.use_env_proxy);
  EXPECT_EQ(after.ca_file, before.ca_file);
  EXPECT_EQ(after.max_body_size, before.max_body_size);
  // The test never set max_redirects, so this covers a default that must stay untouched.
  EXPECT_EQ(after.max_redirects, before.max_redirects);
}

TEST(UpdaterClient, EachBuilderGetsItsOwnResolverAndLeavesDefaultsAlone) {
  const ClientBuilder a = configure_updater_client(ClientBuilder{});
  const ClientBuilder b = configure_updater_client(ClientBuilder{});
  expect_service_resolver(a.settings().resolver);
  expect_service_resolver(b.settings().resolver);
  // Both builders are still alive, so different pointers mean two separate resolvers, not one
  // address used twice.
  EXPECT_NE(a.settings().resolver, b.settings().resolver);
  EXPECT_EQ(a.settings().timeout, std::nullopt);  // no request bound unless the updater sets one
  EXPECT_TRUE(a.settings().use_env_proxy);
  auto built = a.build();
  ASSERT_TRUE(built.has_value()) << built.error().message;
  // The same pointer is expected: the client shares the builder's resolver and does not make
  // another.
  EXPECT_EQ(built->settings().resolver, a.settings().resolver);
}

}  // namespace
}  // namespace kavrel::network
