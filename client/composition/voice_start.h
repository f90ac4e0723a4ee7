#pragma once
// Voice out as the webview host's set-up step starts it: in host voice output
// the passthrough bed learns whether the engine keeps the microphone muted,
// the controller attaches to the windows (its playback thread starts on the
// saved device and sidetone) and the microphone forwarder starts.

#include <functional>
#include <memory>
#include <string_view>

namespace kavrel::client {

struct AppState;

// `webview` sends one event (name, JSON payload text) to the windows. Never fails:
// each part logs its own failure.
void start_voice_out(const std::shared_ptr<AppState>& state,
                     std::function<void(std::string_view name, std::string_view payload_json)> webview);

}  // namespace kavrel::client
