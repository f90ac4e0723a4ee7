// The update-event queue on a real folder: the daily cap, the throttle of
// repeated check failures, the bounds of "pending" and "failed", the state
// file and the listing that never shows half-written files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "client/telemetry/update_events/queue.h"
#include "tests/support/common/temp_dir.h"

namespace ue = kavrel::client::update_events;
namespace ueq = kavrel::client::update_events::queue;
namespace stdfs = std::filesystem;
using std::chrono::hours;
using std::chrono::sys_days;
using Clock = std::chrono::system_clock;

namespace {

ue::UpdateEventsConfig queue_context() {
  ue::UpdateEventsConfig c;
  c.client_version = "0.19.2";
  c.channel = "stable";
  c.distribution = "standalone";
  return c;
}

ue::UpdateEvent event(ue::UpdateEventType type, std::optional<std::string> code = "timeout",
                      std::optional<std::string> to = std::nullopt) {
  ue::Draft d{.event_type = type, .to_version = std::move(to), .error_code = std::move(code)};
  return d.build(queue_context());
}

void touch_file(const stdfs::path& p, std::optional<Clock::time_point> modified = std::nullopt) {
  std::ofstream(p) << "{}";
  if (modified) stdfs::last_write_time(p, stdfs::file_time_type::clock::now() + (*modified - Clock::now()));
}

std::size_t queued_files(const stdfs::path& dir) { return ueq::list_queue_dir(dir).size(); }

const Clock::time_point kDay = sys_days{std::chrono::year{2025} / 1 / 31} + hours(8);

class UpdateEventQueue : public ::testing::Test {
 protected:
  stdfs::path dir() const { return tmp_.path() / "update_events"; }
  kavrel::testing::TempDir tmp_ = kavrel::testing::TempDir::create("update-events-").value();
};

}  // namespace

TEST_F(UpdateEventQueue, WritesOneCompactFileNamedByTimeAndIdAndCountsIt) {
  const auto e = event(ue::UpdateEventType::InstallFailed);
  const auto at = sys_days{std::chrono::year{2025} / 1 / 31} + std::chrono::milliseconds(29'702'123);
  ASSERT_EQ(ueq::enqueue_at(dir(), e, at).value(), ueq::EnqueueOutcome::Written);
  const auto files = ueq::list_queue_dir(dir() / "pending");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename().string(), "001738311302123-" + e.event_id + ".json");
  EXPECT_EQ(stdfs::status(files[0]).permissions() & stdfs::perms::all, stdfs::perms::owner_read | stdfs::perms::owner_write);
  const auto state = ueq::read_state(dir() / "queue_state.json");
  EXPECT_EQ(state.today_date, "2025-01-31");
  EXPECT_EQ(state.today_count, 1u);
  EXPECT_TRUE(state.recent.empty()) << "install failures have no throttle key";
}

TEST_F(UpdateEventQueue, DailyCapComesBeforeTheThrottleAndEndsWithTheUtcDay) {
  // 199 install failures, then one check failure: 200 written.
  for (std::uint32_t i = 0; i + 1 < ueq::kDailyCap; ++i)
    ASSERT_EQ(ueq::enqueue_at(dir(), event(ue::UpdateEventType::InstallFailed), kDay).value(), ueq::EnqueueOutcome::Written);
  ASSERT_EQ(ueq::enqueue_at(dir(), event(ue::UpdateEventType::CheckFailed), kDay).value(), ueq::EnqueueOutcome::Written);
  struct Case {
    const char* what;
    ue::UpdateEventType type;
    Clock::time_point at;
    ueq::EnqueueOutcome want;
  };
  const Case cases[] = {
      {"201st of the day", ue::UpdateEventType::InstallFailed, kDay + hours(1), ueq::EnqueueOutcome::DailyCap},
      {"a repeat on a capped day", ue::UpdateEventType::CheckFailed, kDay + hours(1), ueq::EnqueueOutcome::DailyCap},
      {"first of the next UTC day", ue::UpdateEventType::InstallFailed, kDay + hours(16), ueq::EnqueueOutcome::Written},
      {"check failure repeated 16 h later", ue::UpdateEventType::CheckFailed, kDay + hours(16), ueq::EnqueueOutcome::Written},
      {"repeated 5 h after that", ue::UpdateEventType::CheckFailed, kDay + hours(21), ueq::EnqueueOutcome::Throttled},
      {"install failures are never throttled", ue::UpdateEventType::InstallFailed, kDay + hours(21), ueq::EnqueueOutcome::Written},
      {"6 h after the last written one", ue::UpdateEventType::CheckFailed, kDay + hours(22), ueq::EnqueueOutcome::Written},
  };
  for (const auto& c : cases) {
    const auto before = queued_files(dir() / "pending");
    auto got = ueq::enqueue_at(dir(), event(c.type), c.at);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, c.want) << c.what;
    EXPECT_EQ(queued_files(dir() / "pending"), before + (c.want == ueq::EnqueueOutcome::Written ? 1 : 0)) << c.what;
  }
  EXPECT_EQ(ueq::read_state(dir() / "queue_state.json").today_count, 4u);
}

TEST_F(UpdateEventQueue, ThrottleKeyNamesTypeCodeAndTarget) {
  EXPECT_EQ(ueq::throttle_key(event(ue::UpdateEventType::CheckFailed)), "check_failed|timeout|");
  EXPECT_EQ(ueq::throttle_key(event(ue::UpdateEventType::Rejected, std::nullopt, "0.20.0")), "rejected||0.20.0");
  EXPECT_FALSE(ueq::throttle_key(event(ue::UpdateEventType::DownloadFailed)));
  // Another target version is another failure.
  ASSERT_TRUE(ueq::enqueue_at(dir(), event(ue::UpdateEventType::Rejected, "x", "0.20.0"), kDay));
  EXPECT_EQ(ueq::enqueue_at(dir(), event(ue::UpdateEventType::Rejected, "x", "0.21.0"), kDay).value(),
            ueq::EnqueueOutcome::Written);
}

TEST_F(UpdateEventQueue, StateFileReadsPartialAndRefusesDamagedOnes) {
  stdfs::create_directories(dir());
  const auto file = dir() / "queue_state.json";
  struct Case {
    const char* text;
    std::uint32_t count;
    std::size_t recent;
  };
  const Case cases[] = {
      {R"({"today_count":7})", 7, 0},
      {R"({"today_count":7,"recent":{"a||":5},"later":true})", 7, 1},
      {R"({"today_count":7,"today_count":8})", 0, 0},
      {R"({"today_count":)", 0, 0},
      {R"([1,2])", 0, 0},
  };
  for (const auto& c : cases) {
    std::ofstream(file) << c.text;
    const auto s = ueq::read_state(file);
    EXPECT_EQ(s.today_date, "") << c.text;
    EXPECT_EQ(s.today_count, c.count) << c.text;
    EXPECT_EQ(s.recent.size(), c.recent) << c.text;
  }
  std::ofstream(file) << R"({"today_count":7})";
  ASSERT_TRUE(ueq::enqueue_at(dir(), event(ue::UpdateEventType::InstallFailed), kDay));
  EXPECT_EQ(ueq::read_state(file).today_count, 1u) << "another date restarts the count";
}

TEST_F(UpdateEventQueue, PendingKeepsFiveHundredYoungFilesAndDropsOldOnes) {
  const auto pending = dir() / "pending";
  stdfs::create_directories(pending);
  const auto now = Clock::now();
  for (int i = 0; i < 502; ++i) touch_file(pending / ueq::file_name(1000 + i, "e" + std::to_string(i)));
  touch_file(pending / "000000000000001-old.json", now - hours(24 * 31));
  touch_file(pending / "000000000000002-thirty.json", now - hours(24 * 30) + std::chrono::minutes(1));
  touch_file(pending / "000000000000003-future.json", now + hours(24 * 400));
  touch_file(pending / "leftover.json.tmp");
  ASSERT_TRUE(ueq::enqueue(dir(), event(ue::UpdateEventType::InstallStarted)));
  const auto left = ueq::list_queue_dir(pending);
  ASSERT_EQ(left.size(), 500u);
  EXPECT_FALSE(stdfs::exists(pending / "000000000000001-old.json"));
  // 502 + thirty + future + new = 505 young files: the five smallest names went.
  EXPECT_EQ(left.front().filename().string(), ueq::file_name(1003, "e3"));
  EXPECT_TRUE(stdfs::exists(pending / "leftover.json.tmp")) << "bounds never touch temporary files";

  stdfs::remove_all(pending);
  stdfs::create_directories(pending);
  touch_file(pending / "000000000000002-thirty.json", now - hours(24 * 30) + std::chrono::minutes(1));
  touch_file(pending / "000000000000003-future.json", now + hours(24 * 400));
  ueq::enforce_bounds(dir());
  EXPECT_EQ(queued_files(pending), 2u) << "30 days old and future files stay";
}

TEST_F(UpdateEventQueue, FailedKeepsTheHundredNewestAndMovesOrDeletes) {
  const auto failed = dir() / "failed";
  stdfs::create_directories(failed);
  for (int i = 0; i < 100; ++i) touch_file(failed / ueq::file_name(1000 + i, "f"));
  stdfs::create_directories(dir() / "pending");
  const auto moved = dir() / "pending" / ueq::file_name(5000, "m");
  touch_file(moved);
  ueq::mark_failed(dir(), moved);
  const auto left = ueq::list_queue_dir(failed);
  ASSERT_EQ(left.size(), 100u);
  EXPECT_EQ(left.front().filename().string(), ueq::file_name(1001, "f"));
  EXPECT_EQ(left.back().filename().string(), ueq::file_name(5000, "m"));
  EXPECT_FALSE(stdfs::exists(moved));
}

TEST_F(UpdateEventQueue, ListingTakesOnlyExactJsonNamesInOrder) {
  const auto d = dir() / "pending";
  EXPECT_TRUE(ueq::list_queue_dir(d).empty()) << "a missing folder lists nothing";
  stdfs::create_directories(d);
  for (const char* name : {"b.json", "a.json", ".json", "x.json.tmp", "x.JSON", "noext", "c.d.json"}) touch_file(d / name);
  std::vector<std::string> names;
  for (const auto& p : ueq::list_queue_dir(d)) names.push_back(p.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"a.json", "b.json", "c.d.json"}));
}

TEST_F(UpdateEventQueue, AtomicWriteNamesItsErrorsAndPurgeClearsEverything) {
  const auto missing = dir() / "nope" / "x.json";
  const auto failed = ueq::write_atomic(missing, "{}");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().context, "writing " + (dir() / "nope" / "x.json.tmp").string());

  ASSERT_TRUE(ueq::enqueue(dir(), event(ue::UpdateEventType::InstallFailed)));
  stdfs::create_directories(dir() / "failed");
  touch_file(dir() / "failed" / "f.json");
  touch_file(dir() / "pending" / "half.json.tmp");
  ueq::purge(dir());
  EXPECT_FALSE(stdfs::exists(dir() / "pending"));
  EXPECT_FALSE(stdfs::exists(dir() / "failed"));
  EXPECT_FALSE(stdfs::exists(dir() / "queue_state.json"));
  ueq::purge(dir());  // nothing there: no failure
}
