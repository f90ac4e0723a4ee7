#pragma once
// The back end of the settings window's audio page: which input and output
// device the page works with, their gains, and the page's two live tests, the
// input level monitor (level_monitor.cpp) and the microphone loopback
// (loopback.cpp). The application holds at most one service, in its slot
// (pipeline_devices.h); every operation is called under that slot's lock, so no
// two operations of one service run at the same time.
//
// Real-time rule: the audio callbacks of both tests read only atomics and
// memory that was set aside before the stream started. The settings lock
// guards the device ids alone and is never taken on an audio thread, and no
// lock is held while devices are looked up.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <expected>

#include "client/audio_settings/level_monitor.h"
#include "client/audio_settings/loopback.h"
#include "core/runtime/join_handle.h"

namespace kavrel::runtime {
class Runtime;
}
namespace kavrel::platform::audio {
class Host;
}
namespace kavrel::client {
class AppHandle;
}

namespace kavrel::client::audio {

// The page's device choice and gains ("get_audio_settings").
struct AudioSettings {
  std::optional<std::string> input_device_id;   // none: the system's default input
  std::optional<std::string> output_device_id;  // none: the system's default output
  float input_volume = 1.0F;
  float output_volume = 1.0F;
  friend bool operator==(const AudioSettings&, const AudioSettings&) = default;
};

// The settings as the service's threads and callbacks share them. The ids sit
// behind `lock`; the volumes are atomics, so a callback reads them without it.
struct SharedSettings {
  mutable std::mutex lock;
  std::optional<std::string> input_device_id;
  std::optional<std::string> output_device_id;
  std::atomic<float> input_volume{1.0F};
  std::atomic<float> output_volume{1.0F};

  AudioSettings copy() const;
  std::optional<std::string> input_id() const;
  std::optional<std::string> output_id() const;
};

class AudioSettingsError {
 public:
  enum class Kind : std::uint8_t {
    DeviceNotFound,
    BuildStream,
    StartStream,
    LevelMonitorAlreadyRunning,
    LevelMonitorNotRunning,
    LoopbackAlreadyActive,
    LoopbackNotActive,
    AudioThread,
    AudioBackend,
  };
  AudioSettingsError(Kind kind, std::string payload = {}) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind() const noexcept { return kind_; }
  const std::string& payload() const noexcept { return payload_; }
  // The text the commands hand to the page ("Loopback not active", ...).
  std::string text() const;

 private:
  Kind kind_;
  std::string payload_;
};

using AudioResult = std::expected<void, AudioSettingsError>;

// What the service needs of the application: where events go, which device
// layer to use and where the level emit task runs.
struct AudioServiceEnv {
  std::shared_ptr<platform::audio::Host> host;  // null: the process's device layer (default_host())
  runtime::Runtime* runtime = nullptr;           // null: no "audio-level" emit task
};

class AudioSettingsService {
 public:
  explicit AudioSettingsService(AudioServiceEnv env = {});
  // Runs cleanup(), then lets go of whatever is left.
  ~AudioSettingsService();
  AudioSettingsService(const AudioSettingsService&) = delete;
  AudioSettingsService& operator=(const AudioSettingsService&) = delete;

  // The handle through which "audio-level" and "loopback-state" are emitted.
  void set_app_handle(std::shared_ptr<AppHandle> app) { app_handle_ = std::move(app); }

  AudioSettings get_settings() const { return settings_->copy(); }
  AudioResult set_input_device(std::optional<std::string> device_id);
  AudioResult set_output_device(std::optional<std::string> device_id);
  // Replaces both ids at once; touches nothing that runs.
  void restore_device_ids(std::optional<std::string> input_id, std::optional<std::string> output_id);

  // The level monitor (level_monitor.cpp). Start on a running monitor and stop
  // on a stopped one do nothing; start fails only when no thread can be made.
  AudioResult start_level_monitor();
  AudioResult stop_level_monitor();
  bool is_level_monitor_running() const { return level_state_->running.load(); }

  // The loopback (loopback.cpp).
  AudioResult start_loopback();
  AudioResult stop_loopback();
  bool is_loopback_active() const { return loopback_active_->load(std::memory_order_acquire); }

  // Stops whatever runs; never fails.
  void cleanup();

  // The meter values, for the page's tests and the emit task.
  const std::shared_ptr<LevelState>& level_state() const { return level_state_; }
  const std::shared_ptr<SpscRingBuffer>& ring_buffer() const { return ring_buffer_; }

 private:
  struct Worker {
    std::shared_ptr<StopChannel> stop;
    std::thread thread;
  };
  // Closes the worker's channel and lets its thread go without waiting.
  static void release(std::optional<Worker>& worker);

  std::shared_ptr<platform::audio::Host> host_;
  runtime::Runtime* runtime_;
  std::shared_ptr<AppHandle> app_handle_;
  std::shared_ptr<SharedSettings> settings_;
  std::shared_ptr<LevelState> level_state_;
  std::shared_ptr<std::atomic<bool>> loopback_active_;
  std::shared_ptr<SpscRingBuffer> ring_buffer_;
  std::mutex level_monitor_lock_;
  std::optional<Worker> level_monitor_;
  std::mutex loopback_lock_;
  std::optional<Worker> loopback_;
  std::mutex level_emit_lock_;
  std::optional<runtime::JoinHandle<void>> level_emit_task_;
};

}  // namespace kavrel::client::audio
