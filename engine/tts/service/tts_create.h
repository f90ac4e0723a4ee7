#pragma once
// What the engine gives the synthesis service when it creates it, and the
// service's first state from those options and the voice-out preferences.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/tts/service/tts_shared_state.h"
#include "engine/tts/voice_out/voice_out_prefs.h"
#include "engine/tts/service/voice_sources.h"

namespace kavrel::tts {

struct TtsCreateOptions {
  std::optional<std::string> device;
  std::optional<std::string> monitor;
  std::optional<VoiceChoice> voice;
  // Sampling settings handed to every synthesis.
  std::uint32_t top_k = 40;
  float top_p = 0.95F;
  float temperature = 0.8F;
  std::uint32_t base_seed = 1234;
  std::uint32_t gpu_layers = 99;
  std::shared_ptr<std::atomic<bool>> session_active;  // the engine's session-running flag
  bool large_gpu = false;                             // codec on the GPU; failed synthesis drops the engine
  bool force_my_voice = false;
  bool prefer_cosyvoice = true;
  bool host_plays = false;  // the host plays synthesized audio itself
};

// Whether a recorded GPU memory figure (MiB) counts as a large GPU: known and, in whole GiB, over 4.
bool large_gpu(std::optional<std::uint64_t> gpu_memory_mib) noexcept;

// Sets the service's first state in `shared` from the options and the preferences: the output
// device, the output language (kept only when synthesis speaks it), the voice, the switches and
// whether the learned recording exists (looked up in `shared.sources`).
void apply_initial_state(TtsSharedState& shared, const TtsCreateOptions& options,
                         const voice_out::VoiceOutPrefs& prefs);

}  // namespace kavrel::tts
