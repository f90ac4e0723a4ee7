#pragma once
// The synthetic models of the synthesis engine's acoustic stage and enrolment
// (tests/support/models/cosy_acoustic_models.py), generated once per test
// process into a private folder that is removed at exit.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/common/temp_dir.h"
#include "tests/support/sherpa/bundled_sherpa.h"

namespace kavrel::tts::cosy::test_models {

// The folder holding every model; fails the calling test when generation fails.
inline const std::filesystem::path& folder() {
  static const std::unique_ptr<testing::TempDir> dir = [] {
    kavrel::test::use_bundled_onnxruntime();
    auto made = testing::TempDir::create("kavrel-cosy-models-");
    if (!made) {
      ADD_FAILURE() << made.error();
      return std::unique_ptr<testing::TempDir>{};
    }
    auto owned = std::make_unique<testing::TempDir>(std::move(*made));
    const std::string command = "/usr/bin/python3 '" KAVREL_SOURCE_DIR
                                "/tests/support/models/cosy_acoustic_models.py' '" +
                                owned->path().string() + "'";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "model generation failed: " << command;
    return owned;
  }();
  static const std::filesystem::path none;
  return dir ? dir->path() : none;
}

inline std::filesystem::path model(const std::string& name) { return folder() / name; }

}  // namespace kavrel::tts::cosy::test_models
