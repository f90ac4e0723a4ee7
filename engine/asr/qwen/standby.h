#pragma once
// The voice standby: one background thread per engine process ("qwen-standby")
// that releases the published Qwen3-ASR backend once no recognition session
// has run for 20 minutes, so an idle engine does not keep the model loaded.
// The next session start loads it again through the tier decision.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "engine/asr/qwen/decode_health.h"

namespace kavrel::asr {
class AsrModeSelector;
}  // namespace kavrel::asr

namespace kavrel::asr::qwen {
class QwenRuntimeState;

namespace standby {

inline constexpr auto kTick = std::chrono::seconds(15);
inline constexpr auto kReleaseAfter = std::chrono::seconds(1200);

// The watch's state between ticks: when the current idle stretch (no session running, a backend
// published) was first seen.
class Watch {
 public:
  // `session_running` answers whether a recognition session runs (the tier hook's query).
  Watch(std::shared_ptr<QwenRuntimeState> state, std::shared_ptr<AsrModeSelector> selector,
        std::function<bool()> session_running);

  // One tick at `now`; answers whether it released the backend.
  bool tick(MonoClock::time_point now);
  std::optional<MonoClock::time_point> idle_since() const { return idle_since_; }

 private:
  std::shared_ptr<QwenRuntimeState> state_;
  std::shared_ptr<AsrModeSelector> selector_;
  std::function<bool()> session_running_;
  std::optional<MonoClock::time_point> idle_since_;
};

// The thread body: a tick every 15 s, forever.
[[noreturn]] void watch(std::shared_ptr<QwenRuntimeState> state, std::shared_ptr<AsrModeSelector> selector);
// Starts the detached "qwen-standby" thread once per process; later calls do nothing. A failed
// start is logged and not retried.
void spawn_watch(std::shared_ptr<QwenRuntimeState> state, std::shared_ptr<AsrModeSelector> selector);

}  // namespace standby
}  // namespace kavrel::asr::qwen
