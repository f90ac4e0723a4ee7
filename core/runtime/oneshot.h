/*
 * Passes a single value through a OneshotState that both ends share. send() stores the value and
 * wakes the waiters; a receive calls try_take(), which takes the value, reports an error or queues
 * a waiter, and after a wake-up it calls try_take() again. One mutex guards the value, the two
 * alive flags and the queue, and waiters claimed under it are fired after it is released.
 */
#pragma once
// oneshot<T>(): one value from one sender to one receiver.
//
// send() hands the value over, or returns it when the receiver is gone. A sender dropped without
// sending makes the receiver get Closed; so does receiving again after the value was taken.

#include "core/runtime/cancellation.h"
#include "core/runtime/detail/waiter.h"
#include "core/runtime/errors.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kavrel::runtime {

namespace detail {

template <class T>
struct OneshotState {
  std::mutex m;
  std::optional<T> value;
  bool sender_alive = true;  // false once it sent or went away
  bool receiver_alive = true;
  WaitQueue waiters;

  // Returns nullopt only after queueing a waiter, so with a null `w` the result always holds
  // something. Checking and queueing share one lock, so a send cannot fall between them unseen.
  std::optional<std::expected<T, RecvError>> try_take(std::shared_ptr<Waiter>* w) {
    std::lock_guard lock(m);
    // The value comes before the sender_alive test because send() clears that flag too; the other
    // way round a delivered value would read as Closed.
    if (value) {
      std::expected<T, RecvError> out(std::move(*value));
      // Moving out leaves the optional engaged, so without the reset a second receive would get a
      // moved-from T instead of Closed.
      value.reset();
      return out;
    }
    if (!sender_alive) return std::expected<T, RecvError>(std::unexpect, RecvError::Closed);
    if (!w) return std::expected<T, RecvError>(std::unexpect, RecvError::Empty);
    *w = Waiter::make();
    waiters.push_back(**w);
    return std::nullopt;
  }

  void finish_sender() {
    std::vector<std::shared_ptr<Waiter>> woken;
    {
      std::lock_guard lock(m);
      sender_alive = false;
      waiters.claim_all(woken);
    }
    fire_all(woken);
  }
};

// Holds the state and the token in its own frame, so a suspended receive does not need the
// receiver object to keep them alive.
template <class T>
boost::asio::awaitable<std::expected<T, RecvError>> oneshot_recv(std::shared_ptr<OneshotState<T>> st,
                                                                 std::optional<CancellationToken> token) {
  if (!st) co_return std::unexpected(RecvError::Closed);
  // A wake-up only means that something changed. If two receives wait and one value is sent, both
  // are woken: the first takes it, the second loops, finds no value and no sender, and returns
  // Closed.
  for (;;) {
    std::shared_ptr<Waiter> w;
    auto r = st->try_take(&w);
    if (r) co_return std::move(*r);
    QueueSlot slot(st->m, st->waiters, *w);
    w->arm(token ? &*token : nullptr, std::nullopt);
    WakeReason why = co_await suspend(w);
    if (why != WakeReason::Woken)
      co_return std::unexpected(is_cancel(why) ? RecvError::Cancelled : RecvError::TimedOut);
  }
}

// Works on a raw pointer, so the receiver must keep its state for the whole call.
template <class T>
std::expected<T, RecvError> oneshot_recv_blocking(OneshotState<T>* st, const CancellationToken* token,
                                                  std::optional<Clock::time_point> deadline) {
  if (!st) return std::unexpected(RecvError::Closed);
  for (;;) {
    std::shared_ptr<Waiter> w;
    auto r = st->try_take(&w);
    if (r) return std::move(*r);
    QueueSlot slot(st->m, st->waiters, *w);
    w->arm(token, deadline);
    WakeReason why = w->block();
    // An early end does not look at the value again; one sent at that moment stays stored for the
    // next receive.
    if (why != WakeReason::Woken)
      return std::unexpected(is_cancel(why) ? RecvError::Cancelled : RecvError::TimedOut);
  }
}

}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&& o) noexcept : st_(std::move(o.st_)) {}
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { release(); }

  // Delivers `v`. Fails (handing `v` back) when the receiver is gone or a value was sent already.
  std::expected<void, T> send(T v) {
    // Emptying st_ makes the sender spent: a second send() gets its value back, and the destructor
    // has nothing left to finish.
    auto st = std::exchange(st_, nullptr);
    if (!st) return std::unexpected(std::move(v));
    std::vector<std::shared_ptr<detail::Waiter>> woken;
    {
      std::lock_guard lock(st->m);
      st->sender_alive = false;
      if (!st->receiver_alive) return std::unexpected(std::move(v));
      st->value.emplace(std::move(v));
      st->waiters.claim_all(woken);
    }
    detail::fire_all(woken);
    return {};
  }

  // True once the receiver is gone (or this sender is spent).
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->m);
    // Only a snapshot: the receiver can go right after the unlock, so send() tests the flag
    // itself.
    return !st_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  void release() {
    if (auto st = std::exchange(st_, nullptr)) st->finish_sender();
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
class OneshotReceiver {
 public:
  using Clock = std::chrono::steady_clock;

  OneshotReceiver(OneshotReceiver&& o) noexcept : st_(std::move(o.st_)) {}
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { release(); }

  boost::asio::awaitable<std::expected<T, RecvError>> recv() {
    return detail::oneshot_recv(st_, std::nullopt);
  }
  boost::asio::awaitable<std::expected<T, RecvError>> recv(CancellationToken token) {
    return detail::oneshot_recv(st_, std::optional(std::move(token)));
  }
  std::expected<T, RecvError> try_recv() {
    if (!st_) return std::unexpected(RecvError::Closed);
    return *st_->try_take(nullptr);
  }
  std::expected<T, RecvError> recv_blocking() {
    return detail::oneshot_recv_blocking(st_.get(), nullptr, std::nullopt);
  }
  std::expected<T, RecvError> recv_blocking(Clock::duration timeout) {
    return detail::oneshot_recv_blocking(st_.get(), nullptr, detail::deadline_after(timeout));
  }
  std::expected<T, RecvError> recv_blocking(const CancellationToken& token) {
    return detail::oneshot_recv_blocking(st_.get(), &token, std::nullopt);
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  void release() {
    auto st = std::exchange(st_, nullptr);
    if (!st) return;
    // Declared outside the locked block so that an unreceived value is destroyed after the unlock,
    // not under the mutex.
    std::optional<T> dropped;
    {
      std::lock_guard lock(st->m);
      st->receiver_alive = false;
      // send() had already reported success for such a value, so its success means stored, not
      // received.
      dropped.swap(st->value);
    }
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

}  // namespace kavrel::runtime
