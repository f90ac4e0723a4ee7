#pragma once
// The second look at the cloud's availability after a failed check: a thread
// that waits until the failure's hold has run out and then, if a session is
// still busy and no fresh verdict is cached, wakes the recognition-tier task
// to decide the route again. It runs once and reports nothing.

#include <chrono>

#include "engine/asr/cloud/route_state.h"

namespace kavrel::asr::cloud::availability {

// How long a cached verdict holds before it is looked at again: 15 s after a "network" failure,
// 60 s after any other.
Clock::duration recheck_delay(const Verdict& verdict);

// Starts "qwen-cloud-recheck" (through tier_hook::spawn: a detached thread) with the delay of the
// verdict cached now; a thread that cannot start is logged there.
bool spawn_recheck();

// The thread's body: sleeps `delay` + 1 s (a sleep cut short sleeps on until the whole time has
// passed), then looks again (recheck_after_hold).
void recheck_thread(Clock::duration delay);

// After the hold: when a session is busy (the tier hook's state) and no fresh verdict is cached,
// wakes the tier task (tier_hook::notify). Returns whether it did.
bool recheck_after_hold();

}  // namespace kavrel::asr::cloud::availability
