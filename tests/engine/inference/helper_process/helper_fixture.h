// A helper context over a private data folder and install runtime folder,
// with output captured in strings and scripted back ends.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "engine/inference/gpu/gpu_probes.h"
#include "engine/inference/helper_process/golden_validation.h"
#include "engine/inference/helper_process/helper_entry.h"
#include "engine/inference/helper_process/vulkan_guard.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::inference::helper_process::test {

// 64 hex digits, the last sixteen with upper-case letters, so that lower-casing the token really
// changes it for the letter-case test.
inline constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ABCDEF";

// <tmp>/prefix/lib/kavrel/runtime is the install runtime folder, <tmp>/data the data folder.
struct HelperFixture {
  // Must stay the first member: the paths below are built from it in declaration order.
  testing::TempDir tmp = std::move(testing::TempDir::create("kavrel-helper-").value());
  std::filesystem::path prefix = tmp.path() / "prefix";
  std::filesystem::path install_runtime = prefix / "lib" / "kavrel" / "runtime";
  std::filesystem::path data = tmp.path() / "data";
  std::filesystem::path content = data / "content";
  std::map<std::string, std::string> env{{"KAVREL_HELPER_TOKEN", kToken}};
  std::ostringstream out, err;
  HelperContext context;

  HelperFixture() {
    std::filesystem::create_directories(install_runtime);
    std::filesystem::create_directories(content / "asr" / "model");
    std::filesystem::create_directories(data / "runtime");
    // Looks the name up in env at call time, so a test can set or erase variables after
    // construction. The lambda and the stream pointers below refer into this object, so pass the
    // fixture by reference and do not copy or move it.
    context.getenv = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    context.out = &out;
    context.err = &err;
    context.roots.install_runtime_dir = install_runtime;
    context.roots.data_dir = data;
  }

  // Creates missing parent folders first, since opening an ofstream does not. An existing file is
  // overwritten.
  static void touch(const std::filesystem::path& file, const std::string& text = "x") {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
};

}  // namespace kavrel::inference::helper_process::test
