// Staged hotwords files and the sweep of what earlier runs left in the temporary folder.

#include "engine/asr/recognizers/hotword_staging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "tests/support/common/temp_dir.h"

namespace kavrel::asr::hotwords {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Backdates the modification time of `p`. Call it after the entry's contents are in place, since
// adding a child to a directory or writing to a file sets that time to the present again.
void age(const stdfs::path& p, std::chrono::seconds by) {
  stdfs::last_write_time(p, stdfs::file_time_type::clock::now() - by);
}

class HotwordStaging : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = testing::TempDir::create("hotword-staging-");
    ASSERT_TRUE(made) << made.error();
    tmp_.emplace(std::move(*made));
    // The old value is copied into a string before setenv runs, because the pointer getenv returns
    // may not survive the change. An unset variable is kept as nullopt, apart from one set to
    // empty text, so TearDown knows whether to restore or unset it.
    old_tmpdir_ = std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
    ::setenv("TMPDIR", tmp_->path().c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_)
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  std::optional<testing::TempDir> tmp_;
  std::optional<std::string> old_tmpdir_;
};

TEST_F(HotwordStaging, StagedDirectoryHoldsTheTextUntilDropped) {
  // Null text is not an error: the outer result holds a value, and that value tests false.
  EXPECT_FALSE(*stage_hotwords_file(nullptr));
  stdfs::path dir;
  {
    // Two layers are checked below: the outer one reports failure with an error, the inner one
    // says whether anything was staged. The enclosing block ends the staging's life, which is what
    // removes the directory.
    auto staged = stage_hotwords_file(std::make_shared<const std::string>("GG :2.0\n"));
    ASSERT_TRUE(staged) << staged.error();
    ASSERT_TRUE(*staged);
    const StagedHotwords& s = **staged;
    dir = s.dir();
    EXPECT_EQ(dir.parent_path(), tmp_->path());
    const std::string name = dir.filename().string();
    const std::string prefix = "kavrel-hw-" + std::to_string(::getpid()) + "-";
    EXPECT_TRUE(name.starts_with(prefix)) << name;
    // Six characters follow the prefix. With pid 123 the prefix has 14 characters and the name 20.
    EXPECT_EQ(name.size(), prefix.size() + 6);
    EXPECT_EQ(s.path(), (dir / "h.txt").native());
    std::ifstream in(s.path());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "GG :2.0\n");
    // The sweep keeps a directory this process still uses.
    EXPECT_EQ(sweep_staging_dirs(tmp_->path()), 0u);
    EXPECT_TRUE(stdfs::exists(dir));
  }
  // `dir` is a copy of the path, so it can still be tested once the staging is gone.
  EXPECT_FALSE(stdfs::exists(dir));
}

TEST_F(HotwordStaging, SweepRemovesWhatNoLiveStagingOwns) {
  const stdfs::path t = tmp_->path();
  const std::string self = std::to_string(::getpid());
  // The age limit for an entry whose owner is running or can't be read lies between 0 and 700 s,
  // so those rows sit well to either side of it. An entry of a dead process, or one of ours that
  // is not registered, goes at age 0. 99999999999 does not fit in 32 bits, so it counts as no
  // owner and the young entry stays.
  const struct {
    std::string name;
    std::chrono::seconds old;
    bool removed;
  } dirs[] = {
      {"kavrel-hw-" + self + "-forgot", 0s, true},           // ours, not in the registry
      {"kavrel-hw-1-young", 0s, false},                       // pid 1 runs: kept while young
      {"kavrel-hw-1-stale", 700s, true},
      {"kavrel-hw-4294967294-gone", 0s, true},                 // no such process
      {"kavrel-hw-abc", 0s, false},                           // no owner: only when old
      {"kavrel-hw-abc2", 700s, true},
      {"kavrel-hw-99999999999-x", 0s, false},                 // overflows: no owner
      {"other-dir", 7000s, false},
  };
  for (const auto& d : dirs) {
    // The child makes the directory non-empty, so the sweep has to remove whole trees.
    stdfs::create_directories(t / d.name / "sub");
    age(t / d.name, d.old);
  }
  // The prefix and a great age are not enough: a regular file stays, as the sweep takes
  // directories.
  testing::write_file(t / "kavrel-hw-file", "x");
  age(t / "kavrel-hw-file", 7000s);
  std::size_t expected = 0;
  // A bool adds 0 or 1, so the four rows marked true give 4.
  for (const auto& d : dirs) expected += d.removed;
  EXPECT_EQ(sweep_staging_dirs(t), expected);
  for (const auto& d : dirs) EXPECT_EQ(stdfs::exists(t / d.name), !d.removed) << d.name;
  EXPECT_TRUE(stdfs::exists(t / "kavrel-hw-file"));
  // A folder that does not exist counts as nothing removed, not as a failure.
  EXPECT_EQ(sweep_staging_dirs(t / "missing"), 0u);
}

TEST_F(HotwordStaging, LegacyFilesGoWhenADayOldAndTheFolderWhenEmpty) {
  const stdfs::path legacy = legacy_hotwords_dir();
  EXPECT_EQ(legacy, tmp_->path() / "kavrel" / "hotwords");
  // A file goes when its name starts with "hotwords_", ends in .txt or .tmp, and its age passes
  // the limit. Two days is 172800 s against a limit of 86400 s, while 3600 s falls short.
  // "hotwords.txt" lacks the underscore and stays however old it is.
  const struct {
    std::string name;
    std::chrono::seconds old;
    bool removed;
  } files[] = {{"hotwords_en.txt", 2 * 86400s, true}, {"hotwords_ja.tmp", 2 * 86400s, true},
               {"hotwords_en2.txt", 3600s, false},    {"hotwords.txt", 2 * 86400s, false},
               {"hotwords_en.yaml", 2 * 86400s, false}};
  for (const auto& f : files) {
    testing::write_file(legacy / f.name, "x");
    age(legacy / f.name, f.old);
  }
  // An old directory with a matching name must survive too, so the count below stays at 2.
  stdfs::create_directory(legacy / "hotwords_dir.txt");
  age(legacy / "hotwords_dir.txt", 2 * 86400s);
  EXPECT_EQ(sweep_legacy_files(legacy, 86400s), 2u);
  for (const auto& f : files) EXPECT_EQ(stdfs::exists(legacy / f.name), !f.removed) << f.name;
  EXPECT_TRUE(stdfs::exists(legacy));

  // Here the sweep takes the one file in the folder, so the folder goes with it; `legacy` stayed
  // because entries were left in it.
  const stdfs::path lone = tmp_->path() / "lone";
  testing::write_file(lone / "hotwords_x.txt", "x");
  age(lone / "hotwords_x.txt", 2 * 86400s);
  EXPECT_EQ(sweep_legacy_files(lone, 86400s), 1u);
  EXPECT_FALSE(stdfs::exists(lone));

  testing::write_file(tmp_->path() / "future", "x");
  stdfs::last_write_time(tmp_->path() / "future", stdfs::file_time_type::clock::now() + 3600s);
  // A time an hour ahead yields no age instead of a negative one, the same answer as for a path
  // that does not exist.
  EXPECT_FALSE(entry_age(tmp_->path() / "future"));
  EXPECT_FALSE(entry_age(tmp_->path() / "absent"));
}

}  // namespace
}  // namespace kavrel::asr::hotwords
