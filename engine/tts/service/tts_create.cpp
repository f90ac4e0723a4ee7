/*
 * Derives the service's first shared state from creation options and stored preferences. Options
 * win over preferences for device, monitor and voice, and a host that plays the audio itself
 * switches off both output and the learned voice.
 */
#include "engine/tts/service/tts_create.h"

#include <system_error>

#include "engine/tts/voice_out/voice_out_speaker.h"

namespace kavrel::tts {

bool large_gpu(std::optional<std::uint64_t> gpu_memory_mib) noexcept {
  // Integer division drops the remainder: 5119 MiB gives 4 and is not large, 5120 gives 5 and is.
  // An unknown size is not large.
  return gpu_memory_mib && *gpu_memory_mib / 1024 > 4;
}

void apply_initial_state(TtsSharedState& shared, const TtsCreateOptions& options,
                         const voice_out::VoiceOutPrefs& prefs) {
  // A monitor switched on in the preferences without one in the options plays to the user's output.
  std::optional<std::string> monitor = options.monitor;
  if (prefs.monitor && !monitor) monitor = std::string();
  shared.output_device.set(options.device ? options.device : prefs.device);
  if (prefs.output_language && speaks_language(*prefs.output_language)) {
    shared.output_language.set(prefs.output_language);
  }
  shared.voice.set(options.voice ? *options.voice : VoiceChoice::parse(prefs.voice.value_or("")));

  std::error_code ec;
  const bool ready = std::filesystem::exists(service::learned_voice_wav(shared.sources), ec);
  const bool use_my_voice = !options.host_plays && (options.force_my_voice || prefs.use_my_voice);
  shared.use_my_voice.store(use_my_voice);
  shared.my_voice_ready.store(ready);
  // Learning is wanted only when the learned voice is forced, the host doesn't play and no
  // recording exists yet.
  shared.learning_wanted->store(options.force_my_voice && !options.host_plays && !ready);
  shared.session_active = options.session_active;
  shared.enabled.store(prefs.enabled && !options.host_plays, std::memory_order_release);
  shared.monitor_on.store(monitor.has_value());
  shared.passthrough.store(prefs.passthrough);
  shared.host_plays.store(options.host_plays);
}

}  // namespace kavrel::tts
