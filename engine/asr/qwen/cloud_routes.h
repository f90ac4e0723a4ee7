#pragma once
// The loader's cloud routes (see loader.h for build_cloud_encoder_route).

#include <memory>
#include <string>

#include "engine/asr/qwen/backend.h"
#include "engine/asr/qwen/slots.h"

namespace kavrel::asr::qwen {
class VulkanBackend;
class QwenRuntimeState;

namespace loader {

// The speech gateway's streaming address for the model: the endpoint set's gateway, with the
// large model's own path for the 1.7B model; empty without a gateway.
std::string stream_route_url(const QwenModelSpec& spec);

// What a loaded llama.cpp backend is published as: the routed recognizer (decodes on the cloud and
// falls back to the backend) when a speech gateway is configured (for the large model also its
// route must not be refused), else the backend itself. A routed recognizer is also published as
// the one "asr.cloud_route" reports.
// The routed recognizer switches to the cloud-only route (cloud_switch.h) over `state`.
std::shared_ptr<QwenBackend> routed_or_local(QwenRuntimeState& state, const std::shared_ptr<VulkanBackend>& backend,
                                             bool large);

}  // namespace loader
}  // namespace kavrel::asr::qwen
