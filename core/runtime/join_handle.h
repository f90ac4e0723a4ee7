#pragma once
// JoinHandle<T>: the result of a spawned task.
//
// Wait for it from a thread (join, wait_for) or a coroutine (co_await async_join()); let it run
// on its own (detach, or simply drop the handle); or ask it to stop (abort). Abort is
// cooperative: a task that has not started yet never runs; a running task sees its
// CancellationToken cancelled and should return soon. Once abort() comes before the task's end,
// the task's outcome is Aborted whatever it returns. An exception thrown by the task is captured
// as Panicked with its message.

#include "core/runtime/cancellation.h"
#include "core/runtime/detail/waiter.h"
#include "core/runtime/errors.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavrel::runtime {

namespace detail {

std::string describe_exception(std::exception_ptr e);

template <class T>
struct TaskState {
  using Result = std::expected<T, JoinError>;

  std::mutex m;
  std::optional<Result> result;
  WaitQueue waiters;
  CancellationToken token;
  std::atomic<bool> abort_requested{false};

  void complete(Result r) {
    std::vector<std::shared_ptr<Waiter>> woken;
    {
      std::lock_guard lock(m);
      if (result) return;
      if (abort_requested.load(std::memory_order_acquire) && !(!r && r.error().kind == JoinErrorKind::Aborted))
        r = Result(std::unexpect, JoinError{JoinErrorKind::Aborted, "the task was aborted"});
      result.emplace(std::move(r));
      waiters.claim_all(woken);
    }
    fire_all(woken);
  }

  // The result if present, else queues a waiter in *w.
  bool ready_or_queue(std::shared_ptr<Waiter>* w) {
    std::lock_guard lock(m);
    if (result) return true;
    if (!w) return false;
    *w = Waiter::make();
    waiters.push_back(**w);
    return false;
  }

  Result take() {
    std::lock_guard lock(m);
    return std::move(*result);
  }
};

// Owned by the running task. Whatever way the task goes (returns, throws, or is destroyed unrun
// because its runtime shut down), its handle gets exactly one outcome.
template <class T>
class TaskCompleter {
 public:
  using Result = std::expected<T, JoinError>;

  explicit TaskCompleter(std::shared_ptr<TaskState<T>> st) : st_(std::move(st)) {}
  TaskCompleter(TaskCompleter&& o) noexcept : st_(std::exchange(o.st_, nullptr)) {}
  TaskCompleter& operator=(TaskCompleter&&) = delete;
  ~TaskCompleter() {
    if (st_)
      st_->complete(Result(std::unexpect,
                           JoinError{JoinErrorKind::Aborted, "the runtime shut down before the task finished"}));
  }

  void complete(Result r) {
    if (auto st = std::exchange(st_, nullptr)) st->complete(std::move(r));
  }
  void panic(std::exception_ptr e) {
    complete(Result(std::unexpect, JoinError{JoinErrorKind::Panicked, describe_exception(e)}));
  }
  bool abort_requested() const noexcept {
    return st_ && st_->abort_requested.load(std::memory_order_acquire);
  }
  CancellationToken token() const { return st_->token; }

 private:
  std::shared_ptr<TaskState<T>> st_;
};

template <class T>
boost::asio::awaitable<std::expected<T, JoinError>> task_join(std::shared_ptr<TaskState<T>> st) {
  if (!st) co_return std::unexpected(JoinError{JoinErrorKind::Aborted, "the handle holds no task"});
  std::shared_ptr<Waiter> w;
  if (!st->ready_or_queue(&w)) {
    QueueSlot slot(st->m, st->waiters, *w);
    w->arm(nullptr, std::nullopt);
    (void)co_await suspend(w);
  }
  co_return st->take();
}

}  // namespace detail

template <class T>
class [[nodiscard]] JoinHandle {
 public:
  using Clock = std::chrono::steady_clock;
  using Result = std::expected<T, JoinError>;

  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  ~JoinHandle() = default;  // dropping the handle detaches the task

  bool valid() const noexcept { return st_ != nullptr; }

  bool is_finished() const { return st_ && st_->ready_or_queue(nullptr); }

  // Blocks until the task has finished (true) or `timeout` has passed (false).
  bool wait_for(Clock::duration timeout) const {
    if (!st_) return false;
    std::shared_ptr<detail::Waiter> w;
    if (st_->ready_or_queue(&w)) return true;
    detail::QueueSlot slot(st_->m, st_->waiters, *w);
    w->arm(nullptr, detail::deadline_after(timeout));
    return w->block() == detail::WakeReason::Woken;
  }

  // Blocks until the task has finished and returns its outcome. The handle is spent afterwards.
  Result join() {
    auto st = std::exchange(st_, nullptr);
    if (!st) return std::unexpected(JoinError{JoinErrorKind::Aborted, "the handle holds no task"});
    std::shared_ptr<detail::Waiter> w;
    if (!st->ready_or_queue(&w)) {
      detail::QueueSlot slot(st->m, st->waiters, *w);
      w->arm(nullptr, std::nullopt);
      (void)w->block();
    }
    return st->take();
  }

  // The coroutine form of join(). The handle is spent.
  boost::asio::awaitable<Result> async_join() { return detail::task_join(std::exchange(st_, nullptr)); }

  void abort() const {
    if (!st_) return;
    st_->abort_requested.store(true, std::memory_order_release);
    st_->token.cancel();
  }

  // Lets the task run on without anyone waiting for it.
  void detach() noexcept { st_.reset(); }

 private:
  std::shared_ptr<detail::TaskState<T>> st_;
};

}  // namespace kavrel::runtime
