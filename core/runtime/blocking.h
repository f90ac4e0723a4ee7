#pragma once
// Blocking work: file system waits, host calls, image encoding and machine
// scans run on the blocking pool of a runtime, never on
// its workers. The caller hands over a closure that owns
// everything it uses and awaits the result; when the caller stops waiting (its
// bound passed, or it was cancelled) the closure still runs to its end and its
// result is dropped.

#include <chrono>
#include <exception>
#include <memory>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/cancellation.h"
#include "core/runtime/oneshot.h"
#include "core/runtime/runtime.h"

namespace kavrel::runtime {

enum class BlockingFailure {
  Panicked,    // the closure threw
  NotStarted,  // the blocking pool took no new work (shut down, or no thread could start)
  TimedOut,    // the caller's bound passed first
};

struct BlockingError {
  BlockingFailure kind;
  // "panic: {what}", "OS can't spawn worker thread: the blocking pool took no new work",
  // "{what} did not finish within {n} ms".
  std::string message;
};

namespace detail {
std::string describe_blocking_panic(std::exception_ptr e);
BlockingError blocking_not_started();
BlockingError blocking_timed_out(std::string_view what, std::chrono::milliseconds bound);
}  // namespace detail

// Runs `work` on the blocking pool of `rt` and awaits its value, at most `bound` when given
// (`what` names the work in the time-out text). Never throws.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<std::expected<R, BlockingError>> run_blocking(
    Runtime& rt, F work, std::optional<std::chrono::milliseconds> bound = std::nullopt,
    std::string_view what = "blocking work") {
  static_assert(!std::is_void_v<R>, "blocking work returns a value");
  using Outcome = std::expected<R, BlockingError>;
  // The outcome travels boxed: the channel then moves a pointer, whatever R is.
  auto channel = oneshot<std::unique_ptr<Outcome>>();
  auto tx = std::move(channel.first);
  auto rx = std::move(channel.second);
  // A job the pool drops destroys the sender unsent: the receiver then sees Closed.
  rt.spawn_blocking([work = std::move(work), tx = std::move(tx)]() mutable {
    auto outcome = std::make_unique<Outcome>(std::unexpect, BlockingError{BlockingFailure::Panicked, {}});
    try {
      outcome = std::make_unique<Outcome>(work());
    } catch (...) {
      outcome = std::make_unique<Outcome>(
          std::unexpect,
          BlockingError{BlockingFailure::Panicked, detail::describe_blocking_panic(std::current_exception())});
    }
    static_cast<void>(tx.send(std::move(outcome)));
  }).detach();

  // The awaited values go to named variables first (g++ 12 miscompiles co_await inside ?:).
  std::expected<std::unique_ptr<Outcome>, RecvError> received =
      std::unexpected(RecvError::Closed);
  if (bound) {
    CancellationToken deadline = CancellationToken::timeout_after(*bound);
    auto bounded = co_await rx.recv(std::move(deadline));
    received = std::move(bounded);
  } else {
    auto unbounded = co_await rx.recv();
    received = std::move(unbounded);
  }
  if (received) co_return std::move(**received);
  if (received.error() == RecvError::Closed) co_return std::unexpected(detail::blocking_not_started());
  co_return std::unexpected(detail::blocking_timed_out(what, bound.value_or(std::chrono::milliseconds{0})));
}

}  // namespace kavrel::runtime
