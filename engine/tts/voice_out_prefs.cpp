#include "engine/tts/voice_out_prefs.h"

#include <system_error>

namespace kavrel::tts::voice_out {

std::filesystem::path prefs_path(const platform::PathEnv& env) {
  auto paths = platform::resolve_paths(env);
  const std::filesystem::path folder = paths ? paths->data_dir : std::filesystem::path(".") / "kavrel";
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  return folder / "voice_out_prefs.json";
}

std::filesystem::path prefs_path() { return prefs_path(platform::PathEnv::from_process()); }

}  // namespace kavrel::tts::voice_out
