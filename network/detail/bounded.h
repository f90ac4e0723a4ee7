#pragma once
// Running a blocking call with a time limit: the call runs on a thread of its
// own and the caller stops waiting when the limit passes or its stop token is
// requested. An abandoned call is asked to stop through its own token, runs to
// its end on its thread, and its result is thrown away.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

namespace kavrel::network::detail {

using Clock = std::chrono::steady_clock;

enum class BoundedOutcome { Done, TimedOut, Stopped, Failed };

template <class T>
struct Bounded {
  BoundedOutcome outcome = BoundedOutcome::Failed;
  std::optional<T> value;  // with Done
};

// Waits for `stop` or `d`, whichever comes first; true when the whole pause passed.
inline bool pause(Clock::duration d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

// Runs `f(token)` on a new thread and waits up to `limit` (none: no limit) for
// its value. Failed: the thread could not start or `f` threw.
template <class T>
Bounded<T> run_bounded(std::function<T(std::stop_token)> f, std::optional<Clock::duration> limit,
                       std::stop_token stop) {
  struct State {
    std::mutex m;
    std::condition_variable_any cv;
    std::optional<T> value;
    bool finished = false;
    std::stop_source inner;
  };
  auto st = std::make_shared<State>();
  try {
    std::thread([st, f = std::move(f)]() mutable {
      std::optional<T> v;
      try {
        v.emplace(f(st->inner.get_token()));
      } catch (...) {
      }
      {
        std::lock_guard lock(st->m);
        st->value = std::move(v);
        st->finished = true;
      }
      st->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return {};
  }
  // Whoever stops this wait also stops the call.
  std::stop_callback forward(stop, [st] { st->inner.request_stop(); });
  std::unique_lock lock(st->m);
  auto done = [&] { return st->finished; };
  bool finished = limit ? st->cv.wait_for(lock, stop, *limit, done) : st->cv.wait(lock, stop, done);
  if (!finished) {
    st->inner.request_stop();
    return {stop.stop_requested() ? BoundedOutcome::Stopped : BoundedOutcome::TimedOut, std::nullopt};
  }
  if (!st->value) return {};
  return {BoundedOutcome::Done, std::move(st->value)};
}

}  // namespace kavrel::network::detail
