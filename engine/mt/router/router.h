#pragma once
// The translation router: decides where one text is translated and turns
// every outcome into one TranslationResult or one MtError.
//
// Back ends: the on-device model (LocalTranslator, which counts only while it says it is ready),
// the cloud client over HTTP (CloudTranslator) and the on-device bridge
// (switched on by use_apple_translation(), after which it serves every
// request). Routing follows the mode:
//
//   Local       on-device model only
//   Cloud       HTTP cloud only: no breaker, no fallback (the mode after construction)
//   Hybrid      on-device model when one is installed, else HTTP cloud
//   CloudFirst  HTTP cloud behind the HTTP breaker, with the local fallback policy; while the
//               on-device service it holds has no model ready, HTTP cloud alone as in Cloud
//
// The HTTP breaker belongs to the service's health memory (ServiceHealth), which the routers
// that send to one service share. With it, once the service left a live line unanswered, the
// next live lines whose pair this computer translates are translated here at once, on every
// road that shares the memory, until the service has answered again; meanwhile a watch in the
// background (on the runtime the line ran on) asks the service again. A live line the service
// is only slow on is no such line: its time running out sends the service's health call, and
// only that call going unanswered too makes the service not answering (the watch then asks with
// that call). A text the service refused with an answer of its own is not sent to it again.
//
// In Local and Hybrid the hybrid controller (update_mode, run before every
// routed translation) may move the mode to Cloud under resource pressure or
// without a model, and back to Local, never faster than once per
// `min_switch_secs`. Translations never go over the WebSocket session: the
// router only keeps its switch, its breaker and (later) its client.
//
// Any number of translations may run at once. The mode, the statistics and
// each breaker have their own short mutex, never held across an await. A
// translation takes the installed model by shared reference for its whole
// run, so replacing the model never pulls it from under a running call.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/contract/mt_records.h"
#include "engine/mt/apple/apple_translation.h"
#include "engine/mt/circuit_breaker.h"
#include "engine/mt/cloud_port.h"
#include "engine/mt/errors.h"
#include "engine/mt/router/service_health.h"

namespace kavrel::host {
class NetworkMonitor;
class TimeSource;
}  // namespace kavrel::host

namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::mt {

class LocalTranslator;
namespace ws {
// The translation WebSocket client; the router only holds it.
class MtWebSocket;
}  // namespace ws

enum class MtMode : std::uint8_t { Local = 0, Cloud = 1, Hybrid = 2, CloudFirst = 3 };
std::string_view name_of(MtMode mode) noexcept;

// Why the cloud path gave way. Logs print the name, error texts the description.
enum class FallbackReason : std::uint8_t {
  ServiceUnavailable = 0,
  Timeout = 1,
  CircuitOpen = 2,
  RateLimited = 3,
  NetworkError = 4,
  QuotaExhausted = 5,
  UserForced = 6,
};
std::string_view name_of(FallbackReason reason) noexcept;
std::string_view description_of(FallbackReason reason) noexcept;
// The reason as the translation events and replies carry it: "service_unavailable", "timeout",
// "circuit_open", "rate_limited", "network_error", "quota_exhausted" or "user_forced".
std::string_view event_word(FallbackReason reason) noexcept;

// A failure that is the service's own answer (a refusal, a spent allowance, a pair it has no
// model for): it is there to give it.
bool answered_by_service(const CloudMtError& error);

// The fallback reason of a failed cloud answer; none for a refusal that is not
// 503 or 404 (it ends the request as it is).
std::optional<FallbackReason> fallback_reason_for(const CloudMtError& error) noexcept;

struct HybridConfig {
  // Smallest free memory (total minus used, MB) that still allows local translation.
  std::uint64_t min_free_memory = 2048;
  // Whole seconds between two mode changes of the hybrid controller.
  std::uint64_t min_switch_secs = 30;
  // Highest first and second load figures (percent) that still allow local translation.
  float max_load_a = 70.0F;
  float max_load_b = 80.0F;
};

// One sample of the process monitor: its two load figures and memory in MB.
struct ResourceSample {
  float load_a = 0.0F;
  float load_b = 0.0F;
  std::uint64_t total_memory_mb = 0;
  std::uint64_t used_memory_mb = 0;
};
// The newest sample of the monitor's history; none when the history is empty.
using ResourceSampler = std::function<std::optional<ResourceSample>()>;

struct RouterStats {
  std::uint64_t total_requests = 0;
  std::uint64_t local_requests = 0;
  std::uint64_t cloud_requests = 0;
  std::uint64_t cloud_tokens = 0;
  std::uint64_t mode_switches = 0;
  std::uint64_t total_latency_ms = 0;
  friend bool operator==(const RouterStats&, const RouterStats&) = default;
};

// The text the on-device model is given for a request: each of the request's
// term pairs (the player's words and their translations) replaces its source,
// as a whole word in any case, by its target, longest source first; a model of
// the T5 family carries such a word into its translation as it stands.
// Letters and digits of ASCII make words; the text is unchanged without pairs.
std::string with_terms(std::string_view text, const std::optional<Hotwords>& terms);

struct TranslationRequest {
  std::string text;
  std::string source;  // may be "auto"
  std::string target;
  // Passed to the cloud unchanged.
  std::optional<TranslationDomain> domain;
  std::optional<Hotwords> hotwords;
  RequestKind kind;
  CloudModality modality;
  // A line the player reads as it comes (speech, a typed line, a chat line on the screen): in
  // CloudFirst, while this computer translates its pair, the cloud gets kLiveCloudTime for it
  // and a time-out is translated here; after one such time-out the next live lines are
  // translated here at once until the service answers again (ServiceHealth).
  bool live = false;
  // How the text was produced; the cloud request carries it.
  std::shared_ptr<const records::CollectionMetadata> collection_metadata = nullptr;
};

// The time a live line gives the cloud before this computer translates it: past it a line is
// of little use to the player.
inline constexpr std::chrono::milliseconds kLiveCloudTime{1200};

struct TranslationResult {
  std::string text;
  // "local", "apple-offline", or the cloud's own mode ("cloud" when it named none).
  std::string processing_mode;
  std::optional<std::string> domain_used;
  std::optional<std::uint32_t> tokens;
  std::uint64_t latency_ms = 0;
  bool fallback_used = false;
  bool cloud = false;
  std::optional<FallbackReason> fallback_reason;
  // The cloud only: the source language the service detected, when it named one.
  std::optional<std::string> detected_source = std::nullopt;
  // The service answered that it has no model for the pair (it is serving): the line was
  // translated here for that reason, whatever fallback_reason the policy gives it.
  bool pair_declined = false;
  // How sure the translator is of it, 0 to 1: the least of what the translator said (the
  // service's "confidence", the model's here) and what the two texts say
  // (text::text_sureness()). Under text::kSureEnough translate() answers NotSure instead.
  std::optional<float> confidence = std::nullopt;
  // Where the confidence came from (text::kSurenessMethod, text::kTextSurenessMethod).
  std::optional<std::string> confidence_method = std::nullopt;
  friend bool operator==(const TranslationResult&, const TranslationResult&) = default;
};

// The contract's reply of "mt.offline_status".
using OfflineStatus = ops::records::OfflineStatus;

// What the router is built with besides its configuration; every member has a default.
struct RouterDeps {
  // The cloud client. Null: every cloud call fails with "Service unavailable".
  std::shared_ptr<CloudTranslator> cloud;
  // Default: the system clock.
  std::shared_ptr<host::TimeSource> time;
  // The on-device bridge. Default: the linked one.
  apple_translation::Bridge apple = apple_translation::system_bridge();
  // The host's macOS major version; none on other systems (the default).
  std::function<std::optional<int>()> os_major;
  // Where bridge calls run. Null: the engine's runtime, else the calling thread.
  runtime::Runtime* blocking = nullptr;
  // What is known of the cloud service's health, shared with the other routers that send to it
  // (ServiceHealth::of). Null: a memory of this router's own, on `time`.
  std::shared_ptr<ServiceHealth> health;
};

// Watches a live line sent to the service with no translator here for its pair (`args`): once it
// has waited kUnansweredTime with the returned handle still held, `health` learns that the service
// is not answering, and its watch asks the service again with a copy of the line. Dropping the
// handle (the answer came, however it came) ends the wait. Null `health` or `cloud`: no watch.
boost::asio::awaitable<std::shared_ptr<void>> watch_unanswered(std::shared_ptr<ServiceHealth> health,
                                                               std::shared_ptr<CloudTranslator> cloud, CloudArgs args);

// The service at `health` does not answer: unless a watch runs already, one starts on the current
// executor that asks the service again with a copy of the line `args` at the probes' pace until it
// answers (ServiceHealth). Null `health` or `cloud`: none.
boost::asio::awaitable<void> watch_until_answered(std::shared_ptr<ServiceHealth> health,
                                                  std::shared_ptr<CloudTranslator> cloud, CloudArgs args);

class MtRouter {
 public:
  explicit MtRouter(HybridConfig config = {}, RouterDeps deps = {});
  ~MtRouter();
  MtRouter(const MtRouter&) = delete;
  MtRouter& operator=(const MtRouter&) = delete;

  // The routed translation; a Simplified Chinese target gets a Traditional
  // answer converted to Simplified.
  boost::asio::awaitable<std::expected<TranslationResult, MtError>> translate(TranslationRequest request);
  boost::asio::awaitable<std::expected<TranslationResult, MtError>> translate_routed(TranslationRequest request);
  // The CloudFirst path.
  boost::asio::awaitable<std::expected<TranslationResult, MtError>> translate_cloud(TranslationRequest request);
  // The fallback policy after a cloud failure with `message` (the cloud error's text).
  boost::asio::awaitable<std::expected<TranslationResult, MtError>> on_cloud_error(TranslationRequest request,
                                                                                  FallbackReason reason,
                                                                                  std::string message);
  // One local translation on behalf of the cloud path.
  boost::asio::awaitable<std::expected<TranslationResult, MtError>> fallback_to_local(TranslationRequest request,
                                                                                     FallbackReason reason);
  // The hybrid controller.
  void update_mode();

  // Switches to the on-device bridge when the host runs it; true when switched.
  bool use_apple_translation();
  bool uses_apple() const;

  void set_websocket_enabled(bool enabled);
  bool websocket_enabled() const;
  OfflineStatus offline_status() const;

  MtMode mode() const;
  // Sets the mode and starts its switch window.
  void set_mode(MtMode mode);

  // Installs (or, with null, removes) the on-device model.
  void set_local(std::shared_ptr<LocalTranslator> local);
  // An on-device model is installed and ready now (LocalTranslator::ready).
  bool local_loaded() const;
  void set_cloud(std::shared_ptr<CloudTranslator> cloud);
  std::shared_ptr<CloudTranslator> cloud() const;
  void set_resource_monitor(ResourceSampler sampler);
  void set_network_monitor(std::shared_ptr<host::NetworkMonitor> monitor);
  std::shared_ptr<host::NetworkMonitor> network_monitor() const;
  void set_websocket(std::shared_ptr<ws::MtWebSocket> client);
  std::shared_ptr<ws::MtWebSocket> websocket() const;

  CircuitBreaker& http_breaker() noexcept { return http_breaker_; }
  const std::shared_ptr<ServiceHealth>& health() const noexcept { return health_; }
  CircuitBreaker& ws_breaker() noexcept { return ws_breaker_; }
  RouterStats stats() const;
  const HybridConfig& hybrid() const noexcept { return hybrid_; }

 private:
  using Outcome = std::expected<TranslationResult, MtError>;
  using Duration = std::chrono::milliseconds;

  std::shared_ptr<LocalTranslator> local_snapshot() const;
  std::shared_ptr<CloudTranslator> cloud_snapshot() const;
  static CloudArgs cloud_args(const TranslationRequest& request);
  // The installed on-device model translates the request's pair now.
  bool local_translates(const TranslationRequest& request) const;
  boost::asio::awaitable<Outcome> translate_local(const std::shared_ptr<LocalTranslator>& local, TranslationRequest request);
  boost::asio::awaitable<Outcome> translate_http(TranslationRequest request);
  TranslationResult cloud_result(RouterCloudAnswer answer, const CloudTranslator& cloud) const;
  boost::asio::awaitable<Outcome> translate_apple(TranslationRequest request);
  // Starts the watch of the held-back lines (ServiceHealth) with a copy of `request`, unless one runs.
  boost::asio::awaitable<void> keep_watch(const TranslationRequest& request);
  void count(const TranslationResult& result);

  std::shared_ptr<host::TimeSource> time_;
  apple_translation::Bridge apple_;
  std::function<std::optional<int>()> os_major_;
  runtime::Runtime* blocking_;

  mutable std::shared_mutex parts_lock_;  // local_, cloud_, the monitors and the WebSocket slot
  std::shared_ptr<LocalTranslator> local_;
  std::shared_ptr<CloudTranslator> cloud_;
  std::shared_ptr<ServiceHealth> health_;
  CircuitBreaker http_breaker_;
  CircuitBreaker ws_breaker_;
  HybridConfig hybrid_;
  mutable std::mutex stats_lock_;
  RouterStats stats_;
  mutable std::mutex mode_lock_;
  MtMode mode_ = MtMode::Cloud;
  Duration mode_since_;
  ResourceSampler resource_monitor_;
  std::shared_ptr<host::NetworkMonitor> network_monitor_;
  std::shared_ptr<ws::MtWebSocket> websocket_;
  std::atomic<bool> use_apple_{false};
  std::atomic<bool> websocket_enabled_{false};
};

}  // namespace kavrel::mt
