// A process that dies of a fatal signal (in a child, as a death test) leaves
// a record; the next start turns it into one scrubbed crash report and
// removes it. A panic's own abort makes no second report, and a signal that
// someone else handles is left to them.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "client/telemetry/crash/fatal_signal.h"
#include "client/telemetry/crash/reporter.h"
#include "client/telemetry/panic/panic.h"
#include "tests/client/telemetry/crash/pending_reports.h"
#include "tests/support/common/temp_dir.h"

namespace crash = kavrel::client::crash;
namespace fatal = kavrel::client::crash::fatal_signal;
namespace panic = kavrel::client::panic;
namespace stdfs = std::filesystem;
using kavrel::testing::pending_reports;
using kavrel::testing::TempDir;

namespace {

// Most tests let a child process install the handlers and end, then have the parent call
// report_previous and look at the folder. Parent and child share only what is on disk, since
// whatever init and install set up in memory ends with the child. records_left counts the raw
// records and pending_reports reads the finished reports, so together they show whether a record
// was turned into a report, dropped or kept. Within a child, init and install come before the
// crash. The last test needs no process and parses record text directly.
crash::CrashConfig config_of_version(const stdfs::path& dir, std::string version) {
  return crash::CrashConfig{dir, "hash", std::move(version), "stable", "standalone", "http://127.0.0.1:1/x", true};
}

// A folder that does not exist counts as zero: with an error code given, the iterator starts at
// its end instead of throwing.
std::size_t records_left(const stdfs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (const auto& e : stdfs::directory_iterator(fatal::records_dir(dir), ec)) (void)e, ++n;
  return n;
}

// The pointer is to volatile data so that the compiler has to perform the store.
[[noreturn]] void write_through_null() {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
  // Keeps the promise of [[noreturn]]. If the write did not trap, the child would die of SIGABRT
  // and the tests waiting for SIGSEGV would fail.
  std::abort();
}

class FatalSignal : public ::testing::Test {
 protected:
  TempDir tmp_ = TempDir::create("crash-signal-").value();
  // Only a path at this point; the fixture does not create the folder.
  stdfs::path dir_ = tmp_.path() / "crashes";
};

TEST_F(FatalSignal, AProcessKilledByAFatalSignalIsReportedOnceAtTheNextStart) {
  struct Case {
    int sig;
    void (*crash)();
    const char* at;  // the fault address, "unknown" for a signal a process sent
  };
  // Only the first case is a real memory fault, at address zero. The others are signals the
  // process sends itself, which have no fault address.
  const Case cases[] = {
      {SIGSEGV, [] { write_through_null(); }, "0x0"},
      {SIGABRT, [] { std::abort(); }, "unknown"},
      {SIGBUS, [] { ::raise(SIGBUS); }, "unknown"},
      {SIGFPE, [] { ::raise(SIGFPE); }, "unknown"},
      {SIGILL, [] { ::raise(SIGILL); }, "unknown"},
  };
  for (const auto& c : cases) {
    const std::string name = fatal::signal_name(c.sig);
    // Each signal gets a folder of its own, so the counts of one below are not disturbed by
    // earlier cases.
    const auto dir = dir_ / name;
    // KilledBySignal demands that the process still dies of the original signal, so the handler
    // may write its record but must not swallow the signal. A failed install exits with code 3 and
    // thereby fails the expectation too.
    EXPECT_EXIT(
        {
          ::unsetenv(crash::kBacktraceEnv);
          // The process that crashes is the older release; the report is queued by the newer one.
          (void)crash::init(config_of_version(dir, "0.19.1"));
          if (!fatal::install(config_of_version(dir, "0.19.1"))) std::_Exit(3);
          for (int i = 1; i <= 21; ++i) crash::drop_breadcrumb(crash::Breadcrumb::make("pipeline", "b" + std::to_string(i)));
          crash::drop_breadcrumb(crash::Breadcrumb::make("auth", "cloud_login for jane@example.com\tnow")
                                     .with("mic", "true")
                                     .with("desktop", "false"));
          c.crash();
        },
        ::testing::KilledBySignal(c.sig), "")
        << name;
    ASSERT_EQ(records_left(dir), 1u) << name;
    // The return value is the number of reports queued. The record is gone afterwards, which is
    // why the second call finds nothing.
    EXPECT_EQ(fatal::report_previous(config_of_version(dir, "0.20.0")), 1u) << name;
    EXPECT_EQ(records_left(dir), 0u) << name;
    EXPECT_EQ(fatal::report_previous(config_of_version(dir, "0.20.0")), 0u) << name;  // never twice
    const auto reports = pending_reports(dir);
    ASSERT_EQ(reports.size(), 1u) << name;
    const auto& r = reports[0];
    EXPECT_EQ(r["report_type"], "panic");
    EXPECT_EQ(r["app_version"], "0.19.1") << "the version that crashed";
    EXPECT_EQ(r["message"], "fatal signal " + name + "\n  at address " + c.at);
    EXPECT_TRUE(r["stack_trace"].is_null()) << "no backtrace switch";
    // The last twenty breadcrumbs of the crashed run, scrubbed, oldest first.
    ASSERT_EQ(r["breadcrumbs"].size(), 20u) << name;
    // 21 numbered breadcrumbs and the "auth" one make 22. Keeping twenty drops b1 and b2, so b3
    // comes first and "auth" sits at index 19.
    EXPECT_EQ(r["breadcrumbs"][0]["message"], "b3");
    const auto& last = r["breadcrumbs"][19];
    EXPECT_EQ(last["category"], "auth");
    EXPECT_EQ(last["level"], "info");
    // Besides the redacted address, the tab has become a blank.
    EXPECT_EQ(last["message"], "cloud_login for <REDACTED_EMAIL> now");
    EXPECT_EQ(last["metadata"], (nlohmann::json{{"desktop", "false"}, {"mic", "true"}}));
    EXPECT_THAT(last["at"].get<std::string>(), ::testing::EndsWith("+00:00"));
  }
}

TEST_F(FatalSignal, WithTheBacktraceSwitchTheReportCarriesFramesWithoutAbsoluteAddresses) {
  EXPECT_EXIT(
      {
        ::setenv(crash::kBacktraceEnv, "1", 1);
        (void)crash::init(config_of_version(dir_, "0.19.2"));
        (void)fatal::install(config_of_version(dir_, "0.19.2"));
        write_through_null();
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  ASSERT_EQ(fatal::report_previous(config_of_version(dir_, "0.19.2")), 1u);
  const auto reports = pending_reports(dir_);
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_TRUE(reports[0]["stack_trace"].is_string());
  const std::string stack = reports[0]["stack_trace"];
  // With one frame to a line, three line breaks mean at least three frames.
  EXPECT_GE(std::count(stack.begin(), stack.end(), '\n'), 3);
  EXPECT_THAT(stack, ::testing::HasSubstr("test_client_telemetry"));
  // glibc's symbol text ends in the absolute address in brackets. Such addresses change between
  // runs when the address space is randomised, so they must not reach the report.
  EXPECT_THAT(stack, ::testing::Not(::testing::HasSubstr(" [0x")));
}

TEST_F(FatalSignal, APanicEndsWithOneReportAndNoSecondOneFromItsAbort) {
  EXPECT_DEATH(
      {
        ::unsetenv(crash::kBacktraceEnv);
        (void)crash::init(config_of_version(dir_, "0.19.2"));
        (void)fatal::install(config_of_version(dir_, "0.19.2"));
        panic::raise("boom for jane@example.com");
      },
      "boom for jane@example.com");
  // The panic has queued its report before the process aborts, so the signal record has stayed
  // empty and yields no report here.
  EXPECT_EQ(fatal::report_previous(config_of_version(dir_, "0.19.2")), 0u);
  const auto reports = pending_reports(dir_);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(reports[0]["message"].get<std::string>(), ::testing::StartsWith("boom for <REDACTED_EMAIL>\n  at "));
  EXPECT_EQ(records_left(dir_), 0u) << "the empty record of the ended process is removed";
}

// The child sets its SIGFPE handler before install, which has to notice it and leave that signal
// alone. Exit code 42 can only come from the child's own handler.
TEST_F(FatalSignal, ASignalWithAHandlerOfItsOwnIsLeftToIt) {
  EXPECT_EXIT(
      {
        struct sigaction own{};
        own.sa_handler = [](int) { std::_Exit(42); };
        ::sigemptyset(&own.sa_mask);
        ::sigaction(SIGFPE, &own, nullptr);
        (void)crash::init(config_of_version(dir_, "0.19.2"));
        (void)fatal::install(config_of_version(dir_, "0.19.2"));
        ::raise(SIGFPE);
      },
      ::testing::ExitedWithCode(42), "");
  EXPECT_EQ(fatal::report_previous(config_of_version(dir_, "0.19.2")), 0u);
  EXPECT_TRUE(pending_reports(dir_).empty());
}

TEST_F(FatalSignal, TheEmptyRecordOfARunningProcessStaysAndAnUnreadableOneGoes) {
  // A child that has installed its handlers and waits: its record is empty and it still runs.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)fatal::install(config_of_version(dir_, "0.19.2"));
    (void)!::write(ready[1], "x", 1);
    ::pause();
    // Ends the child here in case pause returns, so that it does not run on into the parent's half
    // of the test.
    std::_Exit(0);
  }
  char byte = 0;
  // Blocks until the child has written its byte; from then on its record exists.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  {
    // The stream creates no folders and relies on the child's install having made this one. The
    // number stands where a process id goes and is above the highest id Linux hands out, so it
    // cannot belong to a running process.
    std::ofstream garbage(fatal::records_dir(dir_) / "signal-999999999.txt");
    garbage << "not a record\n";
  }
  EXPECT_EQ(fatal::report_previous(config_of_version(dir_, "0.19.2")), 0u);
  // Of the two files only the child's is left; the unreadable one was removed without a report.
  EXPECT_EQ(records_left(dir_), 1u);
  EXPECT_TRUE(stdfs::exists(fatal::records_dir(dir_) / ("signal-" + std::to_string(child) + ".txt")));
  ::kill(child, SIGKILL);
  // SIGKILL cannot be handled, so the record stays empty. The child must be reaped before the next
  // check, because an ended but unreaped process still holds its id.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(fatal::report_previous(config_of_version(dir_, "0.19.2")), 0u);
  EXPECT_EQ(records_left(dir_), 0u);
  EXPECT_TRUE(pending_reports(dir_).empty());
}

TEST(FatalSignalRecord, ARecordCutShortStillNamesItsSignal) {
  // The texts break off at different points. The signal line is enough for a record, and an
  // address that is absent or cut within its key reads as "unknown".
  const struct {
    const char* text;
    int sig;
    const char* address;
  } cases[] = {
      {"signal 11\naddress 0x10\ntime 1766275200 5\nversion 0.19.2\nstack\nf1\n", 11, "0x10"},
      {"signal 7\naddr", 7, "unknown"},
      {"signal 6\n", 6, "unknown"},
  };
  for (const auto& c : cases) {
    auto r = fatal::parse_record(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->signal, c.sig);
    EXPECT_EQ(r->address, c.address);
  }
  // The time line holds seconds and then nanoseconds, and what follows the "stack" line is kept as
  // it stands, line break included.
  auto full = fatal::parse_record(cases[0].text);
  EXPECT_EQ(full->time_s, 1766275200);
  EXPECT_EQ(full->time_ns, 5);
  EXPECT_EQ(full->version, "0.19.2");
  EXPECT_EQ(full->stack, "f1\n");
  // Without a signal line there is no record, even if other lines can be read.
  EXPECT_FALSE(fatal::parse_record(""));
  EXPECT_FALSE(fatal::parse_record("address 0x1\n"));
}

}  // namespace
