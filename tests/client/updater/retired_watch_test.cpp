// The retired-version watch over a recording application handle: the delayed
// jobs it leaves are run one round at a time, so the waits are read, not slept.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/updater/retired_watch.h"
#include "core/contract/events.h"
#include "tests/client/shell/fake_app.h"
#include "tests/support/common/captured_log.h"

namespace rw = kavrel::client::updater::retired;
namespace sa = kavrel::client::updater::standalone;
using kavrel::client::testing::FakeApp;
using std::chrono::milliseconds;

namespace {

// The environment's callbacks capture this object by address, so it must stay in place for as long
// as the watch has jobs that may run.
struct Watched {
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::optional<kavrel::http::UpgradeNotice> notice;
  int checks = 0;
  std::vector<sa::CheckOutcome> outcomes;  // by check; NothingToInstall past the end

  std::shared_ptr<const rw::WatchEnv> env(bool managed) {
    auto e = std::make_shared<rw::WatchEnv>();
    e->app = app;
    e->managed_by_steam = managed;
    e->download_url = "https://updates.kavrel.test/download/latest";
    // The notice is read anew on every call, so a test can set it between two steps and the next
    // poll sees it.
    e->pending_upgrade = [this] { return notice; };
    e->run_check = [this]() -> std::expected<sa::CheckOutcome, kavrel::client::update_events::UpdateError> {
      // The count doubles as the index of the outcome: the first check takes outcomes[0], and the
      // counter has moved on before the result is chosen.
      const auto i = static_cast<std::size_t>(checks++);
      return i < outcomes.size() ? outcomes[i] : sa::CheckOutcome::NothingToInstall;
    };
    return e;
  }
  // The delays of the jobs left now, then runs them.
  std::vector<long> step() {
    // The delays are copied before the jobs run, because a job that runs may queue the next one.
    // The lock ends with the inner block, so run_jobs is called without it.
    std::vector<long> delays;
    {
      std::lock_guard lock(app->mutex);
      for (const auto& [d, job] : app->jobs) delays.push_back(static_cast<long>(d.count()));
    }
    app->run_jobs();
    return delays;
  }
  std::vector<nlohmann::json> statuses() {
    std::vector<nlohmann::json> out;
    std::lock_guard lock(app->mutex);
    for (const auto& e : app->events)
      if (e.name == kavrel::events::kUpdaterStatusChanged) out.push_back(nlohmann::json::parse(e.payload));
    return out;
  }
};

}  // namespace

TEST(RetiredWatch, PollsQuietlyUntilTheSignalThenAStandaloneCopyChecksWithGrowingWaits) {
  Watched w;
  kavrel::testing::CapturedLog log(kavrel::log::Level::info);
  rw::watch(w.env(false));
  // Each poll finds no notice and queues just one successor, so every round shows a single wait of
  // 1000 ms.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(w.step(), std::vector<long>{1000});
  EXPECT_TRUE(w.app->events.empty());
  EXPECT_TRUE(w.app->calls.empty());

  // The window is minimized so that the announcement has to restore it between showing and
  // focusing it.
  w.app->windows["main"].minimized = true;
  w.notice = kavrel::http::UpgradeNotice{"0.21.0", std::nullopt};
  EXPECT_EQ(w.step(), std::vector<long>{1000});  // the poll that sees it
  EXPECT_EQ(w.app->calls, (std::vector<std::string>{"show:main", "unminimize:main", "focus:main"}));
  ASSERT_EQ(w.statuses().size(), 1u);
  EXPECT_EQ(w.statuses()[0]["downloadUrl"], "https://updates.kavrel.test/download/latest");
  EXPECT_FALSE(w.statuses()[0].contains("managedBySteam"));

  std::vector<long> waits;
  // Checks and waits alternate, starting with the check the poll queued: 0, 60, 0, 120, 0, 240, 0
  // seconds. The seventh step is a check, which leaves the wait of 480 s read below.
  for (int i = 0; i < 7; ++i) {
    const auto d = w.step();
    ASSERT_EQ(d.size(), 1u);
    if (d[0] != 0) waits.push_back(d[0] / 1000);  // 0: the check itself on the blocking pool
  }
  EXPECT_EQ(waits, (std::vector<long>{60, 120, 240}));
  EXPECT_TRUE(log.contains("checking again in 240 s"));
  EXPECT_EQ(w.step(), std::vector<long>{480'000});
  EXPECT_EQ(w.step(), std::vector<long>{0});
  // Doubling 480 would give 960, so this is the first wait held at the limit.
  EXPECT_EQ(w.step(), std::vector<long>{600'000});
  EXPECT_EQ(w.step(), std::vector<long>{0});
  EXPECT_EQ(w.step(), std::vector<long>{600'000}) << "the wait stops growing at 600 s";
  EXPECT_EQ(w.statuses().size(), 1u) << "announced once";
}

TEST(RetiredWatch, EndsOnceACheckStartsADownload) {
  for (const auto ended : {sa::CheckOutcome::DownloadStarted, sa::CheckOutcome::AlreadyStaged}) {
    Watched w;
    w.outcomes = {sa::CheckOutcome::NothingToInstall, ended};
    // An empty minimum version is a valid signal: the status then carries a null version, as
    // checked at the end.
    w.notice = kavrel::http::UpgradeNotice{"", std::nullopt};
    rw::watch(w.env(false));
    w.step();  // poll: announce, first check queued
    w.step();  // first check: nothing, 60 s wait
    w.step();  // the wait: second check queued
    w.step();  // second check: ended
    EXPECT_EQ(w.checks, 2);
    // An empty round means that no job was left, neither a check nor a poll, so the watch is over.
    EXPECT_TRUE(w.step().empty());
    EXPECT_TRUE(w.statuses()[0]["version"].is_null());
  }
}

TEST(RetiredWatch, AManagedCopyReannouncesEveryFiveSecondsWithoutADownloadPage) {
  Watched w;
  w.app->windows.erase("main");
  w.notice = kavrel::http::UpgradeNotice{"0.21.0", std::nullopt};
  rw::watch(w.env(true));
  w.step();
  EXPECT_TRUE(w.app->calls.empty()) << "a missing main window is skipped";
  // The first step was the one-second poll that announced. Three rounds of 5000 ms add one status
  // each, which makes the four counted below.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(w.step(), std::vector<long>{5000});
  const auto s = w.statuses();
  ASSERT_EQ(s.size(), 4u);
  for (const auto& one : s) {
    EXPECT_EQ(one["managedBySteam"], true);
    EXPECT_FALSE(one.contains("downloadUrl"));
  }
  EXPECT_EQ(w.checks, 0);
}

TEST(RetiredWatch, CheckDelayStartsAtSixtyAndDoubles) {
  using std::chrono::seconds;
  // The argument is the wait before this one, none for the first check. The result is twice that,
  // held between 60 and 600 s: 10 doubles to 20 and is raised to 60, 480 doubles to 960 and is cut
  // to 600.
  EXPECT_EQ(rw::next_check_delay(std::nullopt), seconds(60));
  EXPECT_EQ(rw::next_check_delay(seconds(10)), seconds(60));
  EXPECT_EQ(rw::next_check_delay(seconds(480)), seconds(600));
  EXPECT_EQ(rw::next_check_delay(seconds(600)), seconds(600));
}
