#include "tests/client/audio/cloud.h"

#include <gtest/gtest.h>

#include <map>

#include "network/api_client.h"
#include "network/dns/lookup.h"
#include "network/dns/resolver.h"

namespace kavrel::client::audio::testing {

namespace {

using namespace std::chrono_literals;

class LocalNames final : public dns::Lookup {
 public:
  dns::LookupResult system(const std::string& host, std::stop_token) const override {
    if (!host.ends_with(".kavrel.test")) return std::unexpected(dns::LookupError::other("Name or service not known"));
    return dns::AddressList{{*dns::IpAddress::parse("127.0.0.1"), 0}};
  }
  dns::LookupResult fallback(const std::string&, std::stop_token) const override {
    return std::unexpected(dns::LookupError::other("no fallback in this test"));
  }
};

devcloud::testing::DevcloudHandle start(std::shared_ptr<ServerLog> log) {
  devcloud::testing::DevcloudOptions options;
  options.server.log = [log](std::string_view line) {
    std::lock_guard lock(log->m);
    log->lines.emplace_back(line);
  };
  options.tls = true;
  options.ca.dns_names = {"api.kavrel.test", "storage.kavrel.test", "elsewhere.example"};
  auto cloud = devcloud::testing::start_devcloud(std::move(options));
  if (!cloud) throw std::runtime_error(cloud.error());
  return std::move(*cloud);
}

}  // namespace

Cloud::Cloud() : handle(start(log)) {
  const std::string port = std::to_string(handle.port());
  service = devcloud::upload_routes::UploadService::install(handle.server(), "https://storage.kavrel.test:" + port);
  api_base = "https://api.kavrel.test:" + port;
}

network::ClientBuilder Cloud::builder() const {
  auto resolver = dns::Resolver::make(std::make_shared<const LocalNames>(), 2s, 250ms, 4s, "kavrel.test");
  network::ClientBuilder b = network::client_builder();
  b.dns_resolver(std::move(resolver)).ca_file(*handle.ca_cert()).no_proxy();
  return b;
}

network::Client Cloud::api() const { return http::detail::api_client_from(builder()); }

UploadSettings Cloud::settings() {
  UploadSettings s;
  s.api_base = api_base;
  s.storage_domains = {"kavrel.test"};
  s.storage_builder = [this] { return builder(); };
  s.api_step_limit = 5s;
  s.storage_step_limit = 5s;
  s.pace_sleep = [this](std::chrono::nanoseconds d, std::stop_token) {
    std::lock_guard lock(waits_m);
    waits.push_back(d);
  };
  return s;
}

std::vector<devcloud::Request> Cloud::requests(std::string_view prefix) const {
  std::vector<devcloud::Request> out;
  for (auto& r : handle.server().requests())
    if (r.path.starts_with(prefix)) out.push_back(std::move(r));
  return out;
}

bool Cloud::answered_last(std::string_view prefix) const {
  const auto asked = requests(prefix);
  if (asked.empty()) return false;
  const std::string head = asked.back().method + " " + asked.back().path + " ";
  std::lock_guard lock(log->m);
  for (const auto& line : log->lines)
    if (line.starts_with(head)) return true;
  return false;
}

std::vector<std::string> Cloud::paths() const {
  std::vector<std::string> out;
  for (const auto& r : handle.server().requests()) out.push_back(r.method + " " + r.path);
  return out;
}

}  // namespace kavrel::client::audio::testing
