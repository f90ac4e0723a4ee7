/*
 * Keeps one permit flag and a queue of waiters behind a mutex, shared by all copies of a Notify. A
 * wait first calls take_or_queue(), which under a single lock either consumes the permit or queues
 * a waiter, so a notification cannot slip between the check and the queueing. The waiter is then
 * armed and suspended or blocked, and QueueSlot unlinks it on the way out.
 */
#include "core/runtime/notify.h"

#include "core/runtime/detail/waiter.h"

namespace kavrel::runtime {

namespace detail {

struct NotifyState : std::enable_shared_from_this<NotifyState> {
  std::mutex m;
  bool permit = false;
  WaitQueue waiters;

  void notify_one() {
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lock(m);
      w = waiters.claim_one();
      // Reached also when the queue held only waiters already claimed by a cancellation or
      // deadline, so the notification is kept for the next wait.
      if (!w) permit = true;
    }
    if (w) w->fire();
  }

  // Takes the permit, or queues a new waiter in `w`.
  bool take_or_queue(std::shared_ptr<Waiter>& w) {
    std::lock_guard lock(m);
    if (permit) {
      permit = false;
      return true;
    }
    w = Waiter::make();
    // A wake-up that never reaches its coroutine goes to the next waiter (or back into the permit).
    w->set_on_lost([weak = weak_from_this()] {
      // The weak pointer keeps a waiter from holding the state alive; once the state is gone there
      // is nobody left to notify.
      if (auto s = weak.lock()) s->notify_one();
    });
    waiters.push_back(*w);
    return false;
  }

  boost::asio::awaitable<std::expected<void, WaitError>> wait_async(const CancellationToken* token) {
    std::shared_ptr<Waiter> w;
    if (take_or_queue(w)) co_return std::expected<void, WaitError>{};
    QueueSlot slot(m, waiters, *w);
    w->arm(token, std::nullopt);
    WakeReason why = co_await suspend(w);
    if (why == WakeReason::Woken) co_return std::expected<void, WaitError>{};
    co_return std::unexpected(is_cancel(why) ? WaitError::Cancelled : WaitError::TimedOut);
  }

  std::expected<void, WaitError> wait_blocking(const CancellationToken* token,
                                               std::optional<Clock::time_point> deadline) {
    std::shared_ptr<Waiter> w;
    if (take_or_queue(w)) return {};
    QueueSlot slot(m, waiters, *w);
    w->arm(token, deadline);
    WakeReason why = w->block();
    if (why == WakeReason::Woken) return {};
    return std::unexpected(is_cancel(why) ? WaitError::Cancelled : WaitError::TimedOut);
  }
};

}  // namespace detail

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}

void Notify::notify_one() const { state_->notify_one(); }

void Notify::notify_waiters() const {
  std::vector<std::shared_ptr<detail::Waiter>> woken;
  {
    std::lock_guard lock(state_->m);
    state_->waiters.claim_all(woken);
  }
  detail::fire_all(woken);
}

boost::asio::awaitable<void> Notify::notified() const {
  // wait_async() runs on a plain `this`, so this frame's copy keeps the state alive even if the
  // Notify goes away during the wait.
  auto state = state_;
  (void)co_await state->wait_async(nullptr);
}

boost::asio::awaitable<std::expected<void, WaitError>> Notify::notified(CancellationToken token) const {
  auto state = state_;
  co_return co_await state->wait_async(&token);
}

void Notify::wait() const { (void)state_->wait_blocking(nullptr, std::nullopt); }

std::expected<void, WaitError> Notify::wait(Clock::duration timeout) const {
  // A zero or negative timeout can still succeed, since a stored permit is taken before the
  // deadline is looked at.
  return state_->wait_blocking(nullptr, detail::deadline_after(timeout));
}

std::expected<void, WaitError> Notify::wait(const CancellationToken& token) const {
  return state_->wait_blocking(&token, std::nullopt);
}

}  // namespace kavrel::runtime
