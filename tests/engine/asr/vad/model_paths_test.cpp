// Where the voice-activity models are looked for.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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

// A build tree's resources are its sources, which hold no models: a model
// only the data folder holds is taken from there; one in both comes from the
// installed resources; one in neither is reported at the installed place.
TEST(VadModelPaths, TheDataFolderStandsInForAModelTheResourcesLack) {
  const auto root = std::filesystem::temp_directory_path() / ("kavrel-vad-paths-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  const auto data = root / "data";
  const auto resources = root / "resources";
  const auto place = [](const std::filesystem::path& base, const char* file) {
    std::filesystem::create_directories(base / "models" / "vad");
    std::ofstream(base / "models" / "vad" / file) << "model";
  };
  place(data, kSileroModelFile);       // only in the data folder
  place(data, kTenVadModelFile);       // in both
  place(resources, kTenVadModelFile);
  platform::Paths paths;
  paths.data_dir = data;
  paths.resources_dir = resources;
  EXPECT_EQ(silero_vad_model_path(paths), data / "models" / "vad" / kSileroModelFile);
  EXPECT_EQ(ten_vad_model_path(paths), resources / "models" / "vad" / kTenVadModelFile);
  std::filesystem::remove(data / "models" / "vad" / kSileroModelFile);
  EXPECT_EQ(silero_vad_model_path(paths), resources / "models" / "vad" / kSileroModelFile);
  std::filesystem::remove_all(root);
}


// The catalogue's "vad" package, downloaded by the resource manager, serves
// when the application ships no copy: its newest installed version.
TEST(VadModelPaths, TheDownloadedPackageServesWhenNoCopyIsShipped) {
  const auto root = std::filesystem::temp_directory_path() / ("kavrel-vad-pkg-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  const auto data = root / "data";
  const auto package = data / "resources" / "other" / "vad";
  for (const char* version : {"1.9", "1.10"}) {
    std::filesystem::create_directories(package / version);
    std::ofstream(package / version / kSileroModelFile) << "model";
  }
  std::filesystem::create_directories(data / "models" / "vad");
  std::ofstream(data / "models" / "vad" / kSileroModelFile) << "by hand";
  for (const char* resources : {"", "/nonexistent/share/kavrel"}) {
    SCOPED_TRACE(resources);
    EXPECT_EQ(silero_vad_model_path(paths_with(data.c_str(), resources)), package / "1.10" / kSileroModelFile);
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace kavrel::asr
