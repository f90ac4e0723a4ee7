// Finding and starting ONNX Runtime: search order, the copy sherpa-onnx loaded
// winning over any other, a missing runtime leaving the features off, and the
// runtime folder inventory.

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/log/init.h"
#include "engine/inference/ort/onnx_runtime.h"
#include "engine/inference/sherpa/sherpa_loader.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::inference::runtime {
namespace {

namespace fs = std::filesystem;

// Collects log lines from construction until take(). It is meant for one use: take() gives up the
// handle, so create a new object for the next stretch of logging.
class LogLines {
 public:
  LogLines()
      : handle_(log::add_callback_sink([this](log::Level, std::string_view line) {
          std::lock_guard lock(mutex_);
          // The line arrives as a view, so its text is copied to outlast the callback.
          lines_.emplace_back(line);
        })) {}
  std::vector<std::string> take() {
    // Given up before the lock is taken: if the release waited for a running callback while this
    // thread held the mutex, neither could go on.
    handle_.reset();
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  // Declared last, so it is created after the mutex and the list and destroyed before them; the
  // callback does not meet a dead member.
  log::CallbackHandle handle_;
};

// One byte of text is enough, because the search and the inventory go by the path and do not load
// the file.
void touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream{file} << "x";
}

// Copies are added from the lowest rank to the highest: support, then bin, then install. Each new
// file must take over from the one found before, which proves the order pair by pair.
TEST(OnnxRuntimeSearch, FirstInstalledCopyWins) {
  auto created = kavrel::testing::TempDir::create("ort-search-");
  ASSERT_TRUE(created.has_value());
  const fs::path root = created->path();
  const RuntimeLocations where{root / "install", root / "bin", root / "support"};
  EXPECT_EQ(find_onnx_runtime(where), std::nullopt);

  touch(root / "support" / "libonnxruntime.so");
  EXPECT_EQ(find_onnx_runtime(where), root / "support" / "libonnxruntime.so");
  // The support folder does not count as part of the app, so its copy is invisible to this
  // narrower search.
  EXPECT_EQ(find_onnx_runtime_in_app(where), std::nullopt);
  touch(root / "bin" / "libonnxruntime.so");
  EXPECT_EQ(find_onnx_runtime(where), root / "bin" / "libonnxruntime.so");
  touch(root / "install" / "libonnxruntime.so");
  EXPECT_EQ(find_onnx_runtime(where), root / "install" / "libonnxruntime.so");
  EXPECT_EQ(find_onnx_runtime_in_app(where), root / "install" / "libonnxruntime.so");

  // Unknown places are skipped, never taken relative to the working directory.
  EXPECT_EQ(find_onnx_runtime(RuntimeLocations{{}, {}, std::nullopt}), std::nullopt);
}

TEST(OnnxRuntimeSearch, InventoryListsLibrariesAndProgramsSorted) {
  auto created = kavrel::testing::TempDir::create("ort-inventory-");
  ASSERT_TRUE(created.has_value());
  const fs::path dir = created->path() / "runtime";
  // Extensions match in any letter case, while "dll" has no extension and is left out along with
  // the .txt and .so files.
  for (const char* name : {"b.DLL", "a.dll", "tool.Exe", "readme.txt", "libx.so", "dll"}) {
    touch(dir / name);
  }
  const std::vector<std::pair<std::string, fs::path>> dirs{{"runtime/ort", dir}, {"gone", created->path() / "no"}};
  const auto listed = inventory_dirs(true, dirs);
  // A folder that does not exist gets no entry at all, not an empty one.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].first, "runtime/ort");
  EXPECT_EQ(listed[0].second, (std::vector<std::string>{"a.dll", "b.DLL", "tool.Exe"}));
  EXPECT_TRUE(inventory_dirs(false, dirs).empty());
}

TEST(OnnxRuntimeSearch, FailedChecksAreLoggedWithTheirDetails) {
  LogLines logs;
  // The passing check logs nothing. The size is in decimal megabytes: 12,345,678 bytes / 1,000,000
  // = 12.345678 MB.
  log_failures({{true, "fine", {}, {}}, {false, "old runtime", fs::path{"/r/onnxruntime.dll"}, 12'345'678}});
  EXPECT_EQ(logs.take(), (std::vector<std::string>{"Runtime check failed: old runtime",
                                                  "  Conflicting DLL: /r/onnxruntime.dll", "  File size: 12.345678 MB"}));
}

// One test, in this order: the process starts without a runtime.
TEST(OnnxRuntimeStart, MissingRuntimeLeavesFeaturesOffThenSherpasCopyIsUsed) {
  auto created = kavrel::testing::TempDir::create("ort-start-");
  ASSERT_TRUE(created.has_value());
  const fs::path support = created->path() / "runtime";
  // A loaded library belongs to the whole process, so the steps below mean nothing if one is
  // already present.
  ASSERT_EQ(loaded_onnx_runtime(), std::nullopt);

  // Having no place to look is an error, whereas a known folder without the file is a success with
  // the features off.
  auto no_home = init_onnx_runtime(RuntimeLocations{{}, {}, std::nullopt});
  ASSERT_FALSE(no_home.has_value());

  LogLines missing;
  ASSERT_TRUE(init_onnx_runtime(RuntimeLocations{{}, {}, support}).has_value());
  EXPECT_FALSE(onnx_runtime_ready());
  EXPECT_EQ(missing.take(), std::vector<std::string>{"ONNX Runtime not found at " +
                                                     (support / "libonnxruntime.so").string() +
                                                     ", ML features will be disabled until downloaded"});

  // sherpa-onnx brings its own copy in; a decoy elsewhere must not become a second runtime.
  auto sherpa = load_sherpa(std::string{KAVREL_SHERPA_DIR} + "/libsherpa-onnx-c-api.so");
  ASSERT_TRUE(sherpa.has_value()) << sherpa.error().message;
  const auto loaded = loaded_onnx_runtime();
  ASSERT_TRUE(loaded.has_value());
  // Both sides are resolved through symbolic links, so two names for one file compare equal.
  EXPECT_EQ(fs::canonical(*loaded), fs::canonical(fs::path{KAVREL_SHERPA_DIR} / "libonnxruntime.so"));
  // The decoy sits where the first start looked in vain. Choosing it would change the logged path,
  // and its one byte could not be loaded as a library.
  touch(support / "libonnxruntime.so");

  LogLines started;
  // The earlier start that found nothing must not block this one: the same call now has to bring
  // the runtime up.
  auto ok = init_onnx_runtime(RuntimeLocations{{}, {}, support});
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_TRUE(onnx_runtime_ready());
  EXPECT_EQ(started.take(), (std::vector<std::string>{"Initializing ONNX Runtime from: " + loaded->string(),
                                                     "ONNX Runtime initialized successfully"}));
}

}  // namespace
}  // namespace kavrel::inference::runtime
