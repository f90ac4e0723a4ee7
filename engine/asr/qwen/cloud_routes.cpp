// The loader's cloud routes over the speech gateway: the routed wrapper a local llama.cpp backend
// is published in when a gateway is configured, and the cloud encoder route (the encoder here,
// the decoder in the cloud) in its cloud-first and bridge modes.

#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/endpoints/endpoints.h"
#include "core/log/log.h"
#include "engine/asr/cloud/route_state.h"
#include "engine/asr/qwen/cloud/availability.h"
#include "engine/asr/qwen/cloud/cloud_only.h"
#include "engine/asr/qwen/cloud/cloud_only_backend.h"
#include "engine/asr/qwen/cloud/route_env.h"
#include "engine/asr/qwen/cloud/routed_backend.h"
#include "engine/asr/qwen/cloud_routes.h"
#include "engine/asr/qwen/cloud_switch.h"
#include "engine/asr/qwen/decode_health.h"
#include "engine/asr/qwen/loader.h"
#include "engine/asr/qwen/qwen_runtime.h"
#include "engine/asr/qwen/vulkan_backend.h"
#include "engine/inference/gpu/gpu_lane.h"

namespace kavrel::asr::qwen::loader {

namespace {

using SteadyClock = std::chrono::steady_clock;
// Compared with free VRAM in MiB, inclusively: 1024 is enough, 1023 is not.
constexpr std::uint64_t kEncoderMemoryMb = 1024;
// Samples in one millisecond of 16 kHz mono audio, so a 1500 ms probe is 24000 samples.
constexpr std::uint32_t kSamplesPerMs = 16;

std::uint64_t elapsed_ms(SteadyClock::time_point start) {
  // The clamp comes before the cast, since a negative count would wrap to a huge unsigned number.
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count()));
}

std::string memory_text(const std::optional<std::uint64_t>& mb) {
  return mb ? fmt::format("Some({})", *mb) : std::string("None");
}

// The runtime state a watch or switch thread works on: through a weak handle when it is the
// process's runtime (which may go first), else the caller's own object (it outlives the route).
class StateHandle {
 public:
  explicit StateHandle(QwenRuntimeState& state) : raw_(&state) {
    // The address decides the mode: only the object that current_runtime() returns is tracked
    // weakly. shared_ then remembers the choice, because an expired weak_ looks the same as one
    // that was never set.
    if (auto current = current_runtime(); current.get() == &state) weak_ = current;
    shared_ = !weak_.expired();
  }
  std::shared_ptr<QwenRuntimeState> lock() const {
    if (shared_) return weak_.lock();
    // Aliases an empty owner, giving a non-null pointer that keeps nothing alive. Callers must
    // test the pointer itself, as use_count() is 0 here; null can only mean that the tracked
    // runtime has gone.
    return std::shared_ptr<QwenRuntimeState>(std::shared_ptr<QwenRuntimeState>(), raw_);
  }

 private:
  QwenRuntimeState* raw_;
  std::weak_ptr<QwenRuntimeState> weak_;
  bool shared_ = false;
};

// The cloud-only watch's way back: the local decoder returns while `identity` is still published.
std::shared_ptr<const cloud::cloud_only::ReloadTarget> promotion_for(QwenRuntimeState& state, const void* identity) {
  // The identity is a bare address passed on to promote_to_local_decoder, so this callback does
  // not keep the backend alive. Both callers attach the watch holding it to that very backend,
  // where an owning pointer could form a cycle.
  return std::make_shared<const cloud::cloud_only::ReloadTarget>(
      [handle = StateHandle(state), identity](std::string_view reason) {
        const auto strong = handle.lock();
        if (!strong) return true;
        return promote_to_local_decoder(*strong, reason, identity);
      });
}

std::shared_ptr<cloud::CloudOnlyBackend> cloud_only_backend(const std::shared_ptr<cloud::CloudRoute>& route,
                                                            bool bridge) {
  cloud::CloudOnlyHooks hooks;
  // Evaluated whenever the hook is called, so a later change in cloud availability is seen without
  // rebuilding the backend.
  hooks.cloud_enabled = [] { return cloud::cloud_env::cloud_usable(); };
  return std::make_shared<cloud::CloudOnlyBackend>(route, bridge, std::move(hooks));
}

}  // namespace


std::string stream_route_url(const QwenModelSpec& spec) {
  const std::string gateway = host::endpoints().asr_gateway;
  // Compares addresses, not contents: the caller must pass the global spec object itself, since a
  // copy of it would get the plain gateway URL.
  if (&spec == &QWEN3_ASR_1_7B) return endpoint::gateway_path_url(gateway, spec.stream_path);
  return gateway;
}

std::shared_ptr<QwenBackend> routed_or_local(QwenRuntimeState& state, const std::shared_ptr<VulkanBackend>& backend,
                                             bool large) {
  // Each early return here hands back the local backend unwrapped, with no route connected and no
  // watch started.
  if (!asr::cloud::cloud_runtime::gateway_configured()) return backend;
  const std::string url = stream_route_url(large ? QWEN3_ASR_1_7B : QWEN3_ASR_0_6B);
  if (url.empty()) return backend;
  // Only the large model consults this verdict; the small one is routed whatever it says.
  if (large && asr::cloud::availability::unsupported_verdict() != asr::cloud::availability::VerdictState::Available)
    return backend;
  const bool cpu_only = backend->config().cpu_only;
  // The local backend encodes for the cloud too.
  std::shared_ptr<SharedEncoder> encoder(backend, static_cast<SharedEncoder*>(backend.get()));
  auto routed = std::make_shared<cloud::router::RoutedBackend>(
      backend, cloud::connect_route(std::move(encoder), url, cpu_only), cloud::engine_route_env(), cpu_only);
  // Held weakly so that the stored switch does not itself keep the local decoder in memory. The
  // wrapper likewise arrives as an argument, because capturing it inside its own callback would
  // make a cycle.
  std::weak_ptr<VulkanBackend> weak_local = backend;
  cloud::router::set_cloud_only_switch(
      *routed, std::make_shared<const cloud::router::CloudOnlySwitch>(
                   [handle = StateHandle(state), weak_local](const std::shared_ptr<cloud::router::RoutedBackend>& r) {
                     const auto strong = handle.lock();
                     const auto local = weak_local.lock();
                     if (!strong || !local) {
                       r->switch_abandoned();
                       return;
                     }
                     switch_to_cloud_only(*strong, r, local);
                   }));
  // The switch is installed before the wrapper is published and watched, so neither step can
  // expose a wrapper that lacks one.
  cloud::router::publish_routed(routed);
  cloud::router::spawn_route_watch(routed);
  return routed;
}

// Builds and probes an encoder, joins it to a cloud route and publishes the pair under the
// caller's generation. Errors come back only from the memory check, the build and the probe; a
// refused publication still returns success, just without the log line and the notice.
std::expected<void, QwenError> build_cloud_encoder_route(QwenRuntimeState& state, const std::filesystem::path& dir,
                                                         std::string_view provider, std::string_view biasing_text,
                                                         std::uint64_t generation, CloudRouteMode mode,
                                                         const std::optional<LargeModelFiles>& large) {
  const auto t0 = SteadyClock::now();
  std::optional<std::uint64_t> free_mb;
  // Bytes to MiB: 2147483648 >> 20 is 2048. Without a reading the value stays empty, which sends
  // the small encoder to the CPU and refuses the large one.
  if (const auto info = asr::cloud::availability::nvml_memory_info()) free_mb = info->free >> 20;
  const bool is_large = large.has_value();
  const bool gpu = is_large || (free_mb && *free_mb >= kEncoderMemoryMb);
  // The large encoder has no CPU fallback, so past this check is_large implies that the GPU has
  // room.
  if (is_large && (!free_mb || *free_mb < kEncoderMemoryMb)) {
    return std::unexpected(QwenError::not_ready(fmt::format("free VRAM {} MB is under the large encoder's {} MB",
                                                            memory_text(free_mb), kEncoderMemoryMb)));
  }
  const QwenModelSpec& spec = is_large ? QWEN3_ASR_1_7B : QWEN3_ASR_0_6B;

  VulkanBackendConfig config(dir, llama_runtime_dir());
  config.decoder_path = dir / "decoder.gguf";
  if (is_large) {
    config.mmproj_path = large->mmproj;
    config.vocab_path = large->vocab;
  } else if (const auto mmproj = small_mmproj_file()) {
    config.mmproj_path = *mmproj;
  }
  config.provider = gpu ? std::string(provider) : std::string("cpu");
  config.biasing_terms = std::string(biasing_text);
  config.pinned_language.reset();
  config.spec = &spec;
  config.max_new_tokens = 128;
  config.n_ctx = 640;
  config.quantized_kv = true;
  config.cpu_only = !gpu;

  auto built = vulkan_backend::cloud_only_encoder(config, runtime_factory());
  if (!built) return std::unexpected(std::move(built.error()));
  std::shared_ptr<StandaloneEncoder> encoder = std::move(*built);
  const bool mtmd = !encoder->is_onnx();

  // The long probe needs all three conditions: 24500 ms x 16 = 392000 samples, the same length as
  // the warm-up in switch_to_cloud_only. Bridge mode, a CPU encoder or an ONNX one gets the short
  // probe.
  const std::uint32_t probe_ms = mode == CloudRouteMode::CloudFirst && gpu && mtmd ? 24500 : 1500;
  const std::vector<float> signal = decode_health::test_signal(std::size_t{probe_ms} * kSamplesPerMs);
  auto probed = encoder->encode(signal);
  if (!probed) return std::unexpected(std::move(probed.error()));
  // The embeddings are one flat array, so its size must be exactly rows x width; for example, 20
  // rows of width 1024 need 20480 floats. Zero rows would satisfy that equation with an empty
  // array, hence the separate test.
  if (probed->rows == 0 || probed->embeddings.size() != std::size_t{probed->rows} * encoder->width())
    return std::unexpected(QwenError::runtime("cloud-only encoder produced no usable embeddings"));

  std::shared_ptr<cloud::CloudRoute> route;
  // A live session is taken over if there is one, and a new connection is set up only otherwise.
  if (auto kept = cloud::take_live_session()) {
    route = cloud::route_with_session(encoder, std::move(*kept));
  } else {
    route = cloud::connect_route(encoder, stream_route_url(spec), !gpu);
  }
  route->set_biasing_text(biasing_text);

  const bool bridge = mode == CloudRouteMode::Bridge;
  auto backend = cloud_only_backend(route, bridge);
  // The backend must exist first because its address is the identity for promotion, and the watch
  // is attached before anyone can receive the backend through publication.
  backend->attach_watch(cloud::cloud_only::spawn_watch(*route, cloud::engine_route_env(), std::nullopt,
                                                      promotion_for(state, backend.get()), bridge));
  state.cpu_decoder.store(false, std::memory_order_release);
  if (state.publish_loaded(generation, backend)) {
    log::info("[ASR] Qwen3-ASR {}: encoder only ({}{}) in {} ms; {}", mode_name(mode), mtmd ? "mtmd" : "onnx",
              gpu ? "" : ", on CPU", elapsed_ms(t0),
              mode == CloudRouteMode::CloudFirst ? "no local decoder" : "the local decoder follows");
    cloud::router::request_cloud_notice();
  }
  return {};
}

void switch_to_cloud_only(QwenRuntimeState& state, const std::shared_ptr<cloud::router::RoutedBackend>& routed,
                          const std::shared_ptr<VulkanBackend>& local) {
  // Read before waiting for the GPU lane, so the publication below carries the generation from
  // when the switch began, not one that started during the wait.
  const std::uint64_t generation = state.generation();
  std::optional<inference::runtime::GpuLane::Guard> lane(inference::runtime::gpu_lane::acquire("speech"));
  // The wait for the lane may have been long, and another backend may have been published
  // meanwhile. In that case nothing has been changed yet and the lane guard releases itself.
  if (state.backend().get() != routed.get()) return;

  std::optional<VoicePause> pause;
  // Not switched: the routed recognizer keeps its local decoder and may ask again.
  const auto keep_local = [&] {
    // Voice resumes and the lane is freed before the wrapper is told, so a new switch request does
    // not meet resources still held by this one.
    pause.reset();
    lane.reset();
    routed->switch_abandoned();
  };
  const bool onnx = local->is_onnx();
  std::shared_ptr<SharedEncoder> encoder;
  if (onnx) {
    // The ONNX encoder is moved out of the local backend rather than built again, so this path
    // needs neither the voice pause nor the release of GPU holders.
    encoder = local->take_shared_encoder();
    if (!encoder) {
      log::warn("[ASR] cloud-only switch: the ONNX encoder could not be moved");
      return keep_local();
    }
  } else {
    pause.emplace();
    // The caller still holds the local backend, so the new encoder has to fit beside it while it
    // is built; other GPU holders give way first.
    release_gpu_holders("cloud-only encoder");
    auto built = vulkan_backend::cloud_only_mtmd_encoder(local->config(), runtime_factory());
    if (!built) {
      log::warn("[ASR] cloud-only switch: encoder build failed ({}); keeping the local decoder", built.error().fmt());
      return keep_local();
    }
    encoder = std::move(*built);
    if (!local->config().cpu_only) {
      const auto t0 = SteadyClock::now();
      // 392000 samples are 24.5 s of signal. A failed warm-up is only logged and the switch
      // carries on.
      if (auto warmed = encoder->encode(decode_health::test_signal(392000)); warmed) {
        log::info("[ASR] cloud-only encoder warmed in {} ms", elapsed_ms(t0));
      } else {
        log::warn("[ASR] cloud-only encoder warm-up failed ({})", warmed.error().fmt());
      }
    }
  }

  const std::shared_ptr<cloud::CloudRoute>& route = routed->cloud_route();
  // The route object is the one the wrapper already uses, so only its encoder changes and no new
  // connection is set up here.
  route->set_encoder(std::move(encoder));
  auto backend = cloud_only_backend(route, /*bridge=*/false);
  const cloud::cloud_env::GpuMemoryReading memory = cloud::cloud_env::gpu_memory();
  // Measured while the local backend is still held and the new encoder is already loaded. An
  // unknown device gives no baseline instead of a misleading number.
  const std::optional<std::uint64_t> baseline =
      memory.device_known ? std::optional<std::uint64_t>(memory.free_mb) : std::nullopt;
  backend->attach_watch(cloud::cloud_only::spawn_watch(*route, cloud::engine_route_env(), baseline,
                                                      promotion_for(state, backend.get()), /*bridge=*/false));
  state.cpu_decoder.store(false, std::memory_order_release);
  if (state.publish_loaded(generation, backend))
    log::info("[ASR] Qwen3-ASR cloud-only: local decoder released (encoder={})", onnx ? "onnx" : "mtmd");
  pause.reset();
  lane.reset();
}

}  // namespace kavrel::asr::qwen::loader
