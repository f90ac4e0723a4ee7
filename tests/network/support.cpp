#include "tests/network/support.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/runtime/runtime.h"

namespace kavrel::network::testing {

using namespace std::chrono_literals;

std::unique_ptr<runtime::Runtime> test_runtime(const char* name, std::size_t workers) {
  runtime::RuntimeOptions options;
  options.name = name;
  options.worker_threads = workers;
  auto rt = runtime::Runtime::create(options);
  if (!rt) {
    // ADD_FAILURE records the failure but does not leave the function, so the caller gets null and
    // has to check it before use.
    ADD_FAILURE() << "runtime " << name << " could not be created";
    return nullptr;
  }
  return std::move(*rt);
}

std::expected<devcloud::testing::DevcloudHandle, std::string> start_tls_cloud() {
  devcloud::testing::DevcloudOptions options;
  options.tls = true;
  // A host that a test reaches over TLS has to be listed here, or the client's check of the
  // certificate's name fails.
  options.ca.dns_names = {"localhost", "api.kavrel.test", "other.kavrel.test", "doh1.kavrel.test",
                          "doh2.kavrel.test"};
  options.ca.ip_addresses = {"127.0.0.1"};
  return devcloud::testing::start_devcloud(std::move(options));
}

dns::DohSettings cloud_doh_settings(const devcloud::testing::DevcloudHandle& cloud, bool trust_ca) {
  auto local = [&] { return dns::AddressList{{*dns::IpAddress::parse("127.0.0.1"), cloud.port()}}; };
  dns::DohSettings s;
  s.providers = {{"doh1.kavrel.test", "/dns-query", local()}, {"doh2.kavrel.test", "/resolve", local()}};
  if (trust_ca) s.ca_file = cloud.ca_cert();
  return s;
}

dns::LookupResult TableLookup::system(const std::string& host, std::stop_token) const {
  auto it = table_.find(host);
  if (it == table_.end()) return std::unexpected(dns::LookupError::other("Name or service not known"));
  return it->second;
}

dns::LookupResult TableLookup::fallback(const std::string&, std::stop_token) const {
  return std::unexpected(dns::LookupError::other("no fallback in this test"));
}

dns::LookupResult hang_until_stopped(const std::string&, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is always false, so a stray wakeup never ends the wait; a stop request or the 10
  // s limit does, and both lead to the same error.
  cv.wait_for(lock, stop, 10s, [] { return false; });
  return std::unexpected(dns::LookupError::other("stopped"));
}

dns::AddressList addresses(std::initializer_list<const char*> ips) {
  dns::AddressList out;
  // The parse result is dereferenced unchecked, so pass only valid IP literals.
  for (const char* ip : ips) out.push_back({*dns::IpAddress::parse(ip), 0});
  return out;
}

ClientBuilder test_builder(const devcloud::testing::DevcloudHandle& cloud,
                           std::map<std::string, dns::AddressList> extra) {
  std::map<std::string, dns::AddressList> table = {{"api.kavrel.test", addresses({"127.0.0.1"})},
                                                   {"other.kavrel.test", addresses({"127.0.0.1"})}};
  // merge() keeps entries that are already there: an extra "api.kavrel.test" is ignored, while a
  // new name is added.
  table.merge(extra);
  auto resolver = dns::Resolver::make(std::make_shared<const TableLookup>(std::move(table)), 2s, 250ms, 4s,
                                      kTestDomain);
  ClientBuilder b = client_builder();
  // The certificate path is dereferenced, so the cloud must have one, as start_tls_cloud()
  // provides.
  b.dns_resolver(std::move(resolver)).ca_file(*cloud.ca_cert());
  return b;
}

}  // namespace kavrel::network::testing
