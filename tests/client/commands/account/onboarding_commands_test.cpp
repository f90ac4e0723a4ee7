// The onboarding flag in install.json.
#include <gtest/gtest.h>

#include <fstream>

#include "client/commands/dispatch/handler.h"
#include "client/commands/account/onboarding_commands.h"
#include "client/updater/install_id.h"
#include "core/runtime/runtime.h"
#include "tests/client/commands/probe.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace ob = kavrel::commands::onboarding;
namespace iid = kavrel::client::install_id;
using kavrel::testing::CapturedLog;
using kavrel::testing::TempDir;

namespace {

// Each test works on an install record inside its own temporary directory, which is removed with
// the fixture.
class Onboarding : public ::testing::Test {
 protected:
  // The commands take a function and not a path, so a test can also hand in one that fails. The
  // "updater" folder is not created here; the first test depends on that.
  ob::DataDir dir() {
    return [this]() -> std::expected<std::filesystem::path, std::string> { return tmp_.path() / "updater"; };
  }
  TempDir tmp_ = TempDir::create("onboarding-").value();
};

TEST_F(Onboarding, FreshMachineCreatesTheRecordAndAnswersFalse) {
  // Asking is not a pure read: on an empty machine it creates the record, which the next line then
  // finds on disk.
  EXPECT_FALSE(ob::has_completed(dir()));
  auto record = iid::read(tmp_.path() / "updater");
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->onboarding_completed_at);
}

TEST_F(Onboarding, MarkResetAndMarkAgainKeepOtherMembers) {
  {
    // Held for the load and the write together, as one change to the record. The block ends before
    // the functions under test run, so they do not meet a lock held by the test.
    std::lock_guard lock(iid::record_lock());
    auto r = iid::load_or_create_locked(tmp_.path() / "updater");
    ASSERT_TRUE(r);
    // These two members have nothing to do with onboarding. They are set to values that could not
    // be defaults by accident and must survive the three changes below.
    r->ui_language = "de";
    r->last_seen_seq = 42;
    ASSERT_TRUE(iid::write(tmp_.path() / "updater" / iid::kFileName, *r));
  }
  const std::string id = iid::read(tmp_.path() / "updater")->install_id;
  CapturedLog log(kavrel::log::Level::info);
  ASSERT_TRUE(ob::set_completed(dir(), true));
  // Completion is stored as a timestamp; the flag is true when one is present and a reset removes
  // it.
  const auto first = iid::read(tmp_.path() / "updater")->onboarding_completed_at;
  ASSERT_TRUE(first);
  EXPECT_TRUE(ob::has_completed(dir()));
  ASSERT_TRUE(ob::set_completed(dir(), false));
  EXPECT_FALSE(ob::has_completed(dir()));
  ASSERT_TRUE(ob::set_completed(dir(), false));  // a reset without a timestamp writes again
  ASSERT_TRUE(ob::set_completed(dir(), true));
  auto record = iid::read(tmp_.path() / "updater");
  // An unchanged id shows that the record was updated in place and not created anew.
  EXPECT_EQ(record->install_id, id);
  EXPECT_EQ(record->ui_language, "de");
  EXPECT_EQ(record->last_seen_seq, 42u);
  EXPECT_TRUE(log.contains("onboarding marked complete in install.json"));
  EXPECT_TRUE(log.contains("onboarding reset in install.json"));
}

TEST_F(Onboarding, AnyTextCountsAsCompleted) {
  // An output stream does not create missing folders, so the folder has to exist first.
  std::filesystem::create_directories(tmp_.path() / "updater");
  // The unnamed stream closes at the end of the statement, so the text is on disk before
  // has_completed reads it.
  std::ofstream(tmp_.path() / "updater" / "install.json")
      << R"({"version":1,"install_id":"x","created_at":"t","onboarding_completed_at":"yesterday-ish"})";
  EXPECT_TRUE(ob::has_completed(dir()));
}

TEST_F(Onboarding, FailuresReadAsFalseOrCarryTheErrorText) {
  ob::DataDir none = []() -> std::expected<std::filesystem::path, std::string> {
    return std::unexpected(std::string("could not determine OS local data directory"));
  };
  CapturedLog log(kavrel::log::Level::warn);
  // Without a directory the question still gets an answer, false plus a warning, whereas
  // set_completed hands the error text to its caller unchanged.
  EXPECT_FALSE(ob::has_completed(none));
  EXPECT_TRUE(log.contains("cannot determine install data dir — treating user as not-onboarded"));
  EXPECT_EQ(ob::set_completed(none, true).error(), "could not determine OS local data directory");

  std::filesystem::create_directories(tmp_.path() / "updater" / "install.json");  // a folder: unreadable
  EXPECT_FALSE(ob::has_completed(dir()));
  EXPECT_TRUE(log.contains("install.json load failed — treating user as not-onboarded"));
  // The failure names the whole path, so the user can find the record that cannot be read.
  EXPECT_EQ(ob::set_completed(dir(), true).error(),
            "reading " + (tmp_.path() / "updater" / "install.json").string());
}

TEST(OnboardingCommands, TheTableServesTheThreeCommands) {
  kavrel::runtime::RuntimeOptions options;
  options.name = "cmd-test";
  options.worker_threads = 1;
  auto runtime = std::move(kavrel::runtime::Runtime::create(std::move(options)).value());
  kavrel::commands::Handler handler({.runtime = runtime.get(), .tray = nullptr, .sync_resources_on_startup = nullptr});
  auto call = [&](const char* command) {
    kavrel::commands::testing::Probe probe;
    EXPECT_TRUE(handler.invoke_handler(probe.json(command, "{}")));
    return probe.wait();
  };
  // The test passes no directory to these commands, so the flag may be set from an earlier run.
  // The reset gives a known start, and the one at the end leaves the flag cleared again.
  EXPECT_EQ(call("reset_onboarding").json, "null");
  EXPECT_EQ(call("has_completed_onboarding").json, "false");
  EXPECT_EQ(call("mark_onboarding_completed").json, "null");
  EXPECT_EQ(call("has_completed_onboarding").json, "true");
  EXPECT_EQ(call("reset_onboarding").json, "null");
}

}  // namespace
