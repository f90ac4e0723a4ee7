#pragma once
// The sleep of the cloud watch threads: a full period, resumed after spurious wake-ups, cut short
// only when the watched object is gone (its destructor calls `wake_watches`), so that dropping a
// backend or a watch state ends its thread at once instead of one period later.

#include <chrono>
#include <functional>

namespace kavrel::asr::qwen::cloud {

// Sleeps `period`; answers early with true once `gone` holds after a wake-up. False: the period passed.
bool watch_sleep(std::chrono::steady_clock::duration period, const std::function<bool()>& gone);
// Wakes every sleeping watch to look at its object again.
void wake_watches();

}  // namespace kavrel::asr::qwen::cloud
