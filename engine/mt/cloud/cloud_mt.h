#pragma once
// CloudMt: the cloud translation client over HTTP. One object is shared by the
// router, the session services and the tasks that translate.
//
// translate() is one translation with the client's checks (offline, blank
// text, quota hold), the 512-character cap, the advisory token estimate and
// retries with back-off; request() is exactly one HTTP exchange on the main
// route or, for platform credentials, the platform route. The client also
// answers whether the service is up (a 30 s verdict cache), warms the service
// at a session's start and fetches the improved translation of an upgradable
// final.
//
// Logs never carry the request text, a translation, a response body or a
// token: texts appear as "<redacted n chars>".

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "engine/auth/credential.h"
#include "engine/mt/cloud/pending_upgrades.h"
#include "engine/mt/cloud/platform_refusal.h"
#include "engine/mt/cloud/service_pairs.h"
#include "engine/mt/cloud/wire.h"
#include "engine/mt/cloud_port.h"
#include "engine/mt/errors.h"
#include "network/http_client.h"

namespace kavrel::host {
class NetworkMonitor;
class TimeSource;
}  // namespace kavrel::host
namespace kavrel::runtime {
class Runtime;
}
namespace kavrel::auth {
class HostTokenSource;
}

namespace kavrel::mt {
class QuotaHold;
}

namespace kavrel::mt::cloud {

// The service token of the main and the platform route.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // The current token, or none.
  virtual boost::asio::awaitable<std::optional<std::string>> access_token() = 0;
  // The service refused the token it gave.
  virtual void token_refused() = 0;
};

// The built-in source: never a token, ignores refusals.
std::shared_ptr<TokenSource> no_token_source();
// The engine's token source: its access token, and invalidate() on a refusal.
std::shared_ptr<TokenSource> host_token_source(std::shared_ptr<auth::HostTokenSource> source);

// One completed translation round trip, for the engine's timing hook.
struct RoundTrip {
  std::uint8_t code = 0;
  std::uint32_t client_ms = 0;
  std::optional<std::uint32_t> server_ms;
};

struct RetryPolicy {
  std::uint64_t initial_delay_ms = 100;
  std::uint64_t max_delay_ms = 5000;
  double backoff_multiplier = 2.0;
  std::uint32_t max_retries = 3;
};

// Advisory count of the tokens this client spent; the server enforces the real quota.
struct TokenCeiling {
  std::uint32_t limit = 0;
  std::uint32_t used = 0;
  std::uint32_t initial_limit = 0;
};

struct CloudMtOptions {
  std::string translate_url;
  std::string health_url;
  std::uint32_t token_ceiling = 1'000'000;
  std::optional<std::string> model = std::nullopt;
  std::chrono::milliseconds request_timeout{60'000};
  // Null: no token (the main route then answers NotAuthenticated without sending).
  std::shared_ptr<TokenSource> token_source = nullptr;
  // Null: the engine-wide hold.
  std::shared_ptr<QuotaHold> quota_hold = nullptr;
  // Null: the engine-wide record.
  std::shared_ptr<PlatformRefusal> platform_refusal = nullptr;
  // What the service answered for each pair. Null: the engine-wide record.
  std::shared_ptr<ServicePairs> service_pairs = nullptr;
  std::shared_ptr<host::NetworkMonitor> network_monitor = nullptr;
  // true: platform route; false: main route; none: API-key credentials take the platform route.
  std::optional<bool> platform_route = std::nullopt;
  // The engine's credential kind; empty: read from the engine's sign-in.
  std::function<std::optional<auth::CredentialKind>()> credential_kind = {};
  // A 402 refusal of the platform route with API-key credentials; empty: the engine's sign-in.
  std::function<void(const std::string& code)> account_refused = {};
  // Voice round trips; empty: not recorded.
  std::function<void(const RoundTrip&)> round_trip = {};
  // Null: the system clock.
  std::shared_ptr<host::TimeSource> time = nullptr;
  // Where requests run; null: the engine's runtime.
  runtime::Runtime* runtime = nullptr;
  RetryPolicy retry = {};
  // Null: the shared builder with its resolver.
  std::optional<network::ClientBuilder> http = std::nullopt;
};

class CloudMt final : public CloudTranslator, public std::enable_shared_from_this<CloudMt> {
 public:
  static constexpr std::size_t kMaxCloudTextChars = 512;
  static constexpr std::chrono::seconds kHealthTimeout{3};
  static constexpr std::chrono::seconds kVerdictLifetime{30};
  static constexpr std::chrono::seconds kWarmTimeout{10};
  static constexpr std::chrono::seconds kUpgradeTimeout{10};

  // Fails with "Failed to create HTTP client: <reason>" only when no HTTP client can be built.
  static std::expected<std::shared_ptr<CloudMt>, std::string> create(CloudMtOptions options);
  // The URLs of the current endpoint set, ceiling 1,000,000 and no token source.
  static std::expected<std::shared_ptr<CloudMt>, std::string> new_http_client();
  // The same, with the given token source (the session services' client).
  static std::expected<std::shared_ptr<CloudMt>, std::string> with_token_source(std::shared_ptr<TokenSource> source);

  boost::asio::awaitable<std::expected<CloudTranslation, CloudMtError>> translate(CloudArgs args) override;
  std::uint32_t estimate_tokens(std::string_view text) const override;
  boost::asio::awaitable<std::optional<bool>> health_answers(std::chrono::milliseconds limit) override;

  // One HTTP exchange on the route the settings choose; `args.text` is already cut.
  boost::asio::awaitable<std::expected<CloudTranslation, CloudMtError>> request(CloudArgs args,
                                                                                std::uint32_t estimated_tokens);
  boost::asio::awaitable<std::expected<CloudTranslation, CloudMtError>> request_platform(
      CloudArgs args, std::uint32_t estimated_tokens);
  // The main route's token; none on the platform route.
  boost::asio::awaitable<std::optional<std::string>> access_token();

  boost::asio::awaitable<std::expected<HealthCheckResponse, CloudMtError>> health_check(
      std::chrono::milliseconds timeout);
  boost::asio::awaitable<std::expected<HealthCheckResponse, CloudMtError>> check_health();
  // The availability verdict, from the cache while it is younger than 30 s.
  boost::asio::awaitable<bool> report_health();
  // Tells the service's ServiceHealth what a health call found: it answered, or it cannot be
  // reached (then a watch asks its health call again until it answers).
  void note_health_answer(const std::expected<HealthCheckResponse, CloudMtError>& answer);

  // One POST to "<translate_url>/warm" (skipped for API-key credentials); the caller may drop the result.
  boost::asio::awaitable<std::expected<void, CloudMtError>> warm();
  // Starts warm() on the client's runtime and does not wait; the task holds the client.
  void start_warm();

  struct Upgrade {
    std::string text;
    std::optional<std::string> processing_mode;
    // The service's "confidence", when it gave one from 0 to 1.
    std::optional<float> confidence = std::nullopt;
  };
  // Redeems the oldest fresh ticket of (text, target); none on any failure.
  boost::asio::awaitable<std::optional<Upgrade>> fetch_llm_upgrade(std::string text, std::string target);

  // The router puts the engine's token source into its client.
  void set_token_source(std::shared_ptr<TokenSource> source);
  const std::string& translate_url() const { return options_.translate_url; }
  const std::string& health_url() const { return options_.health_url; }
  TokenCeiling token_ceiling() const;
  PendingUpgrades& pending_upgrades() { return *pending_; }

 private:
  CloudMt(CloudMtOptions options, network::Client http);

  bool offline() const;
  bool platform_route_chosen() const;
  std::shared_ptr<TokenSource> token_source() const;
  void add_tokens(std::uint32_t tokens);
  boost::asio::awaitable<std::expected<http::Response, network::HttpError>> send(network::Request request);
  std::expected<CloudTranslation, CloudMtError> main_answer(const CloudArgs& args, const std::string& normalized,
                                                            const http::Response& response, std::uint32_t network_ms,
                                                            std::uint32_t estimated_tokens);
  std::expected<CloudTranslation, CloudMtError> platform_answer(const CloudArgs& args,
                                                                const http::Response& response,
                                                                std::uint32_t elapsed_ms,
                                                                std::uint32_t estimated_tokens);
  std::uint32_t elapsed_ms(std::chrono::milliseconds since) const;
  // One exchange's time-out: the client's, cut to the caller's time limit.
  std::chrono::milliseconds attempt_timeout(const CloudArgs& args) const;

  CloudMtOptions options_;
  network::Client http_;
  std::shared_ptr<PendingUpgrades> pending_;

  mutable std::mutex token_source_m_;
  std::shared_ptr<TokenSource> token_source_;

  mutable std::mutex ceiling_m_;
  TokenCeiling ceiling_;

  std::mutex availability_m_;
  std::optional<std::chrono::milliseconds> checked_at_;
  bool available_ = false;
};

// The platform route's address for a client's translation URL.
std::string platform_url(std::string_view translate_url);


}  // namespace kavrel::mt::cloud
