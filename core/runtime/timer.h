#pragma once
// Timers on the monotonic clock: sleep() and Interval.

#include "core/runtime/cancellation.h"
#include "core/runtime/errors.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>

namespace kavrel::runtime {

using Clock = std::chrono::steady_clock;

boost::asio::awaitable<void> sleep(Clock::duration d);
boost::asio::awaitable<void> sleep_until(Clock::time_point t);
// Ends early with Cancelled, or TimedOut when the token's deadline comes before the sleep's end.
boost::asio::awaitable<std::expected<void, WaitError>> sleep(Clock::duration d, CancellationToken token);

// What an Interval does with ticks that fell due while its consumer was busy.
enum class MissedTicks : std::uint8_t {
  Burst,  // deliver all of them at once, in order; none is dropped
  Skip,   // deliver one now, drop the rest; later ticks stay on the original grid
};

enum class FirstTick : std::uint8_t { Immediate, AfterPeriod };

// Ticks on the grid start + k * period. Each tick returns the instant it was due, which makes the
// schedule visible to the consumer (and to tests) independently of when it ran.
// One consumer at a time.
class Interval {
 public:
  // A period below 1 ms is raised to 1 ms.
  explicit Interval(Clock::duration period, MissedTicks missed = MissedTicks::Burst,
                    FirstTick first = FirstTick::Immediate);

  boost::asio::awaitable<Clock::time_point> tick();
  boost::asio::awaitable<std::expected<Clock::time_point, WaitError>> tick(CancellationToken token);
  Clock::time_point tick_blocking();

  Clock::duration period() const noexcept { return period_; }
  // When the next tick is due.
  Clock::time_point next_due() const noexcept { return next_; }

 private:
  Clock::time_point advance();

  Clock::duration period_;
  MissedTicks missed_;
  Clock::time_point start_;
  Clock::time_point next_;
};

}  // namespace kavrel::runtime
