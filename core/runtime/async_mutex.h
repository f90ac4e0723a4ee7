#pragma once
// AsyncMutex<T>: a mutex for data shared between coroutines and threads.
//
// A coroutine that has to wait is suspended, so the worker thread keeps running other tasks;
// plain threads block. Waiters get the lock strictly in arrival order: unlocking hands the lock
// straight to the longest waiter, so a newcomer (try_lock included) cannot overtake it.
// The mutex must outlive every guard; waiting operations keep its internal state alive themselves.

#include "core/runtime/cancellation.h"
#include "core/runtime/errors.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

namespace kavrel::runtime {

namespace detail {

// The lock protocol, shared by every AsyncMutex<T>.
class MutexCore : public std::enable_shared_from_this<MutexCore> {
 public:
  using Clock = std::chrono::steady_clock;
  bool try_lock();
  boost::asio::awaitable<std::expected<void, WaitError>> lock_async(const CancellationToken* token);
  std::expected<void, WaitError> lock_blocking(const CancellationToken* token,
                                               std::optional<Clock::time_point> deadline);
  void unlock();

 private:
  struct Impl;
  friend struct Impl;
  std::shared_ptr<Impl> impl_ = make_impl();
  static std::shared_ptr<Impl> make_impl();
};

}  // namespace detail

template <class T>
class AsyncMutex;

template <class T>
class [[nodiscard]] AsyncMutexGuard {
 public:
  AsyncMutexGuard() = default;
  AsyncMutexGuard(AsyncMutexGuard&& o) noexcept
      : core_(std::exchange(o.core_, nullptr)), value_(std::exchange(o.value_, nullptr)) {}
  AsyncMutexGuard& operator=(AsyncMutexGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      core_ = std::exchange(o.core_, nullptr);
      value_ = std::exchange(o.value_, nullptr);
    }
    return *this;
  }
  AsyncMutexGuard(const AsyncMutexGuard&) = delete;
  AsyncMutexGuard& operator=(const AsyncMutexGuard&) = delete;
  ~AsyncMutexGuard() { unlock(); }

  T& operator*() const noexcept { return *value_; }
  T* operator->() const noexcept { return value_; }
  bool owns_lock() const noexcept { return core_ != nullptr; }

  // Releases the lock early.
  void unlock() noexcept {
    if (auto* c = std::exchange(core_, nullptr)) c->unlock();
    value_ = nullptr;
  }

 private:
  friend class AsyncMutex<T>;
  AsyncMutexGuard(detail::MutexCore* core, T* value) noexcept : core_(core), value_(value) {}
  detail::MutexCore* core_ = nullptr;
  T* value_ = nullptr;
};

template <class T>
class AsyncMutex {
 public:
  using Clock = std::chrono::steady_clock;
  using Guard = AsyncMutexGuard<T>;

  template <class... Args>
  explicit AsyncMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock() {
    (void)co_await core_->lock_async(nullptr);
    co_return Guard(core_.get(), &value_);
  }

  boost::asio::awaitable<std::expected<Guard, WaitError>> lock(CancellationToken token) {
    auto r = co_await core_->lock_async(&token);
    if (!r) co_return std::unexpected(r.error());
    co_return Guard(core_.get(), &value_);
  }

  Guard lock_blocking() {
    (void)core_->lock_blocking(nullptr, std::nullopt);
    return Guard(core_.get(), &value_);
  }

  std::expected<Guard, WaitError> lock_blocking(Clock::duration timeout) {
    auto r = core_->lock_blocking(nullptr, Clock::now() + timeout);
    if (!r) return std::unexpected(r.error());
    return Guard(core_.get(), &value_);
  }

  std::expected<Guard, WaitError> lock_blocking(const CancellationToken& token) {
    auto r = core_->lock_blocking(&token, std::nullopt);
    if (!r) return std::unexpected(r.error());
    return Guard(core_.get(), &value_);
  }

  std::optional<Guard> try_lock() {
    if (!core_->try_lock()) return std::nullopt;
    return Guard(core_.get(), &value_);
  }

 private:
  std::shared_ptr<detail::MutexCore> core_ = std::make_shared<detail::MutexCore>();
  T value_;
};

}  // namespace kavrel::runtime
