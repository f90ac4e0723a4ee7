#pragma once
// AsyncRwLock<T>: a reader-writer lock for data shared between coroutines and threads.
//
// Any number of readers hold the lock together; a writer holds it alone. Arrivals pass one
// FIFO turnstile (an AsyncMutex): a waiting writer keeps the turnstile while the readers that
// came before it finish, so readers arriving after it cannot starve it. A coroutine that has
// to wait is suspended; plain threads block. The lock must outlive every guard.

#include "core/runtime/async_mutex.h"
#include "core/runtime/notify.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kavrel::runtime {

namespace detail {

struct RwState {
  AsyncMutex<char> turnstile;
  std::mutex m;
  std::size_t readers = 0;
  // Readers holding the lock are counted in `readers`; the last one to leave wakes the
  // writer waiting for them (it re-checks, so a stale permit is harmless).
  Notify drained;

  void leave_read() {
    bool last = false;
    {
      std::lock_guard lock(m);
      last = --readers == 0;
    }
    if (last) drained.notify_one();
  }
  bool no_readers() {
    std::lock_guard lock(m);
    return readers == 0;
  }
};

}  // namespace detail

template <class T>
class AsyncRwLock;

template <class T>
class [[nodiscard]] ReadGuard {
 public:
  ReadGuard(ReadGuard&& o) noexcept : state_(std::exchange(o.state_, nullptr)), value_(o.value_) {}
  ReadGuard& operator=(ReadGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      state_ = std::exchange(o.state_, nullptr);
      value_ = o.value_;
    }
    return *this;
  }
  ~ReadGuard() { unlock(); }

  const T& operator*() const noexcept { return *value_; }
  const T* operator->() const noexcept { return value_; }

  void unlock() noexcept {
    if (auto* s = std::exchange(state_, nullptr)) s->leave_read();
  }

 private:
  friend class AsyncRwLock<T>;
  ReadGuard(detail::RwState* s, const T* v) : state_(s), value_(v) {}
  detail::RwState* state_;
  const T* value_;
};

template <class T>
class [[nodiscard]] WriteGuard {
 public:
  WriteGuard(WriteGuard&&) noexcept = default;
  WriteGuard& operator=(WriteGuard&&) noexcept = default;
  ~WriteGuard() = default;

  T& operator*() const noexcept { return *value_; }
  T* operator->() const noexcept { return value_; }

  void unlock() noexcept { turnstile_.unlock(); }

 private:
  friend class AsyncRwLock<T>;
  WriteGuard(AsyncMutexGuard<char> g, T* v) : turnstile_(std::move(g)), value_(v) {}
  AsyncMutexGuard<char> turnstile_;  // held for the whole write
  T* value_;
};

template <class T>
class AsyncRwLock {
 public:
  template <class... Args>
  explicit AsyncRwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  boost::asio::awaitable<ReadGuard<T>> read() {
    auto pass = co_await state_->turnstile.lock();
    enter_read();
    co_return ReadGuard<T>(state_.get(), &value_);
  }

  boost::asio::awaitable<WriteGuard<T>> write() {
    auto pass = co_await state_->turnstile.lock();
    while (!state_->no_readers()) co_await state_->drained.notified();
    co_return WriteGuard<T>(std::move(pass), &value_);
  }

  ReadGuard<T> read_blocking() {
    auto pass = state_->turnstile.lock_blocking();
    enter_read();
    return ReadGuard<T>(state_.get(), &value_);
  }

  WriteGuard<T> write_blocking() {
    auto pass = state_->turnstile.lock_blocking();
    while (!state_->no_readers()) state_->drained.wait();
    return WriteGuard<T>(std::move(pass), &value_);
  }

  // Without waiting: none while a writer holds or waits for the lock.
  std::optional<ReadGuard<T>> try_read() {
    auto pass = state_->turnstile.try_lock();
    if (!pass) return std::nullopt;
    enter_read();
    return ReadGuard<T>(state_.get(), &value_);
  }

  // Without waiting: none while anyone holds or waits for the lock.
  std::optional<WriteGuard<T>> try_write() {
    auto pass = state_->turnstile.try_lock();
    if (!pass || !state_->no_readers()) return std::nullopt;
    return WriteGuard<T>(std::move(*pass), &value_);
  }

 private:
  void enter_read() {
    std::lock_guard lock(state_->m);
    ++state_->readers;
  }

  std::shared_ptr<detail::RwState> state_ = std::make_shared<detail::RwState>();
  T value_;
};

}  // namespace kavrel::runtime
