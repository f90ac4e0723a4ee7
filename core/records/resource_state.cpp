/*
 * Turns a byte count into display text by choosing a decimal unit from the size; GB is the
 * largest, so 1,500,000,000,000 bytes read "1500.0 GB".
 */
#include "core/records/resource_state.h"

#include <fmt/core.h>

namespace kavrel::resource {

std::string format_bytes(std::uint64_t bytes) {
  constexpr std::uint64_t kKB = 1000;
  constexpr std::uint64_t kMB = kKB * 1000;
  constexpr std::uint64_t kGB = kMB * 1000;
  if (bytes < kKB) return fmt::format("{} B", bytes);
  if (bytes < kMB) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / kKB);
  if (bytes < kGB) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / kMB);
  return fmt::format("{:.1f} GB", static_cast<double>(bytes) / kGB);
}

}  // namespace kavrel::resource
