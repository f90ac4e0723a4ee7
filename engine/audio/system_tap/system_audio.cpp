#include "engine/audio/system_tap/system_audio.h"

#include "core/log/log.h"

namespace kavrel::audio::systemaudio {

struct TapState {};

TapHandle start_tap(TapSampleCallback /*callback*/, void* /*context*/) {
  log::warn("[kavrel-tap] process taps are not supported on this platform");
  return nullptr;
}

void stop_tap(TapHandle handle) { delete handle; }

void deliver_tap_buffers(std::span<const TapBuffer> buffers, TapSampleCallback callback, void* context) noexcept {
  for (const TapBuffer& b : buffers) {
    if (b.byte_size < 4 || b.data == nullptr) continue;
    callback(context, static_cast<const float*>(b.data), b.byte_size / 4, b.channels, kTapSampleRate);
  }
}

bool screen_capture_preflight() noexcept { return true; }
bool screen_capture_request() noexcept { return true; }
int microphone_status() noexcept { return 1; }
void microphone_request() noexcept {}

void prime_tap_probe() { log::info("[kavrel-tap] prime: no system audio prompt on this platform"); }

const char* microphone_status_word(int status) noexcept {
  switch (status) {
    case 1: return "authorized";
    case 2: return "not_determined";
    default: return "denied";
  }
}

}  // namespace kavrel::audio::systemaudio
