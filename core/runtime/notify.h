#pragma once
// Notify: wakes tasks or threads waiting for "something changed".
//
// notify_one() wakes the longest waiting waiter, or, when nobody waits, stores a single permit that
// the next wait consumes at once; several notify_one() calls with nobody waiting still store only
// one permit. notify_waiters() wakes everybody waiting right now and stores nothing.
// Copies share the same state.

#include "core/runtime/cancellation.h"
#include "core/runtime/errors.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>

namespace kavrel::runtime {

namespace detail {
struct NotifyState;
}

class Notify {
 public:
  using Clock = std::chrono::steady_clock;

  Notify();

  void notify_one() const;
  void notify_waiters() const;

  boost::asio::awaitable<void> notified() const;
  boost::asio::awaitable<std::expected<void, WaitError>> notified(CancellationToken token) const;

  // Blocking waits for plain threads.
  void wait() const;
  std::expected<void, WaitError> wait(Clock::duration timeout) const;
  std::expected<void, WaitError> wait(const CancellationToken& token) const;

 private:
  std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace kavrel::runtime
