#pragma once
// The download engine: downloads submitted by resource key, at most
// `max_concurrent` transferring at once, each run through the worker with
// retries, back-off, address refresh and cancellation; the outcome reaches the
// owner through its DownloadEventHandler.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/download/download_config.h"
#include "engine/download/download_error.h"
#include "engine/download/download_task.h"
#include "engine/download/resume.h"

namespace kavrel::runtime {
class Runtime;
}
namespace kavrel::network {
class ClientBuilder;
}

namespace kavrel::download {

class DownloadEventHandler;

// The back-off before the next attempt: multiplier^attempts × base, capped,
// plus up to a quarter more (`jitter` in [0, 1)).
std::uint64_t retry_delay_ms(const DownloadConfig& config, const DownloadError& error, std::uint32_t attempts,
                             double jitter);

class DownloadEngine {
 public:
  // Checks the settings and builds the engine's HTTP client from `builder`
  // (the shared builder when none) with the connect time-out and the redirect
  // rule. `rt` runs every download and outlives the engine.
  static std::expected<std::unique_ptr<DownloadEngine>, DownloadError> create(
      runtime::Runtime& rt, DownloadConfig config, std::shared_ptr<DownloadEventHandler> handler);
  static std::expected<std::unique_ptr<DownloadEngine>, DownloadError> create(
      runtime::Runtime& rt, DownloadConfig config, std::shared_ptr<DownloadEventHandler> handler,
      const network::ClientBuilder& builder);

  // Cancels every download still running; they end on their own. Downloads
  // still waiting for a transfer slot end at once, without a word to the
  // handler (whose owner may be going too).
  ~DownloadEngine();
  DownloadEngine(const DownloadEngine&) = delete;
  DownloadEngine& operator=(const DownloadEngine&) = delete;

  // Creates the downloads folder and accepts submissions from then on.
  boost::asio::awaitable<std::expected<void, DownloadError>> start();
  // Registers the download and starts its task; EngineNotStarted before
  // start(), AlreadyDownloading while the key has a download that has not ended.
  boost::asio::awaitable<std::expected<void, DownloadError>> submit(DownloadTask task);
  // Cancels the key's download without waiting for it to stop.
  boost::asio::awaitable<std::expected<void, DownloadError>> cancel(std::string resource_key);
  // Removes partial downloads untouched for more than `max_age_days` (the
  // configured age when none).
  boost::asio::awaitable<std::expected<StaleSweep, DownloadError>> cleanup_stale_partials(
      std::optional<std::uint32_t> max_age_days = std::nullopt);

  // Whether the key has a download that has not ended (queued or transferring).
  bool is_active(const std::string& resource_key) const;
  // Downloads that have not ended.
  std::size_t active_count() const;

  struct Shared;

 private:
  explicit DownloadEngine(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace kavrel::download
