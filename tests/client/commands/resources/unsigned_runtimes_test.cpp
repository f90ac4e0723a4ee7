// The runtime folder scan for unsigned Windows binaries.
#include <gtest/gtest.h>

#include <fstream>

#include "client/commands/resources/unsigned_runtimes.h"
#include "tests/support/common/temp_dir.h"

namespace ur = kavrel::client::commands::unsigned_runtimes;

namespace {

TEST(UnsignedRuntimes, ConsidersOnlyTopLevelWindowsBinariesInPathOrderAndFindsNoneUnsigned) {
  auto tmp = kavrel::testing::TempDir::create("runtimes-").value();
  const auto dir = tmp.path();
  // Extensions match whatever their case, so b.DLL and link.Exe pass. By the std::filesystem path
  // rules ".dll" is a bare name without an extension, "x." has just ".", and readme.exe.txt ends
  // in ".txt".
  for (const char* name : {"b.DLL", "a.exe", "libonnx.so", "helper", "c.dylib", ".dll", "x.", "readme.exe.txt"}) {
    std::ofstream(dir / name) << "MZ";
  }
  // A matching name is not enough: this folder is called x.exe and is still left out.
  std::filesystem::create_directories(dir / "x.exe");
  std::filesystem::create_directories(dir / "sub");
  std::ofstream(dir / "sub" / "inner.dll") << "MZ";
  // A link to a regular file counts under the link's own name; the dangling one below does not.
  std::filesystem::create_symlink(dir / "a.exe", dir / "link.Exe");
  std::filesystem::create_symlink(dir / "missing", dir / "dangling.dll");

  const std::vector<std::filesystem::path> expected = {dir / "a.exe", dir / "b.DLL", dir / "link.Exe"};
  EXPECT_EQ(ur::candidate_binaries(dir), expected);
  EXPECT_FALSE(ur::first_unsigned_binary(dir));
}

TEST(UnsignedRuntimes, AMissingFolderHasNothing) {
  auto tmp = kavrel::testing::TempDir::create("runtimes-").value();
  EXPECT_TRUE(ur::candidate_binaries(tmp.path() / "absent").empty());
  EXPECT_FALSE(ur::first_unsigned_binary(tmp.path() / "absent"));
}

}  // namespace
