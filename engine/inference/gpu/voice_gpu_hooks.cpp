/*
 * Keeps one set of hooks for the process; the first caller installs it, and readers get a pointer
 * only once it is complete.
 */
#include "engine/inference/gpu/voice_gpu_hooks.h"

#include <atomic>
#include <mutex>

namespace kavrel::inference::runtime {

namespace {

struct Slots {
  std::once_flag hooks_once;
  VoiceGpuHooks hooks;
  std::atomic<bool> hooks_ready{false};
};

Slots& slots() {
  static Slots s;
  return s;
}

}  // namespace

bool set_voice_gpu_hooks(VoiceGpuHooks hooks) {
  bool installed = false;
  std::call_once(slots().hooks_once, [&] {
    slots().hooks = std::move(hooks);
    // Set after the move, so a reader that sees true also sees finished hooks.
    slots().hooks_ready.store(true);
    installed = true;
  });
  return installed;
}

const VoiceGpuHooks* voice_gpu_hooks() { return slots().hooks_ready.load() ? &slots().hooks : nullptr; }

}  // namespace kavrel::inference::runtime
