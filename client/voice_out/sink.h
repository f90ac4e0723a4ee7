#pragma once
// One running output stream on one audio device and the mono samples it
// plays. The playback thread pushes synthesized speech at any rate; the sink
// resamples it to the device's rate in blocks of 1024 input frames and the
// device's real-time callback drains it. The main sink (on the virtual
// microphone) also plays the forwarded microphone from the passthrough bed,
// fades between it and speech over 20 ms, softly limits peaks, keeps a very
// low dither on the cable for 800 ms after sound, and leads the first speech
// after a longer silence with 250 ms of zeros.
//
// The render callback takes no lock, allocates nothing and never calls out:
// the queues are lock-free rings (platform/audio/sample_ring.h) and every other piece of its
// state is its own or atomic.

#include <array>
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

#include "platform/audio/sample_ring.h"

namespace kavrel::platform::audio {
class Host;
class Stream;
}  // namespace kavrel::platform::audio

namespace kavrel::client::voice_out {
class ClearableQueue;
}

namespace kavrel::client::voice_out::sink {

using platform::audio::SampleRing;

struct VoiceOutError {
  enum class Kind : std::uint8_t { NoDevice, NoCable, Stream, Resample };
  Kind kind = Kind::Stream;
  // NoDevice: the device name ("<default>" for the default output); Stream, Resample: the cause.
  std::string text;

  // "no output device named '{name}' (and no default output)", "no Kavrel virtual-mic cable present",
  // "output stream: {text}", "resample: {text}".
  std::string message() const;
};

// What the main sink uses of the passthrough bed (forward.h's PassthroughBed behind `process_bed`).
class BedPort {
 public:
  virtual ~BedPort() = default;
  // The virtual-microphone output opened at `rate`; answers this binding's generation.
  virtual std::uint64_t bind_output(std::uint32_t rate) = 0;
  // The output bound as `generation` closed; a stale release changes nothing.
  virtual void release_output(std::uint64_t generation) = 0;
  // Real-time side: up to out.size() bed samples, one per output frame; answers how many.
  virtual std::size_t take(std::span<float> out) noexcept = 0;
  // Real-time side: bed samples taken at `now_ms` (wall clock, ms since the Unix epoch) count as silence.
  virtual bool gated(std::uint64_t now_ms) const noexcept = 0;
  // Real-time side: bed samples mixed while no speech played.
  virtual void count_mixed(std::uint64_t samples) noexcept = 0;
};

// The process's passthrough bed.
BedPort& process_bed();

// The real-time callback's state: what it reads (the queue, the bed) and what it alone writes.
struct RenderState {
  static constexpr std::uint64_t kNoiseSeed = 0x9E3779B97F4A7C15ULL;
  static constexpr float kDitherLevel = 0.002293578F;  // about -53 dBFS

  std::shared_ptr<SampleRing> queue;
  // Main sink only: the bed, set once the sink has bound it.
  std::atomic<BedPort*> bed{nullptr};
  // The bed's samples of one part of a buffer (a buffer longer than this is rendered in parts).
  std::array<float, 2048> bed_block{};
  std::uint32_t device_rate = 48000;
  float gain = 0.0F;
  float gain_step = 1.0F;
  std::uint64_t noise_state = kNoiseSeed;
  float noise_level = 0.0F;
  std::uint64_t idle_threshold = 0;  // 800 ms of frames
  // Frames rendered with neither speech nor bed; starts at the maximum so that the first speech
  // gets a pre-roll. Written by the callback, read by play() and queued_seconds().
  std::atomic<std::uint64_t> idle_frames{~std::uint64_t{0}};
  bool cable = false;  // main sink: bed, fill and dither
  std::uint64_t (*now_ms)() noexcept = nullptr;  // wall clock; none: the system's
};

// Fills one interleaved buffer of `channels` samples per frame (the frame's value on every
// channel). Real-time safe.
void render(RenderState& state, std::span<float> out, std::uint16_t channels) noexcept;

// The soft limiter: unchanged up to 0.6 in magnitude, then bent towards 0.89.
float soft_clip(float x) noexcept;

class VoiceOutSink {
 public:
  // The single opener. With a name: the output device of exactly that name. Without one: for a main
  // sink the first output carrying our cable's name, else the default output; otherwise the
  // default output. A main sink binds `bed` and plays it (none: the process's bed); the overloads
  // without a host use the process's device layer.
  static std::expected<std::unique_ptr<VoiceOutSink>, VoiceOutError> open(platform::audio::Host& host,
                                                                          const std::optional<std::string>& name,
                                                                          bool main, BedPort* bed = nullptr);
  static std::expected<std::unique_ptr<VoiceOutSink>, VoiceOutError> open(const std::optional<std::string>& name,
                                                                          bool main);
  // The sink on the virtual microphone: the named output, else our cable; NoCable (the default
  // output left alone) when no name is given and no cable is present.
  static std::expected<std::unique_ptr<VoiceOutSink>, VoiceOutError> open_main(platform::audio::Host& host,
                                                                               const std::optional<std::string>& name,
                                                                               BedPort* bed = nullptr);
  static std::expected<std::unique_ptr<VoiceOutSink>, VoiceOutError> open_main(const std::optional<std::string>& name);

  VoiceOutSink(const VoiceOutSink&) = delete;
  VoiceOutSink& operator=(const VoiceOutSink&) = delete;
  // Stops the stream; a main sink releases the bed unless a newer sink bound it.
  ~VoiceOutSink();

  // Queues `samples` at `rate` (resampled to the device's rate in blocks of 1024; the remainder
  // waits for the next play or flush). When the queue is full it waits for room while the stream
  // plays; a clear() meanwhile drops the rest.
  std::expected<void, VoiceOutError> play(std::span<const float> samples, std::uint32_t rate);
  // Queues the resampler's waiting input (its share of one padded block). Does not wait for playback.
  std::expected<void, VoiceOutError> flush();
  // Empties the queue and drops the resampler with its waiting input.
  void clear();
  // Seconds of audio waiting, the pre-roll the next play would add included.
  float queued_seconds() const;

  const std::string& device_name() const noexcept { return device_name_; }
  std::uint32_t device_rate() const noexcept { return device_rate_; }
  std::uint16_t channels() const noexcept { return channels_; }
  bool is_main() const noexcept { return bed_ != nullptr; }
  // The stream reported an error; the sink is not used again.
  bool failed() const noexcept { return failed_->load(std::memory_order_acquire); }
  // The queue the callback drains, for the playback state's stop (clear() from any thread); it expires
  // with the sink.
  std::shared_ptr<ClearableQueue> queue() const noexcept { return stop_handle_; }
  const SampleRing& ring() const noexcept { return *render_->queue; }
  std::optional<std::uint64_t> bed_generation() const noexcept { return bed_generation_; }

 private:
  VoiceOutSink() = default;
  struct Slot;
  // Appends device-rate samples, after the pre-roll of a main sink.
  std::expected<void, VoiceOutError> enqueue(std::span<const float> samples);

  std::optional<std::uint64_t> bed_generation_;
  BedPort* bed_ = nullptr;
  std::string device_name_;
  std::shared_ptr<std::atomic<bool>> failed_;
  std::uint16_t channels_ = 1;
  mutable std::mutex resampler_lock_;
  std::unique_ptr<Slot> slot_;
  std::uint32_t device_rate_ = 0;
  std::shared_ptr<RenderState> render_;
  std::shared_ptr<ClearableQueue> stop_handle_;
  std::unique_ptr<platform::audio::Stream> stream_;  // last: stops first
};

// A sink on the user's own output: the named one, else (absent, with a warning) the default.
std::expected<std::unique_ptr<VoiceOutSink>, VoiceOutError> open_user_output(platform::audio::Host& host,
                                                                             const std::optional<std::string>& name);
std::expected<std::unique_ptr<VoiceOutSink>, VoiceOutError> open_user_output(const std::optional<std::string>& name);

// The output a sink opened for `name` would be on: the name when an output of exactly that name is
// listed, else the default output's name (none when it cannot be read).
std::optional<std::string> current_output_name(platform::audio::Host& host, const std::optional<std::string>& name);
std::optional<std::string> current_output_name(const std::optional<std::string>& name);

}  // namespace kavrel::client::voice_out::sink
