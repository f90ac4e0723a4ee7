#include "engine/capi/telemetry.h"

#include <nlohmann/json.hpp>

#include "core/contract/events.h"
#include "engine/host/host_hooks.h"

namespace kavrel::capi {

void emit_telemetry(const json::Value& payload) {
  auto hooks = host::hooks_registry::current();
  if (!hooks) return;
  hooks->emit_event(events::kSdkTelemetry, payload.dump(-1, ' ', false, json::Value::error_handler_t::replace));
}

}  // namespace kavrel::capi
