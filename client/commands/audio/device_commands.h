#pragma once
// Bodies of the commands that steer the audio side of translation: the two
// capture devices of the engine's pipeline, the settings page's input level
// meter and hear-yourself loopback, the tear-down of the audio settings
// service, the desktop's microphone privacy page, the engine's microphone
// switch and its report of the devices the pipeline uses.
//
// They reach the application through the engine commands' context
// (engine_context.h): the state's configuration and audio service slot, the
// engine, the windows and the desktop's settings pages.

#include <functional>
#include <optional>
#include <string>

#include "client/commands/dispatch/command_call.h"

namespace kavrel::commands::devices {

// "set_pipeline_mic_device", "set_pipeline_desktop_device" {deviceId?}: null.
boost::asio::awaitable<Outcome> set_pipeline_mic_device(Call& call);
boost::asio::awaitable<Outcome> set_pipeline_desktop_device(Call& call);
// "start_level_monitor", "stop_level_monitor": null; "is_level_monitor_running": boolean.
boost::asio::awaitable<Outcome> start_level_monitor(Call& call);
boost::asio::awaitable<Outcome> stop_level_monitor(Call& call);
boost::asio::awaitable<Outcome> is_level_monitor_running(Call& call);
// "start_loopback", "stop_loopback": null; "is_loopback_active": boolean.
boost::asio::awaitable<Outcome> start_loopback(Call& call);
boost::asio::awaitable<Outcome> stop_loopback(Call& call);
boost::asio::awaitable<Outcome> is_loopback_active(Call& call);
// "cleanup_audio_service": null.
boost::asio::awaitable<Outcome> cleanup_audio_service(Call& call);
// "open_microphone_privacy_settings": null.
boost::asio::awaitable<Outcome> open_microphone_privacy_settings(Call& call);
// "turn_on_microphone_endpoint" {device}: null.
boost::asio::awaitable<Outcome> turn_on_microphone_endpoint(Call& call);
// "get_active_audio_devices": {"micDevice", "desktopDevice", "micIsSystemMonitor",
// "micKind", "defaultInput", "defaultOutput"}.
boost::asio::awaitable<Outcome> get_active_audio_devices(Call& call);

}  // namespace kavrel::commands::devices
