// The crash reporter and the panic log in a child process each (a panic ends
// the process): what a panic, a reported error and the breadcrumbs leave in
// the queue folder, and the log line every panic writes.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "client/telemetry/crash/reporter.h"
#include "client/telemetry/panic/panic.h"
#include "client/telemetry/panic/panic_log.h"
#include "core/log/filter.h"
#include "core/log/init.h"
#include "tests/client/telemetry/crash/pending_reports.h"
#include "tests/support/common/temp_dir.h"

namespace crash = kavrel::client::crash;
namespace panic = kavrel::client::panic;
namespace stdfs = std::filesystem;
using kavrel::testing::pending_reports;
using kavrel::testing::TempDir;

namespace {

// init, raise and the hooks change state for the whole process, and a panic ends it, so those
// steps run inside death tests. The parent then reads the queue folder, or matches the standard
// error of the child, to see what happened. A reporter test has the child call init with this
// configuration, drop breadcrumbs and then panic or call record; pending_reports reads the result.
// The panic log tests need no folder and judge the printed text and its order.
crash::CrashConfig config(const stdfs::path& dir, bool enabled = true) {
  return crash::CrashConfig{dir, "hash", "0.19.2", "stable", "standalone", "http://127.0.0.1:1/x", enabled};
}

// A log sink on standard error, for the death tests' matchers.
kavrel::log::CallbackHandle log_to_stderr() {
  return kavrel::log::add_callback_sink([](kavrel::log::Level, std::string_view line) {
    // The line is a string_view and need not end in a null character, so its length is passed
    // along.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  });
}

// The search goes on one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class CrashReporter : public ::testing::Test {
 protected:
  TempDir tmp_ = TempDir::create("crash-reporter-").value();
  // The folder is not created here, which lets tests take its existence as proof that something
  // was queued.
  stdfs::path dir_ = tmp_.path() / "crashes";
};

TEST_F(CrashReporter, WithoutAReporterAPanicOnlyRunsThePreviousHook) {
  // No init has run in this child, so the text comes from the hook that is in place by default.
  EXPECT_DEATH(panic::raise("boom before init"), "thread 'main' panicked at .*reporter_test.cpp:[0-9]+:[0-9]+:\nboom");
  EXPECT_DEATH(
      {
        (void)crash::init(config(dir_, false));
        crash::drop_breadcrumb(crash::Breadcrumb::make("pipeline", "start_translation"));
        (void)crash::record(crash::ReportType::Js, "ignored");
        panic::raise("boom while off");
      },
      "boom while off");
  // With reporting off, neither the breadcrumb, the recorded error nor the panic creates even the
  // folder.
  EXPECT_FALSE(stdfs::exists(dir_));
}

TEST_F(CrashReporter, APanicLeavesOneScrubbedReportWithTheLastTwentyBreadcrumbs) {
  EXPECT_DEATH(
      {
        ::unsetenv(crash::kBacktraceEnv);
        (void)crash::init(config(dir_));
        for (int i = 1; i <= 21; ++i) crash::drop_breadcrumb(crash::Breadcrumb::make("pipeline", "b" + std::to_string(i)));
        panic::raise("boom for jane@example.com");
      },
      "boom for jane@example.com");
  const auto reports = pending_reports(dir_);
  ASSERT_EQ(reports.size(), 1u);
  const auto& r = reports[0];
  EXPECT_EQ(r["report_type"], "panic");
  const std::string message = r["message"];
  EXPECT_THAT(message, ::testing::StartsWith("boom for <REDACTED_EMAIL>\n  at "));
  // MatchesRegex has to match the whole text, so the message must end with the line and column.
  EXPECT_THAT(message, ::testing::MatchesRegex(".*  at .*reporter_test\\.cpp:[0-9]+:[0-9]+"));
  EXPECT_TRUE(r["stack_trace"].is_null());
  ASSERT_EQ(r["breadcrumbs"].size(), 20u);
  // Of 21 breadcrumbs the oldest, b1, is dropped, which leaves b2 to b21.
  EXPECT_EQ(r["breadcrumbs"][0]["message"], "b2");
  EXPECT_EQ(r["breadcrumbs"][19]["message"], "b21");
}

TEST_F(CrashReporter, TheBacktraceSwitchPutsAStackIntoPanicReports) {
  // "0" counts as off although the variable is set; "full" is on just like "1".
  const std::pair<const char*, bool> cases[] = {{"1", true}, {"0", false}, {"full", true}};
  int n = 0;
  for (const auto& [value, stack] : cases) {
    // A folder for each value keeps the count of one report per case true.
    const auto dir = dir_ / std::to_string(n++);
    EXPECT_DEATH(
        {
          ::setenv(crash::kBacktraceEnv, value, 1);
          (void)crash::init(config(dir));
          panic::raise("boom");
        },
        "boom");
    const auto reports = pending_reports(dir);
    ASSERT_EQ(reports.size(), 1u) << value;
    EXPECT_EQ(!reports[0]["stack_trace"].is_null(), stack) << value;
  }
}

TEST_F(CrashReporter, AnUncaughtExceptionWithoutTextIsANonStringPanic) {
  // An exception that leaves a thread's function calls std::terminate, and the installed handler
  // turns that into a panic. An int carries no text, hence the placeholder as the message.
  EXPECT_DEATH(
      {
        panic::install_terminate_handler();
        (void)crash::init(config(dir_));
        // Nothing catches what a thread's function throws.
        std::thread([] { throw 42; }).join();
      },
      "<non-string panic payload>");
  const auto reports = pending_reports(dir_);
  ASSERT_EQ(reports.size(), 1u);
  // The terminate handler has no source position, so a fixed unknown one with line and column 0
  // takes its place.
  EXPECT_EQ(reports[0]["message"], "<non-string panic payload>\n  at <unknown>:0:0");
}

TEST_F(CrashReporter, RecordQueuesAReportAndAFirstInitStaysInForce) {
  const auto second = tmp_.path() / "second";
  // The child cannot hand a value back, so its exit code says whether record succeeded.
  EXPECT_EXIT(
      {
        (void)crash::init(config(dir_));
        auto other = config(second);
        other.channel = "beta";
        (void)crash::init(other);
        crash::drop_breadcrumb(crash::Breadcrumb::make("auth", "cloud_login"));
        auto recorded = crash::record(crash::ReportType::Js, "TypeError: x", "at main.js:1:2");
        std::exit(recorded ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(stdfs::exists(second));
  const auto reports = pending_reports(dir_);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["report_type"], "js");
  // "stable" is the channel of the first configuration. The second init, with "beta" and another
  // folder, has changed nothing.
  EXPECT_EQ(reports[0]["channel"], "stable");
  EXPECT_EQ(reports[0]["stack_trace"], "at main.js:1:2");
  EXPECT_EQ(reports[0]["breadcrumbs"][0]["message"], "cloud_login");
}

TEST_F(CrashReporter, AnUnreadableSettingsFileNeverTurnsReportingOn) {
  const auto file = tmp_.path() / "config.json";
  EXPECT_TRUE(crash::monitor::crash_reporting_enabled(file));  // missing: the defaults
  // The JSON breaks off after the key, so the user's choice cannot be read.
  std::ofstream(file) << R"({"privacy": )";
  // A missing file means that no choice was made, but a damaged one may hold a refusal, so it
  // counts as off.
  EXPECT_FALSE(crash::monitor::crash_reporting_enabled(file));
  EXPECT_EQ(crash::monitor::status_text(false), "Disabled");
  EXPECT_EQ(crash::monitor::status_text(true), "Unsupported");
}

TEST(PanicLog, OneLineBeforeTheEarlierHookHoweverOftenItIsInstalled) {
  EXPECT_DEATH(
      {
        auto sink = log_to_stderr();
        kavrel::client::panic_log::install();
        kavrel::client::panic_log::install();
        panic::raise("boom once");
      },
      ::testing::Truly([](const std::string& err) {
        // "panicked at " occurs once in the log line and once in the earlier hook's output. A
        // second installation that took effect would add another log line and make the counts 2
        // and 3. The last condition puts the log line before the hook's text.
        return occurrences(err, "[PANIC] thread 'main' panicked at ") == 1 &&
               occurrences(err, "panicked at ") == 2 && err.find("[PANIC]") < err.find("\nboom once");
      }));
}

TEST(PanicLog, FilteredOutItLogsNothingAndTheEarlierHookStillRuns) {
  EXPECT_DEATH(
      {
        auto sink = log_to_stderr();
        kavrel::log::set_filter(*kavrel::log::parse_filter("off"));
        kavrel::client::panic_log::install();
        panic::raise("quiet boom");
      },
      ::testing::Truly([](const std::string& err) {
        // The filter silences the log line only; the panic text of the earlier hook does not go
        // through the log and must still appear.
        return err.find("[PANIC]") == std::string::npos && err.find("quiet boom") != std::string::npos;
      }));
}

TEST(PanicLog, TheLineNamesTheThreadTheLocationAndThePayload) {
  panic::PanicInfo info{std::nullopt, "src/a.cpp", 113, 5};
  // The payload is absent, so the line has to show the placeholder. log_panic returns the line it
  // builds, which allows this check without a panic.
  EXPECT_EQ(kavrel::client::panic_log::log_panic(info, "worker"),
            "[PANIC] thread 'worker' panicked at src/a.cpp:113:5: <non-string panic payload>");
  EXPECT_EQ(panic::current_thread_name(), "main");
  std::string unnamed, named;
  // Joined at once, so the string is complete before it is read and the two threads never overlap.
  std::thread([&] { unnamed = panic::current_thread_name(); }).join();
  std::thread([&] {
    ::pthread_setname_np(::pthread_self(), "kv-upload");
    named = panic::current_thread_name();
  }).join();
  // On Linux a new thread starts out with its creator's name, yet it must be reported as unnamed
  // and not as the thread that started it.
  EXPECT_EQ(unnamed, "<unnamed>");
  EXPECT_EQ(named, "kv-upload");
}

}  // namespace
