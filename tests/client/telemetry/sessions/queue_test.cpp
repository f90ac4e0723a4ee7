// The summary queue: the daily cap and its day counter, what listing takes,
// failed files, purging (also while a writer is busy), and folders and files
// private to the user.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "client/telemetry/sessions/queue.h"
#include "tests/support/common/temp_dir.h"

namespace telemetry_sessions_queue_test {

namespace sessions_q = kavrel::client::sessions::queue;
namespace stdfs = std::filesystem;

namespace {

std::size_t count_files(const stdfs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (const auto& e : stdfs::directory_iterator(dir, ec)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

std::string read_whole(const stdfs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned mode_of(const stdfs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class SummaryQueue : public ::testing::Test {
 protected:
  kavrel::testing::TempDir tmp_ = kavrel::testing::TempDir::create("sessions-queue-").value();
  stdfs::path dir_ = tmp_.path() / "sessions";
};

}  // namespace

TEST_F(SummaryQueue, AHundredADayThenTheNextDayStartsAgain) {
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(sessions_q::enqueue_text(dir_, "s" + std::to_string(i), "{}", "2026-12-20"), sessions_q::Queued::Written) << i;
  EXPECT_EQ(sessions_q::enqueue_text(dir_, "s100", "{}", "2026-12-20"), sessions_q::Queued::CapReached);
  EXPECT_EQ(count_files(dir_ / "pending"), 100u);
  EXPECT_EQ(sessions_q::enqueue_text(dir_, "s101", "{}", "2026-12-21"), sessions_q::Queued::Written);
  EXPECT_EQ(read_whole(dir_ / "queue_state.json"), R"({"today_date":"2026-12-21","today_count":1})");
}

TEST_F(SummaryQueue, ACorruptDayCounterLetsTheNextItemThrough) {
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(sessions_q::enqueue_text(dir_, "s" + std::to_string(i), "{}", "2026-12-20"));
  std::ofstream(dir_ / "queue_state.json") << "{\"today_date\":";
  EXPECT_EQ(sessions_q::enqueue_text(dir_, "late", "{}", "2026-12-20"), sessions_q::Queued::Written);
  EXPECT_EQ(read_whole(dir_ / "queue_state.json"), R"({"today_date":"2026-12-20","today_count":1})");
}

TEST_F(SummaryQueue, ListingTakesOnlyFinishedItemFilesInOrder) {
  ASSERT_TRUE(sessions_q::enqueue_text(dir_, "b", R"({"v":1})", "2026-12-20"));
  ASSERT_TRUE(sessions_q::enqueue_text(dir_, "a", R"({"v":1})", "2026-12-20"));
  ASSERT_TRUE(sessions_q::enqueue_text(dir_, "a", R"({"v":2})", "2026-12-20"));  // the same stem replaces the file
  for (const char* other : {"c.json.tmp", ".json", "d.JSON"}) std::ofstream(dir_ / "pending" / other) << "{}";
  auto listed = sessions_q::list_pending(dir_);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<stdfs::path>{dir_ / "pending" / "a.json", dir_ / "pending" / "b.json"}));
  EXPECT_EQ(read_whole(dir_ / "pending" / "a.json"), R"({"v":2})");
  EXPECT_TRUE(sessions_q::list_pending(tmp_.path() / "never-written").value().empty());
  for (const char* bad : {"", "../x", "a/b", ".hidden"})
    EXPECT_FALSE(sessions_q::enqueue_text(dir_, bad, "{}", "2026-12-20")) << bad;
}

TEST_F(SummaryQueue, FailedFilesAndPurgeKeepTheDayCount) {
  ASSERT_TRUE(sessions_q::enqueue_text(dir_, "a", "{}", "2026-12-20"));
  ASSERT_TRUE(sessions_q::enqueue_text(dir_, "b", "{}", "2026-12-20"));
  ASSERT_TRUE(sessions_q::move_to_failed(dir_, dir_ / "pending" / "a.json"));
  EXPECT_TRUE(stdfs::exists(dir_ / "failed" / "a.json"));
  ASSERT_TRUE(sessions_q::ack(dir_ / "pending" / "b.json"));
  EXPECT_FALSE(sessions_q::ack(dir_ / "pending" / "b.json")) << "gone already";
  ASSERT_TRUE(sessions_q::enqueue_text(dir_, "c", "{}", "2026-12-20"));
  sessions_q::purge(dir_);
  EXPECT_EQ(count_files(dir_ / "pending"), 0u);
  EXPECT_EQ(count_files(dir_ / "failed"), 0u);
  EXPECT_EQ(read_whole(dir_ / "queue_state.json"), R"({"today_date":"2026-12-20","today_count":3})");
}

namespace {
// The statistics switch of the writers below.
std::atomic<bool> g_allowed{true};
bool allowed() noexcept { return g_allowed.load(); }
}  // namespace

TEST_F(SummaryQueue, ASwitchTurnedOffBeforeAPurgeLeavesNothingBehind) {
  // A writer keeps queuing while the switch is turned off and the queue purged, as a session's
  // end does while the player switches statistics off: whatever it had started is either taken
  // by the purge or refused, never left in the emptied queue.
  for (int round = 0; round < 40; ++round) {
    sessions_q::purge(dir_);
    g_allowed = true;
    std::atomic<int> written{0};
    std::thread writer([&] {
      for (int i = 0;; ++i) {
        // A day of its own for each item keeps the daily cap out of the way.
        auto queued = sessions_q::enqueue_text(dir_, "r" + std::to_string(i), R"({"v":1})", "day-" + std::to_string(i), allowed);
        ASSERT_TRUE(queued) << queued.error();
        if (*queued == sessions_q::Queued::Withdrawn) return;
        ++written;
      }
    });
    while (written.load() < 1 + round % 4) std::this_thread::yield();
    g_allowed = false;
    sessions_q::purge(dir_);
    writer.join();
    ASSERT_EQ(count_files(dir_ / "pending"), 0u) << "round " << round << " after " << written.load() << " writes";
  }
  // Switched off, nothing is written and the day's count stays.
  const std::string before = read_whole(dir_ / "queue_state.json");
  EXPECT_EQ(sessions_q::enqueue_text(dir_, "late", "{}", "2026-12-20", allowed), sessions_q::Queued::Withdrawn);
  EXPECT_EQ(count_files(dir_ / "pending"), 0u);
  EXPECT_EQ(read_whole(dir_ / "queue_state.json"), before);
}

TEST_F(SummaryQueue, FoldersAndFilesArePrivate) {
  ASSERT_TRUE(sessions_q::enqueue_text(dir_, "a", "{}", "2026-12-20"));
  ASSERT_TRUE(sessions_q::move_to_failed(dir_, dir_ / "pending" / "a.json"));
  EXPECT_EQ(mode_of(dir_), 0700u);
  EXPECT_EQ(mode_of(dir_ / "pending"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "failed"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "failed" / "a.json"), 0600u);
}

}  // namespace telemetry_sessions_queue_test
