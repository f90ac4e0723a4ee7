#pragma once
// Time as the engine's background work sees it: the wall clock in whole
// seconds, a monotonic instant and sleeping. Sign-in renewal, its back-off and
// the network monitor read time only through a TimeSource, so tests drive them
// with a ManualTime instead of waiting.

#include <chrono>
#include <cstdint>
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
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

// Runs `on_expiry` once `length` has passed on `time`, unless the guard is gone first. The sleep
// runs as a task on `executor` and ends there when the guard goes; `on_expiry` runs on that
// executor's thread, so it must be safe to call from there (cancel a token, abort a socket).
class Deadline {
 public:
  Deadline(const boost::asio::any_io_executor& executor, std::shared_ptr<TimeSource> time, TimeSource::Duration length,
           std::function<void()> on_expiry);
  ~Deadline() { stop_.cancel(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool expired() const { return fired_->load(); }

 private:
  runtime::CancellationToken stop_;
  std::shared_ptr<std::atomic<bool>> fired_;
};

}  // namespace kavrel::host
