/*
 * Carries mono samples from a playback thread to one audio device. play() resamples in whole
 * blocks when the rates differ, flush() pads out the remainder, and both end in enqueue(), which
 * pushes into the ring that render() drains on the device's callback. The two sides share
 * RenderState: the ring, the idle count and the bed pointer. open() fills that state before it
 * builds the stream and binds the bed only once the stream runs. A clear() from another thread
 * reaches a waiting enqueue() through the ring's clear count.
 */
#include "client/voice_out/sink.h"

#include <soxr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "core/log/log.h"
#include "platform/audio/audio_host.h"
#include "client/voice_out/playback.h"
#include "client/voice_out/targets.h"

namespace kavrel::client::voice_out::sink {
namespace {

namespace pa = platform::audio;
using namespace std::chrono_literals;

constexpr std::size_t kBlock = 1024;
// Room of a sink's queue: about 43 s at 48 kHz; play() waits for room beyond it.
constexpr std::size_t kQueueCapacity = std::size_t{1} << 21;
// A full queue whose stream has taken nothing for this long is given up.
constexpr auto kStallLimit = 2s;

// Wall clock rather than steady clock, because BedPort::gated() takes milliseconds since the Unix
// epoch.
std::uint64_t system_now_ms() noexcept {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// A xorshift step and a multiply give 24 bits, scaled to u in [-1, 1). noise_level then moves a
// quarter of the way towards u, which smooths the noise: from 0, u = 0.8 gives 0.2, and a second
// 0.8 gives 0.35. noise_state must not be 0, since xorshift would stay there for good.
float next_noise(RenderState& state) noexcept {
  std::uint64_t x = state.noise_state;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  state.noise_state = x;
  const std::uint64_t mixed = x * 0x2545F4914F6CDD1DULL;
  const float r = static_cast<float>(static_cast<double>(mixed >> 40) / static_cast<double>(1ULL << 24));
  const float u = 2.0F * r - 1.0F;
  state.noise_level += (u - state.noise_level) * 0.25F;
  return state.noise_level * RenderState::kDitherLevel;
}

VoiceOutError stream_error(std::string text) { return VoiceOutError{VoiceOutError::Kind::Stream, std::move(text)}; }
VoiceOutError resample_error(std::string text) {
  return VoiceOutError{VoiceOutError::Kind::Resample, std::move(text)};
}

bool offers_output(const pa::Device& device) { return !device.output_configs().empty(); }

std::vector<std::shared_ptr<pa::Device>> outputs_of(pa::Host& host) {
  auto devices = host.output_devices();
  std::vector<std::shared_ptr<pa::Device>> out;
  if (!devices) return out;
  for (auto& device : *devices) {
    if (device && offers_output(*device)) out.push_back(std::move(device));
  }
  return out;
}

// What a stop empties: the sink's queue, through the playback state's registration.
class QueueStop final : public ClearableQueue {
 public:
  explicit QueueStop(std::shared_ptr<SampleRing> ring) : ring_(std::move(ring)) {}
  void clear() noexcept override { ring_->clear(); }

 private:
  std::shared_ptr<SampleRing> ring_;
};

}  // namespace

std::string VoiceOutError::message() const {
  switch (kind) {
    case Kind::NoDevice:
      return "no output device named '" + text + "' (and no default output)";
    case Kind::NoCable:
      return "no Kavrel virtual-mic cable present";
    case Kind::Resample:
      return "resample: " + text;
    case Kind::Stream:
      break;
  }
  return "output stream: " + text;
}

// ---- the render callback ----

float soft_clip(float x) noexcept {
  // The bend has slope 1 at 0.6, so the curve joins without a kink. An input of 1.0 gives 0.6 +
  // 0.29 * tanh(1.38), about 0.855, and -1.0 gives its mirror image.
  const float mag = std::fabs(x);
  if (mag <= 0.6F) return x;
  const float bent = 0.6F + 0.29F * std::tanh((mag - 0.6F) / 0.29F);
  return x < 0.0F ? -bent : bent;
}

void render(RenderState& state, std::span<float> out, std::uint16_t channels) noexcept {
  const std::size_t ch = std::max<std::uint16_t>(channels, 1);
  const std::size_t frames = out.size() / ch;
  // Samples beyond the last whole frame become silence: 1025 floats in stereo make 512 frames and
  // one leftover that nothing below would write.
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(frames * ch), out.end(), 0.0F);
  SampleRing::Reader voice_reader = state.queue->begin_read();
  const auto write_frame = [&](std::size_t frame, float value) {
    float* slot = out.data() + frame * ch;
    for (std::size_t c = 0; c < ch; ++c) slot[c] = value;
  };
  // The user's own output gets speech as it is, without bed, fade, limiter or dither, and its idle
  // count stays untouched.
  if (!state.cable) {
    for (std::size_t f = 0; f < frames; ++f) {
      float v = 0.0F;
      voice_reader.pop(v);
      write_frame(f, v);
    }
    state.queue->end_read(voice_reader);
    return;
  }

  BedPort* bed = state.bed.load(std::memory_order_acquire);
  // Asked once per buffer, so the gate changes at buffer boundaries. The bed is still null between
  // the stream's start and the store at the end of open(); speech plays regardless.
  const bool gated = bed != nullptr && bed->gated(state.now_ms != nullptr ? state.now_ms() : system_now_ms());
  std::uint64_t idle = state.idle_frames.load(std::memory_order_relaxed);
  std::uint64_t mixed = 0;
  for (std::size_t start = 0; start < frames; start += state.bed_block.size()) {
    const std::size_t part = std::min(frames - start, state.bed_block.size());
    // The bed gives at most one sample per frame, oldest first; frames past its count have none.
    const std::size_t bed_count = bed != nullptr ? bed->take(std::span(state.bed_block.data(), part)) : 0;
    for (std::size_t k = 0; k < part; ++k) {
      float voice = 0.0F;
      const bool has_voice = voice_reader.pop(voice);
      // A gated bed sample is taken but counts as silence.
      const bool bed_counts = k < bed_count && !gated;
      const float bed_sample = bed_counts ? state.bed_block[k] : 0.0F;
      if (bed_counts && !has_voice) ++mixed;
      const float target = has_voice ? 1.0F : 0.0F;
      // One step per frame, with min and max landing exactly on the target. At 48 kHz a step is
      // 1/960, so a full fade takes 960 frames, and a short gap in the queue only dips the gain.
      if (state.gain < target) {
        state.gain = std::min(target, state.gain + state.gain_step);
      } else if (state.gain > target) {
        state.gain = std::max(target, state.gain - state.gain_step);
      }
      float value = 0.0F;
      if (has_voice || bed_counts) {
        // The two weights add up to 1: at gain 0.25, voice 0.4 and bed 0.2 give 0.1 + 0.15 = 0.25.
        // Without speech only the bed's share remains, rising as the gain falls.
        value = has_voice ? voice * state.gain + (1.0F - state.gain) * bed_sample : (1.0F - state.gain) * bed_sample;
        // A gated bed does not get here, so the idle count runs on as it does in silence.
        idle = 0;
        value = soft_clip(value) + next_noise(state);
      } else {
        // Held at the maximum, because wrapping to 0 would bring the dither back. With a threshold
        // of 38400, idle frames 1 to 38400 carry dither and later ones are exactly 0.
        if (idle != ~std::uint64_t{0}) ++idle;
        value = idle > state.idle_threshold ? 0.0F : next_noise(state);
      }
      write_frame(start + k, value);
    }
  }
  state.queue->end_read(voice_reader);
  state.idle_frames.store(idle, std::memory_order_relaxed);
  if (bed != nullptr && mixed > 0) bed->count_mixed(mixed);
}

// ---- the FFT resampler slot ----

struct VoiceOutSink::Slot {
  soxr_t soxr = nullptr;
  std::uint32_t input_rate = 0;
  std::vector<float> pending;
  std::vector<float> scratch;

  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    if (soxr != nullptr) soxr_delete(soxr);
  }

  static std::expected<std::unique_ptr<Slot>, VoiceOutError> create(std::uint32_t from, std::uint32_t to) {
    auto slot = std::make_unique<Slot>();
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_error_t error = nullptr;
    slot->soxr = soxr_create(static_cast<double>(from), static_cast<double>(to), 1, &error, &io, nullptr, nullptr);
    if (error != nullptr || slot->soxr == nullptr) {
      return std::unexpected(resample_error(error != nullptr ? error : "cannot create the resampler"));
    }
    slot->input_rate = from;
    slot->pending.reserve(2 * kBlock);
    // Twice a block's expected output plus a margin: 24 kHz to 48 kHz gives 2 * 2048 + 64 = 4160.
    // `from` must not be 0; play() turns that rate away first.
    slot->scratch.resize(2 * static_cast<std::size_t>(std::ceil(kBlock * static_cast<double>(to) / from)) + 64);
    return slot;
  }

  // One block of exactly kBlock input samples; its output appended to `out`.
  std::expected<void, VoiceOutError> process(const float* block, std::vector<float>& out) {
    std::size_t used_total = 0;
    // soxr may take only part of the input when the output room runs out, so the rest is offered
    // again.
    while (used_total < kBlock) {
      std::size_t used = 0;
      std::size_t produced = 0;
      const soxr_error_t error = soxr_process(soxr, block + used_total, kBlock - used_total, &used, scratch.data(),
                                              scratch.size(), &produced);
      if (error != nullptr) return std::unexpected(resample_error(error));
      out.insert(out.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(produced));
      used_total += used;
      // A call that neither takes nor gives would repeat forever; one that only gives output is
      // progress.
      if (used == 0 && produced == 0) return std::unexpected(resample_error("the resampler took no input"));
    }
    return {};
  }
};

// ---- VoiceOutSink ----

std::expected<std::unique_ptr<VoiceOutSink>, VoiceOutError> VoiceOutSink::open(pa::Host& host,
                                                                                const std::optional<std::string>& name,
                                                                                bool main, BedPort* bed) {
  std::shared_ptr<pa::Device> device;
  // A given name is binding: no match is NoDevice, and falling back to another output is left to
  // callers such as open_user_output().
  if (name) {
    for (auto& candidate : outputs_of(host)) {
      if (candidate->name() == *name) {
        device = std::move(candidate);
        break;
      }
    }
    if (!device) return std::unexpected(VoiceOutError{VoiceOutError::Kind::NoDevice, *name});
  } else {
    if (main) {
      for (auto& candidate : outputs_of(host)) {
        if (candidate->name().find(kKavrelCableName) != std::string::npos) {
          device = std::move(candidate);
          break;
        }
      }
    }
    if (!device) device = host.default_output_device();
    if (!device) return std::unexpected(VoiceOutError{VoiceOutError::Kind::NoDevice, "<default>"});
  }

  std::unique_ptr<VoiceOutSink> sink(new VoiceOutSink());
  sink->device_name_ = device->name();
  if (sink->device_name_.empty()) sink->device_name_ = "<unnamed>";
  const auto config = device->default_output_config();
  if (!config) return std::unexpected(stream_error("default_output_config: the device offers no output configuration"));
  // render() writes floats straight into the device's buffer, so no other format can be served.
  if (config->format != pa::SampleFormat::F32) {
    return std::unexpected(stream_error("unsupported sample format " + std::string(pa::format_name(config->format)) +
                                        " on '" + sink->device_name_ + "'"));
  }
  sink->channels_ = std::max<std::uint16_t>(config->channels, 1);
  sink->device_rate_ = config->sample_rate;
  sink->failed_ = std::make_shared<std::atomic<bool>>(false);

  auto state = std::make_shared<RenderState>();
  state->queue = std::make_shared<SampleRing>(kQueueCapacity);
  state->device_rate = sink->device_rate_;
  // One step per frame over 20 ms; the lower bound of 1 keeps the divisor from reaching 0 and the
  // step from exceeding 1.
  state->gain_step = 1.0F / std::max(static_cast<float>(sink->device_rate_) * 0.02F, 1.0F);
  state->idle_threshold = static_cast<std::uint64_t>(sink->device_rate_) * 800 / 1000;
  state->cable = main;
  sink->render_ = state;
  sink->stop_handle_ = std::make_shared<QueueStop>(state->queue);

  pa::StreamConfig stream_config{sink->channels_, sink->device_rate_, pa::SampleFormat::F32, std::nullopt};
  // The callback owns its state through this pointer; the stream's end stops it first.
  RenderState* raw = state.get();
  auto failed = sink->failed_;
  auto stream = device->build_output_stream(
      stream_config, [raw](std::span<float> out, std::uint16_t ch) { render(*raw, out, ch); },
      [failed](const pa::LayerError& error) {
        log::warn("[TTS] voice-out stream error: {}", error.message);
        failed->store(true, std::memory_order_release);
      });
  if (!stream) return std::unexpected(stream_error("build_output_stream: " + stream.error().message));
  sink->stream_ = std::move(*stream);
  if (auto started = sink->stream_->play(); !started) {
    return std::unexpected(stream_error("play: " + started.error().message));
  }
  // Bound last, so none of the error returns above leaves the bed bound to an output that never
  // ran. The release store below pairs with the acquire load in render().
  if (main) {
    BedPort& target = bed != nullptr ? *bed : process_bed();
    sink->bed_generation_ = target.bind_output(sink->device_rate_);
    sink->bed_ = &target;
    // From here on the callback drains the bed: it was bound to this stream's rate.
    state->bed.store(&target, std::memory_order_release);
  }
  return sink;
}

std::expected<std::unique_ptr<VoiceOutSink>, VoiceOutError> VoiceOutSink::open_main(
    pa::Host& host, const std::optional<std::string>& name, BedPort* bed) {
  // open() alone would fall back to the default output and play the speech there, so a missing
  // cable is caught here.
  if (!name && !kavrel_cable_present(host)) return std::unexpected(VoiceOutError{VoiceOutError::Kind::NoCable, {}});
  return open(host, name, true, bed);
}

VoiceOutSink::~VoiceOutSink() {
  if (bed_ != nullptr && bed_generation_) bed_->release_output(*bed_generation_);
  // Reset explicitly while render_ still exists, because the callback holds a raw pointer into it.
  stream_.reset();
}

std::expected<void, VoiceOutError> VoiceOutSink::enqueue(std::span<const float> samples) {
  SampleRing& queue = *render_->queue;
  // Keep this condition in step with queued_seconds(). At 48 kHz the lead is 12000 zeros; a filled
  // queue or recent sound skips it, so speech that arrives in pieces is not broken up by silence.
  if (render_->cable && queue.empty() &&
      render_->idle_frames.load(std::memory_order_relaxed) > render_->idle_threshold) {
    queue.push_zeros(device_rate_ / 4);
  }
  // Read before the first push of samples, so that a clear() from then on shows as a changed
  // count.
  const std::uint64_t clears = queue.clears();
  std::uint64_t consumed = queue.consumed();
  // Steady clock: a change of the system time must not look like a stall.
  auto last_progress = std::chrono::steady_clock::now();
  std::size_t done = queue.push(samples);
  while (done < samples.size()) {
    std::this_thread::sleep_for(5ms);
    // A clear while waiting (a stop) drops what was still to be queued.
    if (queue.clears() != clears) return {};
    if (failed()) return std::unexpected(stream_error("the stream failed while its queue was full"));
    const auto now = std::chrono::steady_clock::now();
    // Only time without consumption counts. Each change seen restarts the limit, so a clip longer
    // than the queue may take as long as it needs to play.
    if (const std::uint64_t seen = queue.consumed(); seen != consumed) {
      consumed = seen;
      last_progress = now;
    } else if (now - last_progress > kStallLimit) {
      return std::unexpected(stream_error("the queue is full and the stream takes nothing"));
    }
    done += queue.push(samples.subspan(done));
    // A clear that came between the check and the push: what was just queued is stale as well.
    if (queue.clears() != clears) {
      queue.clear();
      return {};
    }
  }
  return {};
}

std::expected<void, VoiceOutError> VoiceOutSink::play(std::span<const float> samples, std::uint32_t rate) {
  if (rate == device_rate_) return enqueue(samples);
  std::vector<float> collected;
  {
    // Held for the resampling only: enqueue() can sleep for a long time on a full queue, and
    // clear() needs this lock too.
    std::lock_guard lock(resampler_lock_);
    // A resampler serves one input rate. A new rate replaces it together with its waiting input,
    // so flush() must come first if that remainder is to be heard.
    if (!slot_ || slot_->input_rate != rate) {
      if (rate == 0) return std::unexpected(resample_error("a sample rate of 0"));
      auto made = Slot::create(rate, device_rate_);
      if (!made) return std::unexpected(made.error());
      slot_ = std::move(*made);
    }
    auto& pending = slot_->pending;
    pending.insert(pending.end(), samples.begin(), samples.end());
    std::size_t offset = 0;
    // For example, 1500 samples make one block and leave 476; 600 more make 1076, which is one
    // block again and leaves 52.
    while (pending.size() - offset >= kBlock) {
      if (auto done = slot_->process(pending.data() + offset, collected); !done) {
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(offset));
        return std::unexpected(done.error());
      }
      offset += kBlock;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  if (collected.empty()) return {};
  return enqueue(collected);
}

std::expected<void, VoiceOutError> VoiceOutSink::flush() {
  std::vector<float> tail;
  {
    std::lock_guard lock(resampler_lock_);
    if (!slot_ || slot_->pending.empty()) return {};
    const std::size_t count = slot_->pending.size();
    std::vector<float> block(kBlock, 0.0F);
    std::copy(slot_->pending.begin(), slot_->pending.end(), block.begin());
    slot_->pending.clear();
    if (auto done = slot_->process(block.data(), tail); !done) return std::unexpected(done.error());
    // Keeps the share of the output that matches the real input, rounded up: 256 waiting samples
    // and 2048 out keep 512, while 1 waiting and 1115 out keep 2. The rest belongs to the padding.
    const std::size_t keep = std::min(tail.size(), (count * tail.size() + kBlock - 1) / kBlock);
    tail.resize(keep);
  }
  if (tail.empty()) return {};
  return enqueue(tail);
}

void VoiceOutSink::clear() {
  // Emptied before taking the lock, so queued sound goes at once even while a play() is busy
  // resampling.
  render_->queue->clear();
  std::lock_guard lock(resampler_lock_);
  slot_.reset();
}

float VoiceOutSink::queued_seconds() const {
  std::size_t n = render_->queue->size();
  // Counts the pre-roll enqueue() would add: an idle, empty main sink at 48 kHz answers 12000 /
  // 48000 = 0.25 s, not 0.
  if (n == 0 && render_->cable && render_->idle_frames.load(std::memory_order_relaxed) > render_->idle_threshold) {
    n = device_rate_ / 4;
  }
  return static_cast<float>(n) / static_cast<float>(std::max<std::uint32_t>(device_rate_, 1));
}

// ---- the user's own output ----

std::expected<std::unique_ptr<VoiceOutSink>, VoiceOutError> open_user_output(pa::Host& host,
                                                                             const std::optional<std::string>& name) {
  auto sink = VoiceOutSink::open(host, name, false);
  // Only an absent named device leads to the default output; one that is present but fails to open
  // passes its error on.
  if (!sink && name && sink.error().kind == VoiceOutError::Kind::NoDevice) {
    log::warn("[TTS] the chosen output is not present; using the default output");
    return VoiceOutSink::open(host, std::nullopt, false);
  }
  return sink;
}

std::expected<std::unique_ptr<VoiceOutSink>, VoiceOutError> open_user_output(const std::optional<std::string>& name) {
  return open_user_output(*pa::default_host(), name);
}

std::optional<std::string> current_output_name(pa::Host& host, const std::optional<std::string>& name) {
  if (name) {
    const auto listed = list_output_devices(host);
    if (std::ranges::find(listed, *name) != listed.end()) return name;
  }
  // Same choice as open() makes for a sink that is not main, so the cable gets no preference here.
  const auto device = host.default_output_device();
  if (!device) return std::nullopt;
  std::string found = device->name();
  if (found.empty()) return std::nullopt;
  return found;
}

std::optional<std::string> current_output_name(const std::optional<std::string>& name) {
  return current_output_name(*pa::default_host(), name);
}

}  // namespace kavrel::client::voice_out::sink
