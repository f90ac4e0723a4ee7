#include "client/composition/voice_forward.h"

#include <mutex>
#include <shared_mutex>

#include "client/app_state/app_state.h"
#include "client/audio/device_events.h"
#include "client/voice_out/forward.h"
#include "client/voice_out/mod.h"
#include "platform/audio/audio_host.h"

namespace kavrel::client {

void start_microphone_forward(std::shared_ptr<AppState> state) {
  voice_out::forward::ForwardDeps deps;
  deps.host = platform::audio::default_host();
  deps.configured_mic = [state] {
    std::shared_lock held(state->config_lock);
    return state->config.audio.mic_device_id;
  };
  // Never capture what records voice out's own output (a chosen cable's monitor or microphone).
  deps.main_output = [controller = voice_out::VoiceOut::instance()] { return controller->prefs().device; };
  deps.devices_changed = [receiver = std::make_shared<audio::device_events::Receiver>(
                              audio::device_events::subscribe())] { return audio::device_events::drain(*receiver); };
  voice_out::forward::start(std::move(deps));
}

}  // namespace kavrel::client
