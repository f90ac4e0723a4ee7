#pragma once
// What the resource tests that talk to the stand-in share: the test domain's
// hosts found at 127.0.0.1, and a client builder that trusts the stand-in's CA.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <string>

#include "network/dns/lookup.h"
#include "network/dns/resolver.h"
#include "network/http_client.h"
#include "tests/engine/resources/fixture.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace kavrel::resources::testing {

class LoopbackLookup final : public dns::Lookup {
 public:
  dns::LookupResult system(const std::string& host, std::stop_token) const override {
    if (host.ends_with(".kavrel.test")) return dns::AddressList{{*dns::IpAddress::parse("127.0.0.1"), 0}};
    return std::unexpected(dns::LookupError::other("Name or service not known"));
  }
  dns::LookupResult fallback(const std::string&, std::stop_token) const override {
    return std::unexpected(dns::LookupError::other("no fallback in this test"));
  }
};

// The stand-in over TLS for the service's API and download hosts.
inline std::expected<devcloud::testing::DevcloudHandle, std::string> start_service() {
  devcloud::testing::DevcloudOptions options;
  options.tls = true;
  options.ca.dns_names = {"localhost", "api.kavrel.test", "dl.kavrel.test"};
  return devcloud::testing::start_devcloud(std::move(options));
}

inline network::ClientBuilder loopback_builder(const devcloud::testing::DevcloudHandle& cloud) {
  using namespace std::chrono_literals;
  auto resolver = dns::Resolver::make(std::make_shared<const LoopbackLookup>(), 2s, 250ms, 4s, "kavrel.test");
  network::ClientBuilder b = network::client_builder();
  b.dns_resolver(std::move(resolver)).ca_file(*cloud.ca_cert()).no_proxy().timeout(10s);
  return b;
}

// A route answer held back until the test lets it go: the route calls
// hold(), the test waits for asked() and then release()s it.
class HeldAnswer {
 public:
  void hold() {
    std::unique_lock held(m_);
    asked_ = true;
    cv_.notify_all();
    cv_.wait_for(held, devcloud::testing::kWait, [&] { return released_; });
  }
  bool asked() {
    std::unique_lock held(m_);
    return cv_.wait_for(held, devcloud::testing::kWait, [&] { return asked_; });
  }
  void release() {
    {
      std::lock_guard held(m_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool asked_ = false, released_ = false;
};

// A fresh folder and the stand-in over TLS, with the service's API base.
class ServiceFolder : public TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    auto cloud = start_service();
    ASSERT_TRUE(cloud) << cloud.error();
    cloud_.emplace(std::move(*cloud));
  }
  std::string api() const { return "https://api.kavrel.test:" + std::to_string(cloud_->port()); }
  std::optional<devcloud::testing::DevcloudHandle> cloud_;
};

}  // namespace kavrel::resources::testing
