// A crash of the real application (a test build panics, or writes through a
// null pointer, on purpose once crash reporting runs) leaves one scrubbed
// report; the next launch sends
// it to the stand-in only once the player has completed onboarding (and with
// it accepted the terms).
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <signal.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "client/updater/install_id.h"
#include "devcloud/crash_intake.h"
#include "tests/client/app/app_process.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/devcloud/devcloud_fixture.h"
#include "tests/support/pulse/pulse_daemon.h"
#include "tests/support/common/build_doors.h"

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using kavrel::testing::slurp;
using kavrel::testing::wait_exit;

namespace {

std::vector<stdfs::path> json_files(const stdfs::path& dir) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir, ec))
    if (e.path().extension() == ".json") out.push_back(e.path());
  return out;
}

// What the player's completed onboarding writes: the terms are accepted.
void complete_onboarding(const stdfs::path& updater_dir) {
  std::lock_guard lock(kavrel::client::install_id::record_lock());
  auto record = kavrel::client::install_id::load_or_create_locked(updater_dir);
  ASSERT_TRUE(record) << record.error().text();
  record->onboarding_completed_at = kavrel::client::install_id::utc_now_text();
  ASSERT_TRUE(kavrel::client::install_id::write(updater_dir / "install.json", *record));
}

std::vector<std::string> wait_accepted(kavrel::devcloud::crash_intake::CrashIntake& intake) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (intake.accepted().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  return intake.accepted();
}

// Whether the launch `name` still runs or how it ended, with what it printed: for a failure's message.
std::string how_it_stands(kavrel::testing::AppProcesses& apps, pid_t pid, const std::string& name) {
  std::string out = "--- " + name + ": ";
  if (const auto ended = wait_exit(pid, 100ms)) {
    apps.forget(pid);
    out += "ended with status " + std::to_string(*ended);
  } else {
    out += "still running";
  }
  return out + "\n" + apps.output(name) + "\n--- application log\n";
}

void quit(kavrel::testing::AppProcesses& apps, pid_t pid, const std::string& name) {
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const auto ended = wait_exit(pid, 30s);
  apps.forget(pid);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, 0) << apps.output(name);
}

// The application's data folder, the sound server and the stand-in with its crash intake.
class AppCrashReport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pulse_) << pulse_.error();
    ASSERT_TRUE(cloud_) << cloud_.error();
    intake = kavrel::devcloud::crash_intake::CrashIntake::install(cloud_->server());
    api = "KAVREL_API_URL=" + cloud_->base_url();
  }

  // Starts the application with the test switch `variable` and waits until it has died of it.
  void crash(const std::string& variable, int status) {
    const pid_t crashing = apps.launch({}, "crashing", {api, variable});
    ASSERT_GT(crashing, 0);
    const auto crashed = wait_exit(crashing, 120s);
    apps.forget(crashing);
    ASSERT_TRUE(crashed) << apps.output("crashing");
    EXPECT_EQ(*crashed, status) << apps.output("crashing");
  }

  // The player completes onboarding; the next launch ("next") sends the one report, which is returned.
  void next_launch_sends_one(pid_t& next, nlohmann::json& report) {
    ASSERT_NO_FATAL_FAILURE(complete_onboarding(updater_dir));
    next = apps.launch({}, "next", {api});
    ASSERT_GT(next, 0);
    const auto accepted = wait_accepted(*intake);
    ASSERT_EQ(accepted.size(), 1u) << how_it_stands(apps, next, "next") << apps.log_text();
    report = nlohmann::json::parse(accepted[0]);
    EXPECT_EQ(report["report_type"], "panic");
    EXPECT_EQ(report["app_version"], "0.19.2");
  }

  kavrel::testing::TempDir tmp_ = kavrel::testing::TempDir::create("kavrel-crash-app-").value();
  kavrel::testing::AppProcesses apps{tmp_.path()};
  std::expected<std::unique_ptr<kavrel::testing::PulseDaemon>, std::string> pulse_ = kavrel::testing::PulseDaemon::start();
  std::expected<kavrel::devcloud::testing::DevcloudHandle, std::string> cloud_ = kavrel::devcloud::testing::start_devcloud();
  std::shared_ptr<kavrel::devcloud::crash_intake::CrashIntake> intake;
  const stdfs::path updater_dir = tmp_.path() / "data" / "kavrel" / "updater";
  std::string api;
};

TEST_F(AppCrashReport, AForcedCrashIsReportedScrubbedAtTheNextLaunchAfterConsent) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  ASSERT_NO_FATAL_FAILURE(
      crash("KAVREL_TEST_PANIC_MESSAGE=forced crash for jane@example.com in /home/jane/game.log", 128 + SIGABRT));
  EXPECT_THAT(apps.log_text(), ::testing::HasSubstr("[PANIC] thread 'main' panicked at "));
  const auto pending = json_files(updater_dir / "crashes" / "pending");
  ASSERT_EQ(pending.size(), 1u) << apps.log_text();
  EXPECT_EQ(slurp(pending[0]).find("jane"), std::string::npos);
  EXPECT_TRUE(intake->log().empty());  // onboarding not completed: nothing left the machine

  // The player completes onboarding (and accepts the terms); the next launch sends the report.
  pid_t next = -1;
  nlohmann::json report;
  ASSERT_NO_FATAL_FAILURE(next_launch_sends_one(next, report));
  EXPECT_EQ(report["distribution"], "standalone");
  EXPECT_THAT(report["message"].get<std::string>(),
              ::testing::StartsWith("forced crash for <REDACTED_EMAIL> in /home/<user>/game.log\n  at "));
  const auto received = intake->log();
  EXPECT_EQ(received[0].user_agent, "Kavrel-Crash/0.19.2");
  EXPECT_EQ(received[0].install_id, report["install_id_hash"].get<std::string>());
  ASSERT_NO_FATAL_FAILURE(quit(apps, next, "next"));
  EXPECT_TRUE(json_files(updater_dir / "crashes" / "pending").empty());
}

TEST_F(AppCrashReport, AFatalSignalIsReportedAtTheNextLaunchAfterConsent) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  ASSERT_NO_FATAL_FAILURE(crash("KAVREL_TEST_NULL_WRITE=1", 128 + SIGSEGV));
  EXPECT_TRUE(json_files(updater_dir / "crashes" / "pending").empty()) << "reported at the next launch";
  pid_t next = -1;
  nlohmann::json report;
  ASSERT_NO_FATAL_FAILURE(next_launch_sends_one(next, report));
  EXPECT_THAT(report["message"].get<std::string>(), ::testing::StartsWith("fatal signal SIGSEGV\n  at address 0x0"));
  EXPECT_THAT(apps.log_text(), ::testing::HasSubstr("ended on fatal signal SIGSEGV; report queued"));
  ASSERT_NO_FATAL_FAILURE(quit(apps, next, "next"));
  EXPECT_TRUE(json_files(updater_dir / "crashes" / "pending").empty());
  // Only the record of the process that just quit may be left, and it is empty.
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(updater_dir / "crashes" / "signals", ec))
    EXPECT_EQ(stdfs::file_size(e.path()), 0u) << e.path();
}

}  // namespace
