#pragma once
// Bodies of the audio page's commands: the engine's device lists and the mute
// of its two capture lanes, and the device choice of the settings page's audio
// tests. They reach the engine, the settings service's slot and the webview
// through the context that register_audio_commands installs; before that they
// answer that the app audio service is not available.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/audio_settings/pipeline_devices.h"
#include "client/commands/dispatch/command_call.h"
#include "client/session_state/session_state.h"
#include "core/contract/audio_records.h"
#include "core/json/io.h"

namespace kavrel::client::voice_out {
class PassthroughBed;
}

namespace kavrel::commands::audio {

// {"micMuted", "desktopMuted"}: a missing key is false, other keys are ignored.
using ops::records::AudioMuteConfig;

}  // namespace kavrel::commands::audio

namespace kavrel::commands::audio {

struct AudioCommandContext {
  // The engine's operations.
  std::shared_ptr<client::engine_client::EngineOps> engine;
  // The settings service's slot and how a new service is made.
  std::shared_ptr<client::audio::AudioServiceSlot> slot;
  client::audio::AudioServiceFactory factory;
  // Events to every window (null: none is emitted).
  std::shared_ptr<client::AppHandle> app;
  // The OBS bridge's copy of an event (null: none).
  std::function<void(std::string_view name, std::string_view payload_json)> broker;
  // The session state's take of the engine's new capture sources: the new
  // state when it changed, none when it did not (null: no session state).
  std::function<std::optional<client::SessionStateSnapshot>(bool mic, bool desktop)> update_active_sources;
  // Voice out's microphone passthrough; null: the process's one.
  client::voice_out::PassthroughBed* passthrough = nullptr;
};

// Installs the context the bodies use (replacing an earlier one).
void register_audio_commands(AudioCommandContext context);
// Removes it again (the bodies then answer that the service is not available).
void unregister_audio_commands();

// The service calls of the audio page's commands: makes sure a service exists,
// then runs `op` on it under the slot's lock. "Audio settings service not
// initialized" when the slot was emptied in between; an operation's error as its text.
boost::asio::awaitable<std::expected<void, std::string>> with_audio_service(
    const AudioCommandContext& context, std::function<client::audio::AudioResult(client::audio::AudioSettingsService&)> op);

// "get_audio_devices", "get_output_devices": arrays of {"id", "name", "isDefault"}.
boost::asio::awaitable<Outcome> get_audio_devices(Call& call);
boost::asio::awaitable<Outcome> get_output_devices(Call& call);
// "audio_mute_get": null or {"micMuted", "desktopMuted"}.
boost::asio::awaitable<Outcome> audio_mute_get(Call& call);
// "audio_mute_set" {config}: null; emits "audio-mute-changed" (and "session-state-changed").
boost::asio::awaitable<Outcome> audio_mute_set(Call& call);
// "get_audio_settings": {"inputDeviceId", "outputDeviceId", "inputVolume", "outputVolume"}.
boost::asio::awaitable<Outcome> get_audio_settings(Call& call);
// "set_settings_input_device", "set_settings_output_device" {deviceId}: null.
boost::asio::awaitable<Outcome> set_settings_input_device(Call& call);
boost::asio::awaitable<Outcome> set_settings_output_device(Call& call);

}  // namespace kavrel::commands::audio
