/*
 * Update events pass from an installed recorder callback through one process-wide switch object
 * into the queue directory, followed by a wake-up for the uploader. The switch object and the
 * wake-up are created on first use and kept until the process ends. init() has to run before
 * drafts can reach the queue through the recorder set up here.
 */
#include "client/telemetry/update_events/recording.h"

#include <utility>

#include "client/telemetry/switched_recording.h"
#include "client/telemetry/update_events/queue.h"
#include "core/log/log.h"

namespace kavrel::client::update_events {

namespace {

telemetry::SwitchedRecording<UpdateEventsConfig>& recording() {
  // Never destroyed: a detached recorder may still write while the process exits.
  static auto* const r = new telemetry::SwitchedRecording<UpdateEventsConfig>(&queue::purge, "update_events");
  return *r;
}

}  // namespace

void init(UpdateEventsConfig config) {
  recording().init(std::move(config));
  // Installed after the configuration is stored, so a draft arriving through the recorder finds a
  // context to build with.
  install_recorder([](Draft draft) { record_into_queue(std::move(draft)); });
}

void set_enabled(bool on) { recording().set_enabled(on, uploader::wake()); }

bool enabled() noexcept { return recording().enabled(); }

const UpdateEventsConfig* context() noexcept { return recording().context(); }

void record_into_queue(Draft draft) {
  const bool ran = recording().while_on([&draft](const UpdateEventsConfig& c) {
    const UpdateEvent event = draft.build(c);
    auto outcome = queue::enqueue(c.queue_dir, event);
    if (outcome) {
      KLOG_DEBUG("[UPDATE-EVENTS] recorded event_type={} outcome={}", text(event.event_type),
                 queue::outcome_text(*outcome));
    } else {
      KLOG_WARN("[UPDATE-EVENTS] failed to queue event: {}", outcome.error().text());
    }
    // Both branches end here, so the wake-up below follows a failed enqueue too.
    return true;
  });
  if (ran) uploader::wake().notify_one();
}

namespace uploader {
const runtime::Notify& wake() {
  // Never destroyed: a detached uploader may still wait on it while the process exits.
  static const runtime::Notify* const notify = new runtime::Notify();
  return *notify;
}
}  // namespace uploader

}  // namespace kavrel::client::update_events
