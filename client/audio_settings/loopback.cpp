#include "client/audio_settings/loopback.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "client/app_handle/app_handle.h"
#include "client/audio_settings/settings_service.h"
#include "core/contract/events.h"
#include "core/log/log.h"
#include "platform/audio/audio_host.h"

namespace kavrel::client::audio {

namespace pa = platform::audio;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- ring buffer

void SpscRingBuffer::reset() noexcept {
  write_pos_.store(0, std::memory_order_release);
  read_pos_.store(0, std::memory_order_release);
  dropped_.store(0, std::memory_order_release);
  pending_overflow_.store(0, std::memory_order_release);
}

std::uint32_t SpscRingBuffer::queued() const noexcept {
  const std::uint32_t w = write_pos_.load(std::memory_order_acquire);
  const std::uint32_t r = read_pos_.load(std::memory_order_acquire);
  return w >= r ? w - r : w + kCapacity - r;
}

std::uint32_t SpscRingBuffer::push_block(const float* samples, std::size_t count, std::uint16_t channels, float gain,
                                         LevelMeter& meter, LevelState& level) noexcept {
  if (channels == 0) return 0;
  const std::size_t frames = count / channels;
  if (frames == 0) return 0;  // no whole frame: the queue and the meter stay as they are
  const std::uint32_t r = read_pos_.load(std::memory_order_acquire);
  const std::uint32_t w = write_pos_.load(std::memory_order_relaxed);
  const std::uint32_t free = w >= r ? kCapacity + r - w - 1 : r - w - 1;
  const std::size_t n = std::min<std::size_t>(free, frames);
  const float scale = gain / static_cast<float>(channels);
  float sum_sq = 0.0F;
  float peak = 0.0F;
  for (std::size_t f = 0; f < frames; ++f) {
    const float* frame = samples + f * channels;
    float sum = 0.0F;
    for (std::uint16_t c = 0; c < channels; ++c) sum += frame[c];
    const float mono = sum * scale;
    if (f < n) buffer_[(w + f) % kCapacity] = mono;
    sum_sq += mono * mono;
    peak = std::max(peak, std::fabs(mono));
  }
  write_pos_.store(static_cast<std::uint32_t>((w + n) % kCapacity), std::memory_order_release);
  std::uint32_t dropped = 0;
  if (frames > free) {
    dropped = static_cast<std::uint32_t>(frames - free);
    const std::uint32_t old = dropped_.fetch_add(dropped, std::memory_order_relaxed);
    if (overflow_line_due(old, dropped)) {
      const std::uint32_t total = old + dropped;
      pending_overflow_.store((std::uint64_t{dropped} << 32) | total, std::memory_order_release);
    }
  }
  const float rms = std::sqrt(sum_sq / static_cast<float>(frames));
  if (std::isfinite(rms) && std::isfinite(peak)) meter.update(rms, peak, level);
  return dropped;
}

void SpscRingBuffer::pop_block(std::span<float> out, std::uint16_t channels, float gain) noexcept {
  if (channels == 0) {
    std::ranges::fill(out, 0.0F);
    return;
  }
  const std::size_t frames = out.size() / channels;
  const std::uint32_t w = write_pos_.load(std::memory_order_acquire);
  const std::uint32_t r = read_pos_.load(std::memory_order_relaxed);
  const std::uint32_t available = w >= r ? w - r : w + kCapacity - r;
  const std::size_t n = std::min<std::size_t>(available, frames);
  for (std::size_t f = 0; f < frames; ++f) {
    const float v = f < n ? buffer_[(r + f) % kCapacity] * gain : 0.0F;
    for (std::uint16_t c = 0; c < channels; ++c) out[f * channels + c] = v;
  }
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(frames * channels), out.end(), 0.0F);
  read_pos_.store(static_cast<std::uint32_t>((r + n) % kCapacity), std::memory_order_release);
}

namespace {

// What one run's callbacks share with the loopback thread.
struct LoopbackRun {
  LevelMeter meter;
  std::shared_ptr<SharedSettings> settings;
  std::shared_ptr<LevelState> level;
  std::shared_ptr<SpscRingBuffer> ring;
  std::atomic<bool> failed{false};  // a stream's device or server went away
};

void emit_state(const std::shared_ptr<AppHandle>& app, bool active) {
  if (app) (void)app->emit_all(events::kLoopbackState, active ? R"({"active":true})" : R"({"active":false})");
}

pa::ErrorCallback stream_error(const std::shared_ptr<LoopbackRun>& run, bool input) {
  // Called off the audio thread by the layer, so it may log.
  return [run, input](const pa::LayerError& e) {
    if (input)
      log::error("Loopback input stream error: {}", e.message);
    else
      log::error("Loopback output stream error: {}", e.message);
    if (e.kind == pa::LayerError::Kind::DeviceNotAvailable || e.kind == pa::LayerError::Kind::BackendUnavailable)
      run->failed.store(true, std::memory_order_release);
  };
}

void log_overflow(SpscRingBuffer& ring) {
  if (const std::uint64_t report = ring.take_overflow_report())
    log::warn("Ring buffer overflow: dropped {} samples (total: {})", report >> 32, report & 0xFFFF'FFFFU);
}

void loopback_thread(std::shared_ptr<pa::Host> host, std::shared_ptr<LoopbackRun> run,
                     std::shared_ptr<std::atomic<bool>> active, std::shared_ptr<AppHandle> app,
                     std::shared_ptr<StopChannel> stop) {
  // The ids are copied under the settings lock; the lookup itself holds no lock.
  const std::optional<std::string> input_id = run->settings->input_id();
  const std::optional<std::string> output_id = run->settings->output_id();
  auto input = find_device_or_default(*host, input_id, true);
  auto output = find_device_or_default(*host, output_id, false);
  if (!input) {
    log::error("No input device found for loopback");
    return;
  }
  if (!output) {
    log::error("No output device found for loopback");
    return;
  }
  auto in_config = input->default_input_config();
  if (!in_config) {
    log::error("Failed to get input config: {}", "the device offers no default input configuration");
    return;
  }
  auto out_config = output->default_output_config();
  if (!out_config) {
    log::error("Failed to get output config: {}", "the device offers no default output configuration");
    return;
  }
  log::info("Starting loopback: input {}Hz {}ch, output {}Hz {}ch", in_config->sample_rate, in_config->channels,
            out_config->sample_rate, out_config->channels);

  pa::InputCallback capture = [run](const pa::InputBlock& block) {
    if (block.format != pa::SampleFormat::F32) return;
    const float gain = run->settings->input_volume.load(std::memory_order_relaxed);
    (void)run->ring->push_block(static_cast<const float*>(block.data), block.frames * block.channels, block.channels,
                                gain, run->meter, *run->level);
  };
  auto in_stream = input->build_input_stream({in_config->channels, in_config->sample_rate, pa::SampleFormat::F32, {}},
                                             std::move(capture), stream_error(run, true));
  if (!in_stream) {
    log::error("Failed to build loopback input stream: {}", in_stream.error().message);
    return;
  }
  pa::OutputCallback playback = [run](std::span<float> out, std::uint16_t channels) {
    run->ring->pop_block(out, channels, run->settings->output_volume.load(std::memory_order_relaxed));
  };
  auto out_stream =
      output->build_output_stream({out_config->channels, out_config->sample_rate, pa::SampleFormat::F32, {}},
                                  std::move(playback), stream_error(run, false));
  if (!out_stream) {
    log::error("Failed to build loopback output stream: {}", out_stream.error().message);
    return;
  }
  if (auto played = (*in_stream)->play(); !played) {
    log::error("Failed to start loopback input: {}", played.error().message);
    return;
  }
  if (auto played = (*out_stream)->play(); !played) {
    log::error("Failed to start loopback output: {}", played.error().message);
    return;
  }

  active->store(true);
  emit_state(app, true);
  log::info("Loopback started");
  for (;;) {
    const auto got = stop->wait_for(100ms);
    log_overflow(*run->ring);
    if (got == StopChannel::Got::Message) {
      log::info("Loopback received stop signal");
      break;
    }
    if (got == StopChannel::Got::Closed) {
      log::info("Loopback channel disconnected");
      break;
    }
    // A device that went away ends the run (its error was logged by the stream).
    if (run->failed.load(std::memory_order_acquire)) break;
  }
  active->store(false);
  emit_state(app, false);
  in_stream->reset();
  out_stream->reset();
  log::info("Loopback stopped");
}

}  // namespace

AudioResult AudioSettingsService::start_loopback() {
  if (loopback_active_->load(std::memory_order_acquire))
    return std::unexpected(AudioSettingsError(AudioSettingsError::Kind::LoopbackAlreadyActive));
  std::lock_guard held(loopback_lock_);
  // The run this one replaces (still starting, or ended by a failure) is told
  // to end and waited for, so two runs never feed one ring.
  if (loopback_) {
    loopback_->stop->close();
    if (loopback_->thread.joinable()) loopback_->thread.join();
    loopback_.reset();
  }
  auto run = std::make_shared<LoopbackRun>();
  run->settings = settings_;
  run->level = level_state_;
  run->ring = ring_buffer_;
  auto stop = std::make_shared<StopChannel>();
  ring_buffer_->reset();
  try {
    std::thread thread(loopback_thread, host_, std::move(run), loopback_active_, app_handle_, stop);
    loopback_ = Worker{std::move(stop), std::move(thread)};
  } catch (const std::system_error& e) {
    return std::unexpected(AudioSettingsError(AudioSettingsError::Kind::AudioThread, e.what()));
  }
  return {};
}

AudioResult AudioSettingsService::stop_loopback() {
  if (!loopback_active_->load(std::memory_order_acquire))
    return std::unexpected(AudioSettingsError(AudioSettingsError::Kind::LoopbackNotActive));
  {
    std::lock_guard held(loopback_lock_);
    if (loopback_) {
      Worker worker = std::move(*loopback_);
      loopback_.reset();
      worker.stop->send();
      if (worker.thread.joinable()) worker.thread.join();
    }
  }
  ring_buffer_->reset();
  return {};
}

}  // namespace kavrel::client::audio
