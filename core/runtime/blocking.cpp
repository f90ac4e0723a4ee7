/*
 * Builds the error values and texts for run_blocking's three failures: a throwing closure, a job
 * dropped unrun and a passed bound.
 */
#include "core/runtime/blocking.h"

#include "core/runtime/join_handle.h"

namespace kavrel::runtime::detail {

std::string describe_blocking_panic(std::exception_ptr e) { return "panic: " + describe_exception(e); }

BlockingError blocking_not_started() {
  return BlockingError{BlockingFailure::NotStarted, "OS can't spawn worker thread: the blocking pool took no new work"};
}

// With `what` "scan" and a bound of 1500 ms the message reads "scan did not finish within 1500
// ms".
BlockingError blocking_timed_out(std::string_view what, std::chrono::milliseconds bound) {
  return BlockingError{BlockingFailure::TimedOut,
                       std::string(what) + " did not finish within " + std::to_string(bound.count()) + " ms"};
}

}  // namespace kavrel::runtime::detail
