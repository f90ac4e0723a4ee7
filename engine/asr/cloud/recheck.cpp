/*
 * Turns the cached verdict into a delay, waits it out on a detached thread and wakes the tier task
 * only if the question is still open.
 */
#include "engine/asr/cloud/recheck.h"

#include <thread>

#include "core/runtime/thread_name.h"

namespace kavrel::asr::cloud::availability {

Clock::duration recheck_delay(const Verdict& verdict) {
  using namespace std::chrono_literals;
  return verdict.kind == Verdict::Kind::Failed && verdict.reason == "network" ? Clock::duration(15s)
                                                                              : Clock::duration(60s);
}

bool recheck_after_hold() {
  if (!tier_hook::query_state()) return false;
  // A cached verdict of any kind means the availability is already known again, so no wake is
  // needed.
  if (cached_verdict_now().kind != Verdict::Kind::None) return false;
  tier_hook::notify();
  return true;
}

void recheck_thread(Clock::duration delay) {
  // The extra second puts the look safely past the hold: a "network" failure is looked at after 16
  // s.
  const Clock::time_point until = Clock::now() + delay + std::chrono::seconds(1);
  while (Clock::now() < until) std::this_thread::sleep_until(until);
  (void)recheck_after_hold();
}

bool spawn_recheck() {
  const Clock::duration delay = recheck_delay(cached_verdict(Clock::now()));
  // Started the way all tier work starts (a detached thread; tests hold it back).
  tier_hook::spawn([delay] {
    runtime::set_current_thread_name("qwen-cloud-recheck");
    recheck_thread(delay);
  });
  return true;
}

}  // namespace kavrel::asr::cloud::availability
