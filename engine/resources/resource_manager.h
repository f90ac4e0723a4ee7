#pragma once
// The engine's view of the resource store and its downloads: the session layer
// asks for model packages by resource id, queues background downloads and
// reads their states. The store itself lives behind this interface: the engine
// gives the session layer an `AcquiringResourceManager` (resource_acquire.h)
// over its manager's slot. `UnavailableResourceManager` answers every request
// with the "not available" error; test doubles derive from it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/cancellation.h"
#include "engine/records/language_pair.h"
#include "engine/resources/resource_error.h"

namespace kavrel::resources {

// The state of one resource in the store.
struct ResourceState {
  enum class Kind : std::uint8_t { Unknown, Available, Queued, Downloading, Verifying, Ready, Outdated, Error };
  Kind kind = Kind::Unknown;
  // Downloading and Verifying: the fraction done, 0..1.
  double progress = 0.0;
  // Downloading: bytes so far, the expected size (0 when unknown) and the current speed.
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t speed_bps = 0;
  // Outdated: the installed and the service's versions. Error: what failed.
  std::string local_version = {};
  std::string server_version = {};
  std::string message = {};
};

// Whether a resource in `kind` is on its way: queued, downloading or being checked.
constexpr bool in_download(ResourceState::Kind kind) noexcept {
  using Kind = ResourceState::Kind;
  return kind == Kind::Queued || kind == Kind::Downloading || kind == Kind::Verifying;
}

// A copy of the store's record of one resource.
struct ResourceRecord {
  std::string id;
  ResourceState state;
  std::optional<std::filesystem::path> installed_path;
};

struct AcquireRequest {
  std::string id;
  // A download that makes no progress this long fails.
  std::chrono::seconds stall_timeout{60};
  // How long the request may wait in the queue before it gives up; none: no cap.
  std::optional<std::chrono::seconds> queue_wait_cap;
  // Asked of an installed copy before it counts as ready; none: installed is ready.
  std::function<bool(const std::filesystem::path&)> ready;
  // Download again even when a copy is installed.
  bool force_fresh = false;
  // Cancelled when the caller no longer waits: the acquisition ends at its next look (within its
  // poll), letting go of its locks; a download it submitted runs on. None: it runs to its end.
  std::optional<runtime::CancellationToken> withdrawn;
};

enum class QueueOutcome : std::uint8_t { Queued, AlreadyReady, AlreadyInProgress };

// What the catalogue says of a resource it lists, for the words a player reads about it.
struct CatalogueListing {
  std::string display_name;
  // Where its files are installed.
  std::filesystem::path install_path;
  // Why its installed copy stopped counting as installed (its files removed while the engine
  // ran); none when it never went or is installed again.
  std::optional<std::string> removed;
};

class ResourceManager {
 public:
  virtual ~ResourceManager() = default;
  // Syncs the manifest when needed, downloads, verifies, and answers the installed path.
  virtual boost::asio::awaitable<std::expected<std::filesystem::path, AcquireError>> acquire(AcquireRequest request) = 0;
  // Queues a download unless the resource is ready; answers whether one was queued.
  virtual boost::asio::awaitable<std::expected<bool, AcquireError>> acquire_in_background(std::string id) = 0;
  // Records a background acquire and starts it unless the resource is ready.
  virtual boost::asio::awaitable<std::expected<QueueOutcome, AcquireError>> queue_acquire(std::string id) = 0;
  // The resource's current state; none when the store holds no such resource.
  virtual boost::asio::awaitable<std::optional<ResourceState>> is_ready(std::string id) = 0;
  // True when the installed copy fails the size recorded beside it; an unreadable record counts as intact.
  virtual boost::asio::awaitable<bool> failed_size_check(std::string id) = 0;
  // A copy of the resource's record, or none.
  virtual std::optional<ResourceRecord> get_resource(std::string_view id) const = 0;
  // Whether the catalogue lists the resource (a resource with a record counts as listed).
  virtual bool listed(std::string_view id) const { return get_resource(id).has_value(); }
  // Whether the catalogue's list of resources is known here, so that a resource it does not list
  // is known not to exist (rather than not yet heard of).
  virtual bool catalogue_known() const { return false; }
  // The catalogue's listing of the resource; none when it does not list it (or is not known).
  virtual std::optional<CatalogueListing> listing(std::string_view) const { return std::nullopt; }
  // The language pairs the catalogue lists for the cloud translation service (a pair outside them
  // is one it does not offer); none when it lists none, or is not known.
  virtual std::optional<std::vector<LanguagePair>> service_pairs() const { return std::nullopt; }
  // Every installed resource whose files were removed stops counting as installed (and is fetched
  // again), before a start looks at what it has.
  virtual boost::asio::awaitable<void> forget_gone_copies() { co_return; }
};

inline constexpr std::string_view kResourcesNotAvailableText = "the resource store is not available in this engine";

// Every request fails with NotAvailable; queries answer "no such resource". Test doubles derive
// from it and answer only what they script.
class UnavailableResourceManager : public ResourceManager {
 public:
  boost::asio::awaitable<std::expected<std::filesystem::path, AcquireError>> acquire(AcquireRequest request) override;
  boost::asio::awaitable<std::expected<bool, AcquireError>> acquire_in_background(std::string id) override;
  boost::asio::awaitable<std::expected<QueueOutcome, AcquireError>> queue_acquire(std::string id) override;
  boost::asio::awaitable<std::optional<ResourceState>> is_ready(std::string id) override;
  boost::asio::awaitable<bool> failed_size_check(std::string id) override;
  std::optional<ResourceRecord> get_resource(std::string_view id) const override;
};

}  // namespace kavrel::resources
