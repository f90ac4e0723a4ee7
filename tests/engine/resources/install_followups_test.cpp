// What an install does after the files are in place: a recognition model
// archive re-arms the recognizer builds (the GPU-upgrade epoch), a runtime
// package's libraries are counted where they were sealed and never copied
// beside the executable, and hotword installs that follow each other ask the
// host for one reload. Hotword dictionaries are not sealed at rest until the
// hotword service provides a sealer; the pack then stays as downloaded.

#include <gtest/gtest.h>

#include <set>

#include "engine/inference/gpu/gpu_census.h"
#include "tests/engine/resources/download_fixture.h"
#include "tests/engine/resources/zip_helpers.h"
#include "tests/support/common/build_doors.h"

namespace kavrel::resources {
namespace {

namespace fs = std::filesystem;
using testing::noise;
using testing::put;

class InstallFollowUps : public testing::DownloadRoad {
 protected:
  bool wait_for_event(std::string_view name) {
    std::unique_lock lock(watch_->m);
    return watch_->cv.wait_for(lock, devcloud::testing::kWait * 3,
                               [&] { return std::ranges::count(watch_->names, name) > 0; });
  }
};

TEST_F(InstallFollowUps, OnlyARecognitionModelArchiveAdvancesTheUpgradeEpoch) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  struct Case {
    const char* id;
    const char* file;
    bool archive;
    std::uint64_t advance;
  };
  const Case cases[] = {
      {"asr/zipformer-en", "zipformer-en.zip", true, 1},
      {"asr/zipformer-ja", "zipformer-ja.onnx", false, 0},
      {"asr/some-other-model", "other.zip", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string body = noise(4 << 10);
    const std::string bytes = c.archive ? testing::zip_bytes({{"encoder.onnx", body}, {"tokens.txt", "a b"}}) : body;
    publish(c.id, c.file, bytes);
    const std::uint64_t before = inference::gpu_provider::upgrade_epoch();
    ASSERT_TRUE(download(c.id));
    ASSERT_EQ(watch_->wait_final(c.id), "ready");
    EXPECT_EQ(inference::gpu_provider::upgrade_epoch(), before + c.advance);
  }
}

// Forwards every event to the test's watch and keeps the reload requests' resource ids.
struct ReloadTap : host::EventSink {
  explicit ReloadTap(std::shared_ptr<testing::StateWatch> watch) : watch(std::move(watch)) {}
  void emit(std::string_view name, const json::Value& payload) override {
    if (name == kReloadHotwordsEvent) {
      std::lock_guard lock(m);
      ids.push_back(payload["resource_id"].get<std::string>());
    }
    watch->emit(name, payload);
  }
  std::vector<std::string> reloads() {
    std::lock_guard lock(m);
    return ids;
  }
  std::shared_ptr<testing::StateWatch> watch;
  std::mutex m;
  std::vector<std::string> ids;
};

TEST_F(InstallFollowUps, HotwordInstallsInABurstAskForOneReload) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  auto tap = std::make_shared<ReloadTap>(watch_);
  core_->set_event_sink(tap);
  handler_->set_hotword_settle(std::chrono::milliseconds(3000));
  const char* ids[] = {"hotword/games/g1/en", "hotword/games/g2/en", "hotword/games/g3/en"};
  for (const char* id : ids) publish(id, std::string(id).substr(14, 2) + ".txt", "gg 1.5\n", {}, ResourceCategory::Hotword);
  // One after the other, each well inside the settle time of the one before.
  for (const char* id : ids) {
    ASSERT_TRUE(download(id));
    ASSERT_EQ(watch_->wait_final(id), "ready") << id;
  }
  ASSERT_TRUE(wait_for_event(kReloadHotwordsEvent));
  // The first batch to speak is the last install's: the earlier ones saw a later install and kept quiet.
  EXPECT_EQ(tap->reloads(), std::vector<std::string>{ids[2]});
  // Without a sealer the packs are installed as downloaded.
  const auto install = core_->storage_layout(core_->manifest()->resources.at(ids[0]));
  EXPECT_EQ(testing::slurp(install / "g1.txt"), "gg 1.5\n");
}

TEST(DictionarySealing, NotAvailableUntilASealerIsInstalledThenRecordsFollowRewrites) {
  auto none = seal_dictionaries_at_rest("/nowhere");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("not available"), std::string::npos);

  set_dictionary_sealer([](const fs::path&) -> std::expected<std::vector<SealedDictionary>, std::string> {
    return std::vector<SealedDictionary>{{"a.txt", "ABCD", "ef01", 9, true}, {"b.txt", "9999", "1111", 3, true}};
  });
  auto sealed = seal_dictionaries_at_rest("/nowhere");
  set_dictionary_sealer(nullptr);
  ASSERT_TRUE(sealed);
  models::integrity::IntegrityRecord record;
  record.files = {{"a.txt", 4, "abcd"}, {"b.txt", 4, "0000"}, {"c.txt", 1, "abcd"}};
  // a matches (case ignored); b's digest before is not the recorded one; c was not rewritten.
  EXPECT_EQ(apply_sealed_dictionaries(record, *sealed), 1u);
  EXPECT_EQ(record.files[0], (models::integrity::FileRecord{"a.txt", 9, "ef01"}));
  EXPECT_EQ(record.files[1], (models::integrity::FileRecord{"b.txt", 4, "0000"}));
}

std::string refusal(const std::expected<std::size_t, std::string>& staged) { return staged ? "" : staged.error(); }

class RuntimeStaging : public testing::TempFolder {};

TEST_F(RuntimeStaging, CountsSealedLibrariesInPlaceAndCopiesNothing) {
  const fs::path beside_executable = fs::read_symlink("/proc/self/exe").parent_path();
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(beside_executable)) out.insert(e.path().filename().string());
    return out;
  };
  const auto before = names();
  const fs::path install = dir_ / "runtime" / "repair" / "core";
  put(install / "onnxruntime.DLL", "library one");
  put(install / "libextra.so", "library two");
  put(install / "notes.txt", "text");
  put(install / "sub" / "deep.dll", "not at the top");
  EXPECT_NE(refusal(stage_runtime_libraries(install)).find("no integrity seal"), std::string::npos);
  ASSERT_TRUE(models::integrity::seal(install, "runtime/onnxruntime-directml-win-x64", "1.0.0"));
  EXPECT_EQ(stage_runtime_libraries(install).value_or(0), 2u);
  put(install / "onnxruntime.DLL", "library One");  // one byte changed
  EXPECT_NE(refusal(stage_runtime_libraries(install)).find("sha256 mismatch"), std::string::npos);
  EXPECT_EQ(names(), before);
}

}  // namespace
}  // namespace kavrel::resources
