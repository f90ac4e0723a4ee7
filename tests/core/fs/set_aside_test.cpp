/*
 * Checks set_aside, which renames a damaged file within its own folder and returns the new path.
 * The tests cover repeated moves of the same name, paths that are not regular files, and a rename
 * that the system refuses. In the failing cases the error code tells the caller which of these
 * happened.
 */
#include "core/fs/set_aside.h"

#include <limits.h>

#include <gmock/gmock.h>

#include "tests/core/fs/temp_dir.h"

namespace kavrel::fs {
namespace {

using ::testing::StartsWith;
using SetAside = testing::TempDirTest;

TEST_F(SetAside, MovesTheFileBesideItUnderANameNoEarlierCopyHas) {
  const auto file = dir_ / "state.json";
  std::vector<std::string> kept;
  // The previous move took the file away, so each turn writes it anew. The second content is not
  // valid UTF-8, so the bytes must survive without being read as text.
  for (const char* bytes : {"{torn", "\x01\xff", "[]"}) {
    put(file, bytes);
    auto moved = set_aside(file);
    ASSERT_TRUE(moved.has_value()) << moved.error().message();
    EXPECT_EQ(moved->parent_path(), dir_);
    EXPECT_THAT(moved->filename().string(), StartsWith("state.json.corrupt-"));
    EXPECT_FALSE(std::filesystem::exists(file));
    kept.push_back(get(*moved));
  }
  // Three moves within a second or two: none replaced another.
  EXPECT_THAT(kept, ::testing::ElementsAre("{torn", "\x01\xff", "[]"));
}

TEST_F(SetAside, MovesOnlyARegularFile) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*make)(const std::filesystem::path&);
    FsErrc code;
  };
  // The link gets the same code as the folder, even where its target is a regular file.
  const Case cases[] = {
      {"missing", [](const std::filesystem::path&) {}, FsErrc::not_found},
      {"a folder", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }, FsErrc::unreadable},
      {"a link", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/etc/hostname", p); },
       FsErrc::unreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir_ / c.name;
    c.make(file);
    auto moved = set_aside(file);
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().code, c.code);
  }
}

TEST_F(SetAside, AFailedMoveLeavesTheFileWhereItWas) {
  // A name at the length limit has no room for the suffix: the move fails, for root too.
  const auto file = dir_ / std::string(NAME_MAX, 's');
  // NAME_MAX bytes is still a legal name, so this write succeeds and only the longer target name
  // is refused.
  put(file, "{torn");
  auto moved = set_aside(file);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().code, FsErrc::rename);
  EXPECT_EQ(get(file), "{torn");
}

}  // namespace
}  // namespace kavrel::fs
