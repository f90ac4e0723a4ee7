#include "engine/tts/output/voice_out_sink.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>
#include <utility>

#include "core/log/log.h"
#include "engine/tts/synthesis/synthesis_cancel.h"
#include "engine/tts/service/tts_shared_state.h"

namespace kavrel::tts::voice_out {

namespace pa = platform::audio;
namespace avo = audio::voice_out;

namespace {

constexpr std::uint64_t kCableNoiseSeed = 0x9E3779B97F4A7C15ULL;
constexpr std::uint64_t kIdleFramesAtOpen = std::numeric_limits<std::int64_t>::max();  // 2^63 - 1

// How long a full queue may go without the stream taking anything before a push gives up.
constexpr auto kStalledOutput = std::chrono::seconds(2);

void raise_to(std::atomic<std::uint64_t>& deadline, std::uint64_t value) noexcept {
  std::uint64_t current = deadline.load(std::memory_order_relaxed);
  while (current < value && !deadline.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
  }
}

std::vector<std::shared_ptr<pa::Device>> outputs_of(pa::Host& host) {
  auto outputs = host.output_devices();
  if (!outputs) return {};
  return std::move(*outputs);
}

}  // namespace

std::expected<void, std::string> enqueue(avo::SpeechQueue& queue, std::span<const float> samples) {
  const std::uint64_t clears = queue.samples.clears();
  std::uint64_t consumed = queue.samples.consumed();
  auto progress = std::chrono::steady_clock::now();
  for (;;) {
    samples = samples.subspan(queue.samples.push(samples));
    if (samples.empty()) return {};
    if (queue.samples.clears() != clears) return {};  // discarded meanwhile: the rest goes too
    if (cosy::cancel::is_cancelled()) return {};      // the thread's work was stopped: so is the rest
    const auto now = std::chrono::steady_clock::now();
    if (const std::uint64_t taken = queue.samples.consumed(); taken != consumed) {
      consumed = taken;
      progress = now;
    } else if (now - progress >= kStalledOutput) {
      return std::unexpected("the voice-out queue is full and the output takes no audio");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string SinkOpenError::message() const {
  switch (kind) {
    case Kind::NotFound:
      return "no output device named '" + text + "'";
    case Kind::NoCable:
      return "no output device carries the name \"" + std::string(kCableDeviceName) + "\"";
    case Kind::Other:
      return text;
  }
  return text;
}

VoiceOutSink::~VoiceOutSink() { stream_.reset(); }

std::size_t VoiceOutSink::pending_samples() const {
  std::lock_guard lock(resampler_lock_);
  return slot_.pending.size();
}

void VoiceOutSink::pre_roll_locked() {
  if (!cable_ || !queue_->samples.empty()) return;
  if (cable_->silent_frames.load(std::memory_order_relaxed) <= cable_->silence_hold) return;
  const std::vector<float> lead(device_rate_ / 4, kPreRollValue);
  (void)enqueue(*queue_, lead);
}

std::expected<std::unique_ptr<VoiceOutSink>, SinkOpenError> build_output(pa::Host& host,
                                                                         const std::optional<std::string>& name,
                                                                         bool cable, PassthroughBlock& passthrough) {
  using Kind = SinkOpenError::Kind;
  std::shared_ptr<pa::Device> device;
  if (name) {
    for (const auto& candidate : outputs_of(host))
      if (candidate && candidate->name() == *name) {
        device = candidate;
        break;
      }
    if (!device) return std::unexpected(SinkOpenError{Kind::NotFound, *name});
  } else {
    if (cable) {
      for (const auto& candidate : outputs_of(host))
        if (candidate && candidate->name().find(kCableDeviceName) != std::string::npos) {
          device = candidate;
          break;
        }
    }
    if (!device) device = host.default_output_device();
    if (!device) return std::unexpected(SinkOpenError{Kind::NotFound, "<default>"});
  }

  std::unique_ptr<VoiceOutSink> sink(new VoiceOutSink());
  sink->device_name_ = device->name();
  if (sink->device_name_.empty()) sink->device_name_ = "<unnamed>";

  const std::optional<pa::StreamConfig> config = device->default_output_config();
  if (!config) {
    return std::unexpected(
        SinkOpenError{Kind::Other, "default_output_config: the device reports no default output configuration"});
  }
  sink->channels_ = config->channels;
  sink->device_rate_ = config->sample_rate;
  sink->queue_ = std::make_shared<avo::SpeechQueue>();
  if (cable) {
    auto state = std::make_shared<avo::PassthroughMix>();
    state->rng = kCableNoiseSeed;
    state->silent_frames = kIdleFramesAtOpen;
    state->silence_hold = std::uint64_t{sink->device_rate_} * 800 / 1000;
    state->noise = 0;
    sink->cable_ = std::move(state);
  }
  if (config->format != pa::SampleFormat::F32) {
    return std::unexpected(SinkOpenError{Kind::Other, "unsupported sample format " +
                                                          std::string(pa::format_name(config->format)) + " on '" +
                                                          sink->device_name_ + "'"});
  }

  auto mixer = std::make_shared<avo::PlaybackMixer>();
  mixer->speech_queue = sink->queue_;
  mixer->passthrough = sink->cable_;
  mixer->channels = std::max<std::uint16_t>(sink->channels_, 1);
  mixer->sample_rate = sink->device_rate_;
  mixer->gain = 0;
  mixer->step = 1.0F / std::max(static_cast<float>(sink->device_rate_) * 0.02F, 1.0F);
  mixer->queue = passthrough.ring;
  sink->mixer_ = mixer;

  pa::StreamConfig stream_config;
  stream_config.channels = config->channels;
  stream_config.sample_rate = config->sample_rate;
  stream_config.format = pa::SampleFormat::F32;
  auto stream = device->build_output_stream(
      stream_config, [mixer](std::span<float> out, std::uint16_t) { avo::playback_callback(*mixer, out); },
      [](const pa::LayerError& error) { on_stream_error(error); });
  if (!stream) return std::unexpected(SinkOpenError{Kind::Other, "build_output_stream: " + stream.error().message});
  if (auto played = (*stream)->play(); !played)
    return std::unexpected(SinkOpenError{Kind::Other, "play: " + played.error().message});
  sink->stream_ = std::move(*stream);

  if (cable) sink->generation_ = reset_passthrough(passthrough, sink->device_rate_);
  return sink;
}

std::expected<std::unique_ptr<VoiceOutSink>, SinkOpenError> build_output(pa::Host& host,
                                                                         const std::optional<std::string>& name,
                                                                         bool cable) {
  return build_output(host, name, cable, passthrough_block());
}

std::expected<std::unique_ptr<VoiceOutSink>, SinkOpenError> open_sink(pa::Host& host,
                                                                      const std::optional<std::string>& name) {
  if (name) return build_output(host, name, true);
  for (const auto& candidate : outputs_of(host))
    if (candidate && candidate->name().find(kCableDeviceName) != std::string::npos)
      return build_output(host, std::nullopt, true);
  return std::unexpected(SinkOpenError{SinkOpenError::Kind::NoCable, {}});
}

std::expected<void, std::string> push_samples(VoiceOutSink& sink, std::span<const float> samples,
                                              std::uint32_t source_rate) {
  if (source_rate == sink.device_rate_) {
    std::lock_guard lock(sink.queue_->m);
    sink.pre_roll_locked();
    return enqueue(*sink.queue_, samples);
  }

  std::lock_guard slot_lock(sink.resampler_lock_);
  auto& slot = sink.slot_;
  if (!slot.resampler || slot.source_rate != source_rate) {
    slot.resampler.reset();
    slot.pending.clear();
    slot.source_rate = 0;
    auto made = Resampler::create(source_rate, sink.device_rate_, kResampleChunk);
    if (!made) return std::unexpected(made.error());
    slot.resampler.emplace(std::move(*made));
    slot.source_rate = source_rate;
    slot.pending.reserve(2 * kResampleChunk);
  }
  slot.pending.insert(slot.pending.end(), samples.begin(), samples.end());

  std::vector<float> out;
  std::size_t taken = 0;
  while (slot.pending.size() - taken >= kResampleChunk) {
    auto chunk = slot.resampler->process(std::span<const float>(slot.pending).subspan(taken, kResampleChunk));
    if (!chunk) {
      slot.pending.resize(slot.pending.size() - samples.size());  // this call's samples were not taken
      return std::unexpected(chunk.error());
    }
    out.insert(out.end(), chunk->begin(), chunk->end());
    taken += kResampleChunk;
  }
  slot.pending.erase(slot.pending.begin(), slot.pending.begin() + static_cast<std::ptrdiff_t>(taken));

  if (out.empty()) return {};
  std::lock_guard lock(sink.queue_->m);
  sink.pre_roll_locked();
  return enqueue(*sink.queue_, out);
}

float queued_seconds(VoiceOutSink& sink) {
  std::size_t n = sink.queue_->samples.size();
  if (n == 0 && sink.cable_ && sink.cable_->silent_frames.load(std::memory_order_relaxed) > sink.cable_->silence_hold)
    n = sink.device_rate_ / 4;
  return static_cast<float>(n) / static_cast<float>(std::max<std::uint32_t>(sink.device_rate_, 1));
}

void discard(VoiceOutSink& sink) {
  sink.queue_->samples.clear();  // without the producers' lock: a push waiting for room gives up
  std::lock_guard slot_lock(sink.resampler_lock_);
  sink.slot_ = {};
}

std::expected<void, std::string> flush(VoiceOutSink& sink) {
  std::lock_guard slot_lock(sink.resampler_lock_);
  auto& slot = sink.slot_;
  if (!slot.resampler || slot.pending.empty()) return {};
  const std::size_t pending = std::min(slot.pending.size(), kResampleChunk);
  std::vector<float> chunk(kResampleChunk, 0.0F);
  std::copy_n(slot.pending.begin(), pending, chunk.begin());
  auto resampled = slot.resampler->process(chunk);
  if (!resampled) return std::unexpected(resampled.error());
  const std::size_t produced = resampled->size();
  const std::size_t keep = std::min(produced, (pending * produced + kResampleChunk - 1) / kResampleChunk);
  slot.pending.clear();
  std::lock_guard lock(sink.queue_->m);
  return enqueue(*sink.queue_, std::span<const float>(*resampled).first(keep));
}

void on_stream_error(const pa::LayerError& error) { KLOG_WARN("[TTS] voice-out stream error: {}", error.message); }

void deliver_chunk(ChunkDelivery& delivery, std::span<const float> samples) {
  if (!delivery.voice_out && !delivery.monitor) return;
  if (cosy::cancel::is_cancelled()) return;
  const std::size_t unit = static_cast<std::size_t>(std::max<std::int64_t>(std::int64_t{delivery.engine_rate} * 2 / 25, 1));
  if (samples.size() / unit >= delivery.budget) return;

  std::vector<float> out = delivery.stretcher ? delivery.stretcher->push(samples)
                                              : std::vector<float>(samples.begin(), samples.end());
  if (out.empty()) return;
  delivery.total += out.size();

  if (delivery.voice_out) {
    if (delivery.first_chunk)
      delivery.queued_ms = static_cast<std::uint64_t>(queued_seconds(*delivery.voice_out) * 1000.0F);
    if (push_samples(*delivery.voice_out, out, kChunkRate)) delivery.delivered = true;
  }

  if (delivery.monitor) {
    VoiceOutSink& monitor = *delivery.monitor;
    if (delivery.first_chunk && delivery.queued_ms == 0)
      delivery.queued_ms = static_cast<std::uint64_t>(queued_seconds(monitor) * 1000.0F);
    if (push_samples(monitor, out, kChunkRate)) {
      delivery.delivered = true;
      const std::uint64_t now = delivery.now_ms();
      const auto queued_ms = static_cast<std::uint64_t>(queued_seconds(monitor) * 1000.0F);
      const std::uint64_t end = now + 250 + queued_ms;
      if (delivery.service) raise_to(delivery.service->sidetone_echo_until_ms, end);
      if (delivery.playback_end_ms) raise_to(*delivery.playback_end_ms, end);
      if (delivery.monitor_on_default && delivery.service && delivery.service->desktop_capture_active.load())
        raise_to(delivery.service->desktop_echo_until_ms, now + queued_ms + 600);
    }
  }
  delivery.first_chunk = false;
}

}  // namespace kavrel::tts::voice_out
