#pragma once
// The machine figures and settings the recognition route decisions read: free video memory (cached
// for 2 s), GPU load, whether the cloud may be used, which decoder is preferred and installed,
// whether a session runs. The decisions take these through small interfaces so that tests can
// drive them with their own figures; the engine's implementations here read the process.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/asr/qwen/cloud/routed_backend.h"

namespace kavrel::asr::qwen::cloud {

namespace cloud_env {

struct GpuMemoryReading {
  bool device_known = false;
  std::uint64_t free_mb = 0;
  bool operator==(const GpuMemoryReading&) const = default;
};

// Free memory of GPU 0, queried at most once every 2 s (the answer in between is the cached one).
// A failed query keeps the last free figure with the device unknown.
GpuMemoryReading gpu_memory(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// Tests: forget the cached answer.
void reset_gpu_memory_cache();

// Cloud assist is on and cloud recognition has not been stopped for this account.
bool cloud_usable();
// A session should begin on the cloud route: cloud assist on, and the start preference "cloud", or
// "default" on a machine whose encoder GPU is not capable.
bool cloud_first_start();

}  // namespace cloud_env

// What the cloud-only watch asks of the machine.
class CloudOnlyEnvironment {
 public:
  virtual ~CloudOnlyEnvironment() = default;
  virtual cloud_env::GpuMemoryReading gpu_memory() = 0;
  // The GPU warm-up that holds the lane now ("speech", "voice"), none while it is free.
  virtual std::optional<std::string> gpu_warmup_status() = 0;
  virtual bool cloud_usable() = 0;
  virtual bool local_model_preferred() = 0;
  virtual bool cloud_first_start() = 0;
  virtual bool current_decoder_installed() = 0;
  virtual bool recognition_state() = 0;
};

// What the cloud-audio route start asks of the machine.
class CloudAudioEnvironment {
 public:
  virtual ~CloudAudioEnvironment() = default;
  virtual bool recognition_state() = 0;
  virtual bool cloud_usable() = 0;
  // False on the first call (which marks the flag used) and until its owner stores 3.
  virtual bool first_use() = 0;
  virtual bool cloud_audio_consented() = 0;
};

// The recognition pipeline's one-byte first-use state the cloud-audio environment reads.
void store_first_use_state(std::uint8_t value);

// The engine's implementations (stateless; shared).
std::shared_ptr<CloudOnlyEnvironment> engine_cloud_only_environment();
std::shared_ptr<CloudAudioEnvironment> engine_cloud_audio_environment();
// The figures the routed recognizer reads: free video memory and GPU load when known, the cloud usable.
std::shared_ptr<router::RouteEnv> engine_route_env();

}  // namespace kavrel::asr::qwen::cloud
