#pragma once
// Where the voice-activity models lie: "models/vad/<file>" under the installed
// resources, or under the data folder when the resources are unknown or only
// the data folder holds the file (a build tree's resources hold no models). Never
// relative to the current working directory. The path is returned whether or
// not the file exists; the loaders report a missing file.

#include <filesystem>

#include "platform/paths/paths.h"

namespace kavrel::asr {

inline constexpr const char* kSileroModelFile = "silero_vad.onnx";
inline constexpr const char* kTenVadModelFile = "ten-vad.onnx";

std::filesystem::path silero_vad_model_path(const platform::Paths& paths);
std::filesystem::path ten_vad_model_path(const platform::Paths& paths);

}  // namespace kavrel::asr
