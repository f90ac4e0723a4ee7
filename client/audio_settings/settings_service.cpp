#include "client/audio_settings/settings_service.h"

#include <fmt/format.h>

#include "core/log/log.h"
#include "platform/audio/audio_host.h"

namespace kavrel::client::audio {

AudioSettings SharedSettings::copy() const {
  std::lock_guard held(lock);
  return AudioSettings{input_device_id, output_device_id, input_volume.load(std::memory_order_relaxed),
                       output_volume.load(std::memory_order_relaxed)};
}

std::optional<std::string> SharedSettings::input_id() const {
  std::lock_guard held(lock);
  return input_device_id;
}

std::optional<std::string> SharedSettings::output_id() const {
  std::lock_guard held(lock);
  return output_device_id;
}

std::string AudioSettingsError::text() const {
  switch (kind_) {
    case Kind::DeviceNotFound: return fmt::format("Audio device not found: {}", payload_);
    case Kind::BuildStream: return fmt::format("Failed to build audio stream: {}", payload_);
    case Kind::StartStream: return fmt::format("Failed to start audio stream: {}", payload_);
    case Kind::LevelMonitorAlreadyRunning: return "Level monitor already running";
    case Kind::LevelMonitorNotRunning: return "Level monitor not running";
    case Kind::LoopbackAlreadyActive: return "Loopback already active";
    case Kind::LoopbackNotActive: return "Loopback not active";
    case Kind::AudioThread: return fmt::format("Audio thread error: {}", payload_);
    case Kind::AudioBackend: return fmt::format("PulseAudio: {}", payload_);
  }
  return payload_;
}

AudioSettingsService::AudioSettingsService(AudioServiceEnv env)
    : host_(env.host ? std::move(env.host) : platform::audio::default_host()),
      runtime_(env.runtime),
      settings_(std::make_shared<SharedSettings>()),
      level_state_(std::make_shared<LevelState>()),
      loopback_active_(std::make_shared<std::atomic<bool>>(false)),
      ring_buffer_(std::make_shared<SpscRingBuffer>()) {}

AudioSettingsService::~AudioSettingsService() {
  cleanup();
  // A thread that ended on its own (a failed start) is still in its slot: let it go.
  {
    std::lock_guard held(level_monitor_lock_);
    release(level_monitor_);
  }
  {
    std::lock_guard held(loopback_lock_);
    release(loopback_);
  }
  std::lock_guard held(level_emit_lock_);
  level_emit_task_.reset();
}

void AudioSettingsService::release(std::optional<Worker>& worker) {
  if (!worker) return;
  worker->stop->close();
  if (worker->thread.joinable()) worker->thread.detach();
  worker.reset();
}

AudioResult AudioSettingsService::set_input_device(std::optional<std::string> device_id) {
  const std::optional<std::string> rollback = settings_->input_id();
  const bool monitor_ran = level_state_->running.load(std::memory_order_relaxed);
  const bool loopback_ran = is_loopback_active();
  if (monitor_ran) {
    if (auto stopped = stop_level_monitor(); !stopped) return stopped;
  }
  if (loopback_ran) {
    if (auto stopped = stop_loopback(); !stopped) return stopped;
  }
  {
    std::lock_guard held(settings_->lock);
    settings_->input_device_id = std::move(device_id);
  }
  if (!monitor_ran) return {};
  auto restarted = start_level_monitor();
  if (restarted) return {};
  log::warn("Failed to restart level monitor, rolling back: {}", restarted.error().text());
  {
    std::lock_guard held(settings_->lock);
    settings_->input_device_id = rollback;
  }
  (void)start_level_monitor();
  return restarted;
}

AudioResult AudioSettingsService::set_output_device(std::optional<std::string> device_id) {
  if (is_loopback_active()) {
    if (auto stopped = stop_loopback(); !stopped) return stopped;
  }
  std::lock_guard held(settings_->lock);
  settings_->output_device_id = std::move(device_id);
  return {};
}

void AudioSettingsService::restore_device_ids(std::optional<std::string> input_id,
                                              std::optional<std::string> output_id) {
  std::lock_guard held(settings_->lock);
  settings_->input_device_id = std::move(input_id);
  settings_->output_device_id = std::move(output_id);
}

void AudioSettingsService::cleanup() {
  if (level_state_->running.load(std::memory_order_relaxed)) (void)stop_level_monitor();
  if (is_loopback_active()) (void)stop_loopback();
}

}  // namespace kavrel::client::audio
