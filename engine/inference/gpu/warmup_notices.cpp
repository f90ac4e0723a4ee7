#include "engine/inference/gpu/warmup_notices.h"

#include <string>

#include <nlohmann/json.hpp>

#include "engine/host/event_sink.h"

namespace kavrel::asr::notices {

using json::Value;

void emit_gpu_warmup(host::EventSink& sink, std::optional<std::string_view> stage) {
  Value payload = Value::object();
  payload["stage"] = stage ? Value(std::string(*stage)) : Value(nullptr);
  host::emit(sink, "gpu-warmup", payload);
}

void emit_gpu_warmup_notice(host::EventSink& sink, std::string_view reason) {
  Value payload = Value::object();
  payload["reason"] = std::string(reason);
  host::emit(sink, "gpu-warmup-notice", payload);
}

}  // namespace kavrel::asr::notices
