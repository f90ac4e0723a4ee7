#include "engine/asr/qwen/cloud/route_env.h"

#include <atomic>
#include <mutex>

#include "engine/asr/cloud/cloud_audio.h"
#include "engine/asr/cloud/route_state.h"
#include "engine/asr/qwen/model_select.h"
#include "engine/inference/gpu/gpu_lane.h"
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

GpuMemoryReading gpu_memory(std::chrono::steady_clock::time_point now) {
  MemoryCache& cache = memory_cache();
  std::lock_guard lock(cache.lock);
  if (cache.last && now >= cache.last->first && now - cache.last->first < kMemoryCacheAge) return cache.last->second;
  GpuMemoryReading reading;
  if (const auto info = asr::cloud::availability::nvml_memory_info()) {
    reading.device_known = true;
    reading.free_mb = info->free >> 20;
  } else if (cache.last) {
    reading.free_mb = cache.last->second.free_mb;
  }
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

std::atomic<std::uint8_t>& first_use_state() {
  static std::atomic<std::uint8_t> state{0};
  return state;
}

class EngineCloudOnlyEnvironment final : public CloudOnlyEnvironment {
 public:
  cloud_env::GpuMemoryReading gpu_memory() override { return cloud_env::gpu_memory(); }
  std::optional<std::string> gpu_warmup_status() override {
    return inference::runtime::process_gpu_lane().current_stage();
  }
  bool cloud_usable() override { return cloud_env::cloud_usable(); }
  bool local_model_preferred() override { return model_select::preferred_local_model(); }
  bool cloud_first_start() override { return cloud_env::cloud_first_start(); }
  bool current_decoder_installed() override { return model_select::current_decoder_installed(); }
  bool recognition_state() override { return tier_hook::query_state(); }
};

class EngineCloudAudioEnvironment final : public CloudAudioEnvironment {
 public:
  bool recognition_state() override { return tier_hook::query_state(); }
  bool cloud_usable() override { return cloud_env::cloud_usable(); }
  bool first_use() override {
    std::uint8_t expected = 0;
    if (first_use_state().compare_exchange_strong(expected, 1)) return false;
    return expected == 3;
  }
  bool cloud_audio_consented() override {
    if (asr::cloud::audio::developer_override() && asr::cloud::audio::override_bypasses_consent()) return true;
    return asr::cloud::audio::consent_choice() == asr::cloud::audio::CloudAudioChoice::Cloud;
  }
};

class EngineRouteEnv final : public router::RouteEnv {
 public:
  std::optional<std::uint64_t> free_vram_mb() override {
    const auto reading = cloud_env::gpu_memory();
    if (!reading.device_known) return std::nullopt;
    return reading.free_mb;
  }
  std::optional<float> gpu_load_pct() override {
    const auto load = inference::runtime::monitor::gpu_utilization();
    if (!load.available) return std::nullopt;
    return load.percent;
  }
  bool cloud_enabled() override { return cloud_env::cloud_usable(); }
};

}  // namespace

void store_first_use_state(std::uint8_t value) { first_use_state().store(value); }

std::shared_ptr<CloudOnlyEnvironment> engine_cloud_only_environment() {
  static const auto env = std::make_shared<EngineCloudOnlyEnvironment>();
  return env;
}

std::shared_ptr<CloudAudioEnvironment> engine_cloud_audio_environment() {
  static const auto env = std::make_shared<EngineCloudAudioEnvironment>();
  return env;
}

std::shared_ptr<router::RouteEnv> engine_route_env() {
  static const auto env = std::make_shared<EngineRouteEnv>();
  return env;
}

}  // namespace kavrel::asr::qwen::cloud
