// Replacing the store's state files on the blocking pool: the new content in
// full, the store's failure texts, and no temporary file left behind.

#include "engine/storage/write_atomic.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>

#include "core/runtime/runtime.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::store {
namespace {

using ::testing::IsEmpty;

// Built on first use and kept in a function static, so the tests that save share one runtime,
// which lives until the process exits.
runtime::Runtime& rt() {
  static auto instance = [] {
    runtime::RuntimeOptions options;
    options.name = "store-write";
    options.worker_threads = 1;
    return std::move(*runtime::Runtime::create(std::move(options)));
  }();
  return *instance;
}

// Blocks the test thread until the write has finished, so the checks that follow see the final
// state on disk. The dereference strips block_on's own wrapper and leaves the write's result:
// nothing on success, the failure text otherwise.
std::expected<void, std::string> save(const std::filesystem::path& target, std::string bytes) {
  return std::move(*rt().block_on(write_atomic(rt(), target, std::move(bytes))));
}

class StoreWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = kavrel::testing::TempDir::create("kavrel-store-");
    ASSERT_TRUE(created) << created.error();
    tmp_.emplace(std::move(*created));
    dir_ = tmp_->path();
  }
  // Binary mode keeps the bytes as they are. A missing file also reads as an empty string, so a
  // test that expects empty content has to check existence separately.
  static std::string get(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The stream is a temporary that closes at the end of the statement, so the bytes are in the
  // file before the next line runs.
  static void put(const std::filesystem::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }
  // Goes by name: an entry counts when its file name contains "tmp", at any depth under the test's
  // folder. A temporary file named otherwise would go unnoticed.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_))
      if (e.path().filename().string().find("tmp") != std::string::npos) out.push_back(e.path().string());
    return out;
  }
  std::optional<kavrel::testing::TempDir> tmp_;
  std::filesystem::path dir_;
};

TEST_F(StoreWrite, ReplacesTheTargetWithTheWholeDocument) {
  const auto target = dir_ / "resource_states.json";
  // The old text is longer than the new one, so an overwrite in place without truncation would
  // leave a tail of it behind and fail the comparison.
  put(target, R"({"old":true,"padding":"xxxxxxxxxxxxxxxxxxxxxxxx"})");
  ASSERT_TRUE(save(target, R"({"new":1})"));
  EXPECT_EQ(get(target), R"({"new":1})");
  // An empty document gives an empty file.
  ASSERT_TRUE(save(target, ""));
  EXPECT_TRUE(std::filesystem::exists(target));
  EXPECT_EQ(std::filesystem::file_size(target), 0u);
  // A target that is itself read-only, in a writable folder, is still replaced.
  std::filesystem::permissions(target, std::filesystem::perms::owner_read);
  // On POSIX a rename needs write permission on the folder, not on the file it replaces. Opening
  // the target itself for writing would normally be refused here.
  ASSERT_TRUE(save(target, "[]"));
  EXPECT_EQ(get(target), "[]");
  EXPECT_THAT(leftovers(), IsEmpty());
}

TEST_F(StoreWrite, FailuresGiveTheStoreTextsAndLeaveNothingBehind) {
  put(dir_ / "plain", "a file");
  std::filesystem::create_directory(dir_ / "folder");
  put(dir_ / "folder" / "inside", "keep");
  // The first two targets lie below a regular file, hence ENOTDIR. For the third the temporary
  // file can be made beside "folder", and only the rename onto a directory fails. The bare name
  // has an empty parent path.
  const struct {
    std::filesystem::path target;
    std::string text;
  } cases[] = {
      {dir_ / "plain" / "resource_manifest.json", std::string("Failed to create temp file: ") + std::strerror(ENOTDIR)},
      {dir_ / "plain" / "store" / "resource_manifest.json", std::string("Failed to create temp file: ") + std::strerror(ENOTDIR)},
      {dir_ / "folder", std::string("Failed to persist file: ") + std::strerror(EISDIR)},
      {"resource_states.json", "Invalid file path: no parent directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.string());
    auto result = save(c.target, "{}");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.text);
  }
  EXPECT_EQ(get(dir_ / "plain"), "a file");
  EXPECT_EQ(get(dir_ / "folder" / "inside"), "keep");
  // The "folder" case matters most here, since its temporary file already existed when the rename
  // failed.
  EXPECT_THAT(leftovers(), IsEmpty());
}

// The store's folder removed while the engine runs (the whole data folder with it): the next save
// makes the folders again, private, and writes the whole document.
TEST_F(StoreWrite, AFolderRemovedMeanwhileIsMadeAgainPrivate) {
  const auto store = dir_ / "kavrel" / "store";
  // Made with default permissions, so the private mode checked below comes from the save that
  // recreates both levels.
  std::filesystem::create_directories(store);
  ASSERT_TRUE(save(store / "resource_states.json", R"({"first":1})"));
  std::filesystem::remove_all(dir_ / "kavrel");
  ASSERT_TRUE(save(store / "resource_states.json", R"({"second":2})"));
  EXPECT_EQ(get(store / "resource_states.json"), R"({"second":2})");
  // The mask drops the set-id and sticky bits, so each folder must be exactly 0700.
  for (const auto& folder : {dir_ / "kavrel", store})
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all)
        << folder;
  EXPECT_THAT(leftovers(), IsEmpty());
}

TEST(StoreWriteText, MapsEachFileErrorToTheStoreText) {
  const std::filesystem::path target = "/s/resource_states.json";
  const struct {
    fs::FsError error;
    std::string text;
  } cases[] = {
      {{fs::FsErrc::create_temp, target, EACCES, {}}, std::string("Failed to create temp file: ") + std::strerror(EACCES)},
      {{fs::FsErrc::write, target, ENOSPC, {}}, std::string("Failed to write temp file: ") + std::strerror(ENOSPC)},
      // The data flush comes before the rename, the folder flush after it.
      {{fs::FsErrc::sync, target, EIO, {}}, std::string("Failed to write temp file: ") + std::strerror(EIO)},
      {{fs::FsErrc::sync, "/s", EIO, {}}, std::string("Failed to persist file: ") + std::strerror(EIO)},
      {{fs::FsErrc::rename, target, EXDEV, {}}, std::string("Failed to persist file: ") + std::strerror(EXDEV)},
  };
  // The target is passed along because a sync error alone is ambiguous: with the target's own path
  // it is a write failure, with the folder "/s" a persist failure.
  for (const auto& c : cases) EXPECT_EQ(write_failure_text(c.error, target), c.text);
}

}  // namespace
}  // namespace kavrel::store
