// The watch over a freshly installed version's first start: programs of the
// install tree are small shell scripts that remove the boot sentinel the way
// the set-up step does, or end before it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <mutex>

#include "client/telemetry/update_events/draft.h"
#include "client/updater/launch_watch.h"
#include "client/updater/reconcile.h"
#include "client/updater/sentinel.h"
#include "client/updater/tree_installer.h"
#include "platform/shell/spawn/spawner.h"
#include "tests/support/common/temp_dir.h"

namespace fs = std::filesystem;
namespace lw = kavrel::client::updater::launch_watch;
namespace sentinel = kavrel::client::updater::sentinel;
namespace reconcile = kavrel::client::updater::reconcile;
namespace tree = kavrel::client::updater::tree;
namespace ev = kavrel::client::update_events;
using namespace std::chrono_literals;

namespace {

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class LaunchWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "kavrel";
    data_ = dir_.path() / "updater";
    // The version the update replaced reports that it ran.
    program("0.19.2", "echo old >> '" + log_file().string() + "'\n");
    fs::create_symlink("versions/0.20.0", root_ / "current");
    ASSERT_TRUE(sentinel::arm(data_, "0.20.0"));  // the install on exit's hand-over
    plan_.root = root_;
    plan_.data_dir = data_;
    plan_.version = "0.20.0";
    plan_.previous = "0.19.2";
    plan_.args = {"--minimized"};
    plan_.poll = 20ms;
    plan_.start = [this](const std::vector<std::string>& argv) {
      auto pid = kavrel::platform::shell::start_child(argv);
      if (pid) {
        std::lock_guard lock(mutex_);
        pids_.push_back(*pid);
        argvs_.push_back(argv);
      }
      return pid;
    };
  }
  void TearDown() override {
    for (pid_t p : pids_) {
      ::kill(p, SIGKILL);
      int status = 0;
      ::waitpid(p, &status, 0);
    }
    ev::install_recorder(nullptr);
  }

  fs::path log_file() const { return dir_.path() / "launches.log"; }
  // versions/<v>/bin/kavrel-client running `body`.
  void program(const std::string& version, const std::string& body) {
    const fs::path bin = root_ / "versions" / version / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "kavrel-client") << "#!/bin/sh\n" << body;
    fs::permissions(bin / "kavrel-client", fs::perms::owner_all);
  }
  // The new version reaching its set-up: the sentinel goes, the program stays.
  std::string reaches_set_up() const {
    return "echo new >> '" + log_file().string() + "'\nrm -f '" + (data_ / sentinel::kFileName).string() +
           "'\nexec sleep 30\n";
  }
  std::string fails_before_set_up() const { return "echo new >> '" + log_file().string() + "'\nexit 3\n"; }

  kavrel::testing::TempDir dir_ = kavrel::testing::TempDir::create("launch-watch-").value();
  fs::path root_, data_;
  lw::Plan plan_;
  std::mutex mutex_;
  std::vector<pid_t> pids_;
  std::vector<std::vector<std::string>> argvs_;
};

TEST_F(LaunchWatch, AStartThatReachesItsSetUpIsLeftRunning) {
  program("0.20.0", reaches_set_up());
  EXPECT_EQ(lw::relaunch(plan_), lw::Outcome::Started);
  EXPECT_EQ(read_text(log_file()), "new\n");
  ASSERT_EQ(argvs_.size(), 1u);
  EXPECT_EQ(argvs_[0], (std::vector<std::string>{(root_ / "current/bin/kavrel-client").string(), "--minimized"}));
  EXPECT_EQ(tree::current_version(root_), "0.20.0");
  EXPECT_EQ(::kill(pids_[0], 0), 0);  // still running
  EXPECT_FALSE(fs::exists(data_ / reconcile::kWatcherFile));
}

TEST_F(LaunchWatch, OneFailedStartIsHandedOverAgain) {
  // The first start ends early (a marker remembers it); the second comes up.
  const fs::path marker = dir_.path() / "tried";
  program("0.20.0", "if [ ! -e '" + marker.string() + "' ]; then touch '" + marker.string() + "'; exit 1; fi\n" +
                        reaches_set_up());
  // The start that came up is not counted as a failure: no rollback is reported for it.
  plan_.start = [this, marker, inner = plan_.start](const std::vector<std::string>& argv) {
    if (fs::exists(marker)) {
      const auto armed = sentinel::read(data_);
      EXPECT_TRUE(armed && *armed && (*armed)->attempt_count == 1u);
    }
    return inner(argv);
  };
  EXPECT_EQ(lw::relaunch(plan_), lw::Outcome::Started);
  EXPECT_EQ(read_text(log_file()), "new\n");
  EXPECT_EQ(argvs_.size(), 2u);
  EXPECT_EQ(tree::current_version(root_), "0.20.0");
}

TEST_F(LaunchWatch, TwoFailedStartsGoBackToTheReplacedVersionWhichReportsTheRollback) {
  program("0.20.0", fails_before_set_up());
  reconcile::PendingInstall pending;
  pending.target_version = "0.20.0";
  pending.from_version = "0.19.2";
  pending.started_at = "2026-12-20T18:00:00.000Z";
  ASSERT_TRUE(reconcile::write_pending(data_, pending));
  EXPECT_EQ(lw::relaunch(plan_), lw::Outcome::RolledBack);
  EXPECT_EQ(tree::current_version(root_), "0.19.2");
  ASSERT_EQ(argvs_.size(), 3u);
  int status = 0;
  ASSERT_EQ(::waitpid(pids_.back(), &status, 0), pids_.back());
  pids_.pop_back();
  EXPECT_EQ(read_text(log_file()), "new\nnew\nold\n");
  EXPECT_EQ(lw::rolled_back_version(data_), "0.20.0");  // not offered again
  EXPECT_FALSE(fs::exists(root_ / "versions" / "0.20.0")) << "the release that cannot start is removed";
  EXPECT_TRUE(fs::exists(root_ / "versions" / "0.19.2" / "bin" / "kavrel-client"));
  const auto counted = sentinel::read(data_);
  ASSERT_TRUE(counted && *counted);
  EXPECT_EQ((*counted)->attempted_version, "0.20.0");
  EXPECT_EQ((*counted)->attempt_count, 2u);

  // What the version that runs again makes of it at its set-up.
  std::vector<ev::Draft> drafts;
  ev::install_recorder([&drafts](ev::Draft d) { drafts.push_back(std::move(d)); });
  reconcile::run_on_launch(data_, "0.19.2");
  sentinel::evaluate_at_startup(data_);
  ASSERT_EQ(drafts.size(), 2u);
  EXPECT_EQ(drafts[0].event_type, ev::UpdateEventType::NotApplied);
  EXPECT_EQ(drafts[0].error_message,
            "running 0.19.2 after installing 0.20.0; watcher error: 2 launches of 0.20.0 failed (last: exited with "
            "status 3 before its set-up); rolled back to 0.19.2");
  EXPECT_EQ(drafts[1].event_type, ev::UpdateEventType::Rollback);
  EXPECT_EQ(drafts[1].to_version, "0.20.0");
  EXPECT_EQ(drafts[1].attempt, 2u);
  EXPECT_FALSE(fs::exists(data_ / sentinel::kFileName));
  EXPECT_FALSE(fs::exists(data_ / reconcile::kWatcherFile));
}

TEST_F(LaunchWatch, WithoutTheReplacedVersionsFolderNothingIsSwitched) {
  program("0.20.0", fails_before_set_up());
  plan_.previous = "0.18.0";  // never installed here
  EXPECT_EQ(lw::relaunch(plan_), lw::Outcome::Failed);
  EXPECT_EQ(tree::current_version(root_), "0.20.0");
  EXPECT_EQ(argvs_.size(), 2u);
  EXPECT_FALSE(fs::exists(data_ / reconcile::kWatcherFile));
}

TEST_F(LaunchWatch, AStartThatCannotBeWatchedIsLeftAlone) {
  program("0.20.0", "exec sleep 30\n");
  plan_.settle = 300ms;
  EXPECT_EQ(lw::relaunch(plan_), lw::Outcome::Unwatched);  // still starting when the watch ends
  EXPECT_EQ(argvs_.size(), 1u);
  plan_.data_dir.clear();  // no sentinel to watch
  EXPECT_EQ(lw::relaunch(plan_), lw::Outcome::Unwatched);
  EXPECT_EQ(argvs_.size(), 2u);
  EXPECT_EQ(tree::current_version(root_), "0.20.0");
}

}  // namespace
