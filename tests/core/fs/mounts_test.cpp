// The kernel's mount list and the mount that holds a folder.

#include "core/fs/mounts.h"

#include <gtest/gtest.h>

namespace kavrel::fs {
namespace {

namespace stdfs = std::filesystem;

TEST(Mounts, TheMountListIsReadWithItsEscapes) {
  const std::string text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "not a mount line\n"
      "40 22 8:17 / /data/my\\040models rw shared:20 - ext4 /dev/sdb1 rw\n"
      "41 22 0:5 / /run/back\\134slash/ rw - tmpfs tmpfs rw\n";
  const auto mounts = parse_mountinfo(text);
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[0].mount_point, stdfs::path("/"));
  EXPECT_EQ(mounts[0].device, "8:1");
  EXPECT_EQ(mounts[1].mount_point, stdfs::path("/data/my models"));
  EXPECT_EQ(mounts[1].device, "8:17");
  EXPECT_EQ(mounts[2].mount_point, stdfs::path("/run/back\\slash/"));
  EXPECT_FALSE(system_mounts().empty()) << "this machine lists its mounts";
}

TEST(Mounts, TheLongestMountLeadingTheFolderHoldsIt) {
  const std::vector<stdfs::path> points{"/", "/data", "/data/speech", "/datax", "/data/speech", "/srv/"};
  struct Row {
    const char* folder;
    std::optional<std::size_t> want;
  };
  const Row rows[] = {
      {"/home/u/models", 0},
      {"/data/models", 1},
      {"/data/speech/large", 4},  // the later of two equal mounts
      {"/datax/speech", 3},       // a name that only begins like a mount is no parent of it
      {"/data/../datax/x", 3},    // compared after normalising
      {"/srv/models", 5},         // a mount written with a trailing separator
      {"/data", 1},               // the mount point itself
      {"relative/folder", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(holding_mount(points, row.folder), row.want) << row.folder;
  EXPECT_EQ(holding_mount({}, "/x"), std::nullopt);
}

}  // namespace
}  // namespace kavrel::fs
