// The machine figures the routed recognizer and the cloud watches read, as a test sets them.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/asr/qwen/cloud/routed_backend.h"

namespace kavrel::asr::qwen::cloud::fakes {

class ScriptedRouteEnv final : public router::RouteEnv {
 public:
  std::optional<std::uint64_t> vram;
  std::optional<float> load;
  bool enabled = true, active = true, ready = true, installed = true, preferred = false;

  std::optional<std::uint64_t> free_vram_mb() override { return vram; }
  std::optional<float> gpu_load_pct() override { return load; }
  bool cloud_enabled() override { return enabled; }
  bool session_active() override { return active; }
  bool local_decoder_ready() override { return ready; }
  bool decoder_installed() override { return installed; }
  bool cloud_preferred() override { return preferred; }
};

}  // namespace kavrel::asr::qwen::cloud::fakes
