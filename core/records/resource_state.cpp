#include "core/records/resource_state.h"

#include <fmt/core.h>

namespace kavrel::resource {
namespace {

struct Display {
  std::string operator()(const ResourceState::Unknown&) const { return "Unknown"; }
  std::string operator()(const ResourceState::Available&) const { return "Available"; }
  std::string operator()(const ResourceState::Pending&) const { return "Queued"; }
  std::string operator()(const ResourceState::Downloading& s) const {
    return fmt::format("Downloading {:.0f}%", s.progress * 100.0f);
  }
  std::string operator()(const ResourceState::Verifying& s) const {
    return fmt::format("Verifying {:.0f}%", s.progress * 100.0f);
  }
  std::string operator()(const ResourceState::Ready&) const { return "Ready"; }
  std::string operator()(const ResourceState::Outdated&) const { return "Update available"; }
  std::string operator()(const ResourceState::Error& s) const { return "Error: " + s.message; }
};

}  // namespace

std::string to_string(const ResourceState& state) { return std::visit(Display{}, state.value); }

std::string format_bytes(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024;
  constexpr std::uint64_t kMiB = kKiB * 1024;
  constexpr std::uint64_t kGiB = kMiB * 1024;
  if (bytes < kKiB) return fmt::format("{} B", bytes);
  if (bytes < kMiB) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / kKiB);
  if (bytes < kGiB) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / kMiB);
  return fmt::format("{:.1f} GB", static_cast<double>(bytes) / kGiB);
}

}  // namespace kavrel::resource
