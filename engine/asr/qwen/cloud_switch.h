#pragma once
// The switch from the routed recognizer to the cloud-only route.

#include <memory>

#include "engine/asr/qwen/cloud/routed_backend.h"

namespace kavrel::asr::qwen {
class QwenRuntimeState;
class VulkanBackend;

namespace loader {

// Turns the published routed recognizer `routed` into the cloud-only route: the encoder of its local
// decoder `local` is moved (ONNX) or rebuilt (mtmd) into the routed recognizer's cloud route, the
// cloud-only recognizer is published with its watch and the local decoder goes with its last user.
// Nothing happens when `routed` is no longer published; when the encoder cannot be had, `routed`
// stays published with its local decoder and may ask again later. Holds the GPU lane for "speech".
void switch_to_cloud_only(QwenRuntimeState& state, const std::shared_ptr<cloud::router::RoutedBackend>& routed,
                          const std::shared_ptr<VulkanBackend>& local);

}  // namespace loader
}  // namespace kavrel::asr::qwen
