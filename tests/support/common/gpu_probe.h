#pragma once
// GPU identities for tests that script the speech encoder's GPU class.

#include <cstdint>
#include <optional>
#include <string>

#include "engine/asr/cloud/route_state.h"

namespace kavrel::testing {

struct GpuFigures {
  std::optional<std::uint64_t> vram_total = std::nullopt;  // bytes
  std::optional<std::string> name = std::nullopt;
  bool exempt = false;
  bool validation_failed = false;
};

inline asr::cloud::availability::GpuProbe gpu_probe(const GpuFigures& f) {
  asr::cloud::availability::GpuProbe p;
  p.vram_known = f.vram_total.has_value();
  p.vram_total = f.vram_total.value_or(0);
  p.name = f.name;
  p.exempt = f.exempt;
  p.validation_failed = f.validation_failed;
  return p;
}

// A GPU with this much video memory and nothing else known.
inline asr::cloud::availability::GpuProbe gpu_with_vram(std::uint64_t bytes) { return gpu_probe({.vram_total = bytes}); }

// Nothing known of the GPU and its validation run failed: not capable.
inline asr::cloud::availability::GpuProbe failed_gpu() { return gpu_probe({.validation_failed = true}); }

}  // namespace kavrel::testing
