#pragma once
// The Qwen3-ASR loader as the session layer calls it. The local decoder needs
// the llama.cpp run-time libraries in the engine's run-time folder; this engine
// does not ship a Qwen3-ASR backend yet, so `load_for_tier` answers its
// "not available" text after its generation and in-flight checks.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/asr/qwen/runtime_location.h"

namespace kavrel::resources {
class ResourceManager;
}  // namespace kavrel::resources

namespace kavrel::asr::qwen {
class QwenRuntimeState;

namespace loader {

inline constexpr std::string_view kLocalDecoderNotAvailable =
    "the local Qwen3-ASR decoder is not available in this engine";

// libllama is a regular file in llama_runtime_dir() (runtime_location.h).
bool llama_runtime_present();
// (0, none) when the llama.cpp runtime is present, (2, 2) when it is missing.
std::pair<std::uint8_t, std::optional<std::uint8_t>> local_runtime_status();

// Installs on the runtime the decoder fetcher (decoder_download.h) over weak references to the
// runtime and the resource manager; it replaces the fetcher installed before.
void install_decoder_fetcher(const std::shared_ptr<QwenRuntimeState>& runtime,
                             const std::shared_ptr<resources::ResourceManager>& manager);
// Blocking: success (none) at once when the generation moved on or another load is in flight;
// otherwise loads the published choice's backend; an error text on failure.
std::optional<std::string> load_for_tier(QwenRuntimeState& runtime, std::string_view biasing_text,
                                         std::uint64_t generation);
// The Qwen3-ASR backend builder installs itself here when it is part of the engine (tests script
// it): it loads the published choice's backend, publishes it on the runtime and answers none, or
// answers an error text. Without one `load_for_tier` answers kLocalDecoderNotAvailable.
using BackendLoader = std::function<std::optional<std::string>(QwenRuntimeState&, std::string_view biasing_text)>;
void set_backend_loader(BackendLoader loader);

// Local Qwen3-ASR can serve `language` on this machine: it is wanted, the decoder knows the
// language, the cloud does not serve this hardware instead, and the selected model's decoder
// serves (or, with the cloud configured, the encoder is installed for the split route).
bool local_qwen_available(bool wanted, std::string_view language);

struct SmallModelPaths {
  std::filesystem::path folder;
  std::filesystem::path encoder;
  std::filesystem::path decoder;
  std::filesystem::path projector;
};
std::optional<SmallModelPaths> small_model_paths();
std::optional<std::filesystem::path> small_mmproj_file();
// Hands recognition back from the cloud-audio route (nothing to do without that route).
void cloud_audio_hand_back(QwenRuntimeState& runtime, std::string_view reason);

}  // namespace loader
}  // namespace kavrel::asr::qwen
