#pragma once
// The machine figures and settings the recognition route decisions read: free video memory (cached
// for 2 s), GPU load, whether the cloud may be used, which decoder is preferred and installed,
// whether a session runs. The decisions take them through `router::RouteEnv` so that tests can
// drive them with their own figures; the engine's implementation here reads the process.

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

// The figures the routed recognizer, its route watch and the cloud-only watch read: free video
// memory and GPU load when known, the cloud usable, a session running, the local decoder ready and
// installed, the cloud preferred at start. Stateless; shared.
std::shared_ptr<router::RouteEnv> engine_route_env();

}  // namespace kavrel::asr::qwen::cloud
