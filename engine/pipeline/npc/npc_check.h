#pragma once
// One NPC check: the filter's judgement runs on the blocking pool while the
// loop waits for it, up to a deadline. A check that fails, or whose verdict
// does not come in time, gives no verdict and the result goes on unjudged; a
// check left behind by its deadline runs on unread, and until it ends no new
// check is started (each result meanwhile gets no verdict at once), so a
// stuck filter holds at most one blocking thread and never stalls the loop
// for longer than the deadline.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/host/time_source.h"
#include "engine/pipeline/npc/utterance_filter.h"

namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::pipeline::npc {

// How long the loop waits for a verdict.
inline constexpr std::chrono::milliseconds kCheckDeadline{2000};

struct CheckOutcome {
  // None: no verdict (the check failed, timed out, or could not start).
  std::optional<NpcVerdict> verdict;
  // Why there is no verdict.
  std::string error;
  // From the check's start to its outcome; 0 when the clock cannot tell.
  float check_ms = 0.0F;
};

// A check time in whole milliseconds as the log shows it (rounded) and as the
// developer recorder gets it (truncated towards zero).
std::int64_t rounded_ms(float ms);
std::uint64_t truncated_ms(float ms);

class CheckRunner {
 public:
  // `runtime` null: no check can start.
  CheckRunner(runtime::Runtime* runtime, std::shared_ptr<UtteranceFilter> filter,
              std::shared_ptr<const host::TimeSource> time, std::chrono::milliseconds deadline = kCheckDeadline);

  bool has_filter() const noexcept { return filter_ != nullptr; }

  // Runs one check; resumes on the caller's executor.
  boost::asio::awaitable<CheckOutcome> run(NpcCheckInput input);

 private:
  runtime::Runtime* runtime_;
  std::shared_ptr<UtteranceFilter> filter_;
  std::shared_ptr<const host::TimeSource> time_;
  std::chrono::milliseconds deadline_;
  // Set while a check runs on the blocking pool.
  std::shared_ptr<std::atomic<bool>> busy_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace kavrel::pipeline::npc
