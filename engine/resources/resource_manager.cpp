/*
 * Implements the resource manager that has no store: requests fail with one common error, and
 * queries answer as for a resource nobody knows. No call waits on anything or keeps state.
 */
#include "engine/resources/resource_manager.h"

namespace kavrel::resources {

namespace {
// The resource id stays empty, so the error does not tell which request failed.
AcquireError not_available() {
  AcquireError e;
  e.kind = AcquireError::Kind::NotAvailable;
  e.text = std::string(kResourcesNotAvailableText);
  return e;
}
}  // namespace

boost::asio::awaitable<std::expected<std::filesystem::path, AcquireError>> UnavailableResourceManager::acquire(
    AcquireRequest /*request*/) {
  co_return std::unexpected(not_available());
}

boost::asio::awaitable<std::expected<bool, AcquireError>> UnavailableResourceManager::acquire_in_background(
    std::string /*id*/) {
  co_return std::unexpected(not_available());
}

boost::asio::awaitable<std::expected<QueueOutcome, AcquireError>> UnavailableResourceManager::queue_acquire(
    std::string /*id*/) {
  co_return std::unexpected(not_available());
}

// No value means no such resource, which differs from a state of kind Unknown.
boost::asio::awaitable<std::optional<ResourceState>> UnavailableResourceManager::is_ready(std::string /*id*/) {
  co_return std::nullopt;
}

boost::asio::awaitable<bool> UnavailableResourceManager::failed_size_check(std::string /*id*/) { co_return false; }

std::optional<ResourceRecord> UnavailableResourceManager::get_resource(std::string_view /*id*/) const {
  return std::nullopt;
}

}  // namespace kavrel::resources
