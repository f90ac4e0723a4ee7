// A library below the data folder opens only when its install matches its
// seal and the seal carries the service's signature of it, and from the
// install itself; one outside the data folder opens as
// before. The library is a small one built beside this test.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "engine/inference/helper_process/path_confinement.h"
#include "engine/inference/helper_process/vulkan_guard.h"
#include "engine/inference/shared_library.h"
#include "engine/models/integrity.h"
#include "tests/engine/resources/signed_seal.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::inference {
namespace {

namespace fs = std::filesystem;
namespace integrity = models::integrity;

const fs::path kStub{KAVREL_SEALED_STUB};
constexpr std::string_view kMarker = "sealed-stub-marker-0123456789";

// Changes one byte of the marker text: same length, still a loadable library.
void change_marker_byte(const fs::path& file) {
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const auto at = bytes.find(kMarker);
  ASSERT_NE(at, std::string::npos);
  bytes[at + kMarker.size() - 1] = 'X';
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

enum class Change { none, byte_changed, unsealed, extra_library, resealed_beside, outside_store };

struct Case {
  const char* name;
  Change change;
  bool opens;
};

TEST(StoreLibrary, OpensOnlyWhatMatchesItsSeal) {
  const fs::path beside_executable = fs::read_symlink("/proc/self/exe").parent_path();
  const auto before = names_in(beside_executable);
  // Downloaded libraries carry the service's signature of their folder, by the key this build trusts.
  const auto key = resources::testing::build_key_pair();
  ASSERT_TRUE(key);
  const Case cases[] = {
      {"sealed and intact", Change::none, true},
      {"one byte changed after the seal", Change::byte_changed, false},
      {"in the data folder without a seal", Change::unsealed, false},
      {"a library the seal does not record", Change::extra_library, false},
      {"one byte changed and the seal rewritten to match", Change::resealed_beside, false},
      {"outside the data folder, no seal needed", Change::outside_store, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = kavrel::testing::TempDir::create("store-library-");
    ASSERT_TRUE(dir.has_value());
    const fs::path data = dir->path() / "data";
    const fs::path install = (c.change == Change::outside_store ? dir->path() / "elsewhere" : data / "content" / "runtime" / "gpu");
    fs::create_directories(install);
    // Each case its own file name: the loader would hand back a library it already holds.
    const fs::path file = install / ("libstub" + std::to_string(n++) + ".so");
    fs::copy_file(kStub, file);
    if (c.change != Change::unsealed) {
      auto sealed = resources::testing::seal_signed(install, "runtime/llama-metal", "1.0.0", *key);
      ASSERT_TRUE(sealed) << sealed.error();
    }
    if (c.change == Change::byte_changed || c.change == Change::resealed_beside) change_marker_byte(file);
    if (c.change == Change::resealed_beside) {
      // The sidecar written again over the changed library, the service's signature kept.
      auto before = integrity::read_sidecar(install);
      ASSERT_TRUE(before && *before);
      auto resealed = integrity::seal(install, "runtime/llama-metal", "1.0.0");
      ASSERT_TRUE(resealed);
      resealed->signature = (*before)->signature;
      ASSERT_TRUE(integrity::write_sidecar(install / std::string(integrity::kSidecarName), *integrity::sidecar_text(*resealed)));
    }
    if (c.change == Change::extra_library) fs::copy_file(kStub, install / "libextra.so");

    auto lib = SharedLibrary::open_checked(file.string(), data);
    ASSERT_EQ(lib.has_value(), c.opens) << (lib ? lib->path() : lib.error().message);
    if (lib) {
      EXPECT_EQ(fs::path(lib->path()), fs::canonical(file));
      auto answer = lib->function<int (*)()>("kavrel_stub_answer");
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ((*answer)(), 42);
    } else {
      EXPECT_EQ(lib.error().code, LoadErrorCode::integrity_refused);
    }
  }
  EXPECT_EQ(names_in(beside_executable), before);
}

// The helper process's llama.cpp runtime from a downloaded install.
TEST(StoreLibrary, HelperRefusesAChangedRuntimeFromTheDataFolder) {
  auto dir = kavrel::testing::TempDir::create("store-runtime-");
  ASSERT_TRUE(dir.has_value());
  const fs::path data = dir->path() / "data";
  const fs::path bin = data / "content" / "runtime" / "voice-gpu";
  fs::create_directories(bin);
  fs::copy_file(kStub, bin / "libggml.so");
  fs::copy_file(kStub, bin / "libllama.so");
  const auto key = resources::testing::build_key_pair();
  ASSERT_TRUE(key);
  ASSERT_TRUE(resources::testing::seal_signed(bin, "runtime/llama-vulkan-tts", "1.0.0", *key));
  change_marker_byte(bin / "libllama.so");

  helper_process::RootInputs inputs;
  inputs.data_dir = data;
  auto stages = helper_process::system_vulkan_stages(helper_process::allowed_roots(inputs), std::nullopt);
  auto loaded = stages->load_runtime(bin);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_NE(loaded.error().find("sha256 mismatch"), std::string::npos) << loaded.error();
}

}  // namespace
}  // namespace kavrel::inference
