/*
 * Tells whether a health URL can be reached, by sending HTTP requests and reusing the verdict for
 * cache_time. check claims the time window in last_check_, publishes Checking, probes with
 * retries, then stores the verdict in online_ and status_. last_check_ and status_ have a lock
 * each, and neither lock is held while the coroutine is suspended. set_force_offline overwrites
 * the verdict directly, and switching it off also clears the window.
 */
#include "engine/host/network_monitor.h"

#include <mutex>

#include "core/endpoints/endpoints.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "engine/host/runtime_handle.h"

namespace kavrel::host {

// When the client cannot be built with the configured timeout, a second attempt uses the builder's
// defaults; an error is returned if that fails too. A missing time source is filled in here
// because check uses config_.time without a null test.
std::expected<std::shared_ptr<NetworkMonitor>, std::string> NetworkMonitor::create(NetworkMonitorConfig config) {
  auto client = network::client_builder().timeout(config.timeout).build();
  if (!client) client = network::client_builder().build();
  if (!client) return std::unexpected("Failed to create HTTP client: " + client.error().message);
  if (!config.time) config.time = system_time();
  return std::shared_ptr<NetworkMonitor>(new NetworkMonitor(std::move(config), std::move(*client)));
}

NetworkMonitor::NetworkMonitor(NetworkMonitorConfig config, network::Client client)
    : config_(std::move(config)), client_(std::move(client)) {}

std::string NetworkMonitor::health_url() const {
  return config_.health_url.empty() ? api_base() + "/api/health" : config_.health_url;
}

std::uint8_t NetworkMonitor::status() const {
  std::shared_lock r(status_lock_);
  return status_;
}

void NetworkMonitor::clear_last_check() {
  std::unique_lock w(last_check_lock_);
  last_check_.reset();
}

// A status of 204 passes, while 301 or a failed request gives false. With neither a configured nor
// a global runtime, the result is false and nothing is sent.
boost::asio::awaitable<bool> NetworkMonitor::probe() {
  network::Request request;
  request.url = health_url();
  runtime::Runtime* rt = config_.runtime ? config_.runtime : global();
  if (!rt) co_return false;
  auto answer = co_await client_.send_async(*rt, std::move(request));
  co_return answer && answer->status >= 200 && answer->status <= 299;
}

boost::asio::awaitable<std::uint8_t> NetworkMonitor::check() {
  const TimeSource::Duration started = config_.time->monotonic();
  {
    std::shared_lock r(last_check_lock_);
    if (last_check_ && started - *last_check_ < config_.cache_time) {
      r.unlock();
      co_return status();
    }
  }
  {
    std::unique_lock w(last_check_lock_);
    // Another check may have passed the test at the same moment: only one probes.
    if (last_check_ && started - *last_check_ < config_.cache_time) {
      w.unlock();
      co_return status();
    }
    // Stamped before probing, so the window runs from the start of the check. Callers arriving
    // meanwhile return early and may get Checking as their result.
    last_check_ = started;
  }
  {
    std::unique_lock w(status_lock_);
    status_ = Checking;
  }
  std::uint32_t attempts = 0;
  bool ok = false;
  for (;;) {
    ++attempts;
    ok = co_await probe();
    // `retries` counts the extra attempts: with 2, up to 3 probes run with 2 delays between them.
    if (ok || attempts > config_.retries) break;
    co_await config_.time->sleep(config_.retry_delay);
  }
  online_.store(ok);
  const std::uint8_t verdict = ok ? Online : Offline;
  {
    std::unique_lock w(status_lock_);
    status_ = verdict;
  }
  if (!ok) log::warn("Network status: Offline (health check failed after {} attempts)", attempts);
  co_return verdict;
}

void NetworkMonitor::set_force_offline(bool on) {
  force_offline_.store(on);
  if (on) {
    log::info("[DEV MODE] Force offline enabled - simulating network disconnection");
    online_.store(false);
    std::unique_lock w(status_lock_);
    status_ = Offline;
    return;
  }
  log::info("[DEV MODE] Force offline disabled - resuming normal network detection");
  online_.store(true);
  {
    std::unique_lock w(status_lock_);
    status_ = Online;
  }
  // With the old stamp kept, a check still inside cache_time would return the Online set just
  // above without a probe.
  clear_last_check();
}

}  // namespace kavrel::host

namespace kavrel::network {
void set_force_offline(host::NetworkMonitor& monitor, bool on) { monitor.set_force_offline(on); }
}  // namespace kavrel::network
