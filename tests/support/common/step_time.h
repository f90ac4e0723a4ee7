#pragma once
// A test clock for code that waits on a host::TimeSource.

#include <algorithm>
#include <expected>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/timer.h"
#include "engine/host/time_source.h"

namespace kavrel::testing {

// Time that moves only when told to, like host::ManualTime, except that a sleep whose token is
// cancelled leaves the list of sleepers at once: a finished wait never looks like a pending one.
class StepTime final : public host::TimeSource {
 public:
  std::uint64_t wall_seconds() const override { return 1'700'000'000; }
  Duration monotonic() const override {
    std::lock_guard lock(m_);
    return now_;
  }
  boost::asio::awaitable<void> sleep(Duration d) const override {
    (void)co_await sleep(d, runtime::CancellationToken());
  }
  boost::asio::awaitable<std::expected<void, runtime::WaitError>> sleep(
      Duration d, runtime::CancellationToken token) const override {
    const std::uint64_t id = add(d, token);
    for (;;) {
      {
        std::lock_guard lock(m_);
        auto it = std::find_if(sleepers_.begin(), sleepers_.end(), [id](const Sleeper& s) { return s.id == id; });
        if (token.is_cancelled()) {
          sleepers_.erase(it);
          co_return std::unexpected(runtime::WaitError::Cancelled);
        }
        if (now_ >= it->wake) {
          sleepers_.erase(it);
          co_return std::expected<void, runtime::WaitError>{};
        }
      }
      co_await runtime::sleep(std::chrono::milliseconds(1));
    }
  }
  void advance(Duration d) {
    std::lock_guard lock(m_);
    now_ += d;
  }
  // The lengths of the sleeps not yet due whose token is not cancelled, in the order they began.
  std::vector<Duration> sleeping() const {
    std::lock_guard lock(m_);
    std::vector<Duration> out;
    for (const Sleeper& s : sleepers_)
      if (!s.token.is_cancelled() && s.wake > now_) out.push_back(s.length);
    return out;
  }

 private:
  struct Sleeper {
    std::uint64_t id;
    Duration length;
    Duration wake;
    runtime::CancellationToken token;
  };
  std::uint64_t add(Duration d, const runtime::CancellationToken& token) const {
    std::lock_guard lock(m_);
    sleepers_.push_back(Sleeper{++next_id_, d, now_ + d, token});
    return next_id_;
  }
  mutable std::mutex m_;
  Duration now_{0};
  mutable std::uint64_t next_id_ = 0;
  mutable std::vector<Sleeper> sleepers_;
};

}  // namespace kavrel::testing
