#pragma once
// Where the voice-activity models lie: "models/vad/<file>" under the installed
// resources; else in the catalogue's "vad" package where the resource manager
// installs it (<data>/resources/other/vad/<version>); else under the data
// folder's "models/vad" (a build tree's resources hold no models). Never
// relative to the current working directory. The path is returned whether or
// not the file exists; the loaders report a missing file.

#include <filesystem>

#include "platform/paths/paths.h"

namespace kavrel::asr {

inline constexpr const char* kSileroModelFile = "silero_vad.onnx";
// The catalogue's package of the voice-activity models and its category's folder.
inline constexpr const char* kVadResource = "vad";
inline constexpr const char* kVadCategoryFolder = "other";
inline constexpr const char* kTenVadModelFile = "ten-vad.onnx";

std::filesystem::path silero_vad_model_path(const platform::Paths& paths);
std::filesystem::path ten_vad_model_path(const platform::Paths& paths);

}  // namespace kavrel::asr
