#include "network/dns/lookup_pool.h"

#include <utility>

#include "core/log/log.h"
#include "core/runtime/runtime.h"

namespace kavrel::dns {

namespace {

// One lookup's answer, handed from the blocking thread to the caller.
struct Outcome {
  std::mutex m;
  std::condition_variable_any cv;
  bool finished = false;
  std::optional<LookupResult> value;

  void finish(std::optional<LookupResult> v) {
    {
      std::lock_guard lock(m);
      if (finished) return;
      value = std::move(v);
      finished = true;
    }
    cv.notify_all();
  }
};

}  // namespace

// A taken place: given back when the lookup returns, or when its job is
// dropped unrun (the runtime closing, or the caller gave up before it
// started). The place goes back before the answer is published, so a caller
// that has its answer also sees the place free.
class LookupPool::Place {
 public:
  Place(std::shared_ptr<LookupPool> pool, LookupSource source, std::shared_ptr<Outcome> outcome)
      : pool_(std::move(pool)), source_(source), outcome_(std::move(outcome)) {}
  Place(Place&& other) noexcept
      : pool_(std::move(other.pool_)), source_(other.source_), outcome_(std::move(other.outcome_)) {}
  Place& operator=(Place&&) = delete;
  ~Place() { finish(std::nullopt); }

  void finish(std::optional<LookupResult> value) {
    if (!pool_) return;
    std::exchange(pool_, nullptr)->release(source_);
    outcome_->finish(std::move(value));
  }

 private:
  std::shared_ptr<LookupPool> pool_;
  LookupSource source_;
  std::shared_ptr<Outcome> outcome_;
};

LookupPool::LookupPool(runtime::Runtime* rt, LookupCaps caps) : rt_(rt), caps_(caps) {}

std::shared_ptr<LookupPool> LookupPool::make(runtime::Runtime& rt, LookupCaps caps) {
  return std::shared_ptr<LookupPool>(new LookupPool(&rt, caps));
}

const std::shared_ptr<LookupPool>& LookupPool::process_pool() {
  // Never destroyed either (the holder too): a resolver made or dropped while the process ends
  // must not copy or release a holder that exit has already destroyed.
  static const auto* pool = new std::shared_ptr<LookupPool>([] {
    const LookupCaps caps;
    runtime::RuntimeOptions o;
    o.name = "kavrel-dns";
    o.worker_threads = 1;  // unused: lookups run on the blocking threads only
    o.max_blocking_threads = caps.system + caps.fallback;
    // Never destroyed: lookups may still finish while the process ends.
    auto rt = runtime::Runtime::create(std::move(o));
    if (!rt) {
      // Every lookup then fails ("could not run"); the library never ends its host.
      log::error("[DNS] the kavrel-dns runtime cannot be started: {}", runtime::message(rt.error()));
      return std::shared_ptr<LookupPool>(new LookupPool(nullptr, caps));
    }
    return std::shared_ptr<LookupPool>(new LookupPool(rt->release(), caps));
  }());
  return *pool;
}

std::size_t LookupPool::in_flight(LookupSource source) const {
  std::lock_guard lock(m_);
  return source == LookupSource::System ? system_used_ : fallback_used_;
}

void LookupPool::release(LookupSource source) {
  {
    std::lock_guard lock(m_);
    --used(source);
  }
  freed_.notify_all();
}

PoolRun LookupPool::run(LookupSource source, Job job, std::optional<Clock::duration> limit, std::stop_token stop) {
  std::optional<Clock::time_point> deadline;
  if (limit) deadline = Clock::now() + *limit;
  auto wait = [&](auto& cv, auto& lock, auto ready) {
    return deadline ? cv.wait_until(lock, stop, *deadline, ready) : cv.wait(lock, stop, ready);
  };
  auto given_up = [&] { return stop.stop_requested() ? PoolOutcome::Stopped : PoolOutcome::TimedOut; };
  if (!rt_) return {PoolOutcome::Failed, std::nullopt};

  {
    std::unique_lock lock(m_);
    if (!wait(freed_, lock, [&] { return used(source) < cap(source); }))
      return {stop.stop_requested() ? PoolOutcome::Stopped : PoolOutcome::Busy, std::nullopt};
    ++used(source);
  }
  auto outcome = std::make_shared<Outcome>();
  auto handle = rt_->spawn_blocking([job = std::move(job), place = Place(shared_from_this(), source, outcome)](
                                       runtime::CancellationToken token) mutable {
    place.finish(job(token.stop_token()));
  });

  std::unique_lock lock(outcome->m);
  if (!wait(outcome->cv, lock, [&] { return outcome->finished; })) {
    lock.unlock();
    handle.abort();  // a job not started yet never runs; a running one sees its token stopped
    return {given_up(), std::nullopt};
  }
  if (!outcome->value) return {};
  return {PoolOutcome::Done, std::move(outcome->value)};
}

}  // namespace kavrel::dns
