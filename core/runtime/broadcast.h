#pragma once
// broadcast<T>(capacity): every receiver sees every message sent after it subscribed.
//
// The channel keeps the last `capacity` messages in a ring. A receiver that fell further behind
// gets one Lagged error carrying how many messages it missed, then continues from the oldest
// message still kept. A send with no receiver keeps nothing and reports NoReceivers; that is a
// notice, not a failure of the sender. T is copied once per receiver.

#include "core/runtime/cancellation.h"
#include "core/runtime/detail/waiter.h"
#include "core/runtime/errors.h"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kavrel::runtime {

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : ring(cap) {}

  std::mutex m;
  std::vector<std::optional<T>> ring;
  std::uint64_t head = 0;  // sequence number of the next message
  std::size_t senders = 1;
  std::size_t receivers = 0;
  WaitQueue waiters;

  std::uint64_t oldest_kept() const noexcept {
    return head > ring.size() ? head - ring.size() : 0;
  }

  using Result = std::expected<T, BroadcastRecvError>;

  // The next message for a receiver at `next`, a final answer, or nullopt after queueing *w.
  std::optional<Result> try_take(std::uint64_t& next, std::shared_ptr<Waiter>* w) {
    std::lock_guard lock(m);
    if (std::uint64_t oldest = oldest_kept(); next < oldest) {
      std::uint64_t missed = oldest - next;
      next = oldest;
      return Result(std::unexpect, BroadcastRecvError{BroadcastRecvErrorKind::Lagged, missed});
    }
    if (next < head) {
      Result out(*ring[next % ring.size()]);
      ++next;
      return out;
    }
    if (senders == 0) return Result(std::unexpect, BroadcastRecvError{BroadcastRecvErrorKind::Closed});
    if (!w) return Result(std::unexpect, BroadcastRecvError{BroadcastRecvErrorKind::Empty});
    *w = Waiter::make();
    waiters.push_back(**w);
    return std::nullopt;
  }

  void drop_sender() {
    std::vector<std::shared_ptr<Waiter>> woken;
    {
      std::lock_guard lock(m);
      if (--senders == 0) waiters.claim_all(woken);
    }
    fire_all(woken);
  }
};

template <class T>
boost::asio::awaitable<std::expected<T, BroadcastRecvError>> broadcast_recv(
    std::shared_ptr<BroadcastState<T>> st, std::uint64_t& next, std::optional<CancellationToken> token) {
  for (;;) {
    std::shared_ptr<Waiter> w;
    auto r = st->try_take(next, &w);
    if (r) co_return std::move(*r);
    QueueSlot slot(st->m, st->waiters, *w);
    w->arm(token ? &*token : nullptr, std::nullopt);
    WakeReason why = co_await suspend(w);
    if (why != WakeReason::Woken)
      co_return std::unexpected(BroadcastRecvError{
          is_cancel(why) ? BroadcastRecvErrorKind::Cancelled : BroadcastRecvErrorKind::TimedOut});
  }
}

}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& o) : st_(o.st_) {
    std::lock_guard lock(st_->m);
    ++st_->senders;
  }
  BroadcastSender(BroadcastSender&& o) noexcept : st_(std::move(o.st_)) {}
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~BroadcastSender() {
    if (st_) st_->drop_sender();
  }

  // Sends to every current receiver; returns how many there were.
  std::expected<std::size_t, NoReceivers> send(T v) const {
    std::vector<std::shared_ptr<detail::Waiter>> woken;
    std::size_t receivers = 0;
    std::optional<T> overwritten;
    {
      std::lock_guard lock(st_->m);
      receivers = st_->receivers;
      if (receivers == 0) return std::unexpected(NoReceivers{});
      auto& slot = st_->ring[st_->head % st_->ring.size()];
      overwritten.swap(slot);
      slot.emplace(std::move(v));
      ++st_->head;
      st_->waiters.claim_all(woken);
    }
    detail::fire_all(woken);
    return receivers;
  }

  // A new receiver that sees messages sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(st_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(st_->m);
    return st_->receivers;
  }

 private:
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::BroadcastState<T>> st_;
};

template <class T>
class BroadcastReceiver {
 public:
  using Clock = std::chrono::steady_clock;
  using Result = std::expected<T, BroadcastRecvError>;

  BroadcastReceiver(BroadcastReceiver&& o) noexcept : st_(std::move(o.st_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
      next_ = o.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  // The receiver must stay alive until the returned awaitable completes.
  boost::asio::awaitable<Result> recv() { return detail::broadcast_recv(st_, next_, std::nullopt); }
  boost::asio::awaitable<Result> recv(CancellationToken token) {
    return detail::broadcast_recv(st_, next_, std::optional(std::move(token)));
  }

  Result try_recv() { return *st_->try_take(next_, nullptr); }

  Result recv_blocking() { return recv_blocking_impl(nullptr, std::nullopt); }
  Result recv_blocking(Clock::duration timeout) {
    return recv_blocking_impl(nullptr, detail::deadline_after(timeout));
  }
  Result recv_blocking(const CancellationToken& token) { return recv_blocking_impl(&token, std::nullopt); }

 private:
  friend class BroadcastSender<T>;
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t);

  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> st) : st_(std::move(st)) {
    std::lock_guard lock(st_->m);
    ++st_->receivers;
    next_ = st_->head;
  }

  Result recv_blocking_impl(const CancellationToken* token, std::optional<Clock::time_point> deadline) {
    for (;;) {
      std::shared_ptr<detail::Waiter> w;
      auto r = st_->try_take(next_, &w);
      if (r) return std::move(*r);
      detail::QueueSlot slot(st_->m, st_->waiters, *w);
      w->arm(token, deadline);
      detail::WakeReason why = w->block();
      if (why != detail::WakeReason::Woken)
        return std::unexpected(BroadcastRecvError{detail::is_cancel(why) ? BroadcastRecvErrorKind::Cancelled
                                                                         : BroadcastRecvErrorKind::TimedOut});
    }
  }

  void release() {
    if (auto st = std::exchange(st_, nullptr)) {
      std::lock_guard lock(st->m);
      --st->receivers;
    }
  }

  std::shared_ptr<detail::BroadcastState<T>> st_;
  std::uint64_t next_ = 0;
};

// A capacity of 0 is taken as 1.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  auto st = std::make_shared<detail::BroadcastState<T>>(std::max<std::size_t>(capacity, 1));
  BroadcastReceiver<T> rx(st);
  return {BroadcastSender<T>(std::move(st)), std::move(rx)};
}

}  // namespace kavrel::runtime
