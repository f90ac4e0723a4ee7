#pragma once
// An output the engine plays synthesized speech on itself: the voice-out sink
// on the virtual microphone's playback side (what other players hear), the
// monitor sink on the user's own output, the preview sink. Each has a queue of
// mono samples at the device's rate, filled from any source rate through the
// chunked resampler, and a stream whose render step is the playback mixer
// (engine/audio/playback/playback_mixer.h). A sink opened on the virtual
// microphone (the cable flag) also mixes in the forwarded microphone, fades
// between the two, limits peaks softly and keeps a faint noise bed for 0.8 s
// after the sound ends; after a longer silence the next sound is led by 250 ms
// of near-silence, so the game's voice chat does not clip its start.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/audio/playback/playback_mixer.h"
#include "engine/tts/output/voice_out_audio.h"
#include "engine/tts/output/voice_out_passthrough.h"
#include "platform/audio/audio_host.h"

namespace kavrel::tts {
struct TtsSharedState;
}

namespace kavrel::tts::voice_out {

inline constexpr std::string_view kCableDeviceName = "Kavrel Virtual Audio Cable";
// The pre-roll's value: not 0, so the stream carries a signal from its first frame.
inline constexpr float kPreRollValue = 0.000001F;
// Streamed synthesis reaches the sinks at this rate whatever the engine's rate.
inline constexpr std::uint32_t kChunkRate = 24000;

struct SinkOpenError {
  enum class Kind : std::uint8_t { NotFound, NoCable, Other };
  Kind kind = Kind::Other;
  std::string text;  // NotFound: the device name ("<default>" for the default output); Other: the cause

  std::string message() const;
};

class VoiceOutSink {
 public:
  VoiceOutSink(const VoiceOutSink&) = delete;
  VoiceOutSink& operator=(const VoiceOutSink&) = delete;
  ~VoiceOutSink();  // stops the stream first

  const std::string& device_name() const noexcept { return device_name_; }
  std::uint16_t channels() const noexcept { return channels_; }
  std::uint32_t device_rate() const noexcept { return device_rate_; }
  bool cable() const noexcept { return cable_ != nullptr; }
  // The passthrough generation taken when the cable sink opened.
  std::optional<std::uint64_t> passthrough_generation() const noexcept { return generation_; }
  // Samples waiting to be resampled (fewer than one chunk between pushes).
  std::size_t pending_samples() const;

 private:
  friend std::expected<std::unique_ptr<VoiceOutSink>, SinkOpenError> build_output(
      platform::audio::Host&, const std::optional<std::string>&, bool, PassthroughBlock&);
  friend std::expected<void, std::string> push_samples(VoiceOutSink&, std::span<const float>, std::uint32_t);
  friend float queued_seconds(VoiceOutSink&);
  friend void discard(VoiceOutSink&);
  friend std::expected<void, std::string> flush(VoiceOutSink&);
  VoiceOutSink() = default;
  // Inside the queue lock: the 250 ms lead after a long silence of a cable sink.
  void pre_roll_locked();

  struct ResamplerSlot {
    std::optional<Resampler> resampler;
    std::vector<float> pending;
    std::uint32_t source_rate = 0;
  };

  std::string device_name_;
  std::uint16_t channels_ = 1;
  std::uint32_t device_rate_ = 0;
  std::shared_ptr<audio::voice_out::SpeechQueue> queue_;
  mutable std::mutex resampler_lock_;
  ResamplerSlot slot_;
  std::shared_ptr<audio::voice_out::PassthroughMix> cable_;  // the cable state; none without the cable flag
  std::optional<std::uint64_t> generation_;
  std::shared_ptr<audio::voice_out::PlaybackMixer> mixer_;
  std::unique_ptr<platform::audio::Stream> stream_;  // last: goes first
};

// Opens a sink: on the output named exactly `name`; without a name and with the cable flag on the first
// output whose name carries the cable's name (else the default output); otherwise on the default output.
// With the cable flag the sink mixes in `passthrough`'s ring and resets it to the device's rate.
std::expected<std::unique_ptr<VoiceOutSink>, SinkOpenError> build_output(platform::audio::Host& host,
                                                                         const std::optional<std::string>& name,
                                                                         bool cable, PassthroughBlock& passthrough);
std::expected<std::unique_ptr<VoiceOutSink>, SinkOpenError> build_output(platform::audio::Host& host,
                                                                         const std::optional<std::string>& name,
                                                                         bool cable);
// The voice-out sink, always on the virtual microphone: the named output, or the cable when one is
// present (NoCable when none is and no name was given).
std::expected<std::unique_ptr<VoiceOutSink>, SinkOpenError> open_sink(platform::audio::Host& host,
                                                                      const std::optional<std::string>& name);

// Queues `samples` at `source_rate`, resampled to the device's rate in chunks of 1024 (a remainder waits
// for the next push or flush). An error leaves the queue as it was.
std::expected<void, std::string> push_samples(VoiceOutSink& sink, std::span<const float> samples,
                                              std::uint32_t source_rate);
// Seconds of audio waiting to play, the pre-roll the next push would add included.
float queued_seconds(VoiceOutSink& sink);
// Drops the queued audio and the resampler.
void discard(VoiceOutSink& sink);
// Queues what waits in the resampler (its share of one chunk only); the resampler stays.
std::expected<void, std::string> flush(VoiceOutSink& sink);

// Appends all of `samples` to a speech queue, inside its producers' lock: while it is full, waits for the
// stream to play it down; a clear or the calling thread's cancellation meanwhile drops the rest; an error
// when the stream takes nothing for 2 s.
std::expected<void, std::string> enqueue(audio::voice_out::SpeechQueue& queue, std::span<const float> samples);

// Logs a stream failure; the stream is not restarted.
void on_stream_error(const platform::audio::LayerError& error);

// One clip's streamed delivery to the sinks, built by the generation before its first chunk.
struct ChunkDelivery {
  VoiceOutSink* voice_out = nullptr;
  VoiceOutSink* monitor = nullptr;
  std::int32_t engine_rate = 24000;
  std::size_t budget = 0;  // the piece's duration budget in units of 80 ms
  StreamStretcher* stretcher = nullptr;
  std::size_t total = 0;    // samples delivered so far
  bool first_chunk = true;  // set by the caller before the first chunk
  std::uint64_t queued_ms = 0;  // out: the queue found at the first (non-empty) chunk
  bool delivered = false;       // out: a sink took audio
  TtsSharedState* service = nullptr;
  bool monitor_on_default = false;
  std::atomic<std::uint64_t>* playback_end_ms = &audio::voice_out::quiet_until_ms();
  std::uint64_t (*now_ms)() noexcept = &audio::voice_out::unix_now_ms;
};

// Hands one streamed chunk to the sinks (stretched to the speaking rate), unless the calling thread's
// work is cancelled or the chunk alone reaches the budget; the monitor's playback raises the echo deadlines.
void deliver_chunk(ChunkDelivery& delivery, std::span<const float> samples);

}  // namespace kavrel::tts::voice_out
