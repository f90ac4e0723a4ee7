#pragma once
// The player's own microphone in the virtual microphone. The forwarder thread
// "vmic-forward" captures the real microphone and feeds the passthrough bed, a
// process-wide ring of mono samples at the rate of the virtual-microphone
// output; the main output sink plays the bed into the cable and lets the
// translated voice replace it while speech plays. The forwarder never captures
// our own cable: that would feed the cable back into itself.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/sample_ring.h"
#include "platform/audio/audio_host.h"

namespace kavrel::client::voice_out {

// A linear-interpolation resampler that carries its position and the last
// input sample from block to block, so consecutive blocks join without a seam.
class LinearResampler {
 public:
  LinearResampler() = default;
  LinearResampler(std::uint32_t in_rate, std::uint32_t out_rate) { reset(in_rate, out_rate); }

  // Starts over at position 1.0 (the first output is the first input sample) with these rates.
  void reset(std::uint32_t in_rate, std::uint32_t out_rate);
  std::uint32_t in_rate() const { return in_rate_; }
  std::uint32_t out_rate() const { return out_rate_; }

  // About input.size() × out_rate / in_rate samples; appended to `out`.
  void push(std::span<const float> input, std::vector<float>& out);
  std::vector<float> push(std::span<const float> input);

 private:
  double pos_ = 1.0;
  std::uint32_t in_rate_ = 0;
  std::uint32_t out_rate_ = 0;
  float last_ = 0.0F;
};

// What the forwarder has moved so far, for the voice-out status.
struct BedCounters {
  std::uint64_t pushed_us = 0;   // microseconds of microphone audio accepted
  std::uint64_t mixed = 0;       // microphone samples mixed while no speech played
  std::uint64_t dropped_ms = 0;  // microphone audio lost to overflow, in ms at the last bound rate
  std::uint64_t played_ms = 0;   // `mixed` in ms at the last bound rate (a rate below 2 counts as 1)
  std::uint32_t report_rate = 0;  // the last bound output rate, kept after release
};

// The microphone audio waiting for the virtual-microphone output. Capture
// callbacks take the conditioner and resampler locks in that order, each
// briefly and never both at once; the ring between them and the output callback
// is lock-free, so the output callback takes no lock at all. Binding and
// release take a lock of their own. Flags and counters are atomics.
class PassthroughBed {
 public:
  PassthroughBed() = default;
  PassthroughBed(const PassthroughBed&) = delete;
  PassthroughBed& operator=(const PassthroughBed&) = delete;

  // ---- capture side (the microphone stream's callback) ----
  // `count` interleaved f32 samples of `channels` channels at `rate`. Dropped
  // unless the bed is bound, armed and not muted. Several channels are mixed
  // down to the ones that carry the voice; the block is converted to the
  // output rate; more than 120 ms pending is cut back to the newest 30 ms.
  void push_capture(const float* samples, std::size_t count, std::uint16_t channels, std::uint32_t rate);

  // ---- output side (the main sink on the virtual microphone) ----
  // The output opened at `rate`: empties the ring and answers this binding's generation.
  std::uint64_t bind_output(std::uint32_t rate);
  // The output bound as `generation` closed. A stale release (a newer output
  // bound since) changes nothing and answers false.
  bool release_output(std::uint64_t generation);
  // The render callback's share: up to out.size() samples, one per output
  // frame, oldest first; answers how many were written. Nothing comes out until
  // the ring holds 30 ms at the output rate (at least one sample); once it runs
  // empty it waits for that much again. Never allocates, locks or waits.
  std::size_t take(std::span<float> out);
  // Whether microphone samples taken now (wall-clock ms since the Unix epoch) count as silence.
  bool gated(std::uint64_t now_ms) const;
  // Counts microphone samples that reached the cable while no speech played.
  void count_mixed(std::uint64_t samples) { mixed_.fetch_add(samples, std::memory_order_relaxed); }

  // ---- echo guard (the playback thread) ----
  // Keeps microphone samples out until `until_ms` (wall-clock ms since the Unix epoch); never lowers it.
  void raise_gate(std::uint64_t until_ms);
  std::uint64_t gate_until() const { return gate_until_.load(std::memory_order_relaxed); }

  // ---- the controller and the mute command ----
  // Forwarding is wanted.
  void arm() { armed_.store(true, std::memory_order_relaxed); }
  // Forwarding is not wanted: whatever waits is dropped.
  void disarm();
  // The player muted (or unmuted) the microphone; muting drops whatever waits.
  void set_mic_muted(bool muted);
  bool armed() const { return armed_.load(std::memory_order_relaxed); }
  // The controller's voice-out switch; the mute command holds the bed only while it is on.
  void set_voice_out_on(bool on) { voice_out_on_.store(on, std::memory_order_relaxed); }
  bool voice_out_on() const { return voice_out_on_.load(std::memory_order_relaxed); }
  bool mic_muted() const { return mic_muted_.load(std::memory_order_relaxed); }
  // Bound, armed and not muted: the forwarder keeps a microphone stream open.
  bool active() const;

  // ---- state, for the status and for tests ----
  BedCounters counters() const;
  std::uint64_t generation() const { return generation_.load(std::memory_order_relaxed); }
  std::uint32_t out_rate() const { return out_rate_.load(std::memory_order_relaxed); }
  std::size_t ring_size() const;
  bool primed() const;
  // The smoothed energy per input channel and which channels carry the voice.
  std::vector<float> channel_levels() const;
  std::vector<bool> live_channels() const;

 private:
  // Room for 120 ms at any output rate up to 192 kHz: allocated once with the bed.
  static constexpr std::size_t kRingCapacity = 32768;
  void empty_ring();
  // Mixes one block down to mono into `mono`.
  void condition(const float* samples, std::size_t frames, std::uint16_t channels, std::vector<float>& mono);

  mutable std::mutex conditioner_lock_;
  std::vector<float> levels_;
  std::vector<bool> live_;

  std::mutex resampler_lock_;
  LinearResampler resampler_;

  // Producer: the capture callback; consumer: the output callback; cleared from any thread.
  platform::audio::SampleRing ring_{kRingCapacity};
  // Owned by the consumer: the ring filled up to the start threshold (cleared with the ring).
  std::atomic<bool> primed_{false};
  std::mutex bind_lock_;  // orders binding and release

  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> gate_until_{0};
  std::atomic<std::uint64_t> pushed_us_{0};
  std::atomic<std::uint64_t> mixed_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint32_t> out_rate_{0};
  std::atomic<std::uint32_t> report_rate_{0};
  std::atomic<bool> armed_{false};
  std::atomic<bool> mic_muted_{false};
  std::atomic<bool> voice_out_on_{false};
};

// The process's one bed, created on first use and never freed.
PassthroughBed& passthrough_bed();

namespace forward {

// Lower-cased name fragments of loopback and stereo-mix inputs.
extern const std::vector<std::string_view> loopback_patterns;

// Whether `name` is our own virtual cable (its microphone or its monitor).
bool is_own_cable(std::string_view name);
// Whether `name` is a loopback or stereo-mix input.
bool is_loopback(std::string_view name);
// Whether capturing `input` would feed voice out's output back into itself: our
// own cable (its microphone or monitor) always; when the player chose another
// output for voice out (`main_output`), that output's monitor or its paired microphone.
bool feeds_output(std::string_view input, const std::optional<std::string>& main_output);

// The names of every device with input channels, in the host's order; devices
// without a name are left out and an unreadable device list gives none.
std::vector<std::string> input_names(platform::audio::Host& host);

// The device to capture: the configured microphone when it is present and not
// our own cable, else the default input unless it is our own cable or a
// loopback input, else none.
// Neither is ever an input that records voice out's output (`feeds_output`).
std::optional<std::string> target_endpoint(const std::optional<std::string>& configured,
                                           const std::vector<std::string>& input_names,
                                           const std::optional<std::string>& default_input,
                                           const std::optional<std::string>& main_output = std::nullopt);

// A running microphone capture feeding the bed.
struct ForwardStream {
  std::string device;
  std::unique_ptr<platform::audio::Stream> stream;
  std::shared_ptr<std::atomic<bool>> failed;
  std::optional<std::string> configured;  // the configured microphone when it was opened
  std::optional<std::string> target;      // the device chosen when it was opened
  std::optional<std::string> main_output;  // voice out's chosen output when it was opened
};

// Opens `name` at its default input format (i16, u16 or f32) and starts
// capturing into `bed`; the error text otherwise.
std::expected<ForwardStream, std::string> open(platform::audio::Host& host, std::string_view name,
                                               PassthroughBed& bed);

// What the forwarder reads each tick. The application fills these from its
// settings (under their read lock) and its device-change notices.
struct ForwardDeps {
  std::shared_ptr<platform::audio::Host> host;
  // The configured microphone's device name, if any.
  std::function<std::optional<std::string>()> configured_mic;
  // Takes the pending device-change notices: true when at least one was pending.
  std::function<bool()> devices_changed;
  // The output voice out plays into when the player chose one (none: our own cable).
  std::function<std::optional<std::string>()> main_output;
  PassthroughBed* bed = nullptr;  // null: passthrough_bed()
};

// One forwarder: opens, keeps or closes the one microphone stream as the bed,
// the settings and the devices change. `tick` is one pass of the loop (the
// thread sleeps 250 ms before each); times are on a monotonic clock.
class Forwarder {
 public:
  using Clock = std::chrono::steady_clock;
  Forwarder(ForwardDeps deps, Clock::time_point start);
  void tick(Clock::time_point now);

  bool streaming() const { return current_.has_value(); }
  // The device being captured, if any.
  std::optional<std::string> device() const;
  Clock::time_point retry_at() const { return retry_at_; }

 private:
  void check_current(Clock::time_point now, bool active, const std::optional<std::string>& configured,
                     const std::optional<std::string>& main_output, bool changed);
  void try_open(Clock::time_point now, const std::optional<std::string>& configured,
                const std::optional<std::string>& main_output);

  ForwardDeps deps_;
  PassthroughBed& bed_;
  std::optional<ForwardStream> current_;
  Clock::time_point last_scan_;
  Clock::time_point retry_at_;
};

// Spawns "vmic-forward", which runs a Forwarder every 250 ms for the life of
// the process. A thread that cannot start is logged; voice out then works
// without forwarding.
void start(ForwardDeps deps);

}  // namespace forward

}  // namespace kavrel::client::voice_out
