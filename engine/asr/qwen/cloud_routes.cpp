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
#include "engine/asr/qwen/decode_health.h"
#include "engine/asr/qwen/loader.h"
#include "engine/asr/qwen/qwen_runtime.h"
#include "engine/asr/qwen/vulkan_backend.h"

namespace kavrel::asr::qwen::loader {

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr std::uint64_t kEncoderMemoryMb = 1024;
constexpr std::uint32_t kSamplesPerMs = 16;

std::uint64_t elapsed_ms(SteadyClock::time_point start) {
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count()));
}

std::string memory_text(const std::optional<std::uint64_t>& mb) {
  return mb ? fmt::format("Some({})", *mb) : std::string("None");
}

}  // namespace


std::string stream_route_url(const QwenModelSpec& spec) {
  const std::string gateway = host::endpoints().asr_gateway;
  if (&spec == &QWEN3_ASR_1_7B) return endpoint::gateway_path_url(gateway, spec.stream_path);
  return gateway;
}

std::shared_ptr<QwenBackend> routed_or_local(const std::shared_ptr<VulkanBackend>& backend, bool large) {
  if (!asr::cloud::cloud_runtime::gateway_configured()) return backend;
  const std::string url = stream_route_url(large ? QWEN3_ASR_1_7B : QWEN3_ASR_0_6B);
  if (url.empty()) return backend;
  if (large && asr::cloud::availability::unsupported_verdict() != asr::cloud::availability::VerdictState::Available)
    return backend;
  const bool cpu_only = backend->config().cpu_only;
  // The local backend encodes for the cloud too.
  std::shared_ptr<SharedEncoder> encoder(backend, static_cast<SharedEncoder*>(backend.get()));
  auto routed = std::make_shared<cloud::router::RoutedBackend>(
      backend, cloud::connect_route(std::move(encoder), url, cpu_only), cloud::engine_route_env(), cpu_only);
  cloud::router::publish_routed(routed);
  cloud::router::spawn_route_watch(routed);
  return routed;
}

std::expected<void, QwenError> build_cloud_encoder_route(QwenRuntimeState& state, const std::filesystem::path& dir,
                                                         std::string_view provider, std::string_view biasing_text,
                                                         std::uint64_t generation, CloudRouteMode mode,
                                                         const std::optional<LargeModelFiles>& large) {
  const auto t0 = SteadyClock::now();
  std::optional<std::uint64_t> free_mb;
  if (const auto info = asr::cloud::availability::nvml_memory_info()) free_mb = info->free >> 20;
  const bool is_large = large.has_value();
  const bool gpu = is_large || (free_mb && *free_mb >= kEncoderMemoryMb);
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

  const std::uint32_t probe_ms = mode == CloudRouteMode::CloudFirst && gpu && mtmd ? 24500 : 1500;
  const std::vector<float> signal = decode_health::test_signal(std::size_t{probe_ms} * kSamplesPerMs);
  auto probed = encoder->encode(signal);
  if (!probed) return std::unexpected(std::move(probed.error()));
  if (probed->rows == 0 || probed->embeddings.size() != std::size_t{probed->rows} * encoder->width())
    return std::unexpected(QwenError::runtime("cloud-only encoder produced no usable embeddings"));

  std::shared_ptr<cloud::CloudRoute> route;
  if (auto kept = cloud::take_live_session()) {
    route = cloud::route_with_session(encoder, std::move(*kept));
  } else {
    route = cloud::connect_route(encoder, stream_route_url(spec), !gpu);
  }
  route->set_biasing_text(biasing_text);

  cloud::CloudOnlyHooks hooks;
  hooks.cloud_enabled = [] { return cloud::cloud_env::cloud_usable(); };
  const bool bridge = mode == CloudRouteMode::Bridge;
  auto backend = std::make_shared<cloud::CloudOnlyBackend>(route, bridge, std::move(hooks));
  // The watch brings the local decoder back while this recognizer is still the published one.
  // (Through a weak handle when the state is the process's runtime, which may go first.)
  std::weak_ptr<QwenRuntimeState> runtime;
  bool shared = false;
  if (auto current = current_runtime(); current.get() == &state) {
    runtime = current;
    shared = true;
  }
  auto reload = std::make_shared<const cloud::cloud_only::ReloadTarget>(
      [&state, runtime, shared, identity = static_cast<const void*>(backend.get())](std::string_view reason) {
        if (shared) return promote_to_local_decoder_weak(runtime, reason, identity);
        return promote_to_local_decoder(state, reason, identity);
      });
  backend->attach_watch(cloud::cloud_only::spawn_watch(*route, cloud::engine_route_env(), std::nullopt,
                                                      std::move(reload), bridge));
  state.cpu_decoder.store(false, std::memory_order_release);
  if (state.publish_loaded(generation, backend)) {
    log::info("[ASR] Qwen3-ASR {}: encoder only ({}{}) in {} ms; {}", mode_name(mode), mtmd ? "mtmd" : "onnx",
              gpu ? "" : ", on CPU", elapsed_ms(t0),
              mode == CloudRouteMode::CloudFirst ? "no local decoder" : "the local decoder follows");
  }
  return {};
}

}  // namespace kavrel::asr::qwen::loader
