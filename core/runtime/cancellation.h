#pragma once
// Cooperative cancellation.
//
// A CancellationToken is a cheap shared handle: copies observe and cancel the same state. Children
// are cancelled with their parent, never the reverse. A token may also carry a deadline (see
// with_timeout): waits that use the token end with a time-out once it passes, and children keep
// the earliest deadline of their ancestors. Cancellation is explicit only; the deadline does not
// make is_cancelled() true nor run callbacks.

#include "core/runtime/errors.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>

namespace kavrel::runtime {

namespace detail {
struct TokenNode;
template <class T>
struct is_awaitable : std::false_type {};
template <class T, class E>
struct is_awaitable<boost::asio::awaitable<T, E>> : std::true_type {};
}  // namespace detail

// Keeps a callback registered on a token; destroying it unregisters the callback, waiting for it
// to finish if it is running on another thread at that moment.
class CancelCallback {
 public:
  CancelCallback() = default;
  CancelCallback(CancelCallback&&) noexcept = default;
  CancelCallback& operator=(CancelCallback&&) noexcept = default;
  ~CancelCallback() = default;

 private:
  friend class CancellationToken;
  using Callback = std::stop_callback<std::move_only_function<void()>>;
  std::shared_ptr<detail::TokenNode> node_;  // keeps the token alive while registered
  std::unique_ptr<Callback> cb_;
};

class CancellationToken {
 public:
  using Clock = std::chrono::steady_clock;

  // A fresh token, not cancelled, without deadline.
  CancellationToken();

  // A fresh token whose waits time out `d` from now.
  static CancellationToken timeout_after(Clock::duration d);

  void cancel() const noexcept;
  bool is_cancelled() const noexcept;

  // Earliest deadline of this token and its ancestors, if any.
  std::optional<Clock::time_point> deadline() const noexcept { return deadline_; }

  // A token cancelled together with this one (and with its deadline), cancellable on its own.
  CancellationToken child() const;
  // Like child(), and its waits also time out `d` from now.
  CancellationToken child_with_timeout(Clock::duration d) const;

  // Completes once the token is cancelled, or its deadline passes.
  boost::asio::awaitable<void> cancelled() const;
  // Blocks until the token is cancelled or its deadline passes (true), or `timeout` passes (false).
  bool wait(std::optional<Clock::duration> timeout = std::nullopt) const;

  // Runs `f` once when the token is cancelled: in the thread that cancels, or right here if the
  // token is already cancelled. Keep the returned object for as long as `f` may run.
  [[nodiscard]] CancelCallback on_cancel(std::move_only_function<void()> f) const;

  // For the wait machinery.
  std::stop_token stop_token() const noexcept;

 private:
  explicit CancellationToken(std::shared_ptr<detail::TokenNode> node,
                             std::optional<Clock::time_point> deadline);
  std::shared_ptr<detail::TokenNode> node_;
  std::optional<Clock::time_point> deadline_;
};

namespace detail {
template <class F>
auto run_with_token(CancellationToken token, F f)
    -> std::invoke_result_t<F&, CancellationToken> {
  co_return co_await f(std::move(token));
}
}  // namespace detail

// Runs `f(token)` where `token` is cancelled with `parent` and times out `d` from now, so every
// wait `f` starts with that token ends with a time-out at the latest then. `f` may return an
// awaitable (the result is an awaitable; `f` and the token live in its frame) or a plain value
// (blocking code).
template <class F>
  requires std::invocable<F&, CancellationToken>
auto with_timeout(const CancellationToken& parent, std::chrono::steady_clock::duration d, F f) {
  CancellationToken token = parent.child_with_timeout(d);
  if constexpr (detail::is_awaitable<std::invoke_result_t<F&, CancellationToken>>::value)
    return detail::run_with_token(std::move(token), std::move(f));
  else
    return f(std::move(token));
}

template <class F>
  requires std::invocable<F&, CancellationToken>
auto with_timeout(std::chrono::steady_clock::duration d, F f) {
  CancellationToken token = CancellationToken::timeout_after(d);
  if constexpr (detail::is_awaitable<std::invoke_result_t<F&, CancellationToken>>::value)
    return detail::run_with_token(std::move(token), std::move(f));
  else
    return f(std::move(token));
}

}  // namespace kavrel::runtime
