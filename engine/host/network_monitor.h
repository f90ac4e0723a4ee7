#pragma once
// Whether the service can be reached: a health probe of the API with
// retries, whose verdict is reused for a while, and the developer switch that
// makes the engine behave as if the network were gone. One per engine.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/host/time_source.h"
#include "network/http_client.h"

namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::host {

struct NetworkMonitorConfig {
  // Empty: the current API base followed by "/api/health".
  std::string health_url;
  std::chrono::milliseconds timeout{5000};
  std::chrono::milliseconds retry_delay{1000};
  std::chrono::milliseconds cache_time{30000};
  // Probes after the first one.
  std::uint32_t retries = 2;
  std::shared_ptr<TimeSource> time = system_time();
  // Where probes run; null: the engine's process runtime.
  runtime::Runtime* runtime = nullptr;
};

class NetworkMonitor {
 public:
  enum Status : std::uint8_t { Online = 0, Offline = 1, Checking = 2 };

  // Fails only when no HTTP client can be built at all.
  static std::expected<std::shared_ptr<NetworkMonitor>, std::string> create(NetworkMonitorConfig config = {});

  // The cached status while the last check is younger than the cache time (Checking while one
  // runs); otherwise probes and returns the new verdict.
  boost::asio::awaitable<std::uint8_t> check();

  bool online() const noexcept { return online_.load(); }
  bool force_offline() const noexcept { return force_offline_.load(); }
  std::uint8_t status() const;
  // The next check probes at once.
  void clear_last_check();
  void set_force_offline(bool on);

 private:
  NetworkMonitor(NetworkMonitorConfig config, network::Client client);
  boost::asio::awaitable<bool> probe();
  std::string health_url() const;

  const NetworkMonitorConfig config_;
  const network::Client client_;
  mutable std::shared_mutex last_check_lock_;
  std::optional<TimeSource::Duration> last_check_;
  mutable std::shared_mutex status_lock_;
  std::uint8_t status_ = Online;
  std::atomic<bool> online_{true};
  std::atomic<bool> force_offline_{false};
};

}  // namespace kavrel::host

namespace kavrel::network {
// The developer switch of `monitor`.
void set_force_offline(host::NetworkMonitor& monitor, bool on);
}  // namespace kavrel::network
