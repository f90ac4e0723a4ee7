/*
 * Builds a one-field JSON object for each warm-up notice and hands it to the event sink under that
 * notice's event name.
 */
#include "engine/inference/gpu/warmup_notices.h"

#include <string>

#include <nlohmann/json.hpp>

#include "core/contract/events.h"
#include "engine/host/event_sink.h"

namespace kavrel::inference::notices {

using json::Value;

void emit_gpu_warmup(host::EventSink& sink, std::optional<std::string_view> stage) {
  Value payload = Value::object();
  // The "stage" key is present even without a stage, holding null. The text is copied, so the
  // payload does not depend on the caller's view.
  payload["stage"] = stage ? Value(std::string(*stage)) : Value(nullptr);
  host::emit(sink, events::kGpuWarmup, payload);
}

void emit_gpu_warmup_notice(host::EventSink& sink, std::string_view reason) {
  Value payload = Value::object();
  payload["reason"] = std::string(reason);
  host::emit(sink, events::kGpuWarmupNotice, payload);
}

}  // namespace kavrel::inference::notices
