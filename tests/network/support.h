// Shared pieces of the network tests: the stand-in cloud over TLS with names
// under the test domain, DNS-over-HTTPS settings pointing at it, and lookups
// that answer from a table or a script.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "network/dns/doh_settings.h"
#include "network/dns/lookup.h"
#include "network/dns/resolver.h"
#include "network/http_client.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::network::testing {

inline constexpr const char* kTestDomain = "kavrel.test";

// A TLS stand-in whose certificate names the test hosts (and 127.0.0.1).
std::expected<devcloud::testing::DevcloudHandle, std::string> start_tls_cloud();

// Both providers on the stand-in: "doh1.kavrel.test" at /dns-query and
// "doh2.kavrel.test" at /resolve, pinned to 127.0.0.1 and the stand-in's port.
dns::DohSettings cloud_doh_settings(const devcloud::testing::DevcloudHandle& cloud, bool trust_ca = true);

// System lookups answered from a table (every name in it at 127.0.0.1 by
// default); unknown names fail like the system does. The fallback is never used.
class TableLookup final : public dns::Lookup {
 public:
  explicit TableLookup(std::map<std::string, dns::AddressList> table) : table_(std::move(table)) {}
  dns::LookupResult system(const std::string& host, std::stop_token) const override;
  dns::LookupResult fallback(const std::string& host, std::stop_token) const override;

 private:
  std::map<std::string, dns::AddressList> table_;
};

// A lookup whose answers come from functions; counts the calls.
class ScriptedLookup final : public dns::Lookup {
 public:
  using Fn = std::function<dns::LookupResult(const std::string&, std::stop_token)>;
  ScriptedLookup(Fn system, Fn fallback) : system_(std::move(system)), fallback_(std::move(fallback)) {}
  dns::LookupResult system(const std::string& host, std::stop_token stop) const override {
    ++system_calls;
    return system_(host, stop);
  }
  dns::LookupResult fallback(const std::string& host, std::stop_token stop) const override {
    ++fallback_calls;
    return fallback_(host, stop);
  }
  mutable std::atomic<int> system_calls{0};
  mutable std::atomic<int> fallback_calls{0};

 private:
  Fn system_;
  Fn fallback_;
};

// Blocks until `stop` is requested (at most 10 s), then fails.
dns::LookupResult hang_until_stopped(const std::string&, std::stop_token stop);

dns::AddressList addresses(std::initializer_list<const char*> ips);

// A runtime of the test's own with `workers` worker threads; fails the test
// (and returns null) when it cannot be created.
std::unique_ptr<runtime::Runtime> test_runtime(const char* name, std::size_t workers);

// A builder whose resolver finds the test hosts at 127.0.0.1 through its system
// source, trusting the stand-in's CA.
ClientBuilder test_builder(const devcloud::testing::DevcloudHandle& cloud,
                           std::map<std::string, dns::AddressList> extra = {});

}  // namespace kavrel::network::testing
