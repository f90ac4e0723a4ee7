/*
 * Keeps items in a map under one mutex, which each public method takes for its whole run. The four
 * keychain operations first count the call, then return the scripted failure if one is set, and
 * only then touch the items, so failed calls are counted but change nothing.
 */
#include "platform/keychain/keychain.h"

namespace kavrel::platform::keychain {

namespace {
// The pair keeps the two names apart: ("ab", "c") and ("a", "bc") are different items.
std::pair<std::string, std::string> key_of(std::string_view service, std::string_view account) {
  return {std::string(service), std::string(account)};
}
}  // namespace

std::expected<std::optional<std::string>, Error> MemoryKeychain::get(std::string_view service,
                                                                     std::string_view account) {
  std::lock_guard lock(mutex_);
  ++calls_.get;
  if (failure_) return std::unexpected(*failure_);
  auto it = items_.find(key_of(service, account));
  // An empty optional inside a successful result: a missing item is not an error.
  if (it == items_.end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}

std::expected<void, Error> MemoryKeychain::set(std::string_view service, std::string_view account,
                                               std::string_view secret) {
  std::lock_guard lock(mutex_);
  ++calls_.set;
  if (failure_) return std::unexpected(*failure_);
  items_[key_of(service, account)] = std::string(secret);
  return {};
}

std::expected<bool, Error> MemoryKeychain::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  ++calls_.remove;
  if (failure_) return std::unexpected(*failure_);
  // erase returns the number of items removed, 0 or 1 here.
  return items_.erase(key_of(service, account)) > 0;
}

std::expected<void, Error> MemoryKeychain::check_writable() {
  std::lock_guard lock(mutex_);
  ++calls_.check_writable;
  if (failure_) return std::unexpected(*failure_);
  return {};
}

void MemoryKeychain::fail_with(Error error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

void MemoryKeychain::clear_failure() {
  std::lock_guard lock(mutex_);
  failure_.reset();
}

std::optional<std::string> MemoryKeychain::peek(std::string_view service, std::string_view account) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(key_of(service, account));
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

// Returns a copy, so the counts do not move while a test compares them.
MemoryKeychain::Calls MemoryKeychain::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace kavrel::platform::keychain
