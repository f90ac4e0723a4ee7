#include "engine/asr/qwen/loader.h"

#include <mutex>
#include <system_error>

#include "core/log/log.h"
#include "engine/asr/cloud/route_state.h"
#include "engine/asr/qwen/bias_terms.h"
#include "engine/asr/qwen/decoder_download.h"
#include "engine/asr/qwen/model_select.h"
#include "engine/asr/qwen/qwen_runtime.h"
#include "engine/resources/resource_manager.h"

namespace kavrel::asr::qwen::loader {

namespace {

namespace fs = std::filesystem;

struct LoaderState {
  std::mutex lock;
  BackendLoader backend_loader;
};

LoaderState& loader_state() {
  static LoaderState s;
  return s;
}

}  // namespace

bool llama_runtime_present() { return llama_library_file(llama_runtime_dir(), kLlamaLibraryStem).has_value(); }

std::pair<std::uint8_t, std::optional<std::uint8_t>> local_runtime_status() {
  if (llama_runtime_present()) return {0, std::nullopt};
  return {2, 2};
}

void set_backend_loader(BackendLoader loader) {
  std::lock_guard lock(loader_state().lock);
  loader_state().backend_loader = std::move(loader);
}

void install_decoder_fetcher(const std::shared_ptr<QwenRuntimeState>& runtime,
                             const std::shared_ptr<resources::ResourceManager>& manager) {
  if (!runtime) return;
  download::BaseDecoderFetcher fetcher{runtime, manager};
  runtime->set_decoder_fetcher(
      [fetcher](std::uint64_t generation) { return download::fetch_base_decoder(fetcher, generation); });
}

std::optional<std::string> load_for_tier(QwenRuntimeState& runtime, std::string_view biasing_text,
                                         std::uint64_t generation) {
  if (runtime.generation() != generation) return std::nullopt;
  if (runtime.load_in_flight.exchange(true, std::memory_order_acq_rel)) return std::nullopt;
  struct ClearFlag {
    QwenRuntimeState& r;
    ~ClearFlag() { r.load_in_flight.store(false, std::memory_order_release); }
  } clear{runtime};
  BackendLoader builder;
  {
    std::lock_guard lock(loader_state().lock);
    builder = loader_state().backend_loader;
  }
  if (!builder) return std::string(kLocalDecoderNotAvailable);
  try {
    return builder(runtime, biasing_text);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

bool local_qwen_available(bool wanted, std::string_view language) {
  if (!wanted || !language_supported(language)) return false;
  // Cloud assist applies: the cloud serves this hardware.
  const cloud::RouteSettings route = cloud::route_settings();
  if (route.start_preference != cloud::StartPreference::Local && route.cloud_assist_enabled &&
      cloud::availability::encoder_gpu_class() != cloud::availability::GpuClass::Capable)
    return false;
  if (model_select::preferred_local_model()) return true;
  // The split route encodes here and decodes in the cloud.
  return cloud::is_configured() && small_model_paths().has_value() && model_select::small_encoder_installed();
}

std::optional<SmallModelPaths> small_model_paths() {
  auto dirs = model_select::storage_dirs();
  if (!dirs) return std::nullopt;
  auto encoder = storage::roles::resolve(*dirs, QWEN3_ASR_0_6B.encoder_slot);
  auto decoder = storage::roles::resolve(*dirs, QWEN3_ASR_0_6B.decoder_slot);
  auto projector = small_mmproj_file();
  if (!encoder || !decoder || !projector) return std::nullopt;
  SmallModelPaths out;
  out.folder = encoder->parent_path();
  out.encoder = *encoder;
  out.decoder = *decoder / "decoder.gguf";
  out.projector = *projector;
  return out;
}

std::optional<std::filesystem::path> small_mmproj_file() {
  auto dirs = model_select::storage_dirs();
  if (!dirs) return std::nullopt;
  auto folder = storage::roles::resolve(*dirs, "asr/qwen3-asr-0_6b-mmproj");
  if (!folder) return std::nullopt;
  return *folder / "mmproj.gguf";
}

void cloud_audio_hand_back(QwenRuntimeState& runtime, std::string_view reason) {
  if (!cloud::backend_is_cloud_audio(runtime)) return;
  runtime.clear_backend();
  log::info("[ASR] recognition handed back from the cloud-audio route ({})", reason);
}

}  // namespace kavrel::asr::qwen::loader
