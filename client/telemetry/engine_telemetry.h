#pragma once
// The session telemetry's reader of the engine's telemetry ("sdk-telemetry").
// Session telemetry arrives later; until then the reader drops the payload.

#include <memory>

#include "core/json/value_fwd.h"

namespace kavrel::client::telemetry {

class EngineTelemetry {
 public:
  virtual ~EngineTelemetry() = default;
  virtual void read(const json::Value& payload) = 0;
};

std::shared_ptr<EngineTelemetry> unavailable_engine_telemetry();

}  // namespace kavrel::client::telemetry
