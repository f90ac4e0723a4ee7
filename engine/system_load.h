#pragma once
// The engine's recent samples of GPU, CPU and memory load. The engine's load
// sampling task pushes one every two seconds from its process monitor;
// "runtime.resource_status" copies the newest under the lock.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "core/contract/shared.h"

namespace kavrel::engine {

// A sample is the SystemStats record of "runtime.resource_status".
using LoadSample = ops::SystemStats;

class SystemLoad {
 public:
  // Keeps the newest `kDepth` samples.
  static constexpr std::size_t kDepth = 60;

  void push(LoadSample sample) {
    std::lock_guard l(lock_);
    if (samples_.size() == kDepth) samples_.pop_front();
    samples_.push_back(std::move(sample));
  }

  // A copy of the newest sample; the lock is held only while copying.
  std::optional<LoadSample> newest() const {
    std::lock_guard l(lock_);
    if (samples_.empty()) return std::nullopt;
    return samples_.back();
  }

 private:
  mutable std::mutex lock_;
  std::deque<LoadSample> samples_;
};

// The period of the engine's load sampling.
inline constexpr std::int64_t kLoadSampleIntervalMs = 2000;

}  // namespace kavrel::engine
