#pragma once
// Time as the engine's background work sees it: the wall clock in whole
// seconds, a monotonic instant and sleeping. Sign-in renewal, its back-off and
// the network monitor read time only through a TimeSource, so tests drive them
// with a ManualTime instead of waiting.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/cancellation.h"
#include "core/runtime/errors.h"

namespace kavrel::host {

class TimeSource {
 public:
  using Duration = std::chrono::milliseconds;
  virtual ~TimeSource() = default;
  // Seconds since 1970-01-01 UTC; a clock before 1970 reads 0.
  virtual std::uint64_t wall_seconds() const = 0;
  // A monotonic reading, only meaningful as a difference.
  virtual Duration monotonic() const = 0;
  virtual boost::asio::awaitable<void> sleep(Duration d) const = 0;
  // Ends early with Cancelled once `token` is cancelled, so a sleep that guards a deadline does
  // not outlive the wait it guarded.
  virtual boost::asio::awaitable<std::expected<void, runtime::WaitError>> sleep(
      Duration d, runtime::CancellationToken token) const = 0;
};

// The system clocks and real timers.
class SystemTime final : public TimeSource {
 public:
  std::uint64_t wall_seconds() const override;
  Duration monotonic() const override;
  boost::asio::awaitable<void> sleep(Duration d) const override;
  boost::asio::awaitable<std::expected<void, runtime::WaitError>> sleep(
      Duration d, runtime::CancellationToken token) const override;
};

// One shared SystemTime.
std::shared_ptr<TimeSource> system_time();

// Time that moves only when told to. A sleeper wakes once the time has
// advanced past its wake point (it notices within a few real milliseconds).
class ManualTime final : public TimeSource {
 public:
  explicit ManualTime(std::uint64_t wall_start_seconds);

  std::uint64_t wall_seconds() const override;
  Duration monotonic() const override;
  boost::asio::awaitable<void> sleep(Duration d) const override;
  boost::asio::awaitable<std::expected<void, runtime::WaitError>> sleep(
      Duration d, runtime::CancellationToken token) const override;

  void advance(Duration d);
  void set_wall_seconds(std::uint64_t seconds);
  // The lengths of the sleeps whose wake point the time has not reached yet, in the order they
  // began (a sleeper that is due but has not noticed yet is not listed).
  std::vector<Duration> sleeping() const;

 private:
  struct Sleeper {
    std::uint64_t id;
    Duration length;
    Duration wake;
  };
  mutable std::mutex m_;
  std::uint64_t wall_ms_;
  Duration mono_{0};
  mutable std::uint64_t next_id_ = 1;
  mutable std::vector<Sleeper> sleepers_;
};

}  // namespace kavrel::host
