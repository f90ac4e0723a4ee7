/*
 * Exercises the file sink on real files in a temporary folder: rolling by size, appending after a
 * restart, a path that cannot be opened, and memory use with a large queue. The fixture makes a
 * new folder for each test. Tests that read the log call shutdown() first, because a writer thread
 * does the writing and the lines are sure to be on disk only once it has drained.
 */
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log/init.h"
#include "core/log/log.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::log {
namespace {

namespace stdfs = std::filesystem;

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = kavrel::testing::TempDir::create("kavrel-log-");
    ASSERT_TRUE(created) << created.error();
    tmp_.emplace(std::move(*created));
    dir_ = tmp_->path();
    ::unsetenv("KAVREL_TEST_LOG");
  }
  // The sink stops before the folder's owner goes. Tests that already called shutdown() repeat it
  // here, so a second call must be accepted.
  void TearDown() override {
    shutdown();
    tmp_.reset();
  }
  std::expected<void, LogError> start(std::size_t max_bytes, std::size_t old_files) {
    LogOptions options;
    options.filter_env = "KAVREL_TEST_LOG";
    options.to_stderr = false;
    options.file = FileSinkOptions{.dir = dir_, .max_bytes = max_bytes, .max_old_files = old_files,
                                   .queue_lines = 1 << 15};
    return init(options);
  }
  std::vector<std::string> lines_of(const stdfs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  stdfs::path dir_;
  std::optional<kavrel::testing::TempDir> tmp_;
};

TEST_F(LogFile, RollsBySizeAndKeepsTheNewestFiles) {
  ASSERT_TRUE(start(1000, 2).has_value());
  // With a five-digit number after INFO, a line takes 97 bytes including its newline, so 10 fit in
  // 1000 bytes. Three files then hold about 30 of the 100 lines, and older files have to be
  // dropped.
  for (int i = 0; i < 100; ++i) info("[ROLL] line {:03} {}", i, std::string(40, 'x'));
  shutdown();  // drains the writer thread

  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("kavrel.log", "kavrel.log.1", "kavrel.log.2"));

  // Oldest to newest, the kept lines are the last ones logged, without gaps.
  std::vector<std::string> kept;
  for (const char* name : {"kavrel.log.2", "kavrel.log.1", "kavrel.log"}) {
    auto p = dir_ / name;
    EXPECT_LE(stdfs::file_size(p), 1000u) << name;
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The mask removes the file-type bits; rolled files must be owner-only as well as the current
    // one.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    auto lines = lines_of(p);
    kept.insert(kept.end(), lines.begin(), lines.end());
  }
  ASSERT_FALSE(kept.empty());
  const std::regex layout(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO \d+ \[ROLL\] line (\d{3}) x{40})");
  // If 30 lines were kept, the first must be number 70 and the count must end at 100.
  int expected = 100 - static_cast<int>(kept.size());
  for (const auto& line : kept) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, layout)) << line;
    EXPECT_EQ(std::stoi(m[1]), expected++);
  }
  EXPECT_EQ(expected, 100);
}

TEST_F(LogFile, ASecondStartAppendsToTheCurrentFile) {
  ASSERT_TRUE(start(1 << 20, 2).has_value());
  warn("[APP] first run");
  shutdown();
  ASSERT_TRUE(start(1 << 20, 2).has_value());
  error("[APP] second run");
  shutdown();
  auto lines = lines_of(dir_ / "kavrel.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::EndsWith(" [APP] first run"));
  // Level names are padded to five characters: two spaces before WARN, one before ERROR.
  EXPECT_THAT(lines[0], ::testing::HasSubstr("Z  WARN "));
  EXPECT_THAT(lines[1], ::testing::EndsWith(" [APP] second run"));
  EXPECT_THAT(lines[1], ::testing::HasSubstr("Z ERROR "));
}

TEST_F(LogFile, UnopenableFileIsAnErrorButOtherSinksStillWork) {
  std::vector<std::string> seen;
  LogOptions options;
  options.filter_env = "KAVREL_TEST_LOG";
  options.to_stderr = false;
  options.file = FileSinkOptions{.dir = dir_ / "missing"};
  options.callback = [&](Level, std::string_view text) { seen.emplace_back(text); };
  auto result = init(options);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, LogError::Code::file_open);
  EXPECT_THAT(result.error().message(), ::testing::HasSubstr((dir_ / "missing" / "kavrel.log").string()));
  // Checked without shutdown(), so the callback must have run by the time info() returns.
  info("[APP] still logged");
  EXPECT_THAT(seen, ::testing::ElementsAre("[APP] still logged"));
}

// Resident memory of this process, in bytes.
std::size_t resident_bytes() {
  std::ifstream in("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  in >> pages >> resident;
  // The file counts in pages: 2,500 resident pages of 4,096 bytes give 10,240,000.
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST_F(LogFile, AWriterSizedForABurstTakesMemoryOnlyForTheLinesWaiting) {
  // The application's writer holds up to 128,000 lines; set aside up front, they would be tens
  // of megabytes of a process that mostly logs nothing.
  const std::size_t before = resident_bytes();
  LogOptions options;
  options.filter_env = "KAVREL_TEST_LOG";
  options.to_stderr = false;
  options.file = FileSinkOptions{.dir = dir_, .queue_lines = 128'000};
  ASSERT_TRUE(init(options).has_value());
  const std::size_t after = resident_bytes();
  // 8 MiB over 128,000 lines is about 65 bytes each, so larger slots filled in advance would
  // exceed it. The subtraction runs only on failure, when `after` is the larger, so it cannot
  // wrap.
  EXPECT_LT(after, before + (8U << 20)) << "the log writer took " << (after - before) / 1024 << " KiB";
  info("[QUEUE] a line");
  shutdown();
  EXPECT_THAT(lines_of(dir_ / "kavrel.log"), ::testing::ElementsAre(::testing::HasSubstr("[QUEUE] a line")));
}

}  // namespace
}  // namespace kavrel::log
