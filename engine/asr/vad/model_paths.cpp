#include "engine/asr/vad/model_paths.h"

namespace kavrel::asr {

namespace {

// The resource resolver's "vad" entry would be asked first; until the engine
// has one, the models folder of the installation is the answer, else the data
// folder's when only that one holds the file (a build tree's resources are its
// sources, which hold no models).
std::filesystem::path vad_model_path(const platform::Paths& paths, const char* file) {
  const std::filesystem::path in_data = paths.data_dir / "models" / "vad" / file;
  if (paths.resources_dir.empty()) return in_data;
  std::filesystem::path installed = paths.resources_dir / "models" / "vad" / file;
  std::error_code ec;
  if (!std::filesystem::exists(installed, ec) && std::filesystem::exists(in_data, ec)) return in_data;
  return installed;
}

}  // namespace

std::filesystem::path silero_vad_model_path(const platform::Paths& paths) {
  return vad_model_path(paths, kSileroModelFile);
}

std::filesystem::path ten_vad_model_path(const platform::Paths& paths) {
  return vad_model_path(paths, kTenVadModelFile);
}

}  // namespace kavrel::asr
