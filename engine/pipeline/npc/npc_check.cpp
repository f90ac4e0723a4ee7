/*
 * Runs one filter judgement on the blocking pool and races it against a deadline. The caller's
 * coroutine claims the busy flag, starts the job, spawns one coroutine that waits for the job and
 * one that sleeps until the deadline, then waits on a oneshot for whichever settles first. The
 * race state is shared, because the losing coroutine can outlive the call. The busy flag belongs
 * to the job and not to the call, so a timeout does not free it.
 */
#include "engine/pipeline/npc/npc_check.h"

#include <cmath>
#include <expected>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/runtime/cancellation.h"
#include "core/runtime/oneshot.h"
#include "core/runtime/runtime.h"

namespace kavrel::pipeline::npc {
namespace {

using Settled = std::expected<NpcVerdict, std::string>;

// The check racing its deadline: whichever ends first hands the waiting loop
// its outcome; the other one finds the race settled.
struct Race {
  std::mutex m;
  std::optional<runtime::OneshotSender<Settled>> reply;
  runtime::CancellationToken deadline;

  // The sender is taken out under the lock, so the first caller gets it and a later one finds it
  // empty and sends nothing. Sending happens after the lock is released. Cancelling the token
  // wakes a deadline that is still sleeping, so its coroutine does not linger once the check has
  // answered.
  void settle(Settled outcome) {
    std::optional<runtime::OneshotSender<Settled>> to;
    {
      std::lock_guard lock(m);
      to = std::exchange(reply, std::nullopt);
    }
    deadline.cancel();
    if (to) (void)to->send(std::move(outcome));
  }
};

// Clears the busy flag once, when the check ends or its job is dropped unrun.
class BusyMark {
 public:
  explicit BusyMark(std::shared_ptr<std::atomic<bool>> busy) : busy_(std::move(busy)) {}
  // The moved-from mark is left null, so moving the job's closure into the pool does not clear the
  // flag early.
  BusyMark(BusyMark&& o) noexcept : busy_(std::exchange(o.busy_, nullptr)) {}
  BusyMark& operator=(BusyMark&&) = delete;
  ~BusyMark() { release(); }
  void release() {
    if (auto busy = std::exchange(busy_, nullptr)) busy->store(false, std::memory_order_release);
  }

 private:
  std::shared_ptr<std::atomic<bool>> busy_;
};

boost::asio::awaitable<void> await_check(runtime::JoinHandle<NpcVerdict> handle, std::shared_ptr<Race> race) {
  auto joined = co_await handle.async_join();
  if (joined) {
    race->settle(std::move(*joined));
  } else {
    // A job that failed hands its error message on as the outcome, which ends the wait at once
    // instead of at the deadline.
    race->settle(std::unexpected(std::move(joined.error().message)));
  }
}

boost::asio::awaitable<void> await_deadline(std::shared_ptr<const host::TimeSource> time,
                                            std::chrono::milliseconds limit, std::shared_ptr<Race> race) {
  auto slept = co_await time->sleep(limit, race->deadline);
  // A sleep that was cut short means the race is already settled, so there is no timeout to
  // report.
  if (!slept) co_return;
  race->settle(std::unexpected(fmt::format("no verdict within {} ms", limit.count())));
}

}  // namespace

std::int64_t rounded_ms(float ms) { return std::isfinite(ms) ? static_cast<std::int64_t>(std::lround(ms)) : 0; }

std::uint64_t truncated_ms(float ms) {
  // Negative values are stopped here because converting them to an unsigned type is undefined.
  if (!std::isfinite(ms) || ms <= 0.0F) return 0;
  return static_cast<std::uint64_t>(ms);
}

CheckRunner::CheckRunner(runtime::Runtime* runtime, std::shared_ptr<UtteranceFilter> filter,
                         std::shared_ptr<const host::TimeSource> time, std::chrono::milliseconds deadline)
    : runtime_(runtime),
      filter_(std::move(filter)),
      time_(time ? std::move(time) : host::system_time()),
      deadline_(deadline) {}

boost::asio::awaitable<CheckOutcome> CheckRunner::run(NpcCheckInput input) {
  const auto start = time_->monotonic();
  CheckOutcome out;
  const auto elapsed = [&] {
    const auto d = time_->monotonic() - start;
    return d.count() > 0 ? static_cast<float>(d.count()) : 0.0F;
  };
  if (runtime_ == nullptr || !filter_) {
    out.error = "no thread to run the check on";
    co_return out;
  }
  // Exchange tests and claims the flag in one step, so two callers cannot both start a check. The
  // refused caller must leave the flag alone: it belongs to the check still running.
  if (busy_->exchange(true, std::memory_order_acq_rel)) {
    out.error = "the previous check is still running";
    co_return out;
  }

  auto race = std::make_shared<Race>();
  auto [tx, rx] = runtime::oneshot<Settled>();
  race->reply.emplace(std::move(tx));
  // The mark travels inside the closure, so the flag is cleared even if the pool destroys the job
  // without running it. The filter pointer is captured by value, which keeps the filter alive for
  // a check that outlasts this runner.
  auto handle = runtime_->spawn_blocking(
      [filter = filter_, input = std::move(input), mark = BusyMark(busy_)]() mutable -> NpcVerdict {
        // Cleared before the verdict is handed over, so the next check may start at once.
        struct Release {
          BusyMark& mark;
          // Runs when the job returns and also when the filter throws, in both cases before the
          // join handle's waiter can see the result.
          ~Release() { mark.release(); }
        } release{mark};
        return filter->check(std::move(input));
      });

  auto exec = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(exec, await_check(std::move(handle), race), boost::asio::detached);
  boost::asio::co_spawn(exec, await_deadline(time_, deadline_, race), boost::asio::detached);

  auto got = co_await rx.recv();
  // Taken when the outcome arrives, so it includes time the job spent queued, and on a timeout it
  // is roughly the deadline.
  out.check_ms = elapsed();
  // There are two layers of failure: an empty receive means the sender went away without sending,
  // while an error inside the received value carries the reason from the check or the deadline.
  if (!got) {
    out.error = "the check ended without an outcome";
  } else if (*got) {
    out.verdict = std::move(**got);
  } else {
    out.error = std::move(got->error());
  }
  co_return out;
}

}  // namespace kavrel::pipeline::npc
