#pragma once
// Voice folders that do not exist: a service made over them finds no recording.
#include "engine/tts/service/voice_sources.h"

namespace kavrel::tts::tts_test {

inline service::VoiceSources nowhere_sources() {
  service::VoiceSources sources;
  sources.voice_dir = "/nonexistent/kavrel/voice";
  sources.legacy_voice_dir = "/nonexistent/kavrel/models/tts/voice";
  return sources;
}

}  // namespace kavrel::tts::tts_test
