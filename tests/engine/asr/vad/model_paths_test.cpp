// Where the voice-activity models are looked for.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/asr/vad/model_paths.h"

namespace kavrel::asr {
namespace {

platform::Paths paths_with(const char* data, const char* resources) {
  platform::Paths paths;
  paths.data_dir = data;
  paths.resources_dir = resources;
  return paths;
}

TEST(VadModelPaths, InstalledResourcesElseDataFolderNeverTheWorkingDirectory) {
  struct Case {
    std::string name;
    platform::Paths paths;
    std::string silero;
    std::string ten;
  };
  const std::vector<Case> cases{
      {"installed", paths_with("/home/u/.local/share/kavrel", "/usr/share/kavrel"),
       "/usr/share/kavrel/models/vad/silero_vad.onnx", "/usr/share/kavrel/models/vad/ten-vad.onnx"},
      {"resources unknown", paths_with("/home/u/.local/share/kavrel", ""),
       "/home/u/.local/share/kavrel/models/vad/silero_vad.onnx",
       "/home/u/.local/share/kavrel/models/vad/ten-vad.onnx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(silero_vad_model_path(c.paths).string(), c.silero);
    EXPECT_EQ(ten_vad_model_path(c.paths).string(), c.ten);
    EXPECT_TRUE(ten_vad_model_path(c.paths).is_absolute());
  }
}

}  // namespace
}  // namespace kavrel::asr
