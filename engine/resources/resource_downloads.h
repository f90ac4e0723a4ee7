#pragma once
// The download road of one resource: a usable address from its manifest entry
// (fixed, signed and expiring, or handed out by the service; cached), vetted
// before use (https on the service's domain only, no user name), the
// submission to the downloader, and the downloader's reports turned into
// resource states. A finished download is checked against the entry's
// SHA-256 (and, for native code, its signature) before it is installed,
// sealed and marked Ready. An entry whose install path would be the
// quarantine is refused outright, never downloaded.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/contract/events.h"
#include "core/contract/resource_records.h"
#include "core/crypto/minisign.h"
#include "core/json/timestamp.h"
#include "core/runtime/async_mutex.h"
#include "engine/download/event_handler.h"
#include "engine/models/integrity.h"
#include "engine/resources/bundle_copies.h"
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

inline constexpr std::string_view kReloadHotwordsEvent = events::kTrayReloadHotwords;

// The packages of runtime libraries. Their libraries are used from the sealed
// install itself; nothing is ever copied beside the executable.
inline constexpr std::string_view kRuntimeLibraryPackages[] = {"runtime/onnxruntime-directml-win-x64",
                                                               "runtime/sherpa-onnx-directml-win-x64"};

// The library files (".dll" or ".so", any letter case) at the top of a runtime
// package's install, counted once the install matches its seal: they take
// effect from there at the next start. Nothing is copied. An error when the
// install has no seal or no longer matches it.
std::expected<std::size_t, std::string> stage_runtime_libraries(const std::filesystem::path& install);

// One dictionary file of a hotword pack as the sealer at rest reports it.
struct SealedDictionary {
  std::string path;  // relative to the pack folder
  std::string sha256_before;
  std::string sha256_after;
  std::uint64_t size = 0;  // after
  bool rewritten = false;
};
using DictionarySealer =
    std::function<std::expected<std::vector<SealedDictionary>, std::string>(const std::filesystem::path& folder)>;
// The process's sealer of hotword dictionaries (the hotword service installs
// it); none installed: sealing answers that it is not available, and the pack
// is installed as downloaded.
void set_dictionary_sealer(DictionarySealer sealer);
std::expected<std::vector<SealedDictionary>, std::string> seal_dictionaries_at_rest(const std::filesystem::path& folder);
// Seals the dictionaries of an installed hotword pack at rest and keeps an existing sidecar in
// step with what was rewritten; the number of files rewritten. Never fails: without a sealer,
// or when sealing fails, the pack stays as it is (0).
boost::asio::awaitable<std::size_t> seal_hotword_pack(runtime::Runtime& rt, const std::string& key,
                                                     const std::filesystem::path& install);
// Gives each recorded file that a rewritten dictionary replaced (same path,
// digest before equal ignoring case) its new size and digest; the number changed.
std::size_t apply_sealed_dictionaries(models::integrity::IntegrityRecord& record,
                                      const std::vector<SealedDictionary>& files);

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
// A usable copy shipped with the application (found in `places`; none: the
// running process's) makes it Ready without a download, unless the resource
// is Outdated. Required entries wait for a transfer slot before the others.
boost::asio::awaitable<std::expected<void, ResourceError>> download_resource(
    ResourceManagerCore& core, UrlManager& urls, download::DownloadEngine* engine, std::string id,
    std::optional<BundlePlaces> places = std::nullopt);

// Hands every installed copy whose manifest entry is a newer release (Outdated) to the
// downloader, as download_resource does; each serves as it is until its new release is installed
// in its place. The ids queued; one that could not be is logged.
boost::asio::awaitable<std::vector<std::string>> download_updates(ResourceManagerCore& core, UrlManager& urls,
                                                                  download::DownloadEngine* engine);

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

  // How long hotword installs must pause before one reload is asked for (2 s).
  void set_hotword_settle(std::chrono::milliseconds settle) noexcept { hotword_settle_ = settle; }

 private:
  // Asks the host for one hotword reload once no other hotword install follows within the settle time.
  void schedule_hotword_reload(const std::string& key);
  boost::asio::awaitable<void> set_state(std::string key, ops::records::ResourceState state);
  boost::asio::awaitable<void> fail(std::string key, std::string message, bool recoverable);
  // The lock of one install folder: resources that share a folder (a language model and its
  // "lodr" and "v2" companions) install and seal it one after the other.
  std::shared_ptr<runtime::AsyncMutex<bool>> folder_lock(const std::filesystem::path& install);

  ResourceManagerCore& core_;
  runtime::Runtime& rt_;
  std::shared_ptr<UrlManager> urls_;
  std::optional<crypto::PublicKey> signing_key_;
  std::shared_ptr<std::atomic<std::uint64_t>> hotword_installs_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::chrono::milliseconds hotword_settle_{2000};
  std::mutex folder_locks_mutex_;
  std::map<std::string, std::weak_ptr<runtime::AsyncMutex<bool>>> folder_locks_;
};

}  // namespace kavrel::resources
