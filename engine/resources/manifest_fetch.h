#pragma once
// Learning from the service which resources exist: the manifest client
// (authorised requests with one token refresh on 401, a retry loop with
// doubling waits, the cheap delta probe before the whole manifest, and the
// comparison with the manifest in force) and the sync that puts a new
// manifest in force, marks installed copies whose release changed Outdated
// (those of an unchanged release are recorded as checked against it, whatever
// date their entry now carries) and announces "resource:manifest-synced".
//
// Every manifest is checked before it is read: its body must carry a valid
// signature by the resource signing key (the header
// "X-Kavrel-Manifest-Signature", the minisign signature text in base64), and
// a manifest older than the one in force is refused (no rollback). The delta
// answer is only a hint whether to fetch the signed manifest; it is never
// trusted for content.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/crypto/minisign.h"
#include "core/http/response.h"
#include "engine/records/resource_manifest.h"
#include "engine/resources/resource_error.h"
#include "network/http_client.h"

namespace kavrel::runtime {
class Runtime;
}
namespace kavrel::host {
class NetworkMonitor;
}

namespace kavrel::resources {

class ResourceManagerCore;
class UrlManager;

inline constexpr std::string_view kManifestPath = "/api/v1/resources/manifest";
inline constexpr std::string_view kManifestSignatureHeader = "X-Kavrel-Manifest-Signature";

// The ids whose entries differ between two manifests: added, removed, or
// changed in any field (an address as much as a digest).
std::vector<std::string> changed_entries(const std::optional<ResourceManifest>& before, const ResourceManifest& after);

// The bearer token the engine holds for the service, and its refresh.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual boost::asio::awaitable<std::optional<std::string>> token() = 0;
  // True when a fresh token was obtained.
  virtual boost::asio::awaitable<bool> refresh() = 0;
};

struct ManifestChanges {
  std::vector<std::string> added;
  std::vector<std::string> updated;
  std::vector<std::string> removed;
  bool empty() const noexcept { return added.empty() && updated.empty() && removed.empty(); }
};

// A change set with the manifest it came from.
struct ManifestUpdate {
  ManifestChanges changes;
  ResourceManifest manifest;
};

// A transport failure as a resource error: the time-out, offline (no
// connection) or general network error.
ResourceError http_transport_error(const network::HttpError& error, std::uint64_t timeout_seconds);

// Entries added, updated (their "version" or "sha256" differs) and removed.
ManifestChanges diff_manifests(const ResourceManifest& current, const ResourceManifest& fresh);

struct ManifestFetcherConfig {
  std::string api_base;
  std::uint64_t timeout_seconds = 30;
  bool use_delta_sync = true;
  std::uint64_t retry_delay_ms = 500;
  std::uint32_t max_retries = 3;
  // The key that signs manifests; none: every manifest is refused.
  std::optional<crypto::PublicKey> signing_key;
};

class ManifestFetcher {
 public:
  // `client` sends every request; its request time-out should be timeout_seconds.
  ManifestFetcher(runtime::Runtime& rt, network::Client client, ManifestFetcherConfig config);

  const ManifestFetcherConfig& config() const noexcept { return config_; }
  runtime::Runtime& runtime() noexcept { return rt_; }
  void set_token_source(std::shared_ptr<TokenSource> source);
  bool delta_disabled() const noexcept { return delta_disabled_.load(); }

  boost::asio::awaitable<std::optional<std::string>> current_token();
  // Any status is an answer; only a transport failure is an error.
  boost::asio::awaitable<std::expected<http::Response, ResourceError>> send_authorized(std::string url,
                                                                                      std::optional<std::string> token,
                                                                                      bool delta = false);
  // One fetch with at most one token refresh, no retries; the body's
  // signature is checked before it is decoded.
  boost::asio::awaitable<std::expected<ResourceManifest, ResourceError>> fetch_manifest(std::string url);
  // fetch_manifest with the retry loop: what may pass is tried again after
  // doubling waits ("Retrying <what> fetch (attempt n/limit), waiting Nms").
  boost::asio::awaitable<std::expected<ResourceManifest, ResourceError>> fetch_manifest_retrying(std::string what,
                                                                                               std::string url);
  // None when nothing changed (by the delta probe, or the same entries and version).
  // `elsewhere`: `current` came from another service address than this
  // fetcher's, so its download addresses name a service that may serve nothing
  // now: no delta is asked, and the whole manifest comes back even with the
  // same entries and version.
  boost::asio::awaitable<std::expected<std::optional<ManifestUpdate>, ResourceError>> fetch_changes(
      std::optional<ResourceManifest> current, bool elsewhere = false);

 private:
  boost::asio::awaitable<std::expected<ManifestDelta, ResourceError>> fetch_delta(std::string url);
  template <class T, class Attempt>
  boost::asio::awaitable<std::expected<T, ResourceError>> with_retries(std::string_view what, Attempt attempt);
  // The answer after at most one refresh on 401.
  boost::asio::awaitable<std::expected<http::Response, ResourceError>> send_with_refresh(const std::string& url,
                                                                                        bool delta);

  runtime::Runtime& rt_;
  network::Client client_;
  ManifestFetcherConfig config_;
  std::shared_ptr<TokenSource> token_source_;
  std::atomic<bool> delta_disabled_{false};
};

// The sync: one at a time per manager, never while the engine is offline. The
// saved manifest records the service address it was fetched from; one saved
// from another address (or from before addresses were recorded) is never up
// to date: the whole manifest is fetched and put in force in its place. A
// manifest put in force takes back the installed folders of the resources it
// brings that the state table knows nothing of (all of them when it is the
// first: a start whose saved manifest was lost learns its resources here).
class ManifestSync {
 public:
  // `urls`, when given, forgets the cached address of every entry a new manifest changes.
  ManifestSync(ResourceManagerCore& core, ManifestFetcher& fetcher, std::shared_ptr<UrlManager> urls = nullptr)
      : core_(core), fetcher_(fetcher), urls_(std::move(urls)) {}
  void set_network_monitor(std::shared_ptr<host::NetworkMonitor> monitor);
  ManifestFetcher& fetcher() noexcept { return fetcher_; }
  // True when a network monitor is attached and says the engine is offline.
  bool offline() const;

  // None: another sync runs, the engine is offline, or nothing changed.
  boost::asio::awaitable<std::expected<std::optional<ManifestUpdate>, ResourceError>> sync_manifest();
  // As sync_manifest, but when another sync runs this one waits for it to end and then runs:
  // for a caller that needs the service's answer, not just some sync.
  boost::asio::awaitable<std::expected<std::optional<ManifestUpdate>, ResourceError>> sync_manifest_after_running();
  // Whether a sync runs now.
  bool running() const noexcept { return busy_.load(); }

 private:
  // The sync itself, once this caller holds busy_.
  boost::asio::awaitable<std::expected<std::optional<ManifestUpdate>, ResourceError>> run_sync();

  ResourceManagerCore& core_;
  ManifestFetcher& fetcher_;
  std::shared_ptr<UrlManager> urls_;
  std::shared_ptr<host::NetworkMonitor> network_monitor_;
  std::atomic<bool> busy_{false};
};

}  // namespace kavrel::resources
