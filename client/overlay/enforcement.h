#pragma once
// Gaming overlay mode: while a game runs, a task sets the overlay always on top
// again every 2 s, so a game that raises itself cannot cover it. The slot
// holds the running task; at most one runs.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

namespace kavrel::client {
class AppHandle;
}

namespace kavrel::client::overlay {

inline constexpr std::chrono::seconds kEnforcementPeriod{2};

// The handle of one enforcement task: cancelling it stops its ticks.
struct EnforcementTask {
  std::atomic<bool> cancelled{false};
};

// The application state's slot of the running task (empty at start).
struct EnforcementSlot {
  std::mutex mutex;
  std::shared_ptr<EnforcementTask> task;

  bool running() {
    std::lock_guard lock(mutex);
    return task != nullptr;
  }
};

// Starts a new task (replacing and cancelling a running one) and logs
// "[OVERLAY] Gaming overlay mode enabled".
void start_overlay_enforcement(AppHandle& app, EnforcementSlot& slot);
// Cancels the running task, if any, and logs "[OVERLAY] Gaming overlay mode disabled".
void stop_overlay_enforcement(EnforcementSlot& slot);
// The task's body: a tick at once, then one every period; late ticks follow
// back to back. Each tick sets a visible overlay (or one whose visibility is
// unknown) always on top on the main loop; failures are ignored.
void overlay_enforcement_loop(AppHandle& app, std::shared_ptr<EnforcementTask> task);

}  // namespace kavrel::client::overlay
