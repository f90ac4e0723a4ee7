#include "engine/tts/setup_autostart.h"

#include "core/log/log.h"

namespace kavrel::tts::setup {

bool start(SetupState& state, SetupHost& host, bool user_retry) {
  if (state.running.exchange(true)) return false;
  host.launch_setup(user_retry);
  return true;
}

void start_if_files_missing(SetupState& state, SetupHost& host) {
  {
    std::lock_guard hold(state.lock);
    if (state.last_failed) return;
  }
  if (state.running.load()) return;
  if (!host.voice_out_enabled()) return;
  if (host.missing_model_files().empty() && host.runtime_present()) return;
  if (!host.service_idle()) return;
  KLOG_INFO("[TTS] voice-out is on but its files are missing; starting the setup");
  start(state, host, /*user_retry=*/false);
}

}  // namespace kavrel::tts::setup
