/*
 * Runs the quit steps one after another on the calling thread and logs their timings. Steps that
 * need the runtime go through run_bounded, which spawns them and waits on a shared Signal, so a
 * stuck step delays the exit only up to its bound. A process-wide flag admits the first caller
 * alone, and the staged update comes last.
 */
#include "client/shell/exit_work.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "client/app_handle/app_handle.h"
#include "core/log/log.h"

namespace kavrel::client::exit_work {

namespace {

std::atomic<bool> g_done{false};

using Clock = std::chrono::steady_clock;

// One-shot completion signal shared by the task and the waiting thread.
struct Signal {
  std::mutex mutex;
  std::condition_variable cv;
  bool fired = false;
  void fire() {
    {
      // Setting the flag under the mutex keeps the wake-up from being lost between the waiter's
      // test of it and its sleep.
      std::lock_guard lock(mutex);
      fired = true;
    }
    cv.notify_all();
  }
  bool wait_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex);
    return cv.wait_until(lock, deadline, [&] { return fired; });
  }
};

long long ms_since(Clock::time_point start) {
  auto now = Clock::now();
  if (now < start) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
}

// Starts `step` on the runtime and waits for it until `start + bound`.
bool run_bounded(AppHandle& app, const Step& step, Clock::time_point start, std::chrono::milliseconds bound) {
  // Shared ownership keeps the signal alive after a timeout, when the step may still hold its
  // callback and call it late.
  auto signal = std::make_shared<Signal>();
  app.spawn([step, signal] { step([signal] { signal->fire(); }); });
  return signal->wait_until(start + bound);
}

}  // namespace

bool run(AppHandle& app, const ExitServices& s) {
  // Testing and setting are one atomic operation, so of two simultaneous callers one does the work
  // and the other returns at once, without waiting for it.
  if (g_done.exchange(true)) return false;
  auto started = Clock::now();
  KLOG_INFO("[EXIT] exit work started");

  auto step_start = Clock::now();
  if (s.settings_write_back) {
    s.settings_write_back();
    KLOG_INFO("[EXIT] {} done in {} ms", "exit:settings_write_back", ms_since(step_start));
  }

  step_start = Clock::now();
  if (s.session_summary) s.session_summary();
  KLOG_INFO("[EXIT] {} done in {} ms", "exit:session_summary", ms_since(step_start));

  step_start = Clock::now();
  if (s.shutdown_engine) {
    if (!run_bounded(app, s.shutdown_engine, step_start, kShutdownBound))
      KLOG_WARN("[SDK] Shutdown did not come back in time; quitting without it");
  }
  KLOG_INFO("[EXIT] {} done in {} ms", "exit:sdk_shutdown", ms_since(step_start));

  step_start = Clock::now();
  if (s.flush_collection && s.collection_enabled && s.collection_enabled()) {
    if (run_bounded(app, s.flush_collection, step_start, kFlushBound)) {
      KLOG_INFO("[EXIT-FLUSH] mic-audio + training-sample flush finished (or timed out)");
    } else {
      KLOG_WARN("[EXIT-FLUSH] flush did not come back in time; quitting without it");
    }
  }
  KLOG_INFO("[EXIT] {} done in {} ms", "exit:collection_flush", ms_since(step_start));

  auto elapsed = Clock::now() - started;
  // Steps that took 120 ms leave 380 ms to sleep; at 500 ms or more there is no pause.
  if (elapsed < kMinimumDuration) {
    auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(kMinimumDuration - elapsed);
    if (s.sleep) {
      s.sleep(rest);
    } else {
      std::this_thread::sleep_for(rest);
    }
  }

  if (!s.install_staged_update) return false;
  return s.install_staged_update();
}

void reset_for_tests() { g_done.store(false); }

}  // namespace kavrel::client::exit_work
