#pragma once
// The process-wide state of update-event telemetry: the on/off switch (tied
// to the crash-reporting preference), the configuration given to the first
// init(), and the uploader's wake-up. While the switch is off nothing is
// recorded, the queue is deleted and the uploader idles.

#include <optional>

#include "client/telemetry/update_events/event.h"
#include "core/runtime/notify.h"

namespace kavrel::client::update_events {

// Purges the queue when `config.enabled` is false, stores the switch, keeps
// the first configuration as the context (later ones are dropped) and makes
// update_events::record write into the queue from now on.
void init(UpdateEventsConfig config);

// Stores the switch. Off: deletes the queue (the context's, else the one under
// the updater data folder). On: wakes the uploader.
void set_enabled(bool on);

bool enabled() noexcept;
// The configuration of the first init(); none before it.
const UpdateEventsConfig* context() noexcept;

// What record() does once init() ran: build, queue, log, wake the uploader.
void record_into_queue(Draft draft);

namespace uploader {
// Raised by record() and set_enabled(true); the uploader's idle wait ends 3 s
// after it (one pending wake-up is kept while nobody waits).
const runtime::Notify& wake();
}  // namespace uploader

}  // namespace kavrel::client::update_events
