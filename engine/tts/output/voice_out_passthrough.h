#pragma once
// The user's own voice on the virtual microphone: microphone blocks mixed down
// to mono, resampled to the voice-out sink's rate and put into the process's
// passthrough ring, which the voice-out sink's render step plays between (and
// fades under) synthesized speech. Two microphone streams feed it: the
// session's capture and the idle forwarding stream outside sessions; the
// time of the capture's last forward keeps the idle stream from forwarding
// the same audio a second time.
//
// The ring, the playback-end time and the count of frames played alone are
// the playback mixer's own (engine/audio/playback/playback_mixer.h): the
// render step there reads them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "engine/audio/playback/playback_mixer.h"
#include "engine/tts/voiceprint/mic_mixdown.h"

namespace kavrel::tts::voice_out {

// The idle stream stays quiet this long after the session's capture forwarded.
inline constexpr std::uint64_t kCaptureHoldMs = 300;

// A microphone block as the capture hands it: interleaved 32-bit floats.
using MicTap = std::function<void(std::span<const float> samples, std::uint16_t channels, std::uint32_t rate)>;

// The state the microphone callbacks and the render step share. The process has one
// (`passthrough_block()`); tests build their own over a ring of their own.
struct PassthroughBlock {
  // Held by the microphone stream that forwards a block (the other one skips its block meanwhile rather
  // than wait); guards the mixdown, the resampler and their scratch, and orders the appends to the ring.
  std::mutex forward_lock;
  LinearResampler resampler;
  ChannelPicker picker;
  std::vector<float> mono;       // scratch: the block mixed down
  std::vector<float> resampled;  // scratch: the block at the output rate
  audio::voice_out::PassthroughQueue* ring = &audio::voice_out::passthrough_queue();
  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::uint32_t> output_rate{0};  // 0 until a voice-out sink opened
  std::atomic<std::uint64_t> last_capture_forward_ms{0};
  // Until when synthesized speech is audible (Unix ms, 0: none); the render step reads it.
  std::atomic<std::uint64_t>* playback_end_ms = &audio::voice_out::quiet_until_ms();
  std::atomic<std::uint64_t> forwarded_us{0};
  std::atomic<std::uint64_t>* frames_played_alone = &audio::voice_out::passthrough_heard();
  std::atomic<bool> forwarding_enabled{false};
  std::atomic<bool> mic_muted{false};
  // Set while another stream (the audio domain's idle forwarder) forwards the microphone into the
  // cable; none: no such stream. Its target lives as long as the process.
  std::atomic<const std::atomic<bool>*> other_forwarder{nullptr};
  // Called first by on_capture_mic with the whole block (the voiceprint capture listens there); taken
  // under its lock and called outside it, so a tap may replace itself.
  std::mutex tap_lock;
  std::shared_ptr<const MicTap> capture_tap;
  std::uint64_t (*now_ms)() noexcept = &audio::voice_out::unix_now_ms;
};

// The process's block.
PassthroughBlock& passthrough_block();

// Empties the ring and its primed flag, bumps the generation and sets the output rate; answers the
// new generation. A voice-out sink calls it when it opens on the virtual microphone.
std::uint64_t reset_passthrough(PassthroughBlock& block, std::uint32_t output_rate);

// Forwards one microphone block into the ring (when a sink has opened, forwarding is on and the
// microphone is not muted). The ring is kept to 120 ms: past that, the oldest audio goes until 30 ms remain.
// Called on the microphone's real-time thread: it never waits for a lock (a block that arrives while the
// other microphone stream forwards is skipped) and allocates nothing once the block size is steady.
void forward_mic(PassthroughBlock& block, std::span<const float> samples, std::uint16_t channels,
                 std::uint32_t input_rate);

// The session capture's tap: hands the block to the capture tap, notes the time, forwards.
void on_capture_mic(PassthroughBlock& block, std::span<const float> samples, std::uint16_t channels,
                    std::uint32_t input_rate);

// The idle forwarding stream's callback: forwards unless the session's capture forwarded less than
// 300 ms ago.
void on_passthrough_mic(PassthroughBlock& block, std::span<const float> samples, std::uint16_t channels,
                        std::uint32_t input_rate);

// The engine's microphone mute; muting also empties the ring.
void set_mic_muted(PassthroughBlock& block, bool muted);

// Installs (or, with an empty function, removes) the capture tap.
void set_capture_tap(PassthroughBlock& block, MicTap tap);

// The same over the process's block.
std::uint64_t reset_passthrough(std::uint32_t output_rate);
void forward_mic(std::span<const float> samples, std::uint16_t channels, std::uint32_t input_rate);
void on_capture_mic(std::span<const float> samples, std::uint16_t channels, std::uint32_t input_rate);
void on_passthrough_mic(std::span<const float> samples, std::uint16_t channels, std::uint32_t input_rate);
void set_mic_muted(bool muted);
void set_capture_tap(MicTap tap);

}  // namespace kavrel::tts::voice_out
