// A folder made private stays so for what other processes write into it later.
#include "platform/shell/private_tree.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace kavrel::platform::shell::detail {
namespace {

namespace stdfs = std::filesystem;

unsigned mode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A file created as a program creates it: `mode` masked by the file-creation mask or the folder's default list.
void create_file(const stdfs::path& p, unsigned mode) {
  int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::write(fd, "x", 1), 1);
  ::close(fd);
}

// A file of exactly `mode`, as an earlier run left it.
void make_file(const stdfs::path& p, unsigned mode) {
  create_file(p, mode);
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

class PrivateTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kavrel-private-tree-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    old_mask_ = ::umask(022);  // what a process started from a desktop session has
  }
  void TearDown() override {
    ::umask(old_mask_);
    stdfs::remove_all(dir_);
  }
  stdfs::path dir_;
  mode_t old_mask_ = 0;
};

TEST_F(PrivateTreeTest, WhatIsInsideIsTightenedAndWhatComesLaterIsBornPrivate) {
  // What an earlier run left: open folders and files, an executable, a link out of the tree.
  stdfs::path root = dir_ / "webkit";
  stdfs::create_directories(root / "storage" / "origin");
  ::chmod(root.c_str(), 0755);
  ::chmod((root / "storage").c_str(), 0755);
  ::chmod((root / "storage" / "origin").c_str(), 0750);
  make_file(root / "hsts-storage.sqlite", 0644);
  make_file(root / "storage" / "origin" / "localstorage.sqlite3", 0664);
  make_file(root / "helper", 0755);
  make_file(dir_ / "outside", 0644);
  stdfs::create_symlink(dir_ / "outside", root / "storage" / "link");

  ASSERT_TRUE(make_private_tree(root.string()));
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(root / "storage"), 0700u);
  EXPECT_EQ(mode_of(root / "storage" / "origin"), 0700u);
  EXPECT_EQ(mode_of(root / "hsts-storage.sqlite"), 0600u);
  EXPECT_EQ(mode_of(root / "storage" / "origin" / "localstorage.sqlite3"), 0600u);
  EXPECT_EQ(mode_of(root / "helper"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "outside"), 0644u);  // not followed
  EXPECT_TRUE(stdfs::is_symlink(root / "storage" / "link"));

  // A missing folder is made with its parents, 0700.
  ASSERT_TRUE(make_private_tree((dir_ / "cache" / "app").string()));
  EXPECT_EQ(mode_of(dir_ / "cache"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "cache" / "app"), 0700u);

  // What a process with mask 022 creates later, in an old folder and in a new one.
  if (::lgetxattr(root.c_str(), "system.posix_acl_default", nullptr, 0) < 0 && errno == ENOTSUP)
    GTEST_SKIP() << "this file system keeps no access lists; the folders' modes alone keep others out";
  create_file(root / "storage" / "origin" / "localstorage.sqlite3-wal", 0644);
  ASSERT_EQ(::mkdir((root / "storage" / "next").c_str(), 0755), 0);
  create_file(root / "storage" / "next" / "origin", 0666);
  EXPECT_EQ(mode_of(root / "storage" / "origin" / "localstorage.sqlite3-wal"), 0600u);
  EXPECT_EQ(mode_of(root / "storage" / "next"), 0700u);
  EXPECT_EQ(mode_of(root / "storage" / "next" / "origin"), 0600u);
}

TEST_F(PrivateTreeTest, APathThatIsNoFolderIsRefused) {
  make_file(dir_ / "file", 0644);
  auto made = make_private_tree((dir_ / "file").string());
  ASSERT_FALSE(made);
  EXPECT_FALSE(made.error().empty());
  EXPECT_EQ(mode_of(dir_ / "file"), 0644u);
}

}  // namespace
}  // namespace kavrel::platform::shell::detail
