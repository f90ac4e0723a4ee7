#pragma once
// Multi-producer, single-consumer channels.
//
// unbounded_channel<T>() never makes a sender wait. bounded_channel<T>(n) keeps at most n queued
// values: send() suspends until there is room, send_blocking() blocks a thread, try_send() fails
// with Full. The receiver can wait as a coroutine (recv), as a thread (recv_blocking) or not at
// all (try_recv).
//
// Closing: when the last sender is gone the receiver drains what is queued and then gets Closed.
// When the receiver is gone every send fails with Closed and hands the value back; queued values
// are dropped.

#include "core/runtime/cancellation.h"
#include "core/runtime/detail/waiter.h"
#include "core/runtime/errors.h"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kavrel::runtime {

namespace detail {

template <class T>
struct ChannelState : std::enable_shared_from_this<ChannelState<T>> {
  enum class Push { Sent, Closed, Full, Queued };

  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::mutex m;
  std::deque<T> queue;
  const std::size_t capacity;  // 0: unbounded
  std::size_t senders = 1;
  bool receiver_alive = true;
  WaitQueue recv_waiters;
  WaitQueue send_waiters;

  // Moves `v` in if there is room. When full and `w` is given, queues a new sender waiter in *w.
  Push try_push(T& v, std::shared_ptr<Waiter>* w) {
    std::shared_ptr<Waiter> wake;
    {
      std::lock_guard lock(m);
      if (!receiver_alive) return Push::Closed;
      if (capacity != 0 && queue.size() >= capacity) {
        if (!w) return Push::Full;
        *w = Waiter::make();
        // Room handed to a coroutine that never runs again goes to the next sender.
        (*w)->set_on_lost([weak = this->weak_from_this()] {
          if (auto s = weak.lock()) s->wake_one_sender();
        });
        send_waiters.push_back(**w);
        return Push::Queued;
      }
      queue.push_back(std::move(v));
      wake = recv_waiters.claim_one();
    }
    if (wake) wake->fire();
    return Push::Sent;
  }

  // A value or a final answer; nullopt after queueing a new receiver waiter in *w.
  std::optional<std::expected<T, RecvError>> try_pop(std::shared_ptr<Waiter>* w) {
    std::shared_ptr<Waiter> wake;
    std::optional<std::expected<T, RecvError>> out;
    {
      std::lock_guard lock(m);
      if (!queue.empty()) {
        out.emplace(std::move(queue.front()));
        queue.pop_front();
        if (capacity != 0) wake = send_waiters.claim_one();
      } else if (senders == 0) {
        return std::expected<T, RecvError>(std::unexpect, RecvError::Closed);
      } else if (!w) {
        return std::expected<T, RecvError>(std::unexpect, RecvError::Empty);
      } else {
        *w = Waiter::make();
        recv_waiters.push_back(**w);
        return std::nullopt;
      }
    }
    if (wake) wake->fire();
    return out;
  }

  void wake_one_sender() {
    std::shared_ptr<Waiter> wake;
    {
      std::lock_guard lock(m);
      wake = send_waiters.claim_one();
    }
    if (wake) wake->fire();
  }

  void add_sender() {
    std::lock_guard lock(m);
    ++senders;
  }

  void drop_sender() {
    std::vector<std::shared_ptr<Waiter>> woken;
    {
      std::lock_guard lock(m);
      if (--senders == 0) recv_waiters.claim_all(woken);
    }
    fire_all(woken);
  }

  void drop_receiver() {
    std::deque<T> dropped;
    std::vector<std::shared_ptr<Waiter>> woken;
    {
      std::lock_guard lock(m);
      receiver_alive = false;
      dropped.swap(queue);
      send_waiters.claim_all(woken);
    }
    fire_all(woken);
  }
};

inline RecvError recv_error_of(WakeReason why) {
  return is_cancel(why) ? RecvError::Cancelled : RecvError::TimedOut;
}
inline SendErrorKind send_error_of(WakeReason why) {
  return is_cancel(why) ? SendErrorKind::Cancelled : SendErrorKind::TimedOut;
}

template <class T>
boost::asio::awaitable<std::expected<T, RecvError>> channel_recv(
    std::shared_ptr<ChannelState<T>> st, std::optional<CancellationToken> token) {
  if (!st) co_return std::unexpected(RecvError::Closed);
  for (;;) {
    std::shared_ptr<Waiter> w;
    auto r = st->try_pop(&w);
    if (r) co_return std::move(*r);
    QueueSlot slot(st->m, st->recv_waiters, *w);
    w->arm(token ? &*token : nullptr, std::nullopt);
    WakeReason why = co_await suspend(w);
    if (why != WakeReason::Woken) co_return std::unexpected(recv_error_of(why));
  }
}

template <class T>
std::expected<T, RecvError> channel_recv_blocking(ChannelState<T>& st, const CancellationToken* token,
                                                  std::optional<Clock::time_point> deadline) {
  for (;;) {
    std::shared_ptr<Waiter> w;
    auto r = st.try_pop(&w);
    if (r) return std::move(*r);
    QueueSlot slot(st.m, st.recv_waiters, *w);
    w->arm(token, deadline);
    WakeReason why = w->block();
    if (why != WakeReason::Woken) return std::unexpected(recv_error_of(why));
  }
}

template <class T>
boost::asio::awaitable<std::expected<void, SendError<T>>> channel_send(
    std::shared_ptr<ChannelState<T>> st, T v, std::optional<CancellationToken> token) {
  using State = ChannelState<T>;
  if (!st) co_return std::unexpected(SendError<T>{SendErrorKind::Closed, std::move(v)});
  for (;;) {
    std::shared_ptr<Waiter> w;
    auto r = st->try_push(v, &w);
    if (r == State::Push::Sent) co_return std::expected<void, SendError<T>>{};
    if (r == State::Push::Closed)
      co_return std::unexpected(SendError<T>{SendErrorKind::Closed, std::move(v)});
    QueueSlot slot(st->m, st->send_waiters, *w);
    w->arm(token ? &*token : nullptr, std::nullopt);
    WakeReason why = co_await suspend(w);
    if (why != WakeReason::Woken)
      co_return std::unexpected(SendError<T>{send_error_of(why), std::move(v)});
  }
}

template <class T>
std::expected<void, SendError<T>> channel_send_blocking(ChannelState<T>* st, T v,
                                                        const CancellationToken* token,
                                                        std::optional<Clock::time_point> deadline) {
  using State = ChannelState<T>;
  if (!st) return std::unexpected(SendError<T>{SendErrorKind::Closed, std::move(v)});
  for (;;) {
    std::shared_ptr<Waiter> w;
    auto r = st->try_push(v, &w);
    if (r == State::Push::Sent) return {};
    if (r == State::Push::Closed) return std::unexpected(SendError<T>{SendErrorKind::Closed, std::move(v)});
    QueueSlot slot(st->m, st->send_waiters, *w);
    w->arm(token, deadline);
    WakeReason why = w->block();
    if (why != WakeReason::Woken) return std::unexpected(SendError<T>{send_error_of(why), std::move(v)});
  }
}

// Shared sender bookkeeping: copies count as senders; the last one gone closes the channel.
template <class T>
class SenderBase {
 public:
  SenderBase(const SenderBase& o) : st_(o.st_) {
    if (st_) st_->add_sender();
  }
  SenderBase(SenderBase&& o) noexcept : st_(std::move(o.st_)) {}
  SenderBase& operator=(SenderBase o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~SenderBase() {
    if (st_) st_->drop_sender();
  }

  // True once the receiver is gone.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->m);
    return !st_->receiver_alive;
  }

 protected:
  explicit SenderBase(std::shared_ptr<ChannelState<T>> st) : st_(std::move(st)) {}
  std::shared_ptr<ChannelState<T>> st_;
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  // Queues `v`; fails with Closed (and returns it) when the receiver is gone.
  std::expected<void, SendError<T>> send(T v) const {
    if (!this->st_) return std::unexpected(SendError<T>{SendErrorKind::Closed, std::move(v)});
    if (this->st_->try_push(v, nullptr) == detail::ChannelState<T>::Push::Sent) return {};
    return std::unexpected(SendError<T>{SendErrorKind::Closed, std::move(v)});
  }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  using detail::SenderBase<T>::SenderBase;
};

template <class T>
class BoundedSender : public detail::SenderBase<T> {
 public:
  using Clock = std::chrono::steady_clock;

  // Waits for room, then queues `v`.
  boost::asio::awaitable<std::expected<void, SendError<T>>> send(T v) const {
    return detail::channel_send(this->st_, std::move(v), std::nullopt);
  }
  boost::asio::awaitable<std::expected<void, SendError<T>>> send(T v, CancellationToken token) const {
    return detail::channel_send(this->st_, std::move(v), std::optional(std::move(token)));
  }

  std::expected<void, SendError<T>> try_send(T v) const {
    if (!this->st_) return std::unexpected(SendError<T>{SendErrorKind::Closed, std::move(v)});
    switch (this->st_->try_push(v, nullptr)) {
      case detail::ChannelState<T>::Push::Sent: return {};
      case detail::ChannelState<T>::Push::Full:
        return std::unexpected(SendError<T>{SendErrorKind::Full, std::move(v)});
      default: return std::unexpected(SendError<T>{SendErrorKind::Closed, std::move(v)});
    }
  }

  // For plain threads: blocks until there is room.
  std::expected<void, SendError<T>> send_blocking(T v) const {
    return detail::channel_send_blocking(this->st_.get(), std::move(v), nullptr, std::nullopt);
  }
  std::expected<void, SendError<T>> send_blocking(T v, Clock::duration timeout) const {
    return detail::channel_send_blocking(this->st_.get(), std::move(v), nullptr,
                                         detail::deadline_after(timeout));
  }
  std::expected<void, SendError<T>> send_blocking(T v, const CancellationToken& token) const {
    return detail::channel_send_blocking(this->st_.get(), std::move(v), &token, std::nullopt);
  }

 private:
  template <class U>
  friend std::pair<BoundedSender<U>, Receiver<U>> bounded_channel(std::size_t);
  using detail::SenderBase<T>::SenderBase;
};

template <class T>
class Receiver {
 public:
  using Clock = std::chrono::steady_clock;

  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  boost::asio::awaitable<std::expected<T, RecvError>> recv() {
    return detail::channel_recv(st_, std::nullopt);
  }
  boost::asio::awaitable<std::expected<T, RecvError>> recv(CancellationToken token) {
    return detail::channel_recv(st_, std::optional(std::move(token)));
  }

  std::expected<T, RecvError> try_recv() {
    if (!st_) return std::unexpected(RecvError::Closed);
    return *st_->try_pop(nullptr);
  }

  std::expected<T, RecvError> recv_blocking() {
    if (!st_) return std::unexpected(RecvError::Closed);
    return detail::channel_recv_blocking(*st_, nullptr, std::nullopt);
  }
  std::expected<T, RecvError> recv_blocking(Clock::duration timeout) {
    if (!st_) return std::unexpected(RecvError::Closed);
    return detail::channel_recv_blocking(*st_, nullptr, detail::deadline_after(timeout));
  }
  std::expected<T, RecvError> recv_blocking(const CancellationToken& token) {
    if (!st_) return std::unexpected(RecvError::Closed);
    return detail::channel_recv_blocking(*st_, &token, std::nullopt);
  }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  template <class U>
  friend std::pair<BoundedSender<U>, Receiver<U>> bounded_channel(std::size_t);

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  void release() {
    if (auto st = std::exchange(st_, nullptr)) st->drop_receiver();
  }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto st = std::make_shared<detail::ChannelState<T>>(0);
  return {UnboundedSender<T>(st), Receiver<T>(st)};
}

// A capacity of 0 is taken as 1.
template <class T>
std::pair<BoundedSender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto st = std::make_shared<detail::ChannelState<T>>(std::max<std::size_t>(capacity, 1));
  return {BoundedSender<T>(st), Receiver<T>(st)};
}

}  // namespace kavrel::runtime
