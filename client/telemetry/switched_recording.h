#pragma once
// The process-wide side of an event queue that a privacy switch governs: the
// switch, the configuration of the first init() (kept for the life of the
// process: readers hold it without a lock), and the rule that a write and a
// switch turned off never cross. A write runs under the switch's lock while
// the switch is on; turning it off takes the same lock before it empties the
// queue, so an event written just before the switch is taken by the purge and
// none lands in the emptied queue.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <utility>

#include "core/runtime/notify.h"
#include "platform/paths/paths.h"

namespace kavrel::client::telemetry {

// `Config` has `queue_dir` (the queue's folder) and `enabled` (the switch at start).
template <class Config>
class SwitchedRecording {
 public:
  using Purge = void (*)(const std::filesystem::path& queue_dir);

  // `folder`: the queue's folder under the updater data folder, purged when
  // the switch is turned off before init().
  SwitchedRecording(Purge purge, std::string_view folder) : purge_(purge), folder_(folder) {}

  // Purges the queue when `config.enabled` is false, stores the switch and
  // keeps the first configuration (a later call purges and switches but keeps it).
  void init(Config config) {
    std::lock_guard lock(mutex_);
    if (!config.enabled) purge_(config.queue_dir);
    enabled_.store(config.enabled, std::memory_order_release);
    if (config_.load(std::memory_order_acquire) == nullptr)
      config_.store(new Config(std::move(config)), std::memory_order_release);
  }

  // Stores the switch. Off: deletes the queue (the configured one, else the
  // one under the updater data folder). On: wakes `uploader`.
  void set_enabled(bool on, const runtime::Notify& uploader) {
    {
      std::lock_guard lock(mutex_);
      enabled_.store(on, std::memory_order_release);
      if (!on) {
        if (const Config* c = context()) {
          purge_(c->queue_dir);
        } else if (auto paths = platform::resolve_paths(platform::PathEnv::from_process())) {
          purge_(paths->updater_dir / folder_);
        }
      }
    }
    if (on) uploader.notify_one();
  }

  bool enabled() const noexcept { return enabled_.load(std::memory_order_acquire); }
  const Config* context() const noexcept { return config_.load(std::memory_order_acquire); }

  // Runs `write(config)` (which answers whether it queued) while the switch
  // is on and init() ran; false without running it otherwise.
  template <class Write>
  bool while_on(Write&& write) {
    std::lock_guard lock(mutex_);
    const Config* c = context();
    if (!enabled() || c == nullptr) return false;
    return std::forward<Write>(write)(*c);
  }

 private:
  Purge purge_;
  std::string_view folder_;
  std::mutex mutex_;
  std::atomic<bool> enabled_{false};
  std::atomic<const Config*> config_{nullptr};
};

}  // namespace kavrel::client::telemetry
