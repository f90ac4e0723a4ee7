// The real application updating itself from the stand-in's feed. The build is
// installed once (`cmake --install`) as versions/0.19.2 of an install root and
// started through its "current" link; the newer release is the same tree with
// another version file, packed as a tarball and signed with the test build's
// own update-signing key. The application finds the release, downloads,
// verifies and stages it, installs it when the player quits and comes back as
// the new version; a release whose program cannot start is rolled back.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "client/updater/install_id.h"
#include "client/updater/manifest.h"
#include "core/text/base64.h"
#include "devcloud/download_routes.h"
#include "devcloud/update_event_intake.h"
#include "devcloud/update_feed.h"
#include "tests/client/app/app_process.h"
#include "tests/client/app/page.h"
#include "tests/client/app/release_feed.h"
#include "tests/platform/shell/control_client.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/devcloud/devcloud_fixture.h"
#include "tests/support/pulse/pulse_daemon.h"
#include "tests/support/common/build_doors.h"

namespace stdfs = std::filesystem;
namespace page = kavrel::testing::page;
namespace upd = kavrel::client::updater;
using namespace std::chrono_literals;
using kavrel::testing::slurp;
using kavrel::testing::wait_exit;
using nlohmann::json;

namespace {

using namespace kavrel::testing::releases;

class AppSelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string_view(KAVREL_TEST_SIGNING_DIR).empty())
      GTEST_SKIP() << "this build was configured with a release's update-signing key; its tests cannot sign";
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    auto started = kavrel::devcloud::testing::start_devcloud();
    ASSERT_TRUE(started) << started.error();
    cloud_.emplace(std::move(*started));
    releases_.emplace(cloud_->server(), cloud_->base_url(), tmp_.path());
    feed_ = releases_->feed;
    files_ = releases_->files;
    events_ = releases_->events;
    // The running version, installed the way the updater's installer lays a tree out.
    install_as(root_, "0.19.2");
    ASSERT_FALSE(HasFatalFailure());
    // A player past onboarding (who accepted the terms): update events may leave.
    std::lock_guard lock(kavrel::client::install_id::record_lock());
    auto record = kavrel::client::install_id::load_or_create_locked(updater_dir_);
    ASSERT_TRUE(record) << record.error().text();
    record->onboarding_completed_at = kavrel::client::install_id::utc_now_text();
    ASSERT_TRUE(kavrel::client::install_id::write(updater_dir_ / "install.json", *record));
  }

  std::pair<std::string, std::string> pack(const std::string& version, const std::string& program = "") {
    return releases_->pack(version, program);
  }
  void serve(const json& manifest, const std::string& comment, const stdfs::path& secret = build_key(),
             bool tamper = false) {
    releases_->serve(manifest, comment, secret, tamper);
  }
  void publish(const std::string& version, const std::string& program = "") { releases_->publish(version, program); }


  stdfs::path program_of(const std::string& version) const { return root_ / "versions" / version / "bin" / "kavrel-client"; }

  // The player starts the application through the "current" link.
  pid_t start_current() {
    return apps_.launch_program(root_ / "current" / "bin" / "kavrel-client", {}, "old",
                                {"KAVREL_API_URL=" + cloud_->base_url()});
  }

  // Connects to the application listening on the control socket, past onboarding.
  void attach(kavrel::test::ControlClient& control, const std::string& name) {
    ASSERT_TRUE(control.connect(apps_.socket(), 90s)) << apps_.output(name);
    ASSERT_TRUE(control.wait_true("main", "return !!window.__KAVREL_IPC__ && document.documentElement.dataset.view === 'main'", 60s))
        << apps_.output(name);
    ASSERT_TRUE(page::skip_onboarding(control)) << apps_.output(name);
  }

  // The about panel's version once it shows `version`; a screenshot of it.
  void expect_about_shows(kavrel::test::ControlClient& control, const std::string& version, const std::string& shot) {
    page::click(control, ".nav-item[data-page=settings]");
    page::click(control, ".kv-nav-item[data-panel=\"about\"]");
    EXPECT_TRUE(page::until(control, "return document.querySelector('[data-field=version]')?.textContent === " +
                                         json(version).dump()))
        << page::eval(control, "return document.querySelector('[data-field=version]')?.textContent ?? null").dump();
    const stdfs::path shots = stdfs::path(KAVREL_BINARY_DIR) / "ui-screenshots";
    stdfs::create_directories(shots);
    auto png = control.screenshot("main");
    ASSERT_TRUE(png) << png.error();
    std::ofstream(shots / (shot + ".png"), std::ios::binary) << *png;
  }

  // The application the ending one started, running `version` and showing it on the about panel.
  void running_as(const std::string& version, const std::string& shot, pid_t& pid) {
    const auto found = child_running(program_of(version));
    ASSERT_TRUE(found) << apps_.output("old") << apps_.log_text();
    pid = *found;
    apps_.adopt(pid);
    kavrel::test::ControlClient control;
    attach(control, "old");
    expect_about_shows(control, version, shot);
    // The tree is relocatable: the engine library comes from this version's
    // folder, and nothing from the build folder it was installed from.
    const std::string maps = slurp("/proc/" + std::to_string(pid) + "/maps");
    const std::string engine = (root_ / "versions" / version / "lib" / "kavrel" / "runtime" / "libkavrel_sdk.so").string();
    EXPECT_THAT(maps, ::testing::HasSubstr(engine));
    EXPECT_THAT(maps, ::testing::Not(::testing::HasSubstr(std::string(KAVREL_BINARY_DIR) + "/")));
  }

  // The tray menu's "Check for Updates..." as the player picks it.
  static void check_from_tray(kavrel::test::ControlClient& control) {
    page::eval(control, "await window.__KAVREL_IPC__.invoke('plugin:event|emit', "
                        "{event: 'tray-check-for-updates', payload: null}); return true");
  }

  // Checks from the tray (the check the periodic one makes at once), and waits for the release to be staged.
  void check_and_stage(kavrel::test::ControlClient& control, const std::string& version) {
    check_from_tray(control);
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    const std::string staged = "update downloaded and staged for install on exit version=" + version;
    while (apps_.log_text().find(staged) == std::string::npos && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(100ms);
    ASSERT_THAT(apps_.log_text(), ::testing::HasSubstr(staged));
  }

  // The types of the update events the stand-in accepted, once `wanted` are among them.
  std::vector<std::string> accepted_types(const std::vector<std::string>& wanted) {
    std::vector<std::string> types;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (true) {
      types.clear();
      for (const auto& body : events_->accepted()) {
        const json batch = json::parse(body);
        for (const auto& e : batch["events"]) types.push_back(e.value("event_type", ""));
      }
      const bool all = std::all_of(wanted.begin(), wanted.end(),
                                   [&](const std::string& w) { return std::ranges::count(types, w) > 0; });
      if (all || std::chrono::steady_clock::now() > deadline) return types;
      std::this_thread::sleep_for(100ms);
    }
  }

  // What the update-event endpoint was sent, for failure messages.
  std::string requests() const {
    std::string out;
    for (const auto& r : events_->log()) out += std::to_string(r.status) + " " + r.body + "\n";
    return out;
  }

  // Quits the application as the player does and waits for the process to end.
  void quit(pid_t app, const std::string& name) {
    ASSERT_EQ(::kill(app, SIGTERM), 0);
    const auto ended = wait_exit(app, 240s);
    apps_.forget(app);
    ASSERT_TRUE(ended) << apps_.output(name);
    EXPECT_EQ(*ended, 0) << apps_.output(name);
  }

  kavrel::testing::TempDir tmp_ = kavrel::testing::TempDir::create("kavrel-update-app-").value();
  kavrel::testing::AppProcesses apps_{tmp_.path()};
  decltype(kavrel::testing::PulseDaemon::start()) pulse_ = kavrel::testing::PulseDaemon::start();
  std::optional<kavrel::devcloud::testing::DevcloudHandle> cloud_;
  std::optional<ReleaseFeed> releases_;
  std::shared_ptr<kavrel::devcloud::updates::UpdateFeed> feed_;
  std::shared_ptr<kavrel::devcloud::downloads::DownloadFiles> files_;
  std::shared_ptr<kavrel::devcloud::update_event_intake::UpdateEventIntake> events_;
  const stdfs::path root_ = tmp_.path() / "kavrel";
  const stdfs::path updater_dir_ = tmp_.path() / "data" / "kavrel" / "updater";
};

TEST_F(AppSelfUpdate, AReleaseOnTheFeedIsInstalledOnQuitAndTheApplicationComesBackAsTheNewVersion) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  ASSERT_TRUE(pulse_) << pulse_.error();
  publish("0.20.0");
  const pid_t old = start_current();
  ASSERT_GT(old, 0);
  {
    kavrel::test::ControlClient control;
    attach(control, "old");
    expect_about_shows(control, "0.19.2", "self-update-1-about-before");
    check_and_stage(control, "0.20.0");
    // Checking again tells the player the update waits for the quit.
    check_from_tray(control);
    EXPECT_TRUE(page::until(control, R"(
        const toast = [...document.querySelectorAll('.toast')].find((t) => /Update ready/.test(t.innerText)
            && /installs when you quit Kavrel/.test(t.innerText));
        return !!toast && getComputedStyle(toast).opacity === '1'
            && toast.getAnimations().every((a) => a.playState !== 'running'))"))
        << page::eval(control, "return document.body.innerText").dump();
    auto png = control.screenshot("main");
    ASSERT_TRUE(png) << png.error();
    std::ofstream(stdfs::path(KAVREL_BINARY_DIR) / "ui-screenshots" / "self-update-1-ready.png", std::ios::binary) << *png;
  }
  const auto asked = feed_->log();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front().current_version, "0.19.2");
  EXPECT_TRUE(asked.front().install_id.has_value());
  EXPECT_EQ(stdfs::read_symlink(root_ / "current"), "versions/0.19.2");  // nothing switched before the player quits

  // Quitting installs it; the ending process stays until the new version reached its set-up.
  quit(old, "old");
  EXPECT_EQ(stdfs::read_symlink(root_ / "current"), "versions/0.20.0");
  EXPECT_EQ(slurp(root_ / "versions" / "0.20.0" / "share" / "kavrel" / "VERSION"), "0.20.0\n");
  pid_t relaunched = -1;
  ASSERT_NO_FATAL_FAILURE(running_as("0.20.0", "self-update-2-about-after", relaunched));
  EXPECT_THAT(apps_.log_text(), ::testing::HasSubstr("[UPDATER] 0.20.0 started"));
  EXPECT_FALSE(stdfs::exists(updater_dir_ / "update_sentinel.json"));
  EXPECT_TRUE(stdfs::exists(root_ / "versions" / "0.19.2" / "bin" / "kavrel-client"));  // kept to go back to

  // The install's story reaches the stand-in: started by the old version, confirmed by the new one.
  const auto types = accepted_types({"install_started", "install_succeeded"});
  EXPECT_THAT(types, ::testing::IsSupersetOf({"install_started", "install_succeeded"})) << requests();
  quit(relaunched, "old");
}

TEST_F(AppSelfUpdate, AReleaseThatCannotStartIsRolledBackAfterTwoLaunchesAndTheRollbackIsReported) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  ASSERT_TRUE(pulse_) << pulse_.error();
  const stdfs::path launches = tmp_.path() / "broken-launches";
  publish("0.20.1", "#!/bin/sh\necho started >> " + shell_quoted(launches) + "\nexit 70\n");
  const pid_t old = start_current();
  ASSERT_GT(old, 0);
  {
    kavrel::test::ControlClient control;
    attach(control, "old");
    check_and_stage(control, "0.20.1");
  }
  quit(old, "old");
  EXPECT_EQ(slurp(launches), "started\nstarted\n");
  EXPECT_EQ(stdfs::read_symlink(root_ / "current"), "versions/0.19.2");
  EXPECT_FALSE(stdfs::exists(root_ / "versions" / "0.20.1")) << "the release that cannot start is removed";
  pid_t back = -1;
  ASSERT_NO_FATAL_FAILURE(running_as("0.19.2", "self-update-3-about-rolled-back", back));
  EXPECT_THAT(apps_.log_text(), ::testing::HasSubstr("Sentinel: 2 consecutive failures on 0.20.1 -- rollback recommended"));
  EXPECT_THAT(apps_.log_text(), ::testing::HasSubstr("2 launches of 0.20.1 failed (last: exited with status 70 before its "
                                                     "set-up); rolled back to 0.19.2"));
  const auto types = accepted_types({"install_started", "not_applied", "rollback"});
  EXPECT_THAT(types, ::testing::IsSupersetOf({"install_started", "not_applied", "rollback"})) << requests();
  EXPECT_THAT(types, ::testing::Not(::testing::Contains("install_succeeded")));

  // The broken release is not offered again: checking stages nothing, quitting installs nothing.
  {
    kavrel::test::ControlClient control;
    ASSERT_NO_FATAL_FAILURE(attach(control, "old"));
    const json checked = page::invoke(control, "updater_check_now", json::object());
    EXPECT_TRUE(checked.contains("ok")) << checked.dump();
  }
  EXPECT_THAT(apps_.log_text(), ::testing::HasSubstr("0.20.1 was rolled back after failing to start"));
  quit(back, "old");
  EXPECT_EQ(stdfs::read_symlink(root_ / "current"), "versions/0.19.2");
  EXPECT_EQ(slurp(launches), "started\nstarted\n");
  EXPECT_FALSE(child_running(program_of("0.19.2")));
}

TEST_F(AppSelfUpdate, FeedsThatCannotBeTrustedAreRefusedAndTheRunningVersionStays) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  ASSERT_TRUE(pulse_) << pulse_.error();
  const stdfs::path foreign = tmp_.path() / "foreign";
  ASSERT_TRUE(run(std::string(KAVREL_MINISIGN) + " -G -W -f -p " + shell_quoted(foreign.string() + ".pub") + " -s " +
                  shell_quoted(foreign.string() + ".sec")));
  const auto package = pack("0.20.0");
  const pid_t old = start_current();
  ASSERT_GT(old, 0);
  kavrel::test::ControlClient control;
  ASSERT_NO_FATAL_FAILURE(attach(control, "old"));

  struct Case {
    const char* what;
    json manifest;
    std::string comment;
    stdfs::path secret;
    bool tamper;
    const char* answer;  // what the check answers: part of its error, or "" for no error
  };
  const std::vector<Case> cases = {
      {"one byte inserted", manifest_of("0.20.0", package), facts("0.20.0"), build_key(), true, "signature"},
      {"another key", manifest_of("0.20.0", package), facts("0.20.0"), foreign.string() + ".sec", false, "signature"},
      {"another platform", manifest_of("0.20.0", package, "windows-x86_64"), facts("0.20.0", "windows-x86_64"),
       build_key(), false, "platform"},
      {"expired", manifest_of("0.20.0", package), facts("0.20.0", upd::platform_key(), "2020-01-01T00:00:00Z"),
       build_key(), false, "expired"},
      {"an older release's signature", manifest_of("0.20.0", package), facts("0.19.1"), build_key(), false,
       "version"},
      {"an older release", manifest_of("0.19.1", package), facts("0.19.1"), build_key(), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(serve(c.manifest, c.comment, c.secret, c.tamper));
    const json checked = page::invoke(control, "updater_check_now", json::object());
    if (*c.answer == '\0') {
      EXPECT_TRUE(checked.contains("ok")) << checked.dump();
    } else {
      ASSERT_TRUE(checked.contains("error")) << checked.dump();
      EXPECT_THAT(checked["error"].get<std::string>(), ::testing::HasSubstr(c.answer));
    }
  }
  EXPECT_TRUE(files_->log().empty()) << "a package was downloaded";
  EXPECT_THAT(apps_.log_text(), ::testing::Not(::testing::HasSubstr("staged for install on exit")));
  // The refusal is recorded for the stand-in (the same cause once in six hours).
  std::vector<std::string> recorded;
  for (const auto& e : stdfs::directory_iterator(updater_dir_ / "update_events" / "pending")) {
    const json event = json::parse(slurp(e.path()));
    recorded.push_back(event.value("event_type", "") + "/" + event.value("error_code", ""));
  }
  EXPECT_THAT(recorded, ::testing::Contains("check_failed/signature_invalid"));

  // Quitting installs nothing and starts nothing.
  quit(old, "old");
  EXPECT_EQ(stdfs::read_symlink(root_ / "current"), "versions/0.19.2");
  EXPECT_FALSE(stdfs::exists(root_ / "versions" / "0.20.0"));
  EXPECT_FALSE(child_running(program_of("0.19.2")));
}

}  // namespace
