#include "client/composition/voice_start.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/app_state/app_state.h"
#include "client/composition/voice_forward.h"
#include "client/engine_client/engine_client.h"
#include "client/voice_out/forward.h"
#include "client/voice_out/mod.h"
#include "client/voice_out/status.h"
#include "core/log/log.h"

namespace kavrel::client {

namespace {

// Start-up must not freeze on an engine that does not answer.
constexpr std::chrono::seconds kMuteReadBound{5};

}  // namespace

void start_voice_out(const std::shared_ptr<AppState>& state,
                     std::function<void(std::string_view name, std::string_view payload_json)> webview) {
  const auto& controller = voice_out::VoiceOut::instance();
  if (controller->host_output() && state->engine) {
    auto mute = state->engine->invoke_blocking_within("audio.mute", json::Value::object(), kMuteReadBound);
    if (!mute) log::warn("[TTS] could not read the microphone's mute state: {}", mute.error().message());
    voice_out::passthrough_bed().set_mic_muted(voice_out::mic_muted_in(mute ? *mute : json::Value(nullptr)));
  }
  std::optional<std::string> user_output;
  {
    std::shared_lock held(state->config_lock);
    user_output = state->config.audio.desktop_device_id;
  }
  controller->attach(std::move(webview), std::move(user_output));
  // The forwarded microphone is played only by the application's own sinks;
  // in engine voice output the engine forwards it itself.
  if (controller->host_output()) start_microphone_forward(state);
}

}  // namespace kavrel::client
