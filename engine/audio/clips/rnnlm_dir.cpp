#include "engine/audio/clips/rnnlm_dir.h"

namespace kavrel::audio::rnnlm {

std::filesystem::path data_dir(const platform::PathEnv& env) {
  std::filesystem::path base;
  if (auto paths = platform::resolve_paths(env)) {
    base = paths->data_dir;
  } else {
    base = std::filesystem::path(".") / ".local" / "share" / "kavrel";
  }
  return base / "data" / "rnnlm";
}

}  // namespace kavrel::audio::rnnlm
