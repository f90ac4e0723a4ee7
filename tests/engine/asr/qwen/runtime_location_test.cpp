// Where the llama.cpp libraries and the application's model copy are found,
// and which provider the Qwen3-ASR ONNX sessions use.

#include "engine/asr/qwen/runtime_location.h"

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "engine/asr/qwen/loader.h"
#include "engine/asr/qwen/model_select.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/fresh_process.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::asr::qwen {
namespace {

namespace fs = std::filesystem;

// The lookup roots, the runtime folder override and the storage folders are set through free
// functions and outlive a single test, so the fixture owns putting them back. A test that sets any
// of them should use this fixture.
class RuntimeLocationTest : public ::testing::Test {
 protected:
  // GoogleTest runs this even after a failed ASSERT has left the test body early, so a
  // half-finished test cannot pass its temporary paths on to the next one.
  void TearDown() override {
    loader::set_lookup_roots(std::nullopt);
    loader::set_llama_runtime_dir(std::nullopt);
    model_select::set_storage_dirs(std::nullopt);
  }
  fs::path root() const { return dir_.path(); }
  testing::TempDir dir_ = testing::TempDir::create().value();
};

// Each row gets a folder named after its description, so files written for one row cannot satisfy
// another.
TEST_F(RuntimeLocationTest, LibraryNames) {
  struct Row {
    const char* name;
    std::vector<std::string> files;
    std::string_view stem;
    std::optional<std::string> want;
  };
  // A match is "lib", the stem, then either ".so" or ".v", a version and ".so". For the stem
  // "llama" this takes libllama.v0.9.0.so but turns down libllama.v.so, which has no version, and
  // libllama-common.so, where the stem runs on. The plain name wins over a versioned one in the
  // same folder.
  const Row rows[] = {
      {"plain name", {"libllama.so"}, "llama", "libllama.so"},
      {"the package's versioned name", {"libllama.v0.9.0.so", "libllama-common.so"}, "llama", "libllama.v0.9.0.so"},
      {"the plain name wins", {"libllama.v0.9.0.so", "libllama.so"}, "llama", "libllama.so"},
      {"a look-alike is not the library", {"libllama-common.so", "libllama.v.so", "libllamax.so"}, "llama", std::nullopt},
      {"the other library", {"libllama.so"}, "mtmd", std::nullopt},
  };
  for (const Row& r : rows) {
    const fs::path d = root() / r.name;
    fs::create_directories(d);
    for (const auto& f : r.files) kavrel::testing::write_file(d / f);
    const auto got = loader::llama_library_file(d, r.stem);
    // The finder returns a path with its folder, so only the file name is compared. An empty
    // result stays empty, which lets the rows that expect no match use the same check.
    EXPECT_EQ(got ? std::optional(got->filename().string()) : std::nullopt, r.want) << r.name;
  }
  // The entry has the right name but is a directory, so a finder that tested only for existence
  // would accept it. The folder that does not exist must give an empty result as well.
  fs::create_directories(root() / "dir-named/libllama.so");
  EXPECT_FALSE(loader::llama_library_file(root() / "dir-named", "llama")) << "a folder of that name";
  EXPECT_FALSE(loader::llama_library_file(root() / "missing", "llama"));
}

TEST_F(RuntimeLocationTest, RuntimeFolderCandidatesInOrder) {
  // <root>/app/bin/kavrel-client, <root>/app/lib/kavrel/runtime/llama, <root>/voice, <root>/metal.
  const fs::path bin = root() / "app/bin";
  const fs::path app_llama = root() / "app/lib/kavrel/runtime/llama";
  const fs::path voice = root() / "voice";
  const fs::path metal = root() / "metal";
  struct Row {
    const char* name;
    std::vector<fs::path> files;
    bool executable_known;
    fs::path want;
  };
  // Most rows also put the library in a place of lower rank, which proves the order and not just
  // the find. In the first row both voice and bin hold libllama.so and voice wins; without
  // libmtmd.so, as in the second row, the answer moves to bin. The metal folder is never created,
  // so it is returned as the last resort without a check of its contents.
  const Row rows[] = {
      {"the voice folder with both libraries", {voice / "libllama.so", voice / "libmtmd.so", bin / "libllama.so"}, true,
       voice},
      {"a voice folder with only libllama is passed over", {voice / "libllama.so", bin / "libllama.so"}, true, bin},
      {"the executable's folder", {bin / "libllama.so", app_llama / "libllama.so"}, true, bin},
      {"the executable's parent", {root() / "app/libllama.so", app_llama / "libllama.so"}, true, root() / "app"},
      {"the application's llama folder, libmtmd not needed", {app_llama / "libllama.v0.9.0.so"}, true, app_llama},
      {"nothing holds the library", {voice / "libmtmd.so"}, true, metal},
      {"no executable", {app_llama / "libllama.so"}, false, metal},
  };
  for (const Row& r : rows) {
    // Leftovers would change later answers: app/libllama.so from the parent row outranks the
    // application's llama folder that the next row expects.
    fs::remove_all(root() / "app");
    fs::remove_all(voice);
    fs::create_directories(bin);
    for (const auto& f : r.files) kavrel::testing::write_file(f);
    loader::RuntimeSearch search;
    search.voice_runtime_dir = voice;
    // Only the path is given and the executable is never written. When it is left unset, the
    // search ends at metal even though the application's llama folder holds the library.
    if (r.executable_known) search.executable = bin / "kavrel-client";
    search.app_llama_dir = app_llama;
    search.metal_dir = metal;
    EXPECT_EQ(loader::find_llama_runtime_dir(search), r.want) << r.name;
  }
}

// The steps build on each other: each adds a folder that outranks the one found before, so their
// order matters.
TEST_F(RuntimeLocationTest, ProcessLookupGoesThroughTheStorageFolders) {
  model_select::set_storage_dirs(storage::storage_dirs(root() / "data"));
  loader::LookupRoots roots;
  roots.executable = root() / "app/bin/kavrel-client";
  roots.app_llama_dir = root() / "app/lib/kavrel/runtime/llama";
  loader::set_lookup_roots(roots);

  const fs::path metal = loader::llama_metal_dir();
  EXPECT_TRUE(metal.string().starts_with((root() / "data").string())) << metal;
  EXPECT_EQ(loader::llama_runtime_dir(), metal) << "nothing installed: the metal resource folder";
  EXPECT_FALSE(loader::llama_runtime_present());
  // The first number is 2 while no library is found and turns to 0 once one is there.
  const auto missing = loader::local_runtime_status();
  EXPECT_EQ(missing.first, 2);
  EXPECT_EQ(missing.second, std::optional<std::uint8_t>(2));

  // No setter is called after this write, so the lookup has to notice the new file on disk by
  // itself.
  kavrel::testing::write_file(*roots.app_llama_dir / "libllama.so");
  EXPECT_EQ(loader::llama_runtime_dir(), *roots.app_llama_dir);
  EXPECT_TRUE(loader::llama_runtime_present());
  EXPECT_EQ(loader::local_runtime_status().first, 0);

  // The stored voice runtime folder (its role folder) with both libraries comes first.
  EXPECT_FALSE(loader::voice_gpu_runtime_dir());
  const fs::path voice = root() / "data/content/runtime/voice-gpu";
  kavrel::testing::write_file(voice / "libllama.so");
  kavrel::testing::write_file(voice / "libmtmd.so");
  ASSERT_TRUE(loader::voice_gpu_runtime_dir());
  EXPECT_EQ(loader::llama_runtime_dir(), voice);

  // The pinned folder does not exist, yet it beats a voice folder holding both libraries: an
  // explicit setting is returned without looking for files in it.
  loader::set_llama_runtime_dir(root() / "pinned");
  EXPECT_EQ(loader::llama_runtime_dir(), root() / "pinned") << "an installed folder wins";
}

TEST_F(RuntimeLocationTest, TheBuildTreeFindsTheBootstrapLlamaPackage) {
  // The real process: a test binary inside the build tree.
  loader::set_lookup_roots(std::nullopt);
  // The fresh data folder holds no libraries, so a hit here can only come from the places derived
  // from the running test binary.
  model_select::set_storage_dirs(storage::storage_dirs(root() / "data"));
  EXPECT_TRUE(loader::llama_runtime_present()) << loader::llama_runtime_dir();
  EXPECT_TRUE(loader::llama_library_file(loader::llama_runtime_dir(), "ggml-base"));
}

TEST_F(RuntimeLocationTest, ApplicationCopyOfTheStandardModel) {
  loader::LookupRoots roots;
  // Roots that are set but empty differ from nullopt: they state that there are no bundle
  // resources, and the model lookup then gives nothing.
  loader::set_lookup_roots(roots);
  EXPECT_EQ(loader::app_small_model_dir(), std::nullopt) << "outside an installed application";

  roots.bundle_resources = root() / "share/kavrel";
  loader::set_lookup_roots(roots);
  // Nothing has been created under share/kavrel yet, so a returned path does not prove that the
  // model is there.
  EXPECT_EQ(loader::app_small_model_dir(), root() / "share/kavrel/models/asr/qwen3-asr-0_6b-fp16")
      << "the legacy place when no role-layout copy exists";
  // An empty directory is enough to move the answer away from the legacy place.
  fs::create_directories(root() / "share/kavrel/seed/speech/standard/combined");
  const auto got = loader::app_small_model_dir();
  ASSERT_TRUE(got);
  // The expected path comes from the storage role resolver, so the test follows its layout; the
  // next check makes sure that this is not just the legacy path again.
  EXPECT_EQ(*got, storage::roles::resolve_existing(root() / "share/kavrel", "asr/qwen3-asr-0_6b-fp16", "unused"));
  EXPECT_NE(*got, root() / "share/kavrel/models/asr/qwen3-asr-0_6b-fp16");
}

// The notice is given once per process: the test runs in a fresh one.
TEST(QwenOnnxProvider, GpuVerdictAndTheOnceNotice) {
  kavrel::testing::expect_in_fresh_process([] {
    testing::CapturedLog log(log::Level::warn);
    using loader::GpuVerdict;
    struct Row {
      bool gpu;
      bool dml;
      GpuVerdict verdict;
      std::string_view want;
    };
    // DirectML needs both the GPU setting and DirectML support, and an unknown verdict counts like
    // a pass. The last row fails validation with the GPU already off, so it must neither log nor
    // use up the single notice that the loop below waits for.
    for (const Row& r : {Row{false, true, GpuVerdict::pass, "cpu"}, Row{true, false, GpuVerdict::pass, "cpu"},
                         Row{true, true, GpuVerdict::pass, "directml"}, Row{true, true, GpuVerdict::unknown, "directml"},
                         Row{false, false, GpuVerdict::fail, "cpu"}})
      EXPECT_EQ(loader::qwen_onnx_provider({r.gpu, r.dml, r.verdict, "x"}), r.want);
    EXPECT_TRUE(log.snapshot().empty()) << "no notice unless the verdict alone holds the GPU back";

    // Each of the three calls must fall back to the CPU, but only one line may be logged.
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(loader::qwen_onnx_provider({true, true, GpuVerdict::fail, "driver reset"}), "cpu");
    const auto lines = log.snapshot();
    EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) { return l.find("stay on the CPU") != l.npos; }), 1);
    EXPECT_TRUE(log.contains(
        "[ASR] Qwen3-ASR ONNX sessions stay on the CPU: the GPU validation failed on this machine (driver reset)"));
    // This machine has no DirectML.
    EXPECT_EQ(loader::qwen_onnx_provider(), "cpu");
  });
}

}  // namespace
}  // namespace kavrel::asr::qwen
