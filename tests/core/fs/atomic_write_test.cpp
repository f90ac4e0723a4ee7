/*
 * Tests the atomic file writer: content goes to a temporary file that is then renamed over the
 * target, so a reader finds a whole old or a whole new version. Real failures are provoked through
 * resource limits and awkward paths rather than mocks, and each must report its stage and errno,
 * keep the old content and leave no temporary file. The limits, signal handling and creation mask
 * belong to the whole process, so each test restores them before its first assertion on the
 * result.
 */
#include "core/fs/atomic_write.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>

#include "core/fs/read_file.h"
#include "tests/core/fs/temp_dir.h"

namespace kavrel::fs {
namespace {

using ::testing::HasSubstr;
using AtomicWrite = testing::TempDirTest;

TEST_F(AtomicWrite, ReplacesTheWholeFileWithPrivateModes) {
  ::mkdir((dir_ / "existing").c_str(), 0755);
  ::chmod((dir_ / "existing").c_str(), 0755);
  const auto target = dir_ / "existing" / "a" / "b" / "state.json";

  // The first version is longer on purpose: writing over it in place would leave its tail behind.
  // The call also has to create the missing folders a and b.
  ASSERT_TRUE(write_json_atomic(target, R"({"long":"a much longer first version"})").has_value());
  ASSERT_TRUE(write_json_atomic(target, "{}").has_value());
  EXPECT_EQ(get(target), "{}");  // no tail of the longer version

  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(dir_ / "existing" / "a"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "existing" / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "existing"), 0755u);  // folders that were there stay as they were
  EXPECT_THAT(temp_files(), ::testing::IsEmpty());

  const std::byte bytes[] = {std::byte{0}, std::byte{0xff}, std::byte{'\n'}};
  ASSERT_TRUE(write_file_atomic(target, bytes).has_value());
  // The explicit length of 3 is needed because the content starts with a NUL byte.
  EXPECT_EQ(get(target), std::string("\0\xff\n", 3));
}

TEST_F(AtomicWrite, ModesDoNotDependOnTheCreationMask) {
  // Mask 0277 would turn a requested 0600 into 0400 and 0700 into 0500, so the modes have to be
  // set explicitly after creation.
  mode_t old = ::umask(0277);  // would leave the owner without write permission
  auto result = write_json_atomic(dir_ / "m" / "x.json", "1");
  ::umask(old);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(mode_of(dir_ / "m"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "m" / "x.json"), 0600u);
}

TEST_F(AtomicWrite, LongTargetNamesStillGetATemporaryFile) {
  // Common file systems allow 255 bytes in a name. With 250 already used, a temporary name made by
  // adding more than five characters to the target's would fail.
  const auto target = dir_ / std::string(250, 'n');
  ASSERT_TRUE(write_json_atomic(target, "[1]").has_value());
  EXPECT_EQ(get(target), "[1]");
  EXPECT_THAT(temp_files(), ::testing::IsEmpty());
}

// Failures that happen for root too: permission bits are no obstacle there.
TEST_F(AtomicWrite, FailuresLeaveNoTraceAndSayWhy) {
  put(dir_ / "plain", "i am a file");
  ::mkdir((dir_ / "folder").c_str(), 0700);
  put(dir_ / "folder" / "inside", "keep");

  struct Case {
    std::filesystem::path target;
    FsErrc code;
    int err;
    std::string_view text;
  };
  // The code tells which stage failed. A 300-character name fails only at the rename, so by then
  // the temporary file exists and must be removed. A target ending in ".." is refused before any
  // system call, hence errno 0.
  const Case cases[] = {
      {dir_ / "plain" / "sub" / "x.json", FsErrc::create_dir, ENOTDIR, "cannot create folder"},
      {dir_ / std::string(300, 'x'), FsErrc::rename, ENAMETOOLONG, "File name too long"},
      {dir_ / "folder", FsErrc::rename, EISDIR, "cannot replace"},
      {dir_ / "folder" / "..", FsErrc::invalid_path, 0, "invalid path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.string().substr(0, 120));
    auto result = write_json_atomic(c.target, R"({"new":true})");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(result.error().sys_errno, c.err);
    EXPECT_THAT(result.error().message(), HasSubstr(c.text));
    EXPECT_THAT(temp_files(), ::testing::IsEmpty());
  }
  EXPECT_EQ(get(dir_ / "plain"), "i am a file");
  EXPECT_EQ(get(dir_ / "folder" / "inside"), "keep");
}

TEST_F(AtomicWrite, TemporaryFileThatCannotBeCreatedIsSaidSo) {
  const auto target = dir_ / "state.json";
  put(target, "old");
  // With no file descriptor left the temporary file cannot be opened, for root as well.
  struct rlimit saved {};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  // open() returns the lowest free descriptor, so all below it are taken. Using that number as the
  // limit leaves no descriptor to hand out: if the probe is 5, only 0 to 4 are allowed and the
  // next open fails with EMFILE.
  int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  ::close(probe);
  struct rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(probe);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  auto result = write_json_atomic(target, "new");
  ::setrlimit(RLIMIT_NOFILE, &saved);

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, FsErrc::create_temp);
  EXPECT_EQ(result.error().sys_errno, EMFILE);
  EXPECT_THAT(result.error().message(), HasSubstr("cannot create a temporary file for " + target.string()));
  EXPECT_EQ(get(target), "old");
}

TEST_F(AtomicWrite, FailedWriteKeepsTheOldContent) {
  const auto target = dir_ / "state.json";
  put(target, "old");
  // A file-size limit makes write() fail with EFBIG half way, for root as well.
  struct sigaction ignore {}, previous {};
  // By default SIGXFSZ ends the process; when it is ignored, write() returns EFBIG instead.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &previous);
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit small = saved;
  // The content is 65536 bytes, so at most the first 4096 fit. The failure comes with a partly
  // filled temporary file, which must be deleted and never renamed over the target.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = write_json_atomic(target, std::string(64 * 1024, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &previous, nullptr);

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, FsErrc::write);
  EXPECT_EQ(result.error().sys_errno, EFBIG);
  EXPECT_THAT(result.error().message(), HasSubstr(target.string()));
  EXPECT_EQ(get(target), "old");
  EXPECT_THAT(temp_files(), ::testing::IsEmpty());
}

TEST_F(AtomicWrite, ConcurrentWritersLeaveOneWholeVersion) {
  const auto target = dir_ / "shared.json";
  constexpr int kWriters = 8, kRounds = 40;
  constexpr std::size_t kSize = 48 * 1024;
  // The file must exist before the reader starts, since a failed read counts as torn.
  ASSERT_TRUE(write_json_atomic(target, std::string(kSize, 'A')).has_value());

  auto uniform = [&](const std::string& s) {
    // The size is checked first, so s[0] is not read from an empty string. A mix of two writers'
    // letters fails the second test.
    return s.size() == kSize && s.find_first_not_of(s[0]) == std::string::npos && s[0] >= 'A' && s[0] < 'A' + kWriters;
  };
  std::atomic<bool> done{false};
  std::atomic<int> failures{0}, torn{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      // The limit is twice the expected size, leaving room for a file that is too long to be read
      // and caught by its length.
      auto text = read_file(target, kSize * 2);
      if (!text || !uniform(*text)) ++torn;
      ++reads;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      const std::string content(kSize, static_cast<char>('A' + w));
      for (int r = 0; r < kRounds; ++r)
        if (!write_json_atomic(target, content)) ++failures;
    });
  // The reader keeps going until all 320 writes (8 writers, 40 rounds) are over, so it overlaps
  // with the whole run.
  for (auto& t : writers) t.join();
  done = true;
  reader.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_TRUE(uniform(get(target)));
  EXPECT_THAT(temp_files(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace kavrel::fs
