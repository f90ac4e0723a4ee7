// The store's pieces in the order the download road will use them: a
// manifest entry's archive is checked against its SHA-256, unpacked into the
// entry's install folder, sealed, checked whole, and only then marked Ready;
// a tampered archive stops at the first step with nothing installed.

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>

#include "engine/models/integrity.h"
#include "engine/resources/archive_install.h"
#include "engine/resources/download_check.h"
#include "engine/resources/resource_manager_core.h"
#include "tests/engine/resources/fixture.h"
#include "tests/engine/resources/zip_helpers.h"

namespace kavrel::resources {
namespace {

using testing::put;
using testing::run;
using testing::tree;

void zip_of(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& files) {
  ASSERT_TRUE(testing::zip_file(path, files));
}

// Each test starts from a fresh archive, a manifest entry that describes it and a loaded store.
// install_download() then takes the steps in order and returns the first failure as text, so a
// test can tell from the message which step stopped it.
class PiecesRoad : public testing::TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    // Both folders lie under dir_, so the optional core is filled here, after the base SetUp, and
    // not in a constructor.
    core_.emplace(ResourceManagerConfig{dir_ / "base", "https://api.kavrel.test", 30, true},
                  ManagerFolders{dir_ / "share" / "kavrel", false}, testing::rt());
    ASSERT_TRUE(core_->store().load());
    archive_ = dir_ / "some-model.zip";
    // The files sit under one top folder, which the unpacking drops: the first test finds
    // encoder.onnx directly in the install folder.
    zip_of(archive_, {{"some-model/encoder.onnx", "encoder weights"}, {"some-model/tokens.txt", "a b c"}});
    entry_.id = "asr/some-model";
    entry_.category = ResourceCategory::Asr;
    entry_.display_name = "Some model";
    entry_.version = "1.0.0";
    // Size and digest are read from the finished zip, so the entry matches exactly these bytes;
    // the archive has to exist first.
    entry_.size_bytes = std::filesystem::file_size(archive_);
    entry_.sha256 = *models::integrity::hash_file(archive_);
    entry_.url_config = CdnUrl{"https://cdn.kavrel.test/some-model.zip"};
    ResourceManifest m = ResourceManifest::empty();
    m.resources.emplace(entry_.id, entry_);
    core_->set_manifest(m);
  }

  // What the road does once the download is complete.
  std::expected<void, std::string> install_download() {
    if (auto checked = verify_artifact(entry_, archive_, std::nullopt); !checked) return std::unexpected(checked.error().text());
    const auto install = core_->storage_layout(entry_);
    auto installed = run(install_archive(testing::rt(), archive_, install, 1 << 20, 20000, nullptr));
    if (!installed) return std::unexpected(installed.error());
    // Sealing comes after unpacking because the seal records the files found in the folder; the
    // record it returns is what the next step compares them with.
    auto sealed = models::integrity::seal(install, entry_.id, entry_.version);
    if (!sealed) return std::unexpected(sealed.error().text());
    if (auto whole = models::integrity::verify_contents(*sealed, install, entry_.id); !whole)
      return std::unexpected(whole.error().text());
    // Ready is written last, so a return at an earlier step leaves the entry's state untouched.
    if (auto ready = run(core_->set_state(entry_.id, ops::records::StateReady{json::Timestamp::now()})); !ready)
      return std::unexpected(ready.error().text());
    return {};
  }

  std::optional<ResourceManagerCore> core_;
  std::filesystem::path archive_;
  ResourceMetadata entry_;
};

TEST_F(PiecesRoad, VerifiedArchiveBecomesReady) {
  auto done = install_download();
  ASSERT_TRUE(done) << done.error();
  const auto install = core_->describe_resource(entry_.id).value();
  // The match is exact and ordered, so a leftover file or an extra folder level would fail it.
  EXPECT_THAT(tree(install), ::testing::ElementsAre(".kavrel-integrity.json", "encoder.onnx", "tokens.txt"));
  // Only the kind of state is compared, since the timestamp inside differs on each run.
  EXPECT_EQ(core_->resource_info(entry_.id)->state.index(), StateRecord(ops::records::StateReady{}).index());
}

TEST_F(PiecesRoad, TamperedArchiveInstallsNothing) {
  std::string bytes = testing::slurp(archive_);
  // The size still equals size_bytes, so only the digest can reveal the change.
  bytes[bytes.size() / 2] ^= 0x01;  // one flipped bit, same length
  put(archive_, bytes);
  auto done = install_download();
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error(), ::testing::HasSubstr("Checksum mismatch for asr/some-model"));
  EXPECT_FALSE(std::filesystem::exists(core_->storage_layout(entry_)));
  EXPECT_TRUE(std::holds_alternative<ops::records::StateUnknown>(core_->get_resource(entry_.id)));
}

}  // namespace
}  // namespace kavrel::resources
