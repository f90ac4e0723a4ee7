#pragma once
// GPU warm-up notices to the host, the bodies of the GPU lane's speech and
// notice hooks. They build the payloads and emit them through the event sink
// (an emit failure is logged there).

#include <optional>
#include <string_view>

namespace kavrel::host {
class EventSink;
}

namespace kavrel::inference::notices {

// "gpu-warmup" {"stage": text or null}: the speech hook's body.
void emit_gpu_warmup(host::EventSink& sink, std::optional<std::string_view> stage);
// "gpu-warmup-notice" {"reason": text}: the notice hook's body.
void emit_gpu_warmup_notice(host::EventSink& sink, std::string_view reason);

}  // namespace kavrel::inference::notices
