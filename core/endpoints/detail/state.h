#pragma once
// The process-wide endpoint state behind host::endpoints. Shared only by
// endpoints.cpp and the test reset in testing.cpp.

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "core/endpoints/endpoints.h"

namespace kavrel::host::detail {

using EndpointSource = std::function<SdkEndpoints()>;

struct CheckedSet {
  SdkEndpoints endpoints;
  bool verdict = false;
};

struct EndpointState {
  std::shared_mutex override_lock;
  std::optional<SdkEndpoints> override_set;

  // Set once; a source is never freed, so readers need no lock.
  std::atomic<const EndpointSource*> source{nullptr};

  std::mutex check_lock;
  std::optional<CheckedSet> last_check;

  std::atomic<bool> host_check_warned{false};
  std::atomic<bool> gateway_warned{false};
};

EndpointState& state() noexcept;

}  // namespace kavrel::host::detail
