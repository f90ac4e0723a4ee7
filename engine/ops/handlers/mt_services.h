#pragma once
// What the translation operations ("mt.") need of the translation side: the
// router, the cloud client, the translation WebSocket client and the
// on-device translation bridge, each seen through a narrow face, plus the
// engine's router slot. The engine holds one MtServices; the handler only
// reads it and never frees it.
//
// The production faces (production_mt_services) answer the documented "not
// available" outcomes until the real clients are connected to them: the cloud
// client is not configured, the bridge is not available, and the router that
// "mt.init" builds holds no WebSocket client and translates nothing.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/json/value_fwd.h"
#include "engine/mt/circuit_breaker.h"
#include "engine/mt/cloud_port.h"
#include "engine/mt/errors.h"

namespace kavrel::host {
class NetworkMonitor;
}
namespace kavrel::auth {
class HostTokenSource;
}
namespace kavrel::mt {
class QuotaHold;
class ServiceHealth;
}

namespace kavrel::ops::mt {

// ---- the translation WebSocket client ----

// Connection state of the WebSocket client.
enum class WsState : std::uint8_t { Disconnected, Connecting, Connected, Reconnecting, LocalFallback };
// "disconnected", "connecting", "connected", "reconnecting", "localfallback".
std::string_view lower_name(WsState state) noexcept;
// "closed", "open", "halfopen".
std::string_view lower_name(kavrel::mt::Circuit circuit) noexcept;

class WebSocketClient {
 public:
  virtual ~WebSocketClient() = default;
  // The connection state, read without waiting.
  virtual WsState state() const = 0;
  // Opens the session (checks network and token, connects, waits for the
  // service's first message) within the client's own deadline; the error's
  // text() is what the operations report.
  virtual boost::asio::awaitable<std::expected<void, kavrel::mt::WebSocketError>> connect() = 0;
  // Closes the session; never fails.
  virtual boost::asio::awaitable<void> disconnect() = 0;
  // What the service announced when the session opened, as the object the
  // host receives ("sessionId", "tier", "tokensRemaining", "tokensLimit",
  // "maxTextLength"); none before a session was announced.
  virtual std::optional<json::Value> session_info() const = 0;
};

// ---- the translation router ----

// What the router knows of reachability, for the offline status.
struct RouterReachability {
  // Its network monitor says online and offline mode is not forced (true
  // for a router without a monitor).
  bool online = true;
  // Its HTTP circuit breaker is open.
  bool http_circuit_open = false;
  // Local translation is ready.
  bool local_mt_ready = false;
};

class Router {
 public:
  virtual ~Router() = default;
  // Replaces the router's network monitor (null: none).
  virtual void set_network_monitor(std::shared_ptr<host::NetworkMonitor> monitor) = 0;
  virtual RouterReachability reachability() const = 0;
  // The router's WebSocket client; null when it holds none. Never creates one.
  virtual std::shared_ptr<WebSocketClient> websocket() const = 0;
  // The state of the WebSocket route's circuit breaker.
  virtual kavrel::mt::Circuit websocket_circuit() const = 0;
  // Forces the WebSocket route's breaker closed.
  virtual void reset_websocket_circuit() = 0;
  // Switches the WebSocket route on or off (the router logs the change).
  virtual void set_websocket_enabled(bool enabled) = 0;
};

// What "mt.init" builds a router from.
struct RouterSetup {
  std::uint64_t min_free_memory_mb = 2048;
  std::uint64_t min_switch_secs = 30;
  float max_load_a = 70.0f;
  float max_load_b = 80.0f;
  bool hybrid = true;
  // The engine's shared objects the router keeps (null when the engine has none).
  std::shared_ptr<host::NetworkMonitor> network_monitor;
  std::shared_ptr<auth::HostTokenSource> token_source;
};

// Builds a router; called under the slot's write lock, so it must not wait.
using RouterFactory = std::function<std::shared_ptr<Router>(const RouterSetup& setup)>;

// The engine's router: empty until "mt.init" fills it, never emptied. Every
// access holds the read-write lock only for the call of `f`, which must not
// wait; take a shared reference out and release the lock before awaiting.
class RouterSlot {
 public:
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(m_);
    return std::forward<F>(f)(router_);
  }
  template <class F>
  auto write(F&& f) {
    std::unique_lock lock(m_);
    return std::forward<F>(f)(router_);
  }
  // Fills the slot with make() when it is empty; true when this call filled it.
  bool fill_once(const std::function<std::shared_ptr<Router>()>& make);

 private:
  mutable std::shared_mutex m_;
  std::shared_ptr<Router> router_;
};

// ---- the cloud translation client ----

// A translation as the operation replies it.
struct CloudText {
  std::string text;
  // The text is final as it is: the reply carries it without the conversion
  // to the target's Chinese script.
  bool as_is = false;
  // "local" when this computer translated it, else the service's mode ("cloud" when it named none).
  std::optional<std::string> processing_mode = std::nullopt;
  // Why the service gave way to this computer's translator (mt::event_word); none otherwise.
  std::optional<std::string> fallback_reason = std::nullopt;
};

// A failed translation: the cloud client's own error, or the router's.
using TranslateFailure = std::variant<kavrel::mt::CloudMtError, kavrel::mt::MtError>;
// The failure's display text.
std::string failure_text(const TranslateFailure& failure);
// The failure as the logs show it: whatever the service sent is redacted.
std::string loggable_failure(const TranslateFailure& failure);

// The service's health answer.
struct HealthAnswer {
  std::string status;
  std::optional<std::string> message;
};

class CloudService {
 public:
  virtual ~CloudService() = default;
  // The client has an endpoint and its token source gives an access token.
  virtual bool configured() const = 0;
  // One translation with the client's own checks, length cap and retries;
  // after the retries the last real error. `args.collection_metadata` travels
  // with the request.
  virtual boost::asio::awaitable<std::expected<CloudText, TranslateFailure>> translate(
      kavrel::mt::CloudArgs args) = 0;
  // The service's health answer within `limit`.
  virtual boost::asio::awaitable<std::expected<HealthAnswer, kavrel::mt::CloudMtError>> health_check(
      std::chrono::milliseconds limit) = 0;
};

// ---- the on-device translation bridge ----

enum class PairAvailability : std::uint8_t { Installed, Supported, Unsupported };
// "installed", "supported", "unsupported".
std::string_view word_of(PairAvailability availability) noexcept;

// Blocking calls: the handler runs them on the blocking pool.
class TranslationBridge {
 public:
  virtual ~TranslationBridge() = default;
  virtual std::expected<PairAvailability, kavrel::mt::AppleTranslationError> pair_status(
      const std::string& source, const std::string& target) = 0;
  // Downloads the pair.
  virtual std::expected<void, kavrel::mt::AppleTranslationError> prepare_pair(const std::string& source,
                                                                              const std::string& target) = 0;
};

// ---- the handler's context ----

struct MtServices {
  std::shared_ptr<CloudService> cloud;
  // The cloud client of the current endpoint set as a router calls it, and what is known of its
  // service's health (shared by every router that sends to it): for a road with a router of its
  // own. Empty where the engine has none.
  std::shared_ptr<kavrel::mt::CloudTranslator> cloud_client;
  std::function<std::shared_ptr<kavrel::mt::ServiceHealth>()> service_health;
  std::shared_ptr<TranslationBridge> bridge;
  RouterFactory make_router;
  // The quota hold the operations steer (the process-wide one in production).
  std::shared_ptr<kavrel::mt::QuotaHold> quota;
  RouterSlot router;
  // Keeps the host told of each change of the service's health ("mt-service-health"); none
  // where the engine tells nothing.
  std::shared_ptr<void> health_events;
};

// The engine's services before the real clients are connected: see the top.
std::shared_ptr<MtServices> production_mt_services();

}  // namespace kavrel::ops::mt
