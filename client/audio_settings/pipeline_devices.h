#pragma once
// The application's one audio settings service and the engine's pipeline
// devices: the slot that holds the service (created on first use with the
// devices saved in the configuration) and the switch of a pipeline lane's
// capture device.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>

#include "client/audio_settings/settings_service.h"
#include "core/runtime/async_mutex.h"

namespace kavrel::client::engine_client {
class EngineOps;
}

namespace kavrel::client::audio {

// The slot of the service, under an asynchronous lock: empty at start-up,
// filled by get_or_create_audio_service, emptied by "cleanup_audio_service".
using AudioServiceSlot = runtime::AsyncMutex<std::unique_ptr<AudioSettingsService>>;

// The pipeline devices saved in the configuration (mic, desktop).
struct SavedPipelineDevices {
  std::optional<std::string> mic_device_id;
  std::optional<std::string> desktop_device_id;
};

// What a new service is made with.
struct AudioServiceFactory {
  // The handle the service's events go through (may be null).
  std::shared_ptr<AppHandle> app;
  AudioServiceEnv env;
  // Reads the saved devices under the configuration's read lock.
  std::function<SavedPipelineDevices()> saved_devices;
};

// A service call holds the slot only briefly (its threads stop within a
// fraction of a second), so a slot still taken after this long means a stuck
// service: the waiter then gives up instead of waiting for ever.
inline constexpr std::chrono::seconds kAudioSlotWaitBound{15};

// The slot's lock, taken within kAudioSlotWaitBound, or
// "Audio settings service busy: gave up after 15 s".
boost::asio::awaitable<std::expected<AudioServiceSlot::Guard, std::string>> lock_audio_slot(AudioServiceSlot& slot);

// Makes sure the slot holds a service. Returns with the slot's lock released:
// the caller takes it again and must allow for an empty slot. Fails only when
// the slot stays busy (lock_audio_slot's text).
boost::asio::awaitable<std::expected<void, std::string>> get_or_create_audio_service(AudioServiceSlot& slot,
                                                                                     const AudioServiceFactory& factory);

// Asks the engine to capture `lane` ("mic" or "desktop") from the device (none:
// the default one). The error is the command's error text.
boost::asio::awaitable<std::expected<void, std::string>> switch_pipeline_device(engine_client::EngineOps& engine,
                                                                                std::string lane,
                                                                                std::optional<std::string> device_id);

}  // namespace kavrel::client::audio
