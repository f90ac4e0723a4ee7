/*
 * Runs ensure_private_dir on real folders: some it has to create, one whose mode it has to
 * tighten, and some it has to refuse. Each test prepares a path under the fixture's dir_, makes
 * the call, then checks either the mode bits or the error code, and that refused or existing
 * content was left alone.
 */
#include "core/fs/private_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "tests/core/fs/temp_dir.h"

namespace kavrel::fs {
namespace {

using PrivateDir = testing::TempDirTest;

TEST_F(PrivateDir, CreatesMissingFoldersPrivate) {
  const auto path = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(ensure_private_dir(path).has_value());
  for (const auto& p : {dir_ / "a", dir_ / "a" / "b", path}) EXPECT_EQ(mode_of(p), 0700u) << p;
  ASSERT_TRUE(ensure_private_dir(path).has_value());  // again: nothing to do
}

TEST_F(PrivateDir, TightensAnOpenFolderWeOwn) {
  const auto path = dir_ / "open";
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  // mkdir filters its mode through the umask, while chmod sets exactly 0775, so the starting point
  // is the same on every machine.
  ASSERT_EQ(::chmod(path.c_str(), 0775), 0);
  put(path / "keep", "x");
  ASSERT_TRUE(ensure_private_dir(path).has_value());
  EXPECT_EQ(mode_of(path), 0700u);
  EXPECT_EQ(get(path / "keep"), "x");
}

TEST_F(PrivateDir, RefusesFilesAndOtherUsersFolders) {
  put(dir_ / "file", "x");
  auto on_file = ensure_private_dir(dir_ / "file");
  ASSERT_FALSE(on_file.has_value());
  EXPECT_EQ(on_file.error().code, FsErrc::not_a_directory);
  EXPECT_EQ(get(dir_ / "file"), "x");

  // With a file as the parent, the creation step itself fails, so the code is create_dir and
  // sys_errno keeps the system's reason.
  auto below_file = ensure_private_dir(dir_ / "file" / "sub");
  ASSERT_FALSE(below_file.has_value());
  EXPECT_EQ(below_file.error().code, FsErrc::create_dir);
  EXPECT_EQ(below_file.error().sys_errno, ENOTDIR);

  // The checks above have already run for ordinary users; only the ownership part is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder away needs root";
  const auto theirs = dir_ / "theirs";
  ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  auto result = ensure_private_dir(theirs);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, FsErrc::not_owned);
  EXPECT_EQ(mode_of(theirs), 0755u);  // not touched
}

}  // namespace
}  // namespace kavrel::fs
