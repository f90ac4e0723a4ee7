#pragma once
// The voice-out output callback: plays synthesized speech, passes the user's
// microphone through between utterances with a crossfade, limits peaks
// softly and keeps a faint comfort noise going for a while after the sound
// stops.
//
// The callback takes no lock and allocates nothing: both queues are lock-free
// rings it reads a whole buffer from, the noise state is its own, and what
// other threads read of it (the silent frames, the primed flag) is atomic.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "engine/audio/playback/sample_queue.h"

namespace kavrel::audio::voice_out {

// Room of a speech queue: 2^21 samples, about 43 s at 48 kHz.
inline constexpr std::size_t kSpeechQueueCapacity = std::size_t{1} << 21;
// Room of a passthrough queue: 2^16 samples, well over its 120 ms cap at 192 kHz.
inline constexpr std::size_t kPassthroughQueueCapacity = std::size_t{1} << 16;

// Mono speech at the output rate, filled by the synthesis side.
struct SpeechQueue {
  std::mutex m;  // serialises the producers; the callback never takes it
  SampleQueue samples{kSpeechQueueCapacity};
};

// The passthrough's noise and silence state. The callback owns it; other threads only read
// `silent_frames` (stored once per buffer) and `silence_hold` (set before the stream starts).
struct PassthroughMix {
  std::uint64_t rng = 0;                          // xorshift64* state; 0 is replaced by a fixed seed
  std::atomic<std::uint64_t> silent_frames{0};  // frames since the last one that carried sound
  std::uint64_t silence_hold = 0;                 // silent frames that still get comfort noise
  float noise = 0;                                // low-passed noise value
};

// The microphone samples waiting to be passed through, filled by the microphone tap.
struct PassthroughQueue {
  std::mutex m;  // serialises the producers; the callback never takes it
  SampleQueue samples{kPassthroughQueueCapacity};
  std::atomic<bool> primed{false};  // the callback's; a reset clears it
};

// The process's passthrough queue, the time (Unix ms, 0: unset) before which the
// passthrough is muted, and the count of passthrough samples that were heard.
PassthroughQueue& passthrough_queue();
std::atomic<std::uint64_t>& quiet_until_ms();
std::atomic<std::uint64_t>& passthrough_heard();

std::uint64_t unix_now_ms() noexcept;

struct PlaybackMixer {
  std::shared_ptr<SpeechQueue> speech_queue;
  std::shared_ptr<PassthroughMix> passthrough;  // none: speech only
  std::uint16_t channels = 1;                   // 0 counts as 1
  std::uint32_t sample_rate = 48000;
  float gain = 0;  // 0 passthrough .. 1 speech
  float step = 0;  // largest gain change per frame
  // Where the callback takes passthrough samples and the time from: the process's own
  // unless a test gives its own.
  PassthroughQueue* queue = &passthrough_queue();
  std::uint64_t (*now_ms)() noexcept = &unix_now_ms;
};

// Comfort noise level: about -53 dB full scale.
inline constexpr float kComfortNoiseLevel = 0.0022936F;

// The soft limiter: unchanged up to 0.6 in magnitude, then bent towards 0.89.
float soft_limit(float x) noexcept;

// Advances the noise generator and the low-passed noise; answers the value to add.
float comfort_noise(PassthroughMix& mix) noexcept;

// Fills one interleaved f32 output block. Real-time safe: no lock, no allocation, no logging.
void playback_callback(PlaybackMixer& mixer, std::span<float> out) noexcept;

}  // namespace kavrel::audio::voice_out
