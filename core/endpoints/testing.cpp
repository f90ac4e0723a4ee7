#include "core/endpoints/detail/testing.h"

#include "core/endpoints/detail/state.h"

namespace kavrel::host::detail {

void reset_for_tests() noexcept {
  EndpointState& s = state();
  {
    std::unique_lock lock(s.override_lock);
    s.override_set.reset();
  }
  // The old source stays allocated: a caller may still hold its pointer.
  s.source.store(nullptr, std::memory_order_release);
  {
    std::lock_guard lock(s.check_lock);
    s.last_check.reset();
  }
  s.host_check_warned.store(false);
  s.gateway_warned.store(false);
}

}  // namespace kavrel::host::detail
