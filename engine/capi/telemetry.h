#pragma once
// The event "sdk-telemetry", sent to the host of the newest live engine.

#include "core/json/value_fwd.h"

namespace kavrel::capi {

// Writes the payload compactly and emits "sdk-telemetry" through the current hooks of the
// registry; nothing when no engine is alive.
void emit_telemetry(const json::Value& payload);

}  // namespace kavrel::capi
