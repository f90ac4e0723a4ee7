#include "engine/asr/vad/model_paths.h"

namespace kavrel::asr {

namespace {

// The resource resolver's "vad" entry would be asked first; until the engine
// has one, the models folder of the installation (or of the data folder) is the answer.
std::filesystem::path vad_model_path(const platform::Paths& paths, const char* file) {
  const std::filesystem::path& root = paths.resources_dir.empty() ? paths.data_dir : paths.resources_dir;
  return root / "models" / "vad" / file;
}

}  // namespace

std::filesystem::path silero_vad_model_path(const platform::Paths& paths) {
  return vad_model_path(paths, kSileroModelFile);
}

std::filesystem::path ten_vad_model_path(const platform::Paths& paths) {
  return vad_model_path(paths, kTenVadModelFile);
}

}  // namespace kavrel::asr
