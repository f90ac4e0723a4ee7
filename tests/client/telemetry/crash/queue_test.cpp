// The crash queue on a real folder: de-duplication, the daily cap, the state
// file, listing, acknowledging, setting aside and pruning.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <sstream>

#include "client/telemetry/crash/queue.h"
#include "core/log/filter.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace crash = kavrel::client::crash;
namespace crash_q = kavrel::client::crash::queue;
namespace stdfs = std::filesystem;
using kavrel::testing::CapturedLog;
using kavrel::testing::TempDir;
using std::chrono::seconds;
using std::chrono::system_clock;

namespace {

// The tests hand enqueue_at an explicit time, so the one-hour window and the change of day are
// checked without waiting. Accepted reports become files in "pending", while dedup.json remembers
// recent hashes and the day's count; both are compared after each step. This helper gives no
// stack, so two reports with the same message share a hash but have different ids, which is what
// makes them repeats. The later tests cover the steps after queueing: listing, acknowledging,
// setting aside and pruning.
crash::CrashReport report(const std::string& message) {
  crash::CrashConfig c;
  c.install_id_hash = "h";
  c.app_version = "0.19.2";
  return crash::CrashReport::build(crash::ReportType::Rust, message, std::nullopt, c, {});
}

// Folders are not counted, and a missing folder gives zero instead of an exception.
std::size_t count_files(const stdfs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir, ec)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

// A file that cannot be opened gives an empty string, so an absent file shows up as a failed
// comparison.
std::string slurp(const stdfs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// 2026-12-20 12:00:00 UTC.
const system_clock::time_point kNoon = system_clock::time_point(seconds(1797768000));

class CrashQueue : public ::testing::Test {
 protected:
  // The queue's drops are told at debug level.
  void SetUp() override { kavrel::log::set_filter(*kavrel::log::parse_filter("debug")); }
  // The filter is process-wide and would otherwise stay at debug for later tests. gtest calls this
  // even when an assertion ended the test early.
  void TearDown() override { kavrel::log::set_filter(*kavrel::log::parse_filter("info")); }

  TempDir tmp_ = TempDir::create("crash-queue-").value();
  stdfs::path dir_ = tmp_.path() / "crashes";
};

TEST_F(CrashQueue, WritesTheReportPrivatelyUnderItsIdAndRemembersItsHash) {
  const auto r = report("boom");
  ASSERT_TRUE(crash_q::enqueue_at(dir_, r, kNoon));
  const auto file = dir_ / "pending" / (r.report_id + ".json");
  EXPECT_EQ(slurp(file), r.to_json());
  // An id of 36 characters and the five of ".json" make 41.
  EXPECT_EQ(file.filename().string().size(), 41u);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the owner may read or write the file, and below only the owner may enter the folder. The
  // mask removes the file-type bits from the mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "pending").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto state = crash_q::read_state(dir_);
  EXPECT_EQ(state.today_date, "2026-12-20");
  EXPECT_EQ(state.today_count, 1u);
  EXPECT_EQ(state.recent.at(r.stack_hash), 1797768000u);
  // The temporary state file must not remain once the state has been written.
  EXPECT_FALSE(stdfs::exists(dir_ / "dedup.json.tmp"));
}

TEST_F(CrashQueue, ARepeatWithinTheHourIsDroppedAndLeavesTheStateAlone) {
  ASSERT_TRUE(crash_q::enqueue_at(dir_, report("same"), kNoon));
  const std::string state_before = slurp(dir_ / "dedup.json");
  CapturedLog log(kavrel::log::Level::debug);
  // A dropped repeat is still a success; only the log line and the unchanged folder tell it from a
  // queued report.
  ASSERT_TRUE(crash_q::enqueue_at(dir_, report("same"), kNoon + seconds(600)));
  EXPECT_TRUE(log.contains("crash report dropped: dedup window"));
  // Because the state is untouched, a repeat does not extend the window, which keeps running from
  // the first report.
  EXPECT_EQ(slurp(dir_ / "dedup.json"), state_before);
  EXPECT_EQ(count_files(dir_ / "pending"), 1u);
  // The window ends at exactly 3600 seconds. This is only 3000 seconds after the dropped repeat,
  // so counting from that one would have dropped this report as well.
  ASSERT_TRUE(crash_q::enqueue_at(dir_, report("same"), kNoon + seconds(3600)));
  EXPECT_EQ(count_files(dir_ / "pending"), 2u);
}

TEST_F(CrashQueue, TheDailyCapDropsTheFiftyFirstAndANewDayStartsAgain) {
  // Each message is different, so none of the fifty falls to de-duplication and the day's count
  // reaches 50.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(crash_q::enqueue_at(dir_, report("r" + std::to_string(i)), kNoon + seconds(i)));
  CapturedLog log(kavrel::log::Level::debug);
  // Two hours on: the entries of the first reports have expired by then.
  ASSERT_TRUE(crash_q::enqueue_at(dir_, report("one more"), kNoon + seconds(7200)));
  EXPECT_TRUE(log.contains("crash report dropped: daily cap reached"));
  EXPECT_EQ(count_files(dir_ / "pending"), 50u);
  const auto capped = crash_q::read_state(dir_);
  // The dropped report is not counted, so the number stays at the cap.
  EXPECT_EQ(capped.today_count, 50u);
  EXPECT_TRUE(capped.recent.empty());  // rewritten without the expired entries
  // Noon plus twelve hours and one second is 00:00:01 UTC on the next day.
  ASSERT_TRUE(crash_q::enqueue_at(dir_, report("after midnight"), kNoon + seconds(12 * 3600 + 1)));
  // The cap counts the reports accepted in a day, not the files waiting, so a 51st file is fine
  // once the date has changed.
  EXPECT_EQ(count_files(dir_ / "pending"), 51u);
  EXPECT_EQ(crash_q::read_state(dir_).today_count, 1u);
  EXPECT_EQ(crash_q::read_state(dir_).today_date, "2026-12-21");
}

TEST_F(CrashQueue, ACorruptStateFileCountsAsEmptyAndAClockBefore1970AsSecondZero) {
  stdfs::create_directories(dir_);
  std::ofstream(dir_ / "dedup.json") << "{not json";
  const auto r = report("x");
  // The time lies 100 seconds before the epoch. It is stored as 0, since the state keeps unsigned
  // seconds and a negative value would turn into a huge one.
  ASSERT_TRUE(crash_q::enqueue_at(dir_, r, system_clock::time_point(seconds(-100))));
  const auto state = crash_q::read_state(dir_);
  EXPECT_EQ(state.recent.size(), 1u);
  EXPECT_EQ(state.recent.at(r.stack_hash), 0u);
  EXPECT_EQ(state.today_count, 1u);
  EXPECT_EQ(state.today_date, "1970-01-01");
}

TEST_F(CrashQueue, AFailedWriteIsReturnedWithItsContext) {
  stdfs::create_directories(dir_ / "pending");
  const auto r = report("x");
  stdfs::create_directory(dir_ / "pending" / (r.report_id + ".json.tmp"));  // cannot be opened as a file
  auto queued = crash_q::enqueue_at(dir_, r, kNoon);
  ASSERT_FALSE(queued);
  // Searching backwards from position 0 can only match at the start, so this tests that the error
  // begins with the action and the path.
  EXPECT_EQ(queued.error().rfind("writing " + (dir_ / "pending" / (r.report_id + ".json.tmp")).string(), 0), 0u)
      << queued.error();
  // No state is written for a failed report. Otherwise a second attempt within the hour would be
  // dropped as a repeat of something that was never queued.
  EXPECT_FALSE(stdfs::exists(dir_ / "dedup.json"));
}

TEST_F(CrashQueue, ListsOnlyJsonFilesInNameOrderAndAcksAndSetsAside) {
  auto listed = crash_q::list_pending(dir_);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());  // no pending folder: nothing, no error
  stdfs::create_directories(dir_ / "pending");
  // Only the last extension counts: "a.a2.json" is listed, while "c.json.tmp", the form of an
  // unfinished write, is not.
  for (const char* name : {"b.json", "a.a2.json", "c.json.tmp", "d.txt"}) std::ofstream(dir_ / "pending" / name) << "{}";
  listed = crash_q::list_pending(dir_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].filename(), "a.a2.json");
  EXPECT_EQ((*listed)[1].filename(), "b.json");
  // Nothing has created "failed" so far, so setting a file aside has to make the folder itself.
  ASSERT_TRUE(crash_q::mark_failed(dir_, (*listed)[0]));
  EXPECT_TRUE(stdfs::exists(dir_ / "failed" / "a.a2.json"));
  ASSERT_TRUE(crash_q::ack_upload((*listed)[1]));
  EXPECT_TRUE(crash_q::ack_upload((*listed)[1]));  // already gone
  EXPECT_FALSE(stdfs::exists((*listed)[1]));
}

TEST_F(CrashQueue, PruneDeletesOnlyWhatIsOlderThanTheLimit) {
  stdfs::create_directories(dir_ / "failed");
  const auto now = system_clock::to_time_t(system_clock::now());
  // Sets the modification time by hand, as pruning goes by the age of the file. The ASSERT inside
  // leaves only this lambda, not the test.
  const auto touch = [&](const char* name, std::time_t when) {
    const auto p = dir_ / "failed" / name;
    std::ofstream(p) << "{}";
    utimbuf t{when, when};
    ASSERT_EQ(::utime(p.c_str(), &t), 0);
  };
  touch("young.json", now - crash_q::kFailedMaxAgeSecs + 30);  // margin for the clock moving on
  // Two seconds past the limit is enough to be deleted.
  touch("old.json", now - crash_q::kFailedMaxAgeSecs - 2);
  // A time ahead of the clock must count as not old. Its age is negative, and reading that as a
  // large unsigned number would delete the file.
  touch("future.json", now + 3600);
  crash_q::prune_older_than(dir_ / "failed", crash_q::kFailedMaxAgeSecs);
  EXPECT_TRUE(stdfs::exists(dir_ / "failed" / "young.json"));
  EXPECT_FALSE(stdfs::exists(dir_ / "failed" / "old.json"));
  EXPECT_TRUE(stdfs::exists(dir_ / "failed" / "future.json"));
  crash_q::prune_older_than(tmp_.path() / "missing", 1);  // silent
}

}  // namespace
