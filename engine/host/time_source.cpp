#include "engine/host/time_source.h"

#include <algorithm>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/runtime/timer.h"

namespace kavrel::host {

std::uint64_t SystemTime::wall_seconds() const {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

TimeSource::Duration SystemTime::monotonic() const {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
}

boost::asio::awaitable<void> SystemTime::sleep(Duration d) const { co_await runtime::sleep(d); }

boost::asio::awaitable<std::expected<void, runtime::WaitError>> SystemTime::sleep(
    Duration d, runtime::CancellationToken token) const {
  co_return co_await runtime::sleep(d, std::move(token));
}

std::shared_ptr<TimeSource> system_time() {
  static const auto shared = std::make_shared<SystemTime>();
  return shared;
}

ManualTime::ManualTime(std::uint64_t wall_start_seconds) : wall_ms_(wall_start_seconds * 1000) {}

std::uint64_t ManualTime::wall_seconds() const {
  std::lock_guard lock(m_);
  return wall_ms_ / 1000;
}

TimeSource::Duration ManualTime::monotonic() const {
  std::lock_guard lock(m_);
  return mono_;
}

boost::asio::awaitable<void> ManualTime::sleep(Duration d) const {
  runtime::CancellationToken never;
  (void)co_await sleep(d, never);
}

boost::asio::awaitable<std::expected<void, runtime::WaitError>> ManualTime::sleep(
    Duration d, runtime::CancellationToken token) const {
  std::uint64_t id = 0;
  Duration wake{};
  {
    std::lock_guard lock(m_);
    id = next_id_++;
    wake = mono_ + d;
    sleepers_.push_back({id, d, wake});
  }
  for (;;) {
    {
      std::lock_guard lock(m_);
      const bool due = mono_ >= wake;
      if (due || token.is_cancelled()) {
        std::erase_if(sleepers_, [id](const Sleeper& s) { return s.id == id; });
        if (due) co_return std::expected<void, runtime::WaitError>{};
        co_return std::unexpected(runtime::WaitError::Cancelled);
      }
    }
    co_await runtime::sleep(std::chrono::milliseconds(2));
  }
}

void ManualTime::advance(Duration d) {
  std::lock_guard lock(m_);
  mono_ += d;
  wall_ms_ += static_cast<std::uint64_t>(d.count());
}

void ManualTime::set_wall_seconds(std::uint64_t seconds) {
  std::lock_guard lock(m_);
  wall_ms_ = seconds * 1000;
}

std::vector<TimeSource::Duration> ManualTime::sleeping() const {
  std::lock_guard lock(m_);
  std::vector<Duration> out;
  for (const auto& s : sleepers_) {
    if (s.wake > mono_) out.push_back(s.length);
  }
  return out;
}

namespace {

boost::asio::awaitable<void> run_deadline(std::shared_ptr<TimeSource> time, TimeSource::Duration length,
                                          runtime::CancellationToken stop, std::shared_ptr<std::atomic<bool>> fired,
                                          std::function<void()> on_expiry) {
  auto slept = co_await time->sleep(length, stop);
  if (!slept || stop.is_cancelled()) co_return;
  fired->store(true);
  on_expiry();
}

}  // namespace

Deadline::Deadline(const boost::asio::any_io_executor& executor, std::shared_ptr<TimeSource> time,
                   TimeSource::Duration length, std::function<void()> on_expiry)
    : fired_(std::make_shared<std::atomic<bool>>(false)) {
  boost::asio::co_spawn(executor, run_deadline(std::move(time), length, stop_, fired_, std::move(on_expiry)),
                        boost::asio::detached);
}

}  // namespace kavrel::host
