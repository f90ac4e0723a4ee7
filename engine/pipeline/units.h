#pragma once
// Small conversions the pipeline's stages share.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

namespace kavrel::pipeline {

// `v`, or the largest 32-bit value when it does not fit (timeline values are 32-bit).
constexpr std::uint32_t saturate_u32(std::uint64_t v) noexcept {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

// Milliseconds since the Unix epoch by the system clock; 0 before the epoch.
inline std::uint64_t system_wall_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() > 0 ? static_cast<std::uint64_t>(ms.count()) : 0U;
}

}  // namespace kavrel::pipeline
