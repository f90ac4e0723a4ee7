#pragma once
// The engine's "sdk-telemetry" events read into the session record: timings
// of recognition, translation and voice out, speech per lane, translations
// and their route, cloud-assisted recognition. Consumed here; never forwarded
// to the windows.

#include <memory>

#include "client/telemetry/engine_telemetry.h"
#include "core/json/value_fwd.h"

namespace kavrel::client::sessions {

// One payload. Numbers count only as non-negative JSON integers; anything
// else reads as 0 (or absent). An unknown kind is a debug line.
void apply_sdk_telemetry(const json::Value& payload);

// The reader the engine client hands these events to.
std::shared_ptr<telemetry::EngineTelemetry> engine_telemetry_reader();

}  // namespace kavrel::client::sessions
