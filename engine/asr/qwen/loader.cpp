/*
 * Finds the Qwen3-ASR model files on disk, decides between local and cloud decoding, and moves
 * recognition onto and off the cloud-audio route. The path lookups try several places in a fixed
 * order, and the availability check builds on their answer. Both route moves read one process-wide
 * route slot, which stays empty until install_cloud_audio_route fills it. The move to the cloud,
 * and the hand-back when no route is installed, claim the runtime's swap_in_progress flag so that
 * two switches cannot overlap, and notify the tier hook once the flag is free again.
 */
#include "engine/asr/qwen/loader.h"

#include <mutex>
#include <system_error>

#include "core/log/log.h"
#include "engine/asr/cloud/cloud_audio.h"
#include "engine/asr/cloud/route_state.h"
#include "engine/asr/qwen/bias_terms.h"
#include "engine/asr/qwen/decoder_download.h"
#include "engine/asr/qwen/model_select.h"
#include "engine/asr/qwen/qwen_runtime.h"
#include "engine/asr/qwen/slots.h"
#include "engine/resources/resource_manager.h"
#include "engine/resources/resource_resolver.h"

namespace kavrel::asr::qwen::loader {

namespace {

namespace fs = std::filesystem;

// An id that does not parse gives a default-constructed key instead of an error, so callers go on
// to their fallback paths.
resources::ResourceKey resource_key(std::string_view id) {
  auto key = resources::ResourceKey::parse(id);
  return key ? *key : resources::ResourceKey{};
}

// The 0.6B encoder files in a base model directory (the split route needs only these).
bool small_encoder_files_in(const fs::path& dir) {
  return is_nonempty_file(dir / "conv_frontend.onnx") && is_nonempty_file(dir / "encoder.onnx") &&
         is_nonempty_file(dir / "tokenizer" / "tokenizer.json");
}

// The 0.6B projector for the base model directory `folder`: the folder's own, the application's
// copy, the installed projector resource, else the resource's install path (which may not exist).
fs::path mmproj_file_for(const fs::path& folder) {
  constexpr std::string_view kFile = "mmproj.gguf";
  std::error_code ec;
  // The error_code overload makes an unreadable or missing path count as "not a file" instead of
  // throwing, and the search goes on.
  if (fs::is_regular_file(folder / kFile, ec)) return folder / kFile;
  if (const auto bundle = lookup_roots().bundle_resources) {
    const fs::path app = *bundle / "models" / "asr" / "qwen3-asr-0_6b-fp16" / kFile;
    if (fs::is_regular_file(app, ec)) return app;
  }
  const resources::ResourceResolver resolver = resource_resolver();
  const resources::ResourceKey key = resource_key(kSmallProjectorResource);
  if (auto resolved = resolver.resolve(key, kFile)) return *resolved / kFile;
  return resolver.path_for(key) / kFile;
}

}  // namespace

bool llama_runtime_present() { return llama_library_file(llama_runtime_dir(), kLlamaLibraryStem).has_value(); }

std::pair<std::uint8_t, std::optional<std::uint8_t>> local_runtime_status() {
  if (llama_runtime_present()) return {0, std::nullopt};
  return {2, 2};
}

void install_decoder_fetcher(const std::shared_ptr<QwenRuntimeState>& runtime,
                             const std::shared_ptr<resources::ResourceManager>& manager) {
  if (!runtime) return;
  download::BaseDecoderFetcher fetcher{runtime, manager};
  // The closure keeps its own copy of the fetcher because the local one ends with this call. The
  // fetcher's references are weak, so storing it on the runtime does not make the runtime own
  // itself.
  runtime->set_decoder_fetcher(
      [fetcher](std::uint64_t generation) { return download::fetch_base_decoder(fetcher, generation); });
}

// The order of the checks matters: when cloud assist applies the answer is false even if a
// complete local model is installed. The split route is considered only after no local model was
// found.
bool local_qwen_available(bool wanted, std::string_view language) {
  if (!wanted || !language_supported(language)) return false;
  // Cloud assist applies: the cloud serves this hardware.
  if (cloud::cloud_assist_applies()) return false;
  if (model_select::preferred_local_model()) return true;
  // The split route encodes here and decodes in the cloud.
  if (!cloud::is_configured()) return false;
  // Only the encoder files are checked, not the decoder or projector paths, which may name absent
  // files.
  const auto paths = small_model_paths();
  return paths && small_encoder_files_in(paths->folder);
}

std::optional<SmallModelPaths> small_model_paths() {
  const auto dirs = model_select::storage_dirs();
  if (!dirs) return std::nullopt;
  const resources::ResourceResolver resolver = resource_resolver();
  const resources::ResourceKey key = resource_key(kAppSmallModelResource);
  std::vector<fs::path> candidates;
  if (auto resolved = resolver.resolve(key, kDecoderFile)) candidates.push_back(*resolved);
  if (auto app = app_small_model_dir()) candidates.push_back(*app);
  const fs::path install = resolver.path_for(key);
  candidates.push_back(install);
  // Starts at the install path, so when no candidate holds the model's files the result still
  // names where they would be. For example, if the resolved package is incomplete and the
  // application's copy is complete, the loop stops at the application's copy.
  fs::path folder = install;
  for (const auto& candidate : candidates) {
    if (model_select::small_model_files_present(candidate)) {
      folder = candidate;
      break;
    }
  }
  const auto encoder = storage::roles::resolve(*dirs, QWEN3_ASR_0_6B.encoder_slot);
  // The test is repeated because the loop may have ended without a match. A valid encoder slot
  // replaces only an incomplete folder, never one that holds the model's files.
  if (!model_select::small_model_files_present(folder) && encoder && model_select::small_encoder_slot_valid(*encoder))
    folder = *encoder;
  SmallModelPaths out;
  out.folder = folder;
  out.encoder = encoder.value_or(folder);
  out.decoder = model_select::small_decoder_files(folder).value_or(folder / kDecoderFile);
  out.projector = mmproj_file_for(folder);
  return out;
}

std::optional<std::filesystem::path> small_mmproj_file() {
  const auto paths = small_model_paths();
  if (!paths) return std::nullopt;
  return paths->projector;
}

namespace {

struct AudioRouteSlot {
  std::mutex lock;
  CloudAudioRoute route;
};
AudioRouteSlot& audio_route_slot() {
  // A function-local static is built on first use, under the language's thread-safe
  // initialization, so a route can be installed at any point during start-up.
  static AudioRouteSlot slot;
  return slot;
}
// Returns a copy so that callers run the route's functions after the lock is released. A start can
// block for long, and holding the lock meanwhile would stall every other reader and installer.
CloudAudioRoute installed_audio_route() {
  std::lock_guard lock(audio_route_slot().lock);
  return audio_route_slot().route;
}

}  // namespace

void install_cloud_audio_route(CloudAudioRoute route) {
  std::lock_guard lock(audio_route_slot().lock);
  audio_route_slot().route = std::move(route);
}

std::expected<void, QwenError> start_cloud_audio(QwenRuntimeState& state, std::string_view biasing_text,
                                                 std::uint64_t generation) {
  const auto route = installed_audio_route();
  if (!route.start) return std::unexpected(QwenError::not_ready(std::string(kCloudAudioNotAvailable)));
  return route.start(state, biasing_text, generation);
}

bool maybe_move_to_cloud_audio(const std::shared_ptr<QwenRuntimeState>& runtime, std::string_view reason) {
  if (!runtime || !cloud::audio::wants_cloud_audio()) return false;
  if (cloud::backend_is_cloud_audio(*runtime)) return false;
  // Read before the start, so that a generation change during the blocking call keeps the route
  // from publishing over newer state.
  const std::uint64_t generation = runtime->generation();
  // exchange returns the old value: true means another switch owns the flag, so this call leaves
  // without clearing it. From here on, each return must release the flag first.
  if (runtime->swap_in_progress.exchange(true)) return false;
  const std::string text = runtime->biasing_text();
  auto started = start_cloud_audio(*runtime, text, generation);
  if (!started) {
    log::info("[ASR] Qwen3-ASR stays where it is ({}): {}", reason, started.error().fmt());
    runtime->swap_in_progress.store(false);
    return false;
  }
  runtime->swap_in_progress.store(false);
  // A successful start is no proof of a move, since a superseded one may publish nothing. The
  // published backend decides the answer.
  if (!cloud::backend_is_cloud_audio(*runtime)) return false;
  log::info("[ASR] Qwen3-ASR moved to cloud audio ({})", reason);
  tier_hook::notify();
  return true;
}

// Takes the pointer by value, so the runtime stays alive for as long as the thread's blocking move
// runs.
void move_on_choice_thread(std::shared_ptr<QwenRuntimeState> runtime) {
  (void)maybe_move_to_cloud_audio(runtime, "choice");
  runtime.reset();
}

std::string_view mode_name(CloudRouteMode mode) noexcept {
  return mode == CloudRouteMode::Bridge ? "bridge" : "cloud-first";
}

CloudRouteMode bridge_decision() {
  if (!cloud::cloud_assist_enabled()) return CloudRouteMode::Bridge;
  switch (cloud::start_preference()) {
    case cloud::StartPreference::Local: return CloudRouteMode::Bridge;
    case cloud::StartPreference::Cloud: return CloudRouteMode::CloudFirst;
    case cloud::StartPreference::Default: break;
  }
  // Any class other than Capable leads to cloud-first. With assist on and the default preference,
  // a capable GPU gives "bridge"; an explicit preference never reaches this line.
  return cloud::availability::encoder_gpu_class() == cloud::availability::EncoderGpuClass::Capable ? CloudRouteMode::Bridge
                                                                                            : CloudRouteMode::CloudFirst;
}

bool cloud_check() {
  return cloud::is_configured() &&
         cloud::availability::cached_verdict(cloud::Clock::now()).kind == cloud::availability::Verdict::Kind::Available;
}

std::optional<LargeModelFiles> large_model_files() {
  // Two levels of answer: an empty result ends the lookup, while the value inside only tells
  // whether to look for the decoder. An encoder without a decoder is therefore still a usable
  // result, with `decoder` left empty.
  const auto installed = model_select::large_decoder_files();
  if (!installed) return std::nullopt;
  const auto dirs = model_select::storage_dirs();
  if (!dirs) return std::nullopt;
  const auto encoder = storage::roles::resolve(*dirs, QWEN3_ASR_1_7B.encoder_slot);
  if (!encoder) return std::nullopt;
  LargeModelFiles out;
  out.encoder_dir = *encoder;
  out.mmproj = *encoder / "mmproj.gguf";
  out.vocab = *encoder / "vocab.gguf";
  if (*installed) {
    if (const auto decoder = storage::roles::resolve(*dirs, QWEN3_ASR_1_7B.decoder_slot)) out.decoder = *decoder / kDecoderFile;
  }
  return out;
}

// `identity` is compared by address only and not dereferenced here, so a late request from a
// replaced backend answers true and leaves its successor alone.
bool cloud_audio_hand_back(QwenRuntimeState& runtime, std::string_view reason, const QwenBackend* identity) {
  const auto backend = runtime.backend();
  if (!backend || backend.get() != identity || backend->engine_id() != kCloudAudioEngineId) return true;
  // The installed route is called without claiming swap_in_progress here; only the plain clear
  // below claims it.
  if (const auto route = installed_audio_route(); route.hand_back) return route.hand_back(runtime, reason, identity);
  // No route installed: nothing but a plain clear can take recognition back.
  if (runtime.swap_in_progress.exchange(true)) return false;
  runtime.clear_backend();
  runtime.swap_in_progress.store(false);
  cloud::audio::record_fallback(std::string(reason), "local");
  log::info("[ASR] recognition handed back from the cloud-audio route ({})", reason);
  // Comes after the flag is released: a load_for_tier that finds the flag held, or a backend still
  // published, returns at once without loading.
  tier_hook::notify();
  return true;
}

// The local shared pointer keeps the backend alive during the call, so its address cannot be
// reused by a new one. With no backend published, the call answers true.
bool cloud_audio_hand_back(QwenRuntimeState& runtime, std::string_view reason) {
  const auto backend = runtime.backend();
  return cloud_audio_hand_back(runtime, reason, backend.get());
}

bool cloud_audio_hand_back_weak(const std::weak_ptr<QwenRuntimeState>& runtime, std::string_view reason,
                                const QwenBackend* identity) {
  const auto state = runtime.lock();
  if (!state) return true;
  return cloud_audio_hand_back(*state, reason, identity);
}

}  // namespace kavrel::asr::qwen::loader
