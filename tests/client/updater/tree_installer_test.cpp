// Installing an update package: a tarball of the install tree unpacked beside
// the running version, then "current" switched; hostile or wrong packages
// leave the running version current and nothing of theirs behind.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "client/updater/tree_installer.h"
#include "tests/client/updater/file_size_limit.h"
#include "tests/support/common/temp_dir.h"

namespace tree = kavrel::client::updater::tree;
namespace fs = std::filesystem;

namespace {

// Packs lists of Entry into gzip tarballs, installs them into a throwaway root and reads the
// resulting folders and links back from disk. The fixture starts with version 0.19.2 and a
// "current" link to it; tree_of supplies a well-formed package, which the tests extend or label
// with another version. A successful install is judged by where "current" leads and which version
// folders remain. A refused one is judged by expect_untouched and, where a case names a reason, by
// the error text.
struct Entry {
  std::string name;
  std::string data;          // a file's bytes
  std::string link = "";     // a symbolic link's target
  std::string hardlink = ""; // a hard link's target
  bool folder = false;
};

// Returns void because the fatal ASSERT macros need it; a failed open leaves only this helper, and
// the caller goes on. The kind is picked in the order folder, symbolic link, regular file, so the
// folder flag wins over a link target.
void write_tar(const fs::path& file, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    if (e.folder) {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
    } else if (!e.link.empty()) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.link.c_str());
      archive_entry_set_perm(entry, 0777);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0755);
      // A tar header states the length ahead of the bytes, so the size must be set before the
      // header is written; "#!/bin/sh\n" gives 10.
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
      // A hard link is a regular-file entry that also names a target, so it shares this branch and
      // gets no body below.
      if (!e.hardlink.empty()) archive_entry_set_hardlink(entry, e.hardlink.c_str());
    }
    archive_write_header(a, entry);
    // The body must follow its own header directly. Entries without bytes, such as folders and
    // links, skip this step.
    if (!e.data.empty() && e.hardlink.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive and finishes the gzip stream, so the file is complete
  // before an install opens it.
  archive_write_close(a);
  archive_write_free(a);
}

// No folder entries are listed, so the installer has to create bin, lib and share/kavrel from the
// file paths. VERSION ends in a newline that must not spoil the version comparison, and
// libkavrel.so is a relative link to its neighbour, the kind of link an install has to accept.
std::vector<Entry> tree_of(const std::string& version) {
  return {{"bin/kavrel-client", "#!/bin/sh\n"}, {"lib/libkavrel_sdk.so", "ELF"},
          {"share/kavrel/VERSION", version + "\n"}, {"lib/libkavrel.so", "", "libkavrel_sdk.so"}};
}

// GoogleTest builds a new fixture object for each test, so every test starts from its own
// temporary folder and the same single installed version.
class TreeInstaller : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "kavrel";
    fs::create_directories(root_ / "versions" / "0.19.2" / "bin");
    std::ofstream(root_ / "versions" / "0.19.2" / "bin" / "kavrel-client") << "old";
    // The target is relative and resolves from the folder holding the link, the same form an
    // install is expected to write.
    fs::create_symlink("versions/0.19.2", root_ / "current");
  }
  // The file name is fixed, so a later call overwrites the earlier package; install one before
  // building the next.
  fs::path package(const std::vector<Entry>& entries) {
    const auto file = dir_.path() / "package.tar.gz";
    write_tar(file, entries);
    return file;
  }
  // Only the running version and the link remain.
  void expect_untouched() {
    EXPECT_EQ(tree::current_version(root_), "0.19.2");
    std::vector<std::string> left;
    // The listing includes names that start with a dot, so a leftover unpacking folder fails the
    // comparison too.
    for (const auto& e : fs::directory_iterator(root_ / "versions")) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"0.19.2"});
    // The absolute-path case in the refusal table aims at this very path.
    EXPECT_FALSE(fs::exists(dir_.path() / "escaped"));
  }

  kavrel::testing::TempDir dir_ = kavrel::testing::TempDir::create("tree-").value();
  // Set in SetUp, one level below the temporary folder, so the package file and other helper files
  // stay outside the install tree.
  fs::path root_;
};

TEST_F(TreeInstaller, APackageIsBoundedByTheTreeItReplaces) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  constexpr std::uint64_t kCeiling = std::uint64_t{512} << 20;
  const fs::path running = root_ / "versions" / "0.19.2";
  fs::create_directories(running / "lib");
  // Resizing changes the length without writing data, so large trees cost little here; the bound
  // is expected to count file lengths.
  fs::resize_file(running / "bin" / "kavrel-client", 3 * kMiB);
  // resize_file needs an existing file, so an empty one is created first.
  std::ofstream(running / "lib" / "libkavrel_sdk.so").close();
  fs::resize_file(running / "lib" / "libkavrel_sdk.so", 5 * kMiB);
  // A link is not counted as what it points at.
  std::ofstream(dir_.path() / "huge").close();
  // 900 MiB is more than the 512 MiB ceiling, so following the link would turn the result below
  // into the ceiling.
  fs::resize_file(dir_.path() / "huge", 900 * kMiB);
  fs::create_symlink(dir_.path() / "huge", running / "lib" / "elsewhere");
  // The regular files add up to 3 + 5 = 8 MiB and the expected bound is 8 + 2 + 16 = 26 MiB. That
  // is under the 512 MiB ceiling, but the 20 MiB ceiling tried next cuts it to 20.
  EXPECT_EQ(tree::package_bound(running, kCeiling), 8 * kMiB + 2 * kMiB + 16 * kMiB);
  // Never above the ceiling; an unreadable or missing tree gives the ceiling.
  EXPECT_EQ(tree::package_bound(running, 20 * kMiB), 20 * kMiB);
  EXPECT_EQ(tree::package_bound(root_ / "versions" / "0.0.0", kCeiling), kCeiling);
  // A path that is itself a link also gives the ceiling, although "current" leads to the 8 MiB
  // tree measured above. A caller must pass the real version folder to get the tighter bound.
  EXPECT_EQ(tree::package_bound(root_ / "current", kCeiling), kCeiling);
}

TEST_F(TreeInstaller, UnpacksBesideTheRunningVersionAndSwitchesCurrent) {
  const auto done = tree::install(package(tree_of("0.20.0")), "0.20.0", root_);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(tree::current_version(root_), "0.20.0");
  // The link text itself is compared, so an absolute target to the same folder would fail.
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "versions/0.20.0");
  std::ifstream client(root_ / "current" / "bin" / "kavrel-client");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(client), {}), "#!/bin/sh\n");
  EXPECT_EQ(fs::read_symlink(root_ / "current" / "lib" / "libkavrel.so"), "libkavrel_sdk.so");
  // The 0755 mode stored in the archive has to survive unpacking, or the new client could not be
  // started.
  EXPECT_EQ(::access((root_ / "current" / "bin" / "kavrel-client").c_str(), X_OK), 0);
  EXPECT_TRUE(fs::exists(root_ / "versions" / "0.19.2" / "bin" / "kavrel-client"));  // kept for a rollback
}

TEST_F(TreeInstaller, HostileOrWrongPackagesAreRefused) {
  struct Case {
    const char* what;
    std::vector<Entry> extra;
    std::string tree_version;
    const char* error;
  };
  // The extra entries come after a complete tree with the right version, so each of the first five
  // cases has one thing wrong with it. In the link case, the first ".." from lib only reaches the
  // top of the tree and the next two leave it. The last case adds nothing, but its VERSION says
  // 0.18.0 while 0.20.0 is asked for.
  const std::vector<Case> cases = {
      {"parent path", {{"../../escaped", "x"}}, "0.20.0", "leaves the install tree"},
      {"absolute path", {{(dir_.path() / "escaped").string(), "x"}}, "0.20.0", "leaves the install tree"},
      {"link out of the tree", {{"lib/out", "", "../../../escaped"}}, "0.20.0", "points out of the install tree"},
      {"absolute link", {{"lib/etc", "", "/etc"}}, "0.20.0", "points out of the install tree"},
      {"hard link", {{"lib/hard", "", "", "/etc/passwd"}}, "0.20.0", "hard link"},
      {"another version's tree", {}, "0.18.0", "is not version 0.20.0"},
  };
  for (const Case& c : cases) {
    auto entries = tree_of(c.tree_version);
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    const auto done = tree::install(package(entries), "0.20.0", root_);
    ASSERT_FALSE(done) << c.what;
    // Matching the reason shows that the intended rule refused the package, not some other
    // failure.
    EXPECT_NE(done.error().text().find(c.error), std::string::npos) << c.what << ": " << done.error().text();
    // The cases share one root, so this also confirms the starting state for the next case.
    expect_untouched();
  }
  // Opening the stream truncates the last package, leaving plain text that is neither gzip nor
  // tar.
  std::ofstream(dir_.path() / "package.tar.gz") << "not an archive";
  EXPECT_FALSE(tree::install(dir_.path() / "package.tar.gz", "0.20.0", root_));
  expect_untouched();
}

TEST_F(TreeInstaller, ADiskThatFillsWhileUnpackingKeepsTheRunningVersion) {
  auto entries = tree_of("0.20.0");
  entries.push_back({"lib/libbig.so", std::string(2'000'000, 'b')});
  // Packed before the limit applies. Two million equal bytes compress to a small file, so it is
  // the unpacked library that goes over 1,000,000 bytes.
  const auto file = package(entries);
  {
    // The inner block confines the limit to the install, and the checks on the tree run after it.
    kavrel::testing::FileSizeLimit full(1'000'000);
    ASSERT_TRUE(full.ok());
    const auto done = tree::install(file, "0.20.0", root_);
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().text().find("unpacking the update package"), std::string::npos) << done.error().text();
  }
  expect_untouched();
}

TEST_F(TreeInstaller, AnUnpackKilledMidwayLeavesNothingOnceTheNextInstallRuns) {
  // What a kill while unpacking leaves: a half-filled unpacking folder.
  fs::create_directories(root_ / "versions" / ".incoming-Ab12Cd" / "lib");
  std::ofstream(root_ / "versions" / ".incoming-Ab12Cd" / "lib" / "libkavrel_sdk.so") << "half";
  EXPECT_EQ(tree::current_version(root_), "0.19.2");

  const auto done = tree::install(package(tree_of("0.20.0")), "0.20.0", root_);
  ASSERT_TRUE(done) << done.error().text();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root_ / "versions")) left.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"0.19.2", "0.20.0"}));
}

TEST_F(TreeInstaller, OnlyTheNewVersionAndTheOneItReplacedAreKept) {
  // After this install 0.19.2 is still there as the replaced version; the next one makes 0.20.0
  // the replaced version, and 0.19.2 has to go.
  ASSERT_TRUE(tree::install(package(tree_of("0.20.0")), "0.20.0", root_));
  const auto done = tree::install(package(tree_of("0.21.0")), "0.21.0", root_);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(tree::current_version(root_), "0.21.0");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root_ / "versions")) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"0.20.0", "0.21.0"}));

  // A refused install removes nothing of what is there.
  EXPECT_FALSE(tree::install(package(tree_of("0.18.0")), "0.22.0", root_));
  // The refused package would have replaced 0.21.0. Had old versions been cleared before the
  // package was accepted, 0.20.0 would be gone and no rollback would be possible.
  EXPECT_TRUE(fs::exists(root_ / "versions" / "0.20.0" / "bin" / "kavrel-client"));
  // The current version's folder is never removed; another one is.
  tree::remove_version(root_, "0.21.0");
  EXPECT_TRUE(fs::exists(root_ / "versions" / "0.21.0"));
  tree::remove_version(root_, "0.20.0");
  EXPECT_FALSE(fs::exists(root_ / "versions" / "0.20.0"));
  // Joined to the versions folder, ".." means the install root, so removing it would delete the
  // whole installation.
  tree::remove_version(root_, "..");
  EXPECT_TRUE(fs::exists(root_ / "current"));
}

TEST_F(TreeInstaller, AnInstallKilledBeforeTheSwitchIsRedoneCleanly) {
  // What a kill between moving the tree and switching the link leaves behind.
  fs::create_directories(root_ / "versions" / "0.20.0" / "bin");
  // The new package has no such file, so it shows whether the old folder was replaced or merely
  // unpacked over.
  std::ofstream(root_ / "versions" / "0.20.0" / "bin" / "stale") << "half";
  // Creating a symbolic link fails when the name is taken, so a leftover like this would block the
  // switch unless the install deals with it.
  fs::create_symlink("versions/0.20.0", root_ / ".current-next");
  EXPECT_EQ(tree::current_version(root_), "0.19.2");  // the old version still starts

  const auto done = tree::install(package(tree_of("0.20.0")), "0.20.0", root_);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(tree::current_version(root_), "0.20.0");
  EXPECT_FALSE(fs::exists(root_ / "versions" / "0.20.0" / "bin" / "stale"));
  // is_symlink looks at the name itself, whereas exists would follow the link to its target.
  EXPECT_FALSE(fs::is_symlink(root_ / ".current-next"));
}

}  // namespace
