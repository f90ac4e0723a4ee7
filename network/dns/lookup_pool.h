#pragma once
// Where the resolver's lookups run: the blocking pool of a runtime, with a cap
// on how many system lookups and how many HTTPS fallbacks run at once.
//
// A lookup keeps its place until it returns, also after its caller stopped
// waiting for it: a system resolver that stalls (a DNS outage) therefore holds
// at most `cap` threads, and further lookups wait for a free place within
// their own time limit instead of piling up threads. The two sources have
// separate caps so that stalled system lookups never starve the fallback that
// is there to get past them.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "network/dns/lookup.h"

namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::dns {

enum class LookupSource : std::uint8_t { System, Fallback };

// Lookups of one source that may run at once.
struct LookupCaps {
  std::size_t system = 8;
  std::size_t fallback = 4;
};

enum class PoolOutcome : std::uint8_t {
  Done,      // the lookup returned within the limit
  TimedOut,  // it ran past the limit (it was asked to stop and finishes on its own)
  Stopped,   // the caller's stop token ended the wait
  Busy,      // no place came free within the limit; the lookup never started
  Failed,    // it could not run (the runtime is closing) or it threw
};

struct PoolRun {
  PoolOutcome outcome = PoolOutcome::Failed;
  std::optional<LookupResult> value;  // with Done
};

class LookupPool : public std::enable_shared_from_this<LookupPool> {
 public:
  using Clock = std::chrono::steady_clock;
  using Job = std::function<LookupResult(std::stop_token)>;

  // Lookups run on `rt`'s blocking pool; `rt` must outlive every lookup
  // started here.
  static std::shared_ptr<LookupPool> make(runtime::Runtime& rt, LookupCaps caps = {});
  // The pool every production resolver shares, on a runtime of its own
  // ("kavrel-dns") that lives until the process ends.
  static const std::shared_ptr<LookupPool>& process_pool();

  // Runs `job` and waits up to `limit` (none: no limit) for its answer. The
  // limit covers the wait for a free place too. The job's token is requested
  // when the caller gives up (time limit or `stop`).
  PoolRun run(LookupSource source, Job job, std::optional<Clock::duration> limit, std::stop_token stop);

  // Lookups of `source` holding a place now (running, or queued to run).
  std::size_t in_flight(LookupSource source) const;
  const LookupCaps& caps() const noexcept { return caps_; }

  LookupPool(runtime::Runtime* rt, LookupCaps caps);

 private:
  class Place;

  std::size_t& used(LookupSource source) { return source == LookupSource::System ? system_used_ : fallback_used_; }
  std::size_t cap(LookupSource source) const {
    return source == LookupSource::System ? caps_.system : caps_.fallback;
  }
  void release(LookupSource source);

  // Null when the pool's own runtime could not be started: nothing runs.
  runtime::Runtime* rt_;
  const LookupCaps caps_;
  mutable std::mutex m_;
  std::condition_variable_any freed_;
  std::size_t system_used_ = 0;
  std::size_t fallback_used_ = 0;
};

}  // namespace kavrel::dns
