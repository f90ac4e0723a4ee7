#include "engine/capi/telemetry.h"

#include <nlohmann/json.hpp>

#include "engine/host/host_hooks.h"

namespace kavrel::capi {

void emit_telemetry(const json::Value& payload) {
  auto hooks = host::hooks_registry::current();
  if (!hooks) return;
  hooks->emit_event("sdk-telemetry", payload.dump(-1, ' ', false, json::Value::error_handler_t::replace));
}

}  // namespace kavrel::capi
