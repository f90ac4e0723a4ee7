// The Qwen3-ASR load: the one place a backend is chosen, built, warmed and published, and the
// tier decision's load request around it.

#include <chrono>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log/log.h"
#include "engine/asr/cloud/cloud_audio.h"
#include "engine/asr/cloud/route_state.h"
#include "engine/asr/qwen/cloud_routes.h"
#include "engine/asr/qwen/decode_health.h"
#include "engine/asr/qwen/handover.h"
#include "engine/asr/qwen/loader.h"
#include "engine/asr/qwen/model_select.h"
#include "engine/asr/qwen/qwen_runtime.h"
#include "engine/asr/qwen/sherpa_backend.h"
#include "engine/asr/qwen/vulkan_backend.h"
#include "engine/asr/qwen/warmup.h"
#include "engine/inference/gpu/gpu_lane.h"
#include "engine/inference/gpu/voice_gpu_hooks.h"
#include "engine/inference/llama/llama_runtime.h"

namespace kavrel::asr::qwen::loader {

namespace {

namespace fs = std::filesystem;
using Clock = MonoClock;
using model_select::LargeNotChosen;

// The embedding width standard_path requires of a retained encoder before it reuses it.
constexpr std::uint32_t kStandardWidth = 1024;
constexpr auto kReevaluationDelay = std::chrono::seconds(2);

// The two overrides for loading, both read and written under lock. An empty one means the built-in
// behaviour.
struct LoaderState {
  std::mutex lock;
  BackendLoader backend_loader;
  std::optional<DecoderRuntimeFactory> runtimes;
};

// A function-local static is built on first use and its initialisation is thread-safe, so the
// setters may run before anything else here.
LoaderState& loader_state() {
  static LoaderState s;
  return s;
}

std::uint64_t ms_since(Clock::time_point start) {
  const auto now = Clock::now();
  // Without this test a start that lies ahead of now would turn into a huge unsigned number.
  if (now <= start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

bool current(const QwenRuntimeState& state, std::uint64_t generation) { return state.generation() == generation; }

// Publishes a llama.cpp backend, in the routed wrapper (cloud decode with the local fallback) when
// a speech gateway serves the model. A decoder that runs on the processor counts as the CPU
// decoder (its decodes are expected to be slow).
void publish_llama(QwenRuntimeState& state, std::uint64_t generation, const std::shared_ptr<VulkanBackend>& backend,
                   bool handover, Clock::time_point started, std::string_view ready_prefix, bool large) {
  std::weak_ptr<QwenBackend> deferred;
  // A backend that is not fully accelerated is remembered for a later warm-up. The reference is
  // weak, so the pending warm-up does not keep a replaced backend alive; in the other cases the
  // empty reference clears an earlier one.
  if (!handover && !backend->fully_accelerated()) deferred = backend;
  // Stored before publishing, so whoever picks up the new backend already finds the flag that
  // describes it.
  state.cpu_decoder.store(backend->config().cpu_only, std::memory_order_release);
  // When the state declines the backend, neither the ready line nor the deferred warm-up follows.
  if (!state.publish_loaded(generation, routed_or_local(state, backend, large))) return;
  log::info("{} ready on llama.cpp/Vulkan in {} ms", ready_prefix, ms_since(started));
  state.set_deferred_warmup(std::move(deferred));
}

// Starts the unnamed re-evaluation: the tier decision runs again a little later.
void reevaluate_later() {
  try {
    // The thread is detached and captures nothing, so it may outlive the load that started it. If
    // it cannot be started the load still goes on and only the re-evaluation is lost.
    std::thread([] {
      std::this_thread::sleep_for(kReevaluationDelay);
      tier_hook::notify();
    }).detach();
  } catch (const std::system_error& e) {
    log::warn("[ASR] tier re-evaluation did not start: {}", e.what());
  }
}

enum class LargeLoadOutcome : std::uint8_t { FilesMissing, NoDecoder, Failed, HandoverFailed, Loaded };

// The error is set for Failed and HandoverFailed and absent for the other outcomes; load_qwen
// dereferences it on that basis.
struct LargeAttempt {
  LargeLoadOutcome outcome;
  std::optional<QwenError> error;
};

// Tries the large model once, first over a cloud route if one is chosen, then with the local
// decoder. It does not demote the model itself: the outcome tells load_qwen whether to stop,
// demote or fall back.
LargeAttempt large_path(QwenRuntimeState& state, std::string_view biasing_text, std::uint64_t generation,
                        const std::shared_ptr<SharedEncoder>& retained_encoder, bool allow_cloud, bool handover) {
  const auto files = large_model_files();
  if (!files) return {LargeLoadOutcome::FilesMissing, std::nullopt};
  const std::string provider(qwen_onnx_provider());
  const std::string_view id = QWEN3_ASR_1_7B.id;

  bool local_allowed = false;
  std::optional<CloudRouteMode> mode;
  // With no decoder on disk only the cloud can decode. With a decoder that is not the preferred
  // local model, the cloud is also the only choice; local_allowed stays false in both cases.
  if (!files->decoder) {
    mode = CloudRouteMode::CloudFirst;
  } else {
    const bool preferred = model_select::preferred_local_model();
    if (allow_cloud && !retained_encoder && preferred) {
      local_allowed = true;
      // The bridge is considered only when a cloud is allowed, no encoder was handed in and the
      // tier state asks for it; the local decoder remains permitted whatever happens to the
      // bridge.
      if (tier_hook::query_state()) mode = bridge_decision();
    } else if (preferred) {
      local_allowed = true;
    } else {
      mode = CloudRouteMode::CloudFirst;
    }
  }
  if (mode && cloud_check()) {
    log::info("[ASR] Loading {} encoder from {}", id, files->encoder_dir.string());
    auto route = build_cloud_encoder_route(state, files->encoder_dir, provider, biasing_text, generation, *mode, files);
    if (route) return {LargeLoadOutcome::Loaded, std::nullopt};
    // A failed CloudFirst route ends the attempt, while any other mode goes on to the local
    // decoder below.
    if (*mode == CloudRouteMode::CloudFirst) return {LargeLoadOutcome::Failed, route.error()};
    log::info("[ASR] {} cloud bridge not built ({}); loading the decoder directly", id, route.error().fmt());
  }
  // Also reached when a cloud route was wanted but cloud_check declined it: a decoder that is
  // present but not preferred then counts as no decoder.
  if (!local_allowed || !files->decoder) return {LargeLoadOutcome::NoDecoder, std::nullopt};

  log::info("[ASR] Loading {} from {} (decoder {})", id, files->encoder_dir.string(), files->decoder->string());
  VulkanBackendConfig config(files->encoder_dir, llama_runtime_dir());
  config.decoder_path = *files->decoder;
  config.mmproj_path = files->mmproj;
  config.vocab_path = files->vocab;
  config.provider = provider;
  config.biasing_terms = std::string(biasing_text);
  config.pinned_language.reset();
  config.spec = &QWEN3_ASR_1_7B;
  config.quantized_kv = true;
  // No GPU probe is made here, unlike in standard_path: the large model is not moved to the
  // processor, and a refused build sends load_qwen to the standard model instead.
  config.cpu_only = false;
  if (!vulkan_backend::artefacts_present(config)) {
    return {LargeLoadOutcome::Failed,
            QwenError::not_ready("the Vulkan runtime or the large model's projector is missing")};
  }

  // An older refusal is cleared only once the files are known to be there and a real build begins.
  model_select::set_large_refusal(std::nullopt);
  const auto started = Clock::now();
  auto built = VulkanBackend::build(config, retained_encoder, runtime_factory());
  if (!built) return {LargeLoadOutcome::Failed, built.error()};
  const std::shared_ptr<VulkanBackend> backend = std::move(*built);

  // A handover skips this check, and so does a load whose generation has passed, since its backend
  // is not worth testing.
  if (!handover && current(state, generation)) {
    auto checked = decode_health::check_decode(*backend, false);
    if (!checked) return {LargeLoadOutcome::Failed, checked.error()};
  }
  if (auto warm = warm_up_and_check(state, generation, *backend, handover, true, nullptr); !warm) {
    // The handover case gets its own outcome because load_qwen must then return the error without
    // demoting the large model or loading another one.
    return {handover ? LargeLoadOutcome::HandoverFailed : LargeLoadOutcome::Failed, warm.error()};
  }
  publish_llama(state, generation, backend, handover, started, fmt::format("[ASR] {}", id), true);
  return {LargeLoadOutcome::Loaded, std::nullopt};
}

// The last resort of standard_path, when the llama.cpp files are missing or its build failed. Its
// own errors go straight back to the caller, as there is nothing further to try.
std::expected<void, QwenError> sherpa_fallback(QwenRuntimeState& state, const fs::path& dir, std::string_view provider,
                                               std::string_view biasing_text, std::uint64_t generation) {
  const auto started = Clock::now();
  SherpaBackendConfig config;
  config.model_dir = dir;
  config.provider = std::string(provider);
  config.biasing_terms = std::string(biasing_text);
  config.num_threads = 4;
  config.graph_optimization_level = 2;
  config.max_total_len = 512;
  config.max_new_tokens = 128;
  config.temperature = 0.0F;
  config.top_p = 1.0F;
  config.seed = 0;
  auto built = SherpaBackend::build(std::move(config));
  if (!built) {
    log::warn("[ASR] Qwen3-ASR unavailable: {}", built.error().fmt());
    return std::unexpected(built.error());
  }
  std::shared_ptr<QwenBackend> backend = std::move(*built);
  if (auto warm = warm_up_and_check(state, generation, *backend, false, false, nullptr); !warm) {
    return std::unexpected(warm.error());
  }
  state.cpu_decoder.store(provider == "cpu", std::memory_order_release);
  // A declined publish is not an error: the function still reports success and only the ready line
  // is missing.
  if (state.publish_loaded(generation, std::move(backend)))
    log::info("[ASR] Qwen3-ASR ready in {} ms", ms_since(started));
  return {};
}

// Loads the standard model by trying, in this order, cloud audio, a cloud encoder route, the
// llama.cpp decoder and the sherpa backend. The first one that works ends the function.
std::expected<void, QwenError> standard_path(QwenRuntimeState& state, std::string_view biasing_text,
                                             std::uint64_t generation, std::shared_ptr<SharedEncoder> retained_encoder,
                                             bool allow_cloud, bool handover) {
  // An encoder whose rows are not 1024 floats wide cannot feed this decoder, so it is dropped and
  // the load continues as if none had been retained.
  if (retained_encoder && retained_encoder->width() != kStandardWidth) retained_encoder.reset();
  const auto paths = small_model_paths();
  if (!paths) return std::unexpected(QwenError::not_ready("the Qwen3-ASR model folders are not known yet"));
  const fs::path& dir = paths->folder;
  const std::string provider(qwen_onnx_provider());
  log::info("[ASR] Loading Qwen3-ASR from {} (provider={})", dir.string(), provider);

  if (allow_cloud && !retained_encoder && cloud::audio::wants_cloud_audio()) {
    auto started = start_cloud_audio(state, biasing_text, generation);
    if (started) return {};
    log::info("[ASR] cloud audio not started ({}); loading as usual", started.error().fmt());
  }

  const bool preferred = model_select::preferred_local_model();
  std::optional<CloudRouteMode> mode;
  // The preferred local model takes the cloud only as a bridge and only if the tier state asks for
  // it. A model that is not preferred goes to the cloud first, but can still load locally below.
  if (!retained_encoder && allow_cloud && preferred && tier_hook::query_state()) {
    mode = bridge_decision();
  } else if (!preferred) {
    mode = CloudRouteMode::CloudFirst;
  }
  if (mode && cloud_check()) {
    auto route = build_cloud_encoder_route(state, dir, provider, biasing_text, generation, *mode, std::nullopt);
    if (route) return {};
    if (*mode == CloudRouteMode::CloudFirst) {
      log::warn("[ASR] cloud-first: encoder-only load failed ({}); loading locally instead", route.error().fmt());
      // The failure is recorded before the re-evaluation is scheduled, so the next tier decision
      // can take it into account; meanwhile the local load goes on.
      cloud::availability::record_failed("encoder", cloud::Clock::now());
      reevaluate_later();
    } else {
      log::info("[ASR] cloud bridge not built ({}); loading the decoder directly", route.error().fmt());
    }
  }

  VulkanBackendConfig config(dir, llama_runtime_dir());
  config.mmproj_path = paths->projector;
  config.provider = provider;
  config.biasing_terms = std::string(biasing_text);
  config.pinned_language.reset();
  config.quantized_kv = true;
  config.cpu_only = false;
  if (const auto decoder = model_select::small_decoder_files(dir)) config.decoder_path = *decoder;
  // Checked after decoder_path is filled in, because the test looks at the finished config.
  // Nothing of llama.cpp has been loaded yet at this point.
  if (!vulkan_backend::artefacts_present(config)) return sherpa_fallback(state, dir, provider, biasing_text, generation);
  model_select::set_standard_refusal(std::nullopt);

  // Without a GPU device the llama.cpp build would refuse, and in this build there is no
  // sherpa-onnx decoder to fall back to: the decoder runs on the processor instead.
  const DecoderRuntimeFactory runtimes = runtime_factory();
  // A runtime that fails to open leaves cpu_only as it is; the build below then reports that error
  // and leads to the sherpa backend.
  if (auto opened = runtimes(config.runtime_dir); opened && !(*opened)->has_gpu_device()) config.cpu_only = true;

  const auto started = Clock::now();
  std::shared_ptr<HandoverEncoder> wrapper;
  std::shared_ptr<SharedEncoder> encoder = retained_encoder;
  // Only an ONNX encoder is wrapped; any other retained encoder is passed to the build directly.
  // The wrapper spares the cloud's encoder repeated real work during warm-up.
  if (handover && retained_encoder && retained_encoder->is_onnx()) {
    wrapper = std::make_shared<HandoverEncoder>(retained_encoder);
    encoder = wrapper;
  }
  auto built = VulkanBackend::build(config, encoder, runtimes);
  if (!built) {
    log::warn("[ASR] Vulkan decoder unavailable ({}); falling back to ONNX", built.error().fmt());
    return sherpa_fallback(state, dir, provider, biasing_text, generation);
  }
  const std::shared_ptr<VulkanBackend> backend = std::move(*built);
  // The wrapper goes along as a plain pointer, null when there is none; the shared pointer here
  // keeps it alive. A failed warm-up returns its error and does not fall back to sherpa, unlike a
  // failed build.
  if (auto warm = warm_up_and_check(state, generation, *backend, handover, true, wrapper.get()); !warm) {
    return std::unexpected(warm.error());
  }
  publish_llama(state, generation, backend, handover, started, "[ASR] Qwen3-ASR", false);
  return {};
}

}  // namespace

VoicePause::VoicePause() {
  const auto* hooks = inference::runtime::voice_gpu_hooks();
  // Remembers whether the pause took effect, so the destructor resumes only what this object
  // paused. Missing hooks leave it false and both ends do nothing.
  if (hooks && hooks->pause) paused = hooks->pause();
}
VoicePause::~VoicePause() {
  const auto* hooks = inference::runtime::voice_gpu_hooks();
  if (paused && hooks && hooks->resume) hooks->resume();
}

void release_gpu_holders(std::string_view what) {
  if (const auto holders = inference::runtime::gpu_lane::holders(); !holders.empty())
    log::info("[ASR] released {} before building the Qwen {}", holders, what);
}

std::expected<void, QwenError> load_on_speech_lane(QwenRuntimeState& state, std::string_view biasing_text,
                                                   std::uint64_t generation,
                                                   std::shared_ptr<SharedEncoder> retained_encoder, bool allow_cloud,
                                                   bool handover) {
  // The lane is taken before the voice side is paused. Destruction runs in reverse, so the voice
  // side is resumed while the lane is still held.
  auto lane = inference::runtime::gpu_lane::acquire("speech");
  const VoicePause pause;
  release_gpu_holders("decoder");
  return load_qwen(state, biasing_text, generation, std::move(retained_encoder), allow_cloud, handover);
}

void set_backend_loader(BackendLoader loader) {
  std::lock_guard lock(loader_state().lock);
  loader_state().backend_loader = std::move(loader);
}

void set_runtime_factory(std::optional<DecoderRuntimeFactory> factory) {
  std::lock_guard lock(loader_state().lock);
  loader_state().runtimes = std::move(factory);
}

DecoderRuntimeFactory runtime_factory() {
  {
    // The override is copied out under the lock, and the block ends the lock before the default
    // factory is put together.
    std::lock_guard lock(loader_state().lock);
    if (loader_state().runtimes) return *loader_state().runtimes;
  }
  // The install's runtime folder and the data folder's sealed copies; a development run also
  // trusts the llama.cpp folder its build recorded (the lookup's application folder).
  inference::llama::RuntimeTrust trust = inference::llama::RuntimeTrust::from_process();
  if (const auto app = lookup_roots().app_llama_dir) trust.install_dirs.push_back(*app);
  return llama_runtime_factory(std::move(trust.install_dirs), std::move(trust.store_root));
}

// Takes neither the GPU lane nor the voice pause, so the caller has to hold both, as
// load_on_speech_lane and load_for_tier do.
std::expected<void, QwenError> load_qwen(QwenRuntimeState& state, std::string_view biasing_text,
                                         std::uint64_t generation, std::shared_ptr<SharedEncoder> retained_encoder,
                                         bool allow_cloud, bool handover) {
  if (!is_large(model_select::current_model()))
    return standard_path(state, biasing_text, generation, std::move(retained_encoder), allow_cloud, handover);

  LargeAttempt attempt = large_path(state, biasing_text, generation, retained_encoder, allow_cloud, handover);
  // Gives up this reference before any second load starts, so the standard model does not share
  // memory with an encoder kept only for the large one.
  retained_encoder.reset();
  switch (attempt.outcome) {
    case LargeLoadOutcome::Loaded: return {};
    case LargeLoadOutcome::HandoverFailed: return std::unexpected(*attempt.error);
    default: break;
  }
  // When the generation has moved on, the failure is returned without demoting the large model or
  // loading the standard one: a stale load must not change the choice for the current one.
  if (!current(state, generation)) {
    switch (attempt.outcome) {
      case LargeLoadOutcome::FilesMissing:
        return std::unexpected(QwenError::not_ready("the large model is not on disk"));
      case LargeLoadOutcome::NoDecoder:
        return std::unexpected(QwenError::not_ready("the large model has no decoder to run on"));
      default: return std::unexpected(*attempt.error);
    }
  }
  // The demotion comes before standard_path, so the model selection already names the standard
  // model while it loads. A Failed outcome also leaves its text as the recorded large failure.
  switch (attempt.outcome) {
    case LargeLoadOutcome::FilesMissing:
      model_select::demote_large(LargeNotChosen::Assets, "files not on disk");
      break;
    case LargeLoadOutcome::NoDecoder:
      model_select::demote_large(LargeNotChosen::CloudUnavailable, "no decoder to run on");
      break;
    default: {
      const std::string detail = attempt.error->fmt();
      model_select::note_large_failure(detail);
      model_select::demote_large(LargeNotChosen::Refused, detail);
      break;
    }
  }
  // No streaming cloud route is ever parked in this engine, so there is nothing to release.
  return standard_path(state, biasing_text, generation, nullptr, allow_cloud, handover);
}

std::expected<void, QwenError> load_for_tier(QwenRuntimeState& runtime, std::string_view biasing_text,
                                             std::uint64_t generation) {
  // Success here means only that nothing went wrong: a stale generation, a swap already running or
  // an existing backend all return without loading.
  if (runtime.generation() != generation) return {};
  // The exchange lets a single caller through. ClearFlag is created only after winning it, so a
  // caller that is turned away never resets the flag of the one still loading.
  if (runtime.swap_in_progress.exchange(true, std::memory_order_acq_rel)) return {};
  struct ClearFlag {
    QwenRuntimeState& r;
    ~ClearFlag() { r.swap_in_progress.store(false, std::memory_order_release); }
  } clear{runtime};

  // Asked only after the flag is won, because another load may have published a backend just
  // before.
  if (runtime.has_backend()) return {};
  const std::string text(biasing_text);
  if (cloud::audio::wants_cloud_audio()) {
    runtime.set_biasing_text(text);
    auto started = start_cloud_audio(runtime, text, generation);
    if (started) return {};
    // If the hardware depends on the cloud and no cloud answers, a local load is not attempted;
    // the tier decision is asked again instead. In other cases the local load below takes over.
    if (cloud::cloud_assist_applies() && !cloud_check()) {
      log::info("[ASR] cloud audio not started ({}); the tier decision runs again", started.error().fmt());
      tier_hook::notify();
      return {};
    }
    log::info("[ASR] cloud audio not started ({}); loading as usual", started.error().fmt());
  }
  if (cloud::cloud_assist_applies() && !cloud_check()) {
    log::info("[ASR] no cloud serves this hardware's Standard tier; nothing local loads");
    return {};
  }

  // Taken only now, so the cloud attempts above do not occupy the GPU lane. The flag's guard was
  // declared earlier and is therefore released after the lane.
  auto lane = inference::runtime::gpu_lane::acquire("speech");
  const VoicePause pause;
  release_gpu_holders("decoder");
  runtime.set_biasing_text(text);

  BackendLoader scripted;
  {
    std::lock_guard lock(loader_state().lock);
    // Copied under the lock and called outside it, so a long load does not block the setters and
    // the loader may call them itself.
    scripted = loader_state().backend_loader;
  }
  if (scripted) {
    try {
      // A returned text is the failure reason and an empty result is success. Standard exceptions
      // are turned into errors here so that they do not escape the load.
      if (auto error = scripted(runtime, text)) return std::unexpected(QwenError::not_ready(*error));
      return {};
    } catch (const std::exception& e) {
      return std::unexpected(QwenError::runtime(e.what()));
    }
  }
  return load_qwen(runtime, text, generation, nullptr, true, false);
}

}  // namespace kavrel::asr::qwen::loader
