/*
 * Implements the lock as one flag and a waiter queue, both guarded by a short-held std::mutex. The
 * coroutine and blocking paths share take_or_queue() and differ only in how they wait. A release
 * either wakes one claimed waiter as the new owner or, with none left, clears the flag.
 */
#include "core/runtime/async_mutex.h"

#include "core/runtime/detail/waiter.h"

namespace kavrel::runtime::detail {

struct MutexCore::Impl : std::enable_shared_from_this<Impl> {
  std::mutex m;
  bool locked = false;
  WaitQueue waiters;

  void unlock() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(m);
      // Ownership passes straight to the first waiter that can still take it.
      next = waiters.claim_one();
      // On a hand-over `locked` stays true: if A unlocks while B is queued, try_lock() keeps
      // failing until B releases with no claimable waiter left.
      if (!next) locked = false;
    }
    if (next) next->fire();
  }

  // Takes the lock at once, or queues a waiter in `w`.
  bool take_or_queue(std::shared_ptr<Waiter>& w) {
    std::lock_guard lock(m);
    if (!locked) {
      locked = true;
      return true;
    }
    w = Waiter::make();
    // A hand-over whose coroutine never runs again must not keep the mutex locked.
    w->set_on_lost([weak = weak_from_this()] {
      if (auto s = weak.lock()) s->unlock();
    });
    waiters.push_back(*w);
    return false;
  }
};

std::shared_ptr<MutexCore::Impl> MutexCore::make_impl() { return std::make_shared<Impl>(); }

bool MutexCore::try_lock() {
  std::lock_guard lock(impl_->m);
  if (impl_->locked) return false;
  impl_->locked = true;
  return true;
}

void MutexCore::unlock() { impl_->unlock(); }

boost::asio::awaitable<std::expected<void, WaitError>> MutexCore::lock_async(
    const CancellationToken* token) {
  // This copy in the coroutine frame keeps the mutex and queue valid across the suspension.
  auto impl = impl_;
  std::shared_ptr<Waiter> w;
  if (impl->take_or_queue(w)) co_return std::expected<void, WaitError>{};
  QueueSlot slot(impl->m, impl->waiters, *w);
  w->arm(token, std::nullopt);
  WakeReason why = co_await suspend(w);
  // Woken means ownership was already handed over, so the flag is not tested again.
  if (why == WakeReason::Woken) co_return std::expected<void, WaitError>{};
  co_return std::unexpected(is_cancel(why) ? WaitError::Cancelled : WaitError::TimedOut);
}

std::expected<void, WaitError> MutexCore::lock_blocking(const CancellationToken* token,
                                                        std::optional<Clock::time_point> deadline) {
  std::shared_ptr<Waiter> w;
  if (impl_->take_or_queue(w)) return {};
  QueueSlot slot(impl_->m, impl_->waiters, *w);
  w->arm(token, deadline);
  WakeReason why = w->block();
  if (why == WakeReason::Woken) return {};
  return std::unexpected(is_cancel(why) ? WaitError::Cancelled : WaitError::TimedOut);
}

}  // namespace kavrel::runtime::detail
