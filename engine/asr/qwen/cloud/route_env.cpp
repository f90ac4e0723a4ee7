/*
 * Answers the route decisions' questions about this machine from live probes, settings and the
 * model selection. The router holds one shared object, which forwards to the functions in
 * cloud_env or straight to a probe. The state kept here is the last GPU memory answer, guarded by
 * its own mutex. Figures that could not be read go out as empty optionals, so a caller can tell
 * unknown from zero.
 */
#include "engine/asr/qwen/cloud/route_env.h"

#include <mutex>

#include "engine/asr/cloud/route_state.h"
#include "engine/asr/qwen/model_select.h"
#include "engine/inference/gpu/gpu_probes.h"

namespace kavrel::asr::qwen::cloud {

namespace cloud_env {

namespace {

struct MemoryCache {
  std::mutex lock;
  std::optional<std::pair<std::chrono::steady_clock::time_point, GpuMemoryReading>> last;
};

MemoryCache& memory_cache() {
  static MemoryCache c;
  return c;
}

constexpr auto kMemoryCacheAge = std::chrono::seconds(2);

}  // namespace

// The lock is held across the query too, so threads that arrive together share one query. A stored
// answer is fresh while 0 <= now - stamp < 2 s; a `now` earlier than the stamp queries again.
GpuMemoryReading gpu_memory(std::chrono::steady_clock::time_point now) {
  MemoryCache& cache = memory_cache();
  std::lock_guard lock(cache.lock);
  if (cache.last && now >= cache.last->first && now - cache.last->first < kMemoryCacheAge) return cache.last->second;
  GpuMemoryReading reading;
  if (const auto info = asr::cloud::availability::nvml_memory_info()) {
    reading.device_known = true;
    // Bytes to MiB: 8589934592 >> 20 = 8192.
    reading.free_mb = info->free >> 20;
  } else if (cache.last) {
    reading.free_mb = cache.last->second.free_mb;
  }
  // A failed query is stored as well, so it is not repeated within the 2 s.
  cache.last = std::pair{now, reading};
  return reading;
}

void reset_gpu_memory_cache() {
  std::lock_guard lock(memory_cache().lock);
  memory_cache().last.reset();
}

bool cloud_usable() { return asr::cloud::cloud_assist_enabled() && !asr::cloud::route_settings().account_stopped; }

bool cloud_first_start() {
  if (!asr::cloud::cloud_assist_enabled()) return false;
  switch (asr::cloud::start_preference()) {
    case asr::cloud::StartPreference::Cloud: return true;
    case asr::cloud::StartPreference::Local: return false;
    case asr::cloud::StartPreference::Default: break;
  }
  return asr::cloud::availability::encoder_gpu_class() != asr::cloud::availability::EncoderGpuClass::Capable;
}

}  // namespace cloud_env

namespace {

class EngineRouteEnv final : public router::RouteEnv {
 public:
  std::optional<std::uint64_t> free_vram_mb() override {
    const auto reading = cloud_env::gpu_memory();
    // After a failed query free_mb may still hold an old figure, so it is withheld here.
    if (!reading.device_known) return std::nullopt;
    return reading.free_mb;
  }
  std::optional<float> gpu_load_pct() override {
    const auto load = inference::runtime::monitor::gpu_utilization();
    if (!load.available) return std::nullopt;
    return load.percent;
  }
  bool cloud_enabled() override { return cloud_env::cloud_usable(); }
  bool session_active() override { return tier_hook::query_state(); }
  bool local_decoder_ready() override {
    return model_select::preferred_local_model() && model_select::current_decoder_installed();
  }
  bool decoder_installed() override { return model_select::current_decoder_installed(); }
  bool cloud_preferred() override { return cloud_env::cloud_first_start(); }
};

}  // namespace

std::shared_ptr<router::RouteEnv> engine_route_env() {
  static const auto env = std::make_shared<EngineRouteEnv>();
  return env;
}

}  // namespace kavrel::asr::qwen::cloud
