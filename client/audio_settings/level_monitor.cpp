/*
 * Measures the input device's level and reports it to the application about 30 times a second.
 * Stream callbacks feed a LevelMeter, which publishes smoothed values in the shared LevelState; a
 * monitor thread owns the stream and rebuilds it when the device changes or breaks, and an emit
 * task turns the values into events. The running flag ties them together: start sets it before the
 * thread exists, the thread clears it on every way out, and the emit task ends when it sees it
 * cleared. A stop goes through StopChannel and then joins the thread.
 */
#include "client/audio_settings/level_monitor.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "client/app_handle/app_handle.h"
#include "client/audio/device_events.h"
#include "client/audio_settings/settings_service.h"
#include "core/contract/events.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/runtime/timer.h"
#include "platform/audio/audio_host.h"

namespace kavrel::client::audio {

namespace pa = platform::audio;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- meter

void LevelMeter::update(float rms, float peak, LevelState& out) noexcept {
  // Moves part of the way to the new value, with one factor for rising and another for falling.
  // With a factor of 0.5, a meter at 0.2 fed 0.8 goes to 0.5.
  rms_ += (rms - rms_) * (rms > rms_ ? kMeterAttack : kMeterRelease);
  peak_ += (peak - peak_) * (peak > peak_ ? kMeterAttack : kMeterRelease);
  // Only the published values are capped at 1; the smoothed ones keep their true size. The two
  // stores are independent, so a reader may pair a new level with the previous peak.
  out.level.store(std::min(kLevelScale * rms_, 1.0F), std::memory_order_relaxed);
  out.peak.store(std::min(peak_, 1.0F), std::memory_order_relaxed);
}

namespace {

template <class S, class ToFloat>
void feed(LevelMeter& meter, const S* samples, std::size_t count, std::uint16_t channels, float gain,
          LevelState& out, ToFloat to_float) noexcept {
  if (channels == 0) return;
  // Samples that do not fill a whole frame are left out: 7 samples in 2 channels make 3 frames.
  const std::size_t frames = count / channels;
  // No whole frame: nothing to measure, and no division by zero frames.
  if (frames == 0) return;
  // Joins the gain and the channel average in one factor. For stereo with gain 2 it is 1, so
  // samples 0.5 and 0.3 give a mono value of 0.8.
  const float scale = gain / static_cast<float>(channels);
  float sum_sq = 0.0F;
  float peak = 0.0F;
  for (std::size_t f = 0; f < frames; ++f) {
    const S* frame = samples + f * channels;
    float sum = 0.0F;
    for (std::uint16_t c = 0; c < channels; ++c) sum += to_float(frame[c]);
    const float mono = sum * scale;
    sum_sq += mono * mono;
    peak = std::max(peak, std::fabs(mono));
  }
  const float rms = std::sqrt(sum_sq / static_cast<float>(frames));
  // Both tests count: std::max keeps the old peak when compared with NaN, so a NaN sample shows
  // only in the rms.
  if (!std::isfinite(rms) || !std::isfinite(peak)) return;  // a damaged block must not poison the meter
  meter.update(rms, peak, out);
}

}  // namespace

void LevelMeter::feed_f32(const float* samples, std::size_t count, std::uint16_t channels, float gain,
                          LevelState& out) noexcept {
  feed(*this, samples, count, channels, gain, out, [](float v) { return v; });
}

void LevelMeter::feed_i16(const std::int16_t* samples, std::size_t count, std::uint16_t channels, float gain,
                          LevelState& out) noexcept {
  // Maps -32768 to exactly -1 and 32767 to just under 1, the same range as the float path.
  feed(*this, samples, count, channels, gain, out,
       [](std::int16_t v) { return static_cast<float>(v) * (1.0F / 32768.0F); });
}

// ---------------------------------------------------------------- stop channel

void StopChannel::send() {
  {
    // Set under the mutex, so the change cannot fall between a waiter's test of the flags and its
    // sleep, where the wake-up would be lost.
    std::lock_guard held(m_);
    message_ = true;
  }
  cv_.notify_all();
}

void StopChannel::close() {
  {
    std::lock_guard held(m_);
    closed_ = true;
  }
  cv_.notify_all();
}

StopChannel::Got StopChannel::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock held(m_);
  // The predicate is tested before sleeping too, so a message sent while nobody waited is returned
  // at once, and a spurious wake-up does not end the wait.
  cv_.wait_for(held, limit, [&] { return message_ || closed_; });
  // A message wins over a closed channel and is used up by being read; several sends before one
  // read count as one. The closed state stays for good.
  if (message_) {
    message_ = false;
    return Got::Message;
  }
  return closed_ ? Got::Closed : Got::TimedOut;
}

// ---------------------------------------------------------------- devices

std::shared_ptr<pa::Device> find_device_or_default(pa::Host& host, const std::optional<std::string>& id,
                                                   bool input) {
  // The id is compared with the device name. A failed listing, an unknown name and a device
  // without configurations for the wanted direction all end at the default device.
  if (id) {
    if (auto all = host.devices()) {
      for (const auto& device : *all) {
        const bool offers = input ? !device->input_configs().empty() : !device->output_configs().empty();
        if (offers && device->name() == *id) return device;
      }
    }
  }
  return input ? host.default_input_device() : host.default_output_device();
}

std::shared_ptr<pa::Device> resolve_input_device(pa::Host& host, const SharedSettings& settings) {
  return find_device_or_default(host, settings.input_id(), true);
}

namespace {

std::string name_or_unknown(const pa::Device& device) {
  std::string name = device.name();
  return name.empty() ? std::string("Unknown") : name;
}

// What one opened stream's callbacks share with the monitor thread.
struct LevelStreamState {
  // Each opened stream gets a new state, so neither the smoothing nor the failed mark carries over
  // into a rebuilt stream.
  LevelMeter meter;
  std::shared_ptr<SharedSettings> settings;
  std::shared_ptr<LevelState> level;
  std::atomic<bool> failed{false};  // the layer reported the stream broken
};

// Members are destroyed in reverse order, so this reference to the state goes before the stream.
// That is harmless because the callbacks hold references of their own.
struct StreamRecord {
  std::unique_ptr<pa::Stream> stream;
  std::string device_name;
  std::shared_ptr<LevelStreamState> state;
};

std::expected<std::unique_ptr<pa::Stream>, pa::LayerError> build_level_stream(
    pa::Device& device, const pa::StreamConfig& config, const std::shared_ptr<LevelStreamState>& state) {
  pa::InputCallback data;
  // The else branch may assume 16-bit samples because open_level_stream has refused every other
  // format. The volume is read anew for each block, so a change takes effect without a rebuild.
  if (config.format == pa::SampleFormat::F32) {
    data = [state](const pa::InputBlock& block) {
      const float gain = state->settings->input_volume.load(std::memory_order_relaxed);
      state->meter.feed_f32(static_cast<const float*>(block.data), block.frames * block.channels, block.channels,
                            gain, *state->level);
    };
  } else {
    data = [state](const pa::InputBlock& block) {
      const float gain = state->settings->input_volume.load(std::memory_order_relaxed);
      state->meter.feed_i16(static_cast<const std::int16_t*>(block.data), block.frames * block.channels,
                            block.channels, gain, *state->level);
    };
  }
  // Called off the audio thread by the layer, so it may log.
  pa::ErrorCallback error = [state](const pa::LayerError& e) {
    log::error("Level monitor stream error: {}", e.message);
    // Only these two kinds mark the stream for rebuilding; any other error is logged and the
    // stream stays in use.
    if (e.kind == pa::LayerError::Kind::DeviceNotAvailable || e.kind == pa::LayerError::Kind::BackendUnavailable)
      state->failed.store(true, std::memory_order_release);
  };
  return device.build_input_stream(config, std::move(data), std::move(error));
}

std::optional<StreamRecord> open_level_stream(pa::Host& host, const std::shared_ptr<SharedSettings>& settings,
                                              const std::shared_ptr<LevelState>& level) {
  auto device = resolve_input_device(host, *settings);
  if (!device) {
    log::error("No input device found for level monitor");
    return std::nullopt;
  }
  std::string name = name_or_unknown(*device);
  auto config = device->default_input_config();
  if (!config) {
    log::error("Failed to get input config: {}", "the device offers no default input configuration");
    return std::nullopt;
  }
  log::info("Starting level monitor on '{}': {} channels, {} Hz", name, config->channels, config->sample_rate);
  if (config->format != pa::SampleFormat::F32 && config->format != pa::SampleFormat::I16) {
    log::error("Unsupported sample format: {}", pa::format_name(config->format));
    return std::nullopt;
  }
  pa::StreamConfig wanted{config->channels, config->sample_rate, config->format, std::nullopt};
  auto state = std::make_shared<LevelStreamState>();
  state->settings = settings;
  state->level = level;
  auto stream = build_level_stream(*device, wanted, state);
  if (!stream) {
    log::error("Failed to build level stream: {}", stream.error().message);
    return std::nullopt;
  }
  if (auto played = (*stream)->play(); !played) {
    log::error("Failed to start level stream: {}", played.error().message);
    return std::nullopt;
  }
  return StreamRecord{std::move(*stream), std::move(name), std::move(state)};
}

void level_monitor_thread(std::shared_ptr<pa::Host> host, std::shared_ptr<SharedSettings> settings,
                          std::shared_ptr<LevelState> level, std::shared_ptr<StopChannel> stop) {
  // Subscribed before the first open, so a device change during the opening is still waiting at
  // the first pass.
  auto notices = device_events::subscribe();
  std::optional<StreamRecord> current = open_level_stream(*host, settings, level);
  // Only a failed first open ends the thread. After a failed rebuild it stays and tries again.
  if (!current) {
    level->running.store(false, std::memory_order_release);
    return;
  }
  log::info("Level monitor started on '{}'", current->device_name);
  int quiet_passes = 0;
  for (;;) {
    // Sets the pace of the loop as well: a pass every 100 ms, while a stop ends the wait at once.
    const auto got = stop->wait_for(100ms);
    if (got == StopChannel::Got::Message) {
      log::info("Level monitor received stop signal");
      break;
    }
    if (got == StopChannel::Got::Closed) {
      log::info("Level monitor channel disconnected");
      break;
    }
    std::optional<std::string> old_name;
    if (current) {
      const bool broken = current->state->failed.load(std::memory_order_acquire);
      // drain() stands first so that it runs even when the stream is broken; otherwise the notice
      // would remain and cause another device check on the next pass.
      if (!device_events::drain(notices) && !broken) {
        quiet_passes = 0;
        continue;
      }
      // A stream the layer reported broken (its device went away) is rebuilt
      // whatever the names say.
      old_name = current->device_name;
    } else {
      // Without a stream no callback updates the meters, so they are held at zero.
      level->level.store(0.0F, std::memory_order_relaxed);
      level->peak.store(0.0F, std::memory_order_relaxed);
      const bool changed = device_events::drain(notices);
      // Without a stream or a notice, 19 passes are skipped (counts 0 to 18) and the 20th goes on
      // to the device check, so a retry comes about every 2 s.
      if (!changed && quiet_passes <= 18) {
        ++quiet_passes;
        continue;
      }
    }
    // Device check.
    std::optional<std::string> new_name;
    if (auto device = resolve_input_device(*host, *settings)) new_name = name_or_unknown(*device);
    // Read again because the stream may have broken while the device was being looked up.
    const bool broken = current && current->state->failed.load(std::memory_order_acquire);
    // Without a stream the old name is empty, so equal names mean there is still no device; any
    // device found leads to an attempt to open it.
    if (!broken && old_name == new_name) {
      quiet_passes = 0;
      continue;
    }
    log::info("[AUDIO-DEV] Level monitor endpoint changed ({} -> {}), rebuilding", old_name.value_or("none"),
              new_name.value_or("none"));
    // The old stream goes before the zeros are stored; the other way round, a late block could
    // write its level over them.
    current.reset();
    level->level.store(0.0F, std::memory_order_relaxed);
    level->peak.store(0.0F, std::memory_order_relaxed);
    // A stop sent during this pause is not lost: the channel keeps it for the next wait_for.
    std::this_thread::sleep_for(100ms);
    current = open_level_stream(*host, settings, level);
    if (!current) log::warn("Level monitor could not follow the device change; waiting for the next one");
    quiet_passes = 0;
  }
  level->running.store(false, std::memory_order_release);
  current.reset();
  log::info("Level monitor stopped");
}

boost::asio::awaitable<void> level_emit_task(std::shared_ptr<AppHandle> app, std::shared_ptr<LevelState> level,
                                             runtime::CancellationToken token) {
  int waits = 0;
  // start_level_monitor sets the flag before it spawns this task, so the loop normally ends at
  // once. If the monitor has already failed, the task gives up after 100 waits of 10 ms.
  while (!level->running.load()) {
    if (waits++ >= 100) {
      log::warn("Level monitor did not become active within 1 second");
      co_return;
    }
    auto slept = co_await runtime::sleep(10ms, token);
    if (!slept) co_return;
  }
  log::info("Level emit task started, audio thread is active");
  runtime::Interval ticks(33ms, runtime::MissedTicks::Skip);
  for (;;) {
    auto tick = co_await ticks.tick(token);
    if (!tick) co_return;
    const float value = level->level.load(std::memory_order_relaxed);
    const float peak = level->peak.load(std::memory_order_relaxed);
    // A monitor that was stopped sends nothing more.
    if (!level->running.load()) {
      log::info("Level emit task stopped");
      co_return;
    }
    if (app) {
      // Plain formatting gives valid JSON because the meter drops blocks whose values are not
      // finite, so neither number can be NaN or infinite.
      const std::string payload =
          fmt::format("{{\"level\":{},\"peak\":{},\"clipping\":{}}}", value, peak, peak > kClippingPeak);
      (void)app->emit_all(events::kAudioLevel, payload);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- service operations

AudioResult AudioSettingsService::start_level_monitor() {
  if (level_state_->running.load()) return {};
  // Set before the thread starts: the thread clears it when no stream opens, and a later store
  // here would overwrite that answer.
  level_state_->running.store(true, std::memory_order_release);
  auto stop = std::make_shared<StopChannel>();
  std::thread thread;
  try {
    thread = std::thread(level_monitor_thread, host_, settings_, level_state_, stop);
  } catch (const std::system_error& e) {
    level_state_->running.store(false, std::memory_order_release);
    return std::unexpected(AudioSettingsError(AudioSettingsError::Kind::AudioThread, e.what()));
  }
  {
    std::lock_guard held(level_monitor_lock_);
    // The previous worker may have ended by itself and still hold a joinable thread. Assigning
    // over a joinable std::thread terminates the process, so the old entry is dealt with first.
    release(level_monitor_);
    level_monitor_ = Worker{std::move(stop), std::move(thread)};
  }
  if (runtime_) {
    auto handle = runtime_->spawn([app = app_handle_, level = level_state_](runtime::CancellationToken token) {
      return level_emit_task(app, level, token);
    });
    std::lock_guard held(level_emit_lock_);
    level_emit_task_ = std::move(handle);  // an earlier task ends by itself at its next tick
  }
  return {};
}

AudioResult AudioSettingsService::stop_level_monitor() {
  if (!level_state_->running.load()) return {};
  {
    std::lock_guard held(level_monitor_lock_);
    if (level_monitor_) {
      Worker worker = std::move(*level_monitor_);
      level_monitor_.reset();
      // Sent before the join, which would otherwise wait for a thread that has no reason to end.
      // Joining under the lock cannot deadlock, as the monitor thread does not take it.
      worker.stop->send();
      if (worker.thread.joinable()) worker.thread.join();
    }
  }
  std::lock_guard held(level_emit_lock_);
  if (level_emit_task_) {
    // The task's sleeps and ticks take its cancellation token, so it ends at one of them; the wait
    // is bounded so that a slow task cannot hold up the caller for longer than 500 ms.
    level_emit_task_->abort();
    (void)level_emit_task_->wait_for(std::chrono::milliseconds(500));
    level_emit_task_.reset();
  }
  return {};
}

}  // namespace kavrel::client::audio
