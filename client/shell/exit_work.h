#pragma once
// The work done once when the application quits: the settings written back
// where their files are gone, the session summary, the
// engine's shutdown (waited for at most 1.5 s), the flush of collected data
// (at most 3.5 s, only while collection is on), at least 500 ms in all, then
// the installation of a staged update when one is held. Engine and network
// work runs on the application's runtime; the calling (main) thread only waits
// for it up to each deadline.

#include <chrono>
#include <functional>
#include <optional>

namespace kavrel::client {

class AppHandle;

namespace exit_work {

inline constexpr std::chrono::milliseconds kShutdownBound{1500};
inline constexpr std::chrono::milliseconds kFlushBound{3500};
inline constexpr std::chrono::milliseconds kMinimumDuration{500};

// A blocking piece of work; it calls `done` when it is over (it may call it
// from any thread, or never).
using Step = std::function<void(std::function<void()> done)>;

struct ExitServices {
  // Writes back the settings files that are gone (the data folder deleted while the application ran).
  std::function<void()> settings_write_back;
  // Finishes the session telemetry's open session and queues its summary.
  std::function<void()> session_summary;
  // Present once the application state is managed: "sdk.shutdown" with
  // {"wait_ms": 1000} on the engine client.
  Step shutdown_engine;
  // Whether data collection is enabled, and the flush itself.
  std::function<bool()> collection_enabled;
  Step flush_collection;
  // Takes a staged update out of the updater and installs it; returns false
  // when nothing was staged (or the slot was busy). Absent: no updater.
  std::function<bool()> install_staged_update;
  // Sleep used for the minimum duration (tests replace it).
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Runs the exit work on the calling thread the first time; every later call
// returns false at once. True when a staged update was taken for installation.
bool run(AppHandle& app, const ExitServices& services);

// For tests: make the next run() do the work again.
void reset_for_tests();

}  // namespace exit_work

}  // namespace kavrel::client
