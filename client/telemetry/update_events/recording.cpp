#include "client/telemetry/update_events/recording.h"

#include <atomic>
#include <mutex>

#include "client/telemetry/update_events/queue.h"
#include "platform/paths/paths.h"
#include "core/log/log.h"

namespace kavrel::client::update_events {

namespace {

std::atomic<bool>& enabled_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

// Set once, then only read: readers see it unset or whole.
std::atomic<const UpdateEventsConfig*>& context_cell() {
  static std::atomic<const UpdateEventsConfig*> cell{nullptr};
  return cell;
}

std::mutex& init_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

void init(UpdateEventsConfig config) {
  if (!config.enabled) queue::purge(config.queue_dir);
  enabled_flag().store(config.enabled);
  {
    std::lock_guard lock(init_mutex());
    // Kept for the life of the process: readers hold the pointer without a lock.
    if (context_cell().load() == nullptr) context_cell().store(new UpdateEventsConfig(std::move(config)));
  }
  install_recorder([](Draft draft) { record_into_queue(std::move(draft)); });
}

void set_enabled(bool on) {
  enabled_flag().store(on);
  if (on) {
    uploader::wake().notify_one();
    return;
  }
  if (const auto* c = context()) {
    queue::purge(c->queue_dir);
  } else if (auto paths = platform::resolve_paths(platform::PathEnv::from_process())) {
    // Before init: the queue under the updater data folder, where init would put it.
    queue::purge(paths->updater_dir / "update_events");
  }
}

bool enabled() noexcept { return enabled_flag().load(); }

const UpdateEventsConfig* context() noexcept { return context_cell().load(); }

void record_into_queue(Draft draft) {
  const auto* c = context();
  if (!enabled() || c == nullptr) return;
  const UpdateEvent event = draft.build(*c);
  auto outcome = queue::enqueue(c->queue_dir, event);
  if (outcome) {
    KLOG_DEBUG("[UPDATE-EVENTS] recorded event_type={} outcome={}", text(event.event_type),
               queue::outcome_text(*outcome));
  } else {
    KLOG_WARN("[UPDATE-EVENTS] failed to queue event: {}", outcome.error().text());
  }
  uploader::wake().notify_one();
}

namespace uploader {
const runtime::Notify& wake() {
  // Never destroyed: a detached uploader may still wait on it while the process exits.
  static const runtime::Notify* const notify = new runtime::Notify();
  return *notify;
}
}  // namespace uploader

}  // namespace kavrel::client::update_events
