#pragma once
// Runtime: a pool of named worker threads running tasks (plain functions and C++20 coroutines on
// Boost.Asio), plus a blocking pool for calls that must not hold a worker.
//
// Tasks never take the process down: an exception is captured into the task's JoinHandle.
// Destroying a runtime stops it: tasks that have not finished are dropped (their handles report
// Aborted), blocking jobs not yet started are dropped, and running blocking jobs are waited for.
// A runtime must not be destroyed from one of its own threads.

#include "core/runtime/cancellation.h"
#include "core/runtime/errors.h"
#include "core/runtime/join_handle.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <concepts>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace kavrel::runtime {

struct RuntimeOptions {
  std::string name = "kavrel-rt";       // worker thread name (cut to 15 bytes)
  std::size_t worker_threads = 4;
  std::string blocking_name;            // blocking thread name; empty: name + "-blk"
  std::size_t max_blocking_threads = 64;
  std::chrono::milliseconds blocking_keep_alive{10'000};
};

namespace detail {

template <class T>
struct awaitable_value {};
template <class T, class E>
struct awaitable_value<boost::asio::awaitable<T, E>> {
  using type = T;
};

// Calls a task body with the task's token if it takes one.
template <class F>
decltype(auto) call_task(F& f, const CancellationToken& token) {
  if constexpr (std::invocable<F&, CancellationToken>)
    return f(token);
  else
    return f();
}

template <class F>
using task_result_t = decltype(call_task(std::declval<F&>(), std::declval<const CancellationToken&>()));

template <class T, class Body>
boost::asio::awaitable<void> run_coroutine_task(Body body, TaskCompleter<T> done) {
  if (done.abort_requested()) {
    done.complete(std::unexpected(JoinError{JoinErrorKind::Aborted, "the task was aborted"}));
    co_return;
  }
  CancellationToken token = done.token();
  try {
    if constexpr (std::is_void_v<T>) {
      co_await call_task(body, token);
      done.complete({});
    } else {
      T value = co_await call_task(body, token);
      done.complete(std::move(value));
    }
  } catch (...) {
    done.panic(std::current_exception());
  }
}

template <class T, class F>
void run_plain_task(F& f, TaskCompleter<T>& done) {
  if (done.abort_requested()) {
    done.complete(std::unexpected(JoinError{JoinErrorKind::Aborted, "the task was aborted"}));
    return;
  }
  try {
    if constexpr (std::is_void_v<T>) {
      call_task(f, done.token());
      done.complete({});
    } else {
      done.complete(call_task(f, done.token()));
    }
  } catch (...) {
    done.panic(std::current_exception());
  }
}

template <class T>
boost::asio::awaitable<void> capture_outcome(boost::asio::awaitable<T> task,
                                             std::optional<std::expected<T, JoinError>>& out) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out.emplace();
    } else {
      T value = co_await std::move(task);
      out.emplace(std::move(value));
    }
  } catch (...) {
    out.emplace(std::unexpect, JoinError{JoinErrorKind::Panicked, describe_exception(std::current_exception())});
  }
}

}  // namespace detail

class Runtime {
 public:
  static std::expected<std::unique_ptr<Runtime>, RuntimeError> create(RuntimeOptions options = {});

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  boost::asio::any_io_executor executor() const;
  const std::string& name() const noexcept;

  // True on one of this runtime's worker threads (not its blocking threads).
  bool is_worker_thread() const noexcept;

  // Runs a coroutine on the workers.
  template <class T>
  JoinHandle<T> spawn(boost::asio::awaitable<T> task) {
    return spawn([task = std::move(task)]() mutable { return std::move(task); });
  }

  // Runs `f` on the workers. `f` may return an awaitable (a coroutine task) or a plain value, and
  // may take a CancellationToken: the task's own, cancelled by JoinHandle::abort(). The callable
  // lives until the task ends, so a lambda coroutine may use its captures safely.
  template <class F>
  auto spawn(F f) {
    using R = detail::task_result_t<F>;
    if constexpr (detail::is_awaitable<R>::value) {
      using T = typename detail::awaitable_value<R>::type;
      auto st = std::make_shared<detail::TaskState<T>>();
      launch(detail::run_coroutine_task<T>(std::move(f), detail::TaskCompleter<T>(st)));
      return JoinHandle<T>(std::move(st));
    } else {
      auto st = std::make_shared<detail::TaskState<R>>();
      post([f = std::move(f), done = detail::TaskCompleter<R>(st)]() mutable {
        detail::run_plain_task<R>(f, done);
      });
      return JoinHandle<R>(std::move(st));
    }
  }

  // Runs a blocking function on the blocking pool.
  template <class F>
  auto spawn_blocking(F f) {
    using R = detail::task_result_t<F>;
    auto st = std::make_shared<detail::TaskState<R>>();
    post_blocking([f = std::move(f), done = detail::TaskCompleter<R>(st)]() mutable {
      detail::run_plain_task<R>(f, done);
    });
    return JoinHandle<R>(std::move(st));
  }

  // For plain threads: runs `task` on the workers and waits for it. Blocking a worker this way
  // holds it for the whole wait.
  template <class T>
  std::expected<T, JoinError> block_on(boost::asio::awaitable<T> task) {
    return spawn(std::move(task)).join();
  }

  // For plain threads: runs `task` on the calling thread until it completes. The coroutine's own
  // steps run here, on an I/O context private to this thread; work it hands to the runtime
  // (spawn, spawn_blocking) runs on the runtime's threads and resumes it here. While it runs, the
  // thread counts as inside this runtime (in_runtime() is true). Work that the task leaves behind
  // on its own executor (a detached coroutine, a pending timer) runs only during a later
  // block_on_here on the same thread: hand lasting work to the runtime. An exception that escapes
  // the task is reported as Panicked.
  template <class T>
  std::expected<T, JoinError> block_on_here(boost::asio::awaitable<T> task) {
    std::optional<std::expected<T, JoinError>> out;
    run_here(detail::capture_outcome<T>(std::move(task), out));
    if (!out) return std::unexpected(JoinError{JoinErrorKind::Aborted, "the task did not finish"});
    return std::move(*out);
  }

  // True on a worker of this runtime, on one of its blocking threads while it runs a job, and on a
  // thread that is inside block_on_here of this runtime.
  bool in_runtime() const noexcept;

  // Number of blocking threads alive right now.
  std::size_t blocking_thread_count() const;

 private:
  struct Impl;
  explicit Runtime(std::unique_ptr<Impl> impl);

  // Each of these drops the job (so its task reports Aborted) when the runtime is shutting down.
  void launch(boost::asio::awaitable<void> task);
  void post(std::move_only_function<void()> job);
  void post_blocking(std::move_only_function<void()> job);
  void run_here(boost::asio::awaitable<void> task);

  std::unique_ptr<Impl> impl_;
};

}  // namespace kavrel::runtime
