#pragma once
// The download road of one resource: a usable address from its manifest entry
// (fixed, signed and expiring, or handed out by the service; cached), vetted
// before use (https on the service's domain only, no user name), the
// submission to the downloader, and the downloader's reports turned into
// resource states. A finished download is checked against the entry's
// SHA-256 (and, for native code, its signature) before it is installed,
// sealed and marked Ready. An entry whose install path would be the
// quarantine is refused outright, never downloaded.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/crypto/minisign.h"
#include "core/contract/resource_records.h"
#include "core/json/timestamp.h"
#include "engine/download/event_handler.h"
#include "engine/records/resource_manifest.h"
#include "engine/resources/resource_error.h"
#include "network/http_client.h"

namespace kavrel::runtime {
class Runtime;
}
namespace kavrel::download {
class DownloadEngine;
}

namespace kavrel::resources {

class ResourceManagerCore;

inline constexpr std::string_view kDownloadProgressEvent = "resource:download-progress";
inline constexpr std::string_view kResourceErrorEvent = "resource:error";

struct CachedUrl {
  std::string url;
  json::Timestamp stored_at;
  std::optional<json::Timestamp> expires_at;
};

class UrlManager {
 public:
  UrlManager(runtime::Runtime& rt, network::Client client, std::string api_base, std::uint64_t timeout_seconds,
             std::int64_t lifetime_seconds = 3600);

  // A cached address still good for more than five minutes and stored within the lifetime.
  std::optional<std::string> cached_url(std::string_view id) const;
  void store_url(std::string id, std::string url, std::optional<json::Timestamp> expires_at);
  // Drops the id's cached address (the downloader found it refused or expired).
  void forget(std::string_view id);
  boost::asio::awaitable<std::expected<std::string, ResourceError>> download_url(std::string id, UrlConfig config);

  // Test hook: the clock the freshness rules read.
  void set_clock(std::function<json::Timestamp()> now) { now_ = std::move(now); }

 private:
  boost::asio::awaitable<std::expected<std::string, ResourceError>> generate(std::string id, std::string endpoint);
  boost::asio::awaitable<std::expected<std::string, ResourceError>> refresh(std::string id, std::string endpoint);
  std::string endpoint_url(const std::string& endpoint) const;

  runtime::Runtime& rt_;
  network::Client client_;
  std::string api_base_;
  std::uint64_t timeout_seconds_;
  std::int64_t lifetime_seconds_;
  std::function<json::Timestamp()> now_ = [] { return json::Timestamp::now(); };
  mutable std::shared_mutex lock_;
  std::map<std::string, CachedUrl, std::less<>> cache_;
};

// Nothing, or "Download failed for <id>: Resolved download URL is not ..." .
std::expected<void, ResourceError> check_download_url(std::string_view id, std::string_view url);

// The last path segment of an address when it is a plain file name.
std::optional<std::string> file_name_from_url(std::string_view url);

// Hands a resource to the downloader (`engine` may be null: not started).
// Records Pending, or Error with the reason; does not wait for the download.
boost::asio::awaitable<std::expected<void, ResourceError>> download_resource(ResourceManagerCore& core,
                                                                             UrlManager& urls,
                                                                             download::DownloadEngine* engine,
                                                                             std::string id);

// The downloader's reports for the resource manager.
class ResourceDownloadHandler final : public download::DownloadEventHandler {
 public:
  // `signing_key` checks native code (none: native code is refused).
  ResourceDownloadHandler(ResourceManagerCore& core, runtime::Runtime& rt, std::shared_ptr<UrlManager> urls,
                          std::optional<crypto::PublicKey> signing_key);

  boost::asio::awaitable<void> on_started(std::string key, std::uint64_t expected_size, bool resumed) override;
  boost::asio::awaitable<void> on_progress(std::string key, download::DownloadProgress progress) override;
  boost::asio::awaitable<void> on_completed(std::string key, download::DownloadResult result) override;
  boost::asio::awaitable<void> on_failed(std::string key, std::string error_text, std::uint32_t attempts) override;
  boost::asio::awaitable<void> on_cancelled(std::string key) override;
  boost::asio::awaitable<std::expected<download::UrlRefresh, download::DownloadError>> on_url_refresh_needed(
      std::string key) override;
  boost::asio::awaitable<void> on_storage_error(std::string key, std::string text) override;
  boost::asio::awaitable<void> on_worker_progress(std::string key, std::uint64_t bytes_done,
                                                  std::uint64_t bytes_total) override;

 private:
  boost::asio::awaitable<void> set_state(std::string key, ops::records::ResourceState state);
  boost::asio::awaitable<void> fail(std::string key, std::string message, bool recoverable);

  ResourceManagerCore& core_;
  runtime::Runtime& rt_;
  std::shared_ptr<UrlManager> urls_;
  std::optional<crypto::PublicKey> signing_key_;
};

}  // namespace kavrel::resources
