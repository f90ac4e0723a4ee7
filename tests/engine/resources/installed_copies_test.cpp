// Installed copies whose files went while the engine runs (the data folder deleted): the watch
// notices a folder gone within a look, without anyone asking for a state, and the copy stops
// counting as installed, whether it was Ready or installed at another version than the
// catalogue's; a copy still on the disk, and one nobody installed, are left as they are.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/runtime/timer.h"
#include "engine/resources/installed_copies.h"
#include "engine/resources/resource_acquire.h"
#include "engine/resources/resource_manager_core.h"
#include "tests/engine/resources/fixture.h"

namespace kavrel::resources {
namespace {

namespace fs = std::filesystem;
namespace r = ops::records;
using namespace std::chrono_literals;
using testing::put;
using testing::run;

ResourceMetadata listed(std::string id, std::string version) {
  ResourceMetadata e;
  e.id = std::move(id);
  e.category = ResourceCategory::Other;
  e.display_name = e.id;
  e.version = std::move(version);
  e.size_bytes = 4;
  e.sha256 = "00";
  e.url_config = CdnUrl{"https://cdn.kavrel.test/x"};
  return e;
}

class InstalledCopies : public testing::TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    core_ = std::make_shared<ResourceManagerCore>(ResourceManagerConfig{dir_ / "base", "https://api.kavrel.test", 30, true},
                                                  ManagerFolders{dir_ / "share" / "kavrel", false}, testing::rt());
    ASSERT_TRUE(core_->store().load());
    ResourceManifest manifest;
    for (const char* id : {"ready-model", "older-model", "kept-model", "never-model"})
      manifest.resources.emplace(id, listed(id, "2.0"));
    core_->set_manifest(manifest);
    for (const char* id : {"ready-model", "older-model", "kept-model"})
      put(folder(id) / "model.bin", "four");
    ASSERT_TRUE(run(core_->set_state("ready-model", r::StateReady{})));
    ASSERT_TRUE(run(core_->set_state("older-model", r::StateOutdated{"1.0", "2.0"})));
    ASSERT_TRUE(run(core_->set_state("kept-model", r::StateReady{})));
    ASSERT_TRUE(run(core_->set_state("never-model", r::StateAvailable{})));
  }
  fs::path folder(const std::string& id) const {
    return core_->storage_layout(core_->manifest()->resources.at(id));
  }
  template <class S>
  bool holds(const std::string& id) const {
    return std::holds_alternative<S>(core_->get_resource(id));
  }
  std::shared_ptr<ResourceManagerCore> core_;
};

TEST_F(InstalledCopies, TheWatchNoticesFoldersGoneAndCountsThemNotInstalled) {
  // No download address manager: what went is not queued here, only forgotten.
  auto slot = std::make_shared<ResourceManagerSlot>(ManagerParts{core_, nullptr, nullptr, nullptr});
  auto watch = testing::rt().spawn([slot](runtime::CancellationToken stop) -> boost::asio::awaitable<void> {
    auto watching = watch_installed_copies(slot, testing::rt(), 20ms, std::move(stop));
    co_await std::move(watching);
  });
  // A few looks with everything in place change nothing.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(holds<r::StateReady>("ready-model"));
  EXPECT_TRUE(holds<r::StateOutdated>("older-model"));

  fs::remove_all(folder("ready-model"));
  fs::remove_all(folder("older-model"));
  const auto end = std::chrono::steady_clock::now() + 30s;
  while ((!holds<r::StateAvailable>("ready-model") || !holds<r::StateAvailable>("older-model")) &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(holds<r::StateAvailable>("ready-model"));
  EXPECT_TRUE(holds<r::StateAvailable>("older-model"));
  for (const char* id : {"ready-model", "older-model"}) {
    const auto why = core_->copy_gone(id);
    ASSERT_TRUE(why.has_value()) << id;
    EXPECT_NE(why->find("is gone"), std::string::npos) << *why;
  }
  // The copy still on the disk stays installed; the one never installed stays as it was.
  EXPECT_TRUE(holds<r::StateReady>("kept-model"));
  EXPECT_TRUE(holds<r::StateAvailable>("never-model"));
  EXPECT_FALSE(core_->copy_gone("kept-model").has_value());

  watch.abort();
  EXPECT_TRUE(watch.wait_for(10s));
}

TEST_F(InstalledCopies, TheWatchEndsWithItsManager) {
  auto slot = std::make_shared<ResourceManagerSlot>(ManagerParts{core_, nullptr, nullptr, nullptr});
  auto watch = testing::rt().spawn(
      watch_installed_copies(std::weak_ptr<ResourceManagerSlot>(slot), testing::rt(), 20ms, runtime::CancellationToken{}));
  slot.reset();
  EXPECT_TRUE(watch.wait_for(10s));
}

}  // namespace
}  // namespace kavrel::resources
