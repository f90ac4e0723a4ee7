/*
 * Supplies the words and failure texts the translation operations report, the one-time filling of
 * the router slot, and a set of services that works with no real client behind it. In that set the
 * cloud and bridge calls return fixed errors, while the router still reports reachability from a
 * network monitor and its own breaker. The set's factory makes such a router from a setup, and the
 * slot keeps the first one stored.
 */
#include "engine/ops/handlers/mt_services.h"

#include <atomic>

#include <fmt/format.h>

#include "core/log/log.h"
#include "core/log/redacted.h"
#include "engine/host/network_monitor.h"
#include "engine/mt/quota_hold.h"

namespace kavrel::ops::mt {

namespace km = kavrel::mt;

std::string_view lower_name(WsState state) noexcept {
  switch (state) {
    case WsState::Disconnected: return "disconnected";
    case WsState::Connecting: return "connecting";
    case WsState::Connected: return "connected";
    case WsState::Reconnecting: return "reconnecting";
    case WsState::LocalFallback: return "localfallback";
  }
  // Reached only by a value outside the enumerators. Keeping it after the switch, with no default
  // case, lets a compiler warn when a new state has no word.
  return "disconnected";
}

std::string_view lower_name(km::Circuit circuit) noexcept {
  switch (circuit) {
    case km::Circuit::Closed: return "closed";
    case km::Circuit::Open: return "open";
    case km::Circuit::HalfOpen: return "halfopen";
  }
  return "closed";
}

std::string_view word_of(PairAvailability availability) noexcept {
  switch (availability) {
    case PairAvailability::Installed: return "installed";
    case PairAvailability::Supported: return "supported";
    case PairAvailability::Unsupported: return "unsupported";
  }
  return "unsupported";
}

std::string failure_text(const TranslateFailure& failure) {
  // The generic lambda compiles only while every alternative of the variant has a text() that
  // gives a string.
  return std::visit([](const auto& e) { return e.text(); }, failure);
}

std::string loggable_failure(const TranslateFailure& failure) {
  if (const auto* cloud = std::get_if<km::CloudMtError>(&failure)) return km::loggable(*cloud);
  // With two alternatives, not being a CloudMtError means this is an MtError. A third alternative
  // would make this get throw std::bad_variant_access, so it needs its own branch first.
  const auto& routed = std::get<km::MtError>(failure);
  // A cloud failure the router wrapped may quote what the service sent.
  if (routed.kind == km::MtError::Kind::CloudMt) return fmt::format("Cloud MT error: {}", log::Redacted(routed.detail));
  return routed.text();
}

// The check and the store share one exclusive lock, so of two simultaneous calls only one runs
// make(). Because make() runs under that lock, it must not read or write this slot: the mutex is
// not recursive. When make() returns null the slot stays empty, the result is false, and a later
// call tries again.
bool RouterSlot::fill_once(const std::function<std::shared_ptr<Router>()>& make) {
  std::unique_lock lock(m_);
  if (router_) return false;
  router_ = make();
  return router_ != nullptr;
}

namespace {

// The router "mt.init" builds while the translation router proper is not
// connected: it knows reachability from the engine's network monitor and
// keeps the two breakers and the WebSocket switch, but holds no WebSocket
// client and no local model.
class BareRouter final : public Router {
 public:
  explicit BareRouter(std::shared_ptr<host::NetworkMonitor> monitor) : monitor_(std::move(monitor)) {}

  void set_network_monitor(std::shared_ptr<host::NetworkMonitor> monitor) override {
    // The monitor can be swapped while another thread is in reachability(), so both sides use the
    // atomic shared_ptr functions. A plain assignment here would be a data race.
    std::atomic_store(&monitor_, std::move(monitor));
  }
  RouterReachability reachability() const override {
    // One load serves the whole call: the local reference keeps the monitor alive, and both of its
    // questions go to the same object even if it is replaced meanwhile.
    const auto monitor = std::atomic_load(&monitor_);
    RouterReachability r;
    // No monitor counts as online. A monitor that is online but forced offline gives false.
    r.online = !monitor || (monitor->online() && !monitor->force_offline());
    // Only Open is reported; a HalfOpen breaker leaves the flag false. local_mt_ready keeps its
    // default of false, as this router has no local model.
    r.http_circuit_open = http_breaker_.snapshot().circuit == km::Circuit::Open;
    return r;
  }
  std::shared_ptr<WebSocketClient> websocket() const override { return nullptr; }
  km::Circuit websocket_circuit() const override { return ws_breaker_.snapshot().circuit; }
  void reset_websocket_circuit() override { ws_breaker_.reset(); }
  void set_websocket_enabled(bool enabled) override {
    websocket_enabled_.store(enabled);
    log::info("WebSocket MT enabled: {}", enabled);
  }

 private:
  std::shared_ptr<host::NetworkMonitor> monitor_;
  km::CircuitBreaker http_breaker_{km::kHttpBreaker};
  km::CircuitBreaker ws_breaker_{km::kWebSocketBreaker};
  std::atomic<bool> websocket_enabled_{false};
};

// No cloud client is connected: never configured, so "mt.translate" answers
// not_configured before it would call translate().
class UnconfiguredCloud final : public CloudService {
 public:
  bool configured() const override { return false; }
  boost::asio::awaitable<std::expected<CloudText, TranslateFailure>> translate(km::CloudArgs) override {
    // As a coroutine, this yields the error when awaited, not when called.
    co_return std::unexpected(TranslateFailure(km::CloudMtError(km::CloudMtError::Kind::NotAuthenticated)));
  }
  boost::asio::awaitable<std::expected<HealthAnswer, km::CloudMtError>> health_check(
      std::chrono::milliseconds) override {
    co_return std::unexpected(km::CloudMtError(km::CloudMtError::Kind::ServiceUnavailable));
  }
};

// This platform has no on-device translation framework.
class AbsentBridge final : public TranslationBridge {
 public:
  std::expected<PairAvailability, km::AppleTranslationError> pair_status(const std::string&,
                                                                         const std::string&) override {
    return std::unexpected(km::AppleTranslationError(km::AppleTranslationError::Kind::NotAvailable));
  }
  std::expected<void, km::AppleTranslationError> prepare_pair(const std::string&, const std::string&) override {
    return std::unexpected(km::AppleTranslationError(km::AppleTranslationError::Kind::NotAvailable));
  }
};

}  // namespace

// Each call makes a separate set with its own empty router slot, but every set shares the one
// global quota hold. The cloud_client, service_health and health_events members stay empty, so
// users of them must check first.
std::shared_ptr<MtServices> production_mt_services() {
  auto services = std::make_shared<MtServices>();
  services->cloud = std::make_shared<UnconfiguredCloud>();
  services->bridge = std::make_shared<AbsentBridge>();
  services->make_router = [](const RouterSetup& setup) -> std::shared_ptr<Router> {
    return std::make_shared<BareRouter>(setup.network_monitor);
  };
  services->quota = km::QuotaHold::global();
  return services;
}

}  // namespace kavrel::ops::mt
