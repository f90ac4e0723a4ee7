#pragma once
// The Vulkan validation mode's stages over the local Qwen3-ASR backend: the
// helper process loads the audio encoder and warms it up, or builds the
// backend and runs its short and long warm-up decodes, one stage at a time, so
// that a driver that crashes takes only the helper with it. The llama.cpp
// runtime stages stay the helper's own (vulkan_guard.h).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine/asr/qwen/vulkan_backend.h"
#include "engine/inference/helper_process/vulkan_guard.h"

namespace kavrel::asr::qwen {

// The backend configuration of the mode's arguments: the model folder, decoder,
// projector (an empty one means none), provider, KV precision, CPU flag, the
// model set's size and the fixed context and output lengths.
VulkanBackendConfig validation_backend_config(const inference::helper_process::QwenBackendConfig& args);

// The stages: `runtime_stages` answers the runtime kind, the speech stages
// open their llama.cpp runtimes through `runtimes`.
std::shared_ptr<inference::helper_process::VulkanStages> validation_stages(
    std::shared_ptr<inference::helper_process::VulkanStages> runtime_stages, DecoderRuntimeFactory runtimes);

// The helper process's stages: the runtime stages of the confinement record,
// and llama.cpp runtimes opened only from the install's runtime folder or as
// sealed copies in the data folder.
std::shared_ptr<inference::helper_process::VulkanStages> system_validation_stages(
    const inference::helper_process::RootInputs& roots, std::optional<std::string> ort_dylib_path);

}  // namespace kavrel::asr::qwen
