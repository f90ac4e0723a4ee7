// The launch after an install: the pending install and the watcher's result
// become update events once, and both files are consumed.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "client/updater/reconcile.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace rc = kavrel::client::updater::reconcile;
namespace ev = kavrel::client::update_events;

namespace {

rc::PendingInstall pending_to(std::string target) {
  return {std::move(target), "0.19.2", "2026-12-20T10:00:00.000Z", "fat", false};
}

std::string summary(const ev::Draft& d) {
  std::string s(ev::text(d.event_type));
  s += "/" + std::string(d.stage ? ev::text(*d.stage) : "-");
  s += " to=" + d.to_version.value_or("-") + " from=" + d.from_version.value_or("-");
  s += " ms=" + (d.duration_ms ? std::to_string(*d.duration_ms) : "-");
  s += " code=" + d.error_code.value_or("-") + " msg=" + d.error_message.value_or("-");
  return s;
}

TEST(InstallReconciliation, DraftsFollowThePendingInstallAndTheWatcher) {
  auto watcher = [](const char* text) { return rc::parse_watcher_result(text); };
  struct Case {
    const char* what;
    std::optional<rc::PendingInstall> pending;
    std::optional<rc::WatcherResult> watcher;
    std::vector<std::string> drafts;
  };
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, std::nullopt, {}},
      {"installed", pending_to("0.20.0"), std::nullopt,
       {"install_succeeded/post_launch to=0.20.0 from=0.19.2 ms=- code=- msg=-"}},
      {"not applied", pending_to("0.21.0"), std::nullopt,
       {"not_applied/verify to=0.21.0 from=0.19.2 ms=- code=- msg=running 0.20.0 after installing 0.21.0"}},
      {"watcher installed", pending_to("0.20.0"), watcher(R"({"outcome":"installed","elapsed_ms":900})"),
       {"install_succeeded/post_launch to=0.20.0 from=0.19.2 ms=900 code=- msg=-"}},
      {"watcher error", pending_to("0.21.0"), watcher(R"({"outcome":"error","message":"disk"})"),
       {"not_applied/verify to=0.21.0 from=0.19.2 ms=- code=- msg=running 0.20.0 after installing 0.21.0; watcher "
        "error: disk"}},
      {"watcher timeout alone", std::nullopt, watcher(R"({"outcome":"timeout","target_version":"0.20.0"})"),
       {"install_timeout/install to=0.20.0 from=- ms=- code=timeout msg=watcher timed out waiting for the new version"}},
      {"watcher timeout, new version up", pending_to("0.20.0"), watcher(R"({"outcome":"timeout","elapsed_ms":5})"),
       {"install_timeout/install to=0.20.0 from=0.19.2 ms=5 code=timeout msg=watcher timed out; the new version was "
        "running on next launch",
        "install_succeeded/post_launch to=0.20.0 from=0.19.2 ms=- code=- msg=-"}},
      {"unknown outcome ignored", pending_to("0.20.0"), watcher(R"({"outcome":"maybe"})"),
       {"install_succeeded/post_launch to=0.20.0 from=0.19.2 ms=- code=- msg=-"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const auto& d : rc::reconcile_drafts(c.pending, c.watcher, "0.20.0")) got.push_back(summary(d));
    EXPECT_EQ(got, c.drafts) << c.what;
  }
}

TEST(InstallReconciliation, TheLaunchConsumesBothFilesAndRecordsOnce) {
  auto dir = kavrel::testing::TempDir::create("reconcile-").value();
  ASSERT_TRUE(rc::write_pending(dir.path(), pending_to("0.20.0")));
  EXPECT_EQ(rc::read_pending(dir.path())->target_version, "0.20.0");
  std::ofstream(dir.path() / rc::kWatcherFile) << R"({"outcome":"installed","elapsed_ms":42})";
  std::vector<ev::Draft> drafts;
  ev::install_recorder([&](ev::Draft d) { drafts.push_back(std::move(d)); });
  kavrel::testing::CapturedLog log(kavrel::log::Level::info);
  rc::run_on_launch(dir.path(), "0.20.0");
  rc::run_on_launch(dir.path(), "0.20.0");  // nothing left to report
  ev::install_recorder(nullptr);
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(drafts[0].duration_ms, 42u);
  EXPECT_TRUE(log.contains("reconciled previous install attempt target=0.20.0 current=0.20.0"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / rc::kPendingFile));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / rc::kWatcherFile));
  EXPECT_TRUE(std::regex_match(rc::utc_now_millis(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << rc::utc_now_millis();
}

}  // namespace
