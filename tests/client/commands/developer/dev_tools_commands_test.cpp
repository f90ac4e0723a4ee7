// The developer page's tools and the desktop applications list, through the
// command handler as the page calls them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>
#include <chrono>
#include <optional>
#include <thread>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/commands/developer/dev_tools.h"
#include "client/commands/game/gaming_status.h"
#include "client/commands/dispatch/handler.h"
#include "client/config/api_override.h"
#include "client/config/startup.h"
#include "core/http/upgrade_required.h"
#include "core/runtime/runtime.h"
#include "tests/client/commands/probe.h"
#include "tests/support/common/temp_dir.h"

namespace {

namespace cmd = kavrel::commands;
using kavrel::testing::TempDir;

// Sends developer, desktop and gaming commands through a real command handler and compares the
// answers as JSON text. The fixture gives a test its own runtime, handler and temporary data
// folder, and points XDG_DATA_HOME at that folder so a saved override lands there. A command goes
// out through ask(), which blocks until the reply has come. Debug mode and the upgrade notice
// belong to the process and not to the fixture, so they outlive a test, and the order in which the
// tests run matters.
class DevTools : public ::testing::Test {
 protected:
  void SetUp() override {
    kavrel::runtime::RuntimeOptions options;
    options.name = "dev-tools-test";
    options.worker_threads = 2;
    runtime_ = std::move(kavrel::runtime::Runtime::create(std::move(options)).value());
    handler_.emplace(cmd::Services{.runtime = runtime_.get(), .tray = nullptr, .sync_resources_on_startup = nullptr});
    // The text is copied into a string, because the pointer from getenv may not survive the setenv
    // that follows. No value at all is kept apart from an empty one.
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_data_home_ = old;
    ::setenv("XDG_DATA_HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    // A variable that was unset before must be unset again: putting back an empty string would
    // leave it defined for later tests.
    if (old_data_home_)
      ::setenv("XDG_DATA_HOME", old_data_home_->c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
  }
  // Sends one command with its arguments as JSON text and returns the answer, whether resolved or
  // rejected; callers check the kind themselves where it matters.
  cmd::Answer ask(const char* command, const char* args = "{}") {
    cmd::testing::Probe probe;
    EXPECT_TRUE(handler_->invoke_handler(probe.json(command, args)));
    cmd::Answer a = probe.wait();
    // Counted after the wait, so a second answer that has already arrived for the same call fails
    // here, with the command's name.
    EXPECT_EQ(probe.count(), 1U) << command;
    return a;
  }
  // The path must agree with the one the client derives from XDG_DATA_HOME, or the checks that the
  // file exists and is gone would look in the wrong place.
  std::filesystem::path override_file() const { return home_.path() / "kavrel" / "api_override.json"; }

  TempDir home_ = TempDir::create("dev-tools-").value();
  std::optional<std::string> old_data_home_;
  // Declared before the handler, which is given a raw pointer to it: members are destroyed in
  // reverse order, so the handler goes first.
  std::unique_ptr<kavrel::runtime::Runtime> runtime_;
  std::optional<cmd::Handler> handler_;
};

TEST(DevToolsEnvironment, NamesAreLowerCasedAndMatchedExactly) {
  using A = cmd::dev_tools::EnvironmentAction;
  struct Case {
    std::string_view name;
    // No action means that the name must be refused with the text in error.
    std::optional<A> action;
    std::string_view error;
  };
  // Lower-casing is the only change made to a name. " Staging" keeps its leading space, fails to
  // match, and comes back in the error as ' staging'. An empty name is not an error but clears, as
  // DEFAULT does.
  const Case cases[] = {
      {"PROD", A::SaveProduction, ""},     {"Production", A::SaveProduction, ""}, {"prod", A::SaveProduction, ""},
      {"Stage", A::SaveStaging, ""},       {"staging", A::SaveStaging, ""},       {"DEFAULT", A::Clear, ""},
      {"", A::Clear, ""},                  {"custom", std::nullopt, "unknown environment 'custom'"},
      {" Staging", std::nullopt, "unknown environment ' staging'"},
  };
  for (const auto& c : cases) {
    auto got = cmd::dev_tools::environment_action(c.name);
    if (c.action) {
      // An ASSERT, since the next line dereferences the result, which is valid only when it holds
      // an action.
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *c.action) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

// Declared before the debug-mode test: debug mode, once on, stays on for the process.
TEST_F(DevTools, WithoutDebugModeTheFileAndStateToolsRefuseAndRecordNothing) {
  // With shuffled or repeated tests debug mode can already be on here, and then the refusals
  // cannot be seen.
  if (kavrel::config::debug_mode::enabled()) GTEST_SKIP() << "debug mode already on in this process";
  // The notice is shared by the process, so the test compares its presence before and after
  // instead of expecting none.
  const auto before = kavrel::http::upgrade_notice();
  for (const char* command : {"dev_get_log_path", "dev_fake_upgrade_required", "dev_zip_logs_for_support"}) {
    const auto a = ask(command);
    EXPECT_EQ(a.kind, cmd::Answer::Kind::Rejected) << command;
    // The raw string needs the x delimiter: the message itself ends in a parenthesis and a quote,
    // which would close a plain raw string early.
    EXPECT_EQ(a.json, R"x("debug mode required (relaunch with --debug)")x") << command;
  }
  EXPECT_EQ(kavrel::http::upgrade_notice().has_value(), before.has_value());
  // Reading and saving the environment need no debug mode.
  EXPECT_EQ(ask("dev_set_api_environment", R"({"environment":"stage"})").json, "null");
  EXPECT_EQ(ask("dev_get_api_environment").kind, cmd::Answer::Kind::Resolved);
}

TEST_F(DevTools, TheSavedSwitchChangesOnlyTheOverride) {
  // Read before anything is saved. The value of current depends on the process, so it is kept for
  // comparison and not spelled out.
  const auto first = nlohmann::json::parse(ask("dev_get_api_environment").json);
  ASSERT_TRUE(first["current"].is_string());
  EXPECT_TRUE(first["override"].is_null());
  EXPECT_EQ(ask("dev_set_api_environment", R"({"environment":"Staging"})").json, "null");
  EXPECT_TRUE(std::filesystem::exists(override_file()));
  const auto saved = nlohmann::json::parse(ask("dev_get_api_environment").json);
  EXPECT_EQ(saved["override"], "staging");
  // Saving writes the override only; the environment in use in this process stays as it was.
  EXPECT_EQ(saved["current"], first["current"]);
  EXPECT_EQ(ask("dev_set_api_environment", R"({"environment":"PROD"})").json, "null");
  EXPECT_EQ(nlohmann::json::parse(ask("dev_get_api_environment").json)["override"], "production");

  // A refused name must leave the earlier choice alone, so production is still read back
  // afterwards.
  EXPECT_EQ(ask("dev_set_api_environment", R"({"environment":"custom"})").json, R"("unknown environment 'custom'")");
  EXPECT_EQ(nlohmann::json::parse(ask("dev_get_api_environment").json)["override"], "production");

  // Clearing removes the file itself; it does not write an empty override.
  EXPECT_EQ(ask("dev_set_api_environment", R"({"environment":"default"})").json, "null");
  EXPECT_FALSE(std::filesystem::exists(override_file()));
  // Deleting again, with nothing saved, still succeeds.
  EXPECT_EQ(ask("dev_set_api_environment", R"({"environment":""})").json, "null");
  EXPECT_TRUE(nlohmann::json::parse(ask("dev_get_api_environment").json)["override"].is_null());
}

TEST_F(DevTools, ASaveThatCannotBeWrittenNamesTheStep) {
  // The data folder is a plain file: nothing can be written beneath it.
  { std::ofstream(home_.path() / "kavrel") << "x"; }
  const auto a = ask("dev_set_api_environment", R"({"environment":"staging"})");
  EXPECT_EQ(a.kind, cmd::Answer::Kind::Rejected);
  // Searching backwards from position 0 makes this a starts-with check. The literal opens with the
  // JSON quote and has no closing one, because the reason after the colon is left open.
  EXPECT_EQ(a.json.rfind(R"("failed to write override: )", 0), 0U) << a.json;
}

// Complete arguments get the fixed refusal and incomplete ones an argument error, which shows that
// arguments are read before the command refuses.
TEST_F(DevTools, DevtoolsAndDesktopCaptureRefuseAfterTheirArguments) {
  struct Case {
    const char* command;
    const char* args;
    const char* answer;
  };
  const Case cases[] = {
      {"dev_open_devtools", R"({"windowLabel":"main"})", R"("devtools are not available in release builds")"},
      {"desktop_app_set_heard", R"({"exe":"game.exe","heard":true})",
       R"("per-application desktop capture is not available on this platform")"},
      {"desktop_app_set_heard", R"({"exe":"game.exe","heard":false})",
       R"("per-application desktop capture is not available on this platform")"},
  };
  for (const auto& c : cases) {
    const auto a = ask(c.command, c.args);
    EXPECT_EQ(a.kind, cmd::Answer::Kind::Rejected) << c.command;
    EXPECT_EQ(a.json, c.answer) << c.command << " " << c.args;
  }
  for (const auto& [command, args] : {std::pair{"dev_open_devtools", "{}"},
                                       std::pair{"desktop_app_set_heard", R"({"exe":"game.exe"})"}}) {
    // The first call lacks windowLabel and the second lacks heard.
    const auto a = ask(command, args);
    EXPECT_EQ(a.kind, cmd::Answer::Kind::Rejected);
    EXPECT_NE(a.json.find("invalid args `"), std::string::npos) << command << " " << a.json;
  }
  // The list gives the page an ordinary object with supported false and no applications, where the
  // setter gives a refusal text.
  EXPECT_EQ(ask("desktop_apps_list").json, R"({"supported":false,"apps":[]})");
}

TEST_F(DevTools, DebugModeShowsTheLogFolderAndRecordsTheFakeUpgrade) {
  const std::string_view args[] = {"kavrel-client", "--debug"};
  // From here on debug mode is on for the rest of the process, so tests that need it off cannot
  // run after this one.
  ASSERT_TRUE(kavrel::config::debug_mode::init_from_args(args));
  struct Case {
    const char* args;
    const char* recorded;
  };
  // A missing minVersion and a null one both fall back to 99.0.0, while an empty string counts as
  // given and is recorded as empty. Each call replaces the notice of the one before.
  for (const Case& c : {Case{"{}", "99.0.0"}, Case{R"({"minVersion":null})", "99.0.0"},
                        Case{R"({"minVersion":"2.4.0"})", "2.4.0"}, Case{R"({"minVersion":""})", ""}}) {
    EXPECT_EQ(ask("dev_fake_upgrade_required", c.args).json, "null") << c.args;
    auto notice = kavrel::http::upgrade_notice();
    ASSERT_TRUE(notice) << c.args;
    EXPECT_EQ(notice->minimum_version, c.recorded) << c.args;
  }
  // Takes the made-up notice away again, so that later tests in this process do not see it.
  kavrel::http::detail::reset_upgrade_notice_for_tests();
  // The logging set-up has not chosen a folder in this process.
  EXPECT_EQ(ask("dev_get_log_path").json, R"("log directory not initialised")");
  EXPECT_EQ(ask("dev_zip_logs_for_support").json, R"("log directory not initialised")");
}

TEST(GamingStatusReply, ThePagesForm) {
  // A default scan still writes all three keys, and the reserve appears as 0.0, not 0.
  EXPECT_EQ(cmd::gaming_status::reply_text({}), R"({"detectedGames":[],"gpuReserveNeeded":0.0,"isGaming":false})");
  EXPECT_EQ(cmd::gaming_status::reply_text(cmd::gaming_status::GamingScan{true, {"eldenring.exe"}, 50.0F}),
            R"({"detectedGames":["eldenring.exe"],"gpuReserveNeeded":50.0,"isGaming":true})");
}

// A real process under a known game's executable name (as a game started through a compatibility layer runs).
TEST_F(DevTools, TheGamingScanFindsARunningGameProcess) {
  // Only the shape is checked at this point: a game process of another test may already make
  // isGaming true.
  const auto before = nlohmann::json::parse(ask("get_gaming_status").json);
  ASSERT_TRUE(before.contains("isGaming"));
  const auto exe = home_.path() / "eldenring.exe";
  std::filesystem::copy_file("/bin/sleep", exe);
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  const std::string path = exe.string();
  // posix_spawn takes an array of non-const char pointers ended by null, hence writable arrays and
  // not string literals. The 60 seconds of sleep outlast the 30 seconds of polling below.
  char arg0[] = "eldenring.exe";
  char arg1[] = "60";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number itself, 0 for success. On failure there is no child yet,
  // so leaving the test here leaves nothing to kill.
  ASSERT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
  // Until the process table shows it (another test's game process may be running beside it).
  nlohmann::json during;
  // Searches the printed list, so neither the position in it nor other games beside it matter.
  const auto seen = [&] { return during["detectedGames"].dump().find("eldenring") != std::string::npos; };
  // Asks again every 20 milliseconds and stops at the first sighting or after 30 seconds. The last
  // reply stays in during for the checks below.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < until;) {
    during = nlohmann::json::parse(ask("get_gaming_status").json);
    if (seen()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Checked only after the child has been killed and reaped, so a failed expectation does not
  // leave it running.
  EXPECT_EQ(during["isGaming"], true) << during.dump();
  EXPECT_EQ(during["gpuReserveNeeded"], 50.0);
  EXPECT_TRUE(seen()) << during.dump();
}

}  // namespace
