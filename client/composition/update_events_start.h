#pragma once
// Update-event telemetry at start-up: its configuration (the queue under the
// updater data folder, the upload address under the API base), init, and the
// uploader task on the application's runtime.

#include <string>

#include "client/composition/crash_start.h"
#include "client/telemetry/update_events/event.h"

namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::client {

update_events::UpdateEventsConfig update_events_config(const InstallIdentity& identity, std::string api_base,
                                                       std::string client_version, http::Distribution distribution,
                                                       bool crash_reporting_enabled);

// update_events::init, then the uploader (detached: it lives as long as the process).
void start_update_events(runtime::Runtime& rt, const update_events::UpdateEventsConfig& config);

}  // namespace kavrel::client
