#pragma once
// The system-audio bridge: the process tap (the mixed output of every process,
// delivered buffer by buffer to a C callback) and the privacy-permission
// probes. This platform has neither process taps nor permission prompts:
// starting a tap answers null, the probes answer "granted" without showing
// anything, and desktop audio reaches the engine through the default output's
// monitor instead. Messages start with "[kavrel-tap] ".

#include <cstddef>
#include <cstdint>
#include <span>

namespace kavrel::audio::systemaudio {

// context, samples (32-bit floats as delivered), number of values, channels, sample rate.
using TapSampleCallback = void (*)(void* context, const float* samples, std::size_t count, std::int32_t channels,
                                   double sample_rate);

// Every tap reports this rate; the device is not asked.
inline constexpr double kTapSampleRate = 48000.0;

struct TapState;
using TapHandle = TapState*;

// Always null here (logged once per call): there is no process tap to build.
TapHandle start_tap(TapSampleCallback callback, void* context);
// Consumes a handle; null does nothing.
void stop_tap(TapHandle handle);

// One buffer of an input buffer list.
struct TapBuffer {
  const void* data = nullptr;
  std::uint32_t byte_size = 0;
  std::int32_t channels = 0;
};

// Hands every buffer of 4 bytes or more with data to `callback`, in order,
// with byte_size / 4 values (a remainder is dropped). Real-time safe.
void deliver_tap_buffers(std::span<const TapBuffer> buffers, TapSampleCallback callback, void* context) noexcept;

// Screen recording needs no grant here: true, and no prompt is shown.
bool screen_capture_preflight() noexcept;
bool screen_capture_request() noexcept;

// Microphone authorisation as 1 (authorized), 2 (not determined) or 0 (denied
// or restricted). Nothing gates the microphone here: always 1.
int microphone_status() noexcept;
// Nothing to ask: returns at once.
void microphone_request() noexcept;

// The system-audio prompt probe: there is no prompt to trigger, so it only logs.
void prime_tap_probe();

// The words the permission operations report for microphone_status().
const char* microphone_status_word(int status) noexcept;

}  // namespace kavrel::audio::systemaudio
