#include "engine/asr/vad/model_paths.h"

#include <optional>
#include <system_error>

#include "engine/models/model_locations.h"

namespace kavrel::asr {

namespace {

bool file_there(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

// The shipped copy first; then the catalogue's "vad" package where the resource
// manager installs it; then the data folder's models folder (where models were
// put by hand). A build tree's resources are its sources, which hold no models.
// Without any copy: the shipped place, else the data folder's.
std::filesystem::path vad_model_path(const platform::Paths& paths, const char* file) {
  const std::filesystem::path in_data = paths.data_dir / "models" / "vad" / file;
  std::optional<std::filesystem::path> downloaded;
  if (auto dir = models::installed_package_dir(paths.data_dir, kVadCategoryFolder, kVadResource);
      dir && file_there(*dir / file))
    downloaded = *dir / file;
  if (paths.resources_dir.empty()) return downloaded.value_or(in_data);
  std::filesystem::path installed = paths.resources_dir / "models" / "vad" / file;
  if (file_there(installed)) return installed;
  if (downloaded) return *downloaded;
  if (file_there(in_data)) return in_data;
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
