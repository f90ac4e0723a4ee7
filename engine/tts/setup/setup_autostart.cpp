#include "engine/tts/setup/setup_autostart.h"

#include "core/log/log.h"

namespace kavrel::tts::setup {

bool start(SetupCell& state, SetupPorts& ports, bool user_retry) {
  if (state.running.exchange(true)) return false;
  ports.launch_setup(user_retry);
  return true;
}

void start_if_files_missing(SetupCell& state, SetupPorts& ports) {
  {
    std::lock_guard hold(state.lock);
    if (state.last_failed) return;
  }
  if (state.running.load()) return;
  if (!ports.voice_out_enabled()) return;
  if (ports.missing_model_files().empty() && ports.runtime_present()) return;
  if (!ports.service_idle()) return;
  KLOG_INFO("[TTS] voice-out is on but its files are missing; starting the setup");
  start(state, ports, /*user_retry=*/false);
}

}  // namespace kavrel::tts::setup
