#include "core/runtime/work_count.h"

#include <mutex>

#include "core/runtime/cancellation.h"
#include "core/runtime/notify.h"

namespace kavrel::runtime {

namespace detail {
struct WorkCountState {
  std::mutex m;
  int held = 0;
  Notify idle;
};
}  // namespace detail

WorkCount::WorkCount() : state_(std::make_shared<detail::WorkCountState>()) {}

WorkCount::Share WorkCount::share() const {
  {
    std::lock_guard lock(state_->m);
    state_->held += 1;
  }
  // The share keeps the state alive: a task may outlive the WorkCount it was counted by.
  return Share(static_cast<const void*>(state_.get()), [state = state_](const void*) {
    bool last = false;
    {
      std::lock_guard lock(state->m);
      last = --state->held == 0;
    }
    if (last) state->idle.notify_one();  // a permit when nobody waits yet
  });
}

int WorkCount::outstanding() const {
  std::lock_guard lock(state_->m);
  return state_->held;
}

// The last release leaves a permit when nobody waits, so a release between a check and the wait
// still wakes the wait; a waiter that finds the work drained passes the wake-up on to the next.
boost::asio::awaitable<bool> WorkCount::drained(std::chrono::steady_clock::duration limit) const {
  auto state = state_;
  const CancellationToken until = CancellationToken::timeout_after(limit);
  while (outstanding() != 0) {
    auto woken = state->idle.notified(until);
    if (!(co_await std::move(woken))) co_return outstanding() == 0;
  }
  state->idle.notify_one();
  co_return true;
}

bool WorkCount::wait_drained(std::chrono::steady_clock::duration limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (outstanding() != 0) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero() || !state_->idle.wait(left)) return outstanding() == 0;
  }
  state_->idle.notify_one();
  return true;
}

}  // namespace kavrel::runtime
