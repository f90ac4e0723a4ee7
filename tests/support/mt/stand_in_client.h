#pragma once
// The real cloud translation client, set up for a test against a stand-in: the main route with a
// fixed token ("tok-1"), a quota hold of its own, no proxy, requests on the test's runtime and
// its waits on `time`.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/runtime/runtime.h"
#include "engine/host/time_source.h"
#include "engine/mt/cloud/cloud_mt.h"
#include "engine/mt/quota_hold.h"

namespace kavrel::mt::test {

class FixedToken final : public cloud::TokenSource {
 public:
  boost::asio::awaitable<std::optional<std::string>> access_token() override { co_return std::string("tok-1"); }
  void token_refused() override {}
};

inline std::expected<std::shared_ptr<cloud::CloudMt>, std::string> stand_in_client(
    std::string translate_url, std::string health_url, runtime::Runtime& rt, std::shared_ptr<host::TimeSource> time,
    std::chrono::milliseconds request_timeout = cloud::CloudMtOptions{}.request_timeout) {
  cloud::CloudMtOptions o;
  o.translate_url = std::move(translate_url);
  o.health_url = std::move(health_url);
  o.token_source = std::make_shared<FixedToken>();
  o.quota_hold = QuotaHold::create(time, nullptr);
  o.platform_route = false;
  o.credential_kind = [] { return std::optional(auth::CredentialKind::OAuth); };
  o.time = std::move(time);
  o.request_timeout = request_timeout;
  o.runtime = &rt;
  o.http = network::client_builder().no_proxy();
  return cloud::CloudMt::create(std::move(o));
}

}  // namespace kavrel::mt::test
