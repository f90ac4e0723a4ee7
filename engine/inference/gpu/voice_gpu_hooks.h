#pragma once
// What speech synthesis lends the other GPU users: whether its voice-output
// language model is loaded, a pause that releases that model's GPU use (true
// when it paused something) and the resume that restores it. The synthesis
// side installs them once per process; until then none exist and none is
// called.

#include <functional>

namespace kavrel::inference::runtime {

struct VoiceGpuHooks {
  std::function<bool()> voice_loaded;
  std::function<bool()> pause;
  std::function<void()> resume;
};

// Installs the hooks; false (and nothing changes) when they are already installed.
bool set_voice_gpu_hooks(VoiceGpuHooks hooks);
// The installed hooks, or null.
const VoiceGpuHooks* voice_gpu_hooks();

}  // namespace kavrel::inference::runtime
