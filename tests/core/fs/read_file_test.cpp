/*
 * Checks read_file on real files: the bytes it returns within a limit, and the error code, path
 * and message it gives otherwise. The tests write their inputs under the fixture's dir_, except
 * the last one, which reads from /proc.
 */
#include "core/fs/read_file.h"

#include <sys/stat.h>

#include <gmock/gmock.h>

#include "tests/core/fs/temp_dir.h"

namespace kavrel::fs {
namespace {

using ReadFile = testing::TempDirTest;

TEST_F(ReadFile, ReadsWithinTheLimit) {
  // Three rows sit exactly at their limit (0 of 0, 10 of 10, 100000 of 100000), so the limit is
  // inclusive. The explicit length 3 keeps the zero byte and the b after it.
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0}, {"0123456789", 10}, {std::string("a\0b", 3), 100}, {std::string(100000, 'z'), 100000}};
  for (const auto& [content, limit] : cases) {
    put(dir_ / "f", content);
    auto text = read_file(dir_ / "f", limit);
    ASSERT_TRUE(text.has_value()) << text.error().message();
    EXPECT_EQ(*text, content);
  }
}

TEST_F(ReadFile, TellsMissingUnreadableAndTooLargeApart) {
  // One byte more than the limit of 10 used below, the smallest content that is too large.
  put(dir_ / "eleven", "01234567890");
  put(dir_ / "file", "x");
  ::mkdir((dir_ / "folder").c_str(), 0700);
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);  // nobody writes: opening must not wait

  struct Case {
    std::filesystem::path path;
    FsErrc code;
    std::string_view text;
  };
  // A path below a regular file counts as not found, just like an absent name.
  const Case cases[] = {
      {dir_ / "absent", FsErrc::not_found, "not found: "},
      {dir_ / "file" / "below", FsErrc::not_found, "not found: "},
      {dir_ / "folder", FsErrc::unreadable, "Is a directory"},
      {dir_ / "fifo", FsErrc::unreadable, "not a regular file"},
      {dir_ / "eleven", FsErrc::too_large, "limit 10 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto text = read_file(c.path, 10);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().code, c.code);
    EXPECT_EQ(text.error().path, c.path);
    EXPECT_THAT(text.error().message(), ::testing::HasSubstr(c.text));
    EXPECT_THAT(text.error().message(), ::testing::HasSubstr(c.path.string()));
  }
}

TEST_F(ReadFile, LimitAppliesToFilesWithoutAKnownSize) {
  // /proc files report size 0; the limit must still hold while reading.
  auto small = read_file("/proc/self/status", 16);
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(small.error().code, FsErrc::too_large);
  // 1 << 20 is 1048576 bytes, ample for this text. Getting the content back shows that a reported
  // size of 0 is not taken for an empty file.
  auto whole = read_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(whole.has_value());
  EXPECT_THAT(*whole, ::testing::HasSubstr("Name:"));
}

}  // namespace
}  // namespace kavrel::fs
