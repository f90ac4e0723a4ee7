#pragma once
// The session manager's telemetry over the process's session telemetry
// (client/telemetry/sessions): a started run opens a statistics record and a
// run that returns to idle closes it and queues its summary. Until session
// telemetry is set up, or while it is switched off, nothing is recorded.

#include <memory>

#include "client/session_state/session_state.h"

namespace kavrel::client {

std::shared_ptr<SessionTelemetry> process_session_telemetry();

}  // namespace kavrel::client
