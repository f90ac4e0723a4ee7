/*
 * Suspends coroutines or blocks a thread until a steady-clock instant, and builds periodic ticks
 * on that. The sleeps turn a duration into a deadline for detail::sleep_until, and the one with a
 * token maps the wake reason to a WaitError. Interval's tick methods wait for next_, then go
 * through advance(), which moves the schedule on.
 */
#include "core/runtime/timer.h"

#include "core/runtime/detail/waiter.h"

#include <algorithm>

namespace kavrel::runtime {

boost::asio::awaitable<void> sleep(Clock::duration d) {
  auto deadline = detail::deadline_after(d);
  if (!deadline) deadline = Clock::time_point::max();
  (void)co_await detail::sleep_until(*deadline, nullptr);
}

boost::asio::awaitable<void> sleep_until(Clock::time_point t) {
  (void)co_await detail::sleep_until(t, nullptr);
}

boost::asio::awaitable<std::expected<void, WaitError>> sleep(Clock::duration d, CancellationToken token) {
  auto deadline = detail::deadline_after(d);
  if (!deadline) deadline = Clock::time_point::max();
  detail::WakeReason why = co_await detail::sleep_until(*deadline, &token);
  // TimedOut as a wake reason means the sleep ran its full length, so here it is success.
  if (why == detail::WakeReason::TimedOut) co_return std::expected<void, WaitError>{};
  co_return std::unexpected(detail::is_cancel(why) ? WaitError::Cancelled : WaitError::TimedOut);
}

// The 1 ms floor also keeps advance() from dividing by zero.
Interval::Interval(Clock::duration period, MissedTicks missed, FirstTick first)
    : period_(std::max<Clock::duration>(period, std::chrono::milliseconds(1))),
      missed_(missed),
      start_(Clock::now()),
      next_(first == FirstTick::Immediate ? start_ : start_ + period_) {}

// Called once the tick at next_ is due: returns it and schedules the following one.
Clock::time_point Interval::advance() {
  Clock::time_point due = next_;
  // Under Burst next_ may still lie in the past, so the following tick returns without waiting.
  next_ = due + period_;
  if (missed_ == MissedTicks::Skip) {
    auto now = Clock::now();
    if (next_ <= now) {
      // Drop every grid point that has already passed; the next tick is the first one ahead.
      auto behind = (now - start_) / period_;
      // With start_ at 0, a 10 ms period and now at 35 ms, behind is 3 and next_ becomes 40 ms.
      next_ = start_ + (behind + 1) * period_;
    }
  }
  return due;
}

boost::asio::awaitable<Clock::time_point> Interval::tick() {
  if (Clock::now() < next_) (void)co_await detail::sleep_until(next_, nullptr);
  co_return advance();
}

boost::asio::awaitable<std::expected<Clock::time_point, WaitError>> Interval::tick(CancellationToken token) {
  if (Clock::now() < next_) {
    detail::WakeReason why = co_await detail::sleep_until(next_, &token);
    // Leaving before advance() keeps next_ unchanged, so the tick stays pending.
    if (why != detail::WakeReason::TimedOut)
      co_return std::unexpected(detail::is_cancel(why) ? WaitError::Cancelled : WaitError::TimedOut);
  }
  co_return advance();
}

Clock::time_point Interval::tick_blocking() {
  if (Clock::now() < next_) (void)detail::block_until(next_, nullptr);
  return advance();
}

}  // namespace kavrel::runtime
