/*
 * Checks the client's logging in three stages: which filter text and warning are chosen, which
 * folder is used, and what the running log stream leaves on disk. The first two call plain
 * functions with made-up inputs. The last drives the process-wide stream with a clock it controls,
 * so a change of day takes no waiting, and reads the folder back only after the file writer has
 * been drained. The helpers at the top supply an empty folder and read results from it.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "client/log/logging.h"
#include "core/log/init.h"
#include "core/log/log.h"

namespace fs = std::filesystem;
using namespace kavrel::client::logging;
using namespace std::chrono;

namespace {

// A file that does not exist yet reads as an empty string, which lets the wait loop below poll
// before the writer has created it.
std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Collecting into a set sorts the names, so comparisons do not depend on the order in which the
// folder is listed.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Deletes what an earlier run left, because the pruning test counts the files it finds; the folder
// itself stays after the test.
fs::path fresh_dir(const char* name) {
  auto dir = fs::path(KAVREL_BINARY_DIR) / "test-home" / "client-log" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

TEST(LogFilter, ChoosesTheVariableOnlyWhenItIsAValidFilter) {
  struct Case {
    std::optional<std::string_view> env;
    bool debug;
    std::string text;
    bool warns;
  } cases[] = {
      {std::nullopt, false, "info,GTK=error", false},
      {std::nullopt, true, "info,kavrel_client=debug,kavrel_client_lib=debug,kavrel_core=debug,GTK=error", true},
      {"", true, "info,kavrel_client=debug,kavrel_client_lib=debug,kavrel_core=debug,GTK=error", true},
      {"not a level", false, "info,GTK=error", false},
      {"warn,ENGINE=info", true, "warn,ENGINE=info", false},
      {"trace", false, "trace", true},
  };
  // An empty variable and an unparsable one both fall back to the default for the debug flag,
  // while a valid one wins even when that flag is set.
  for (const auto& c : cases) {
    auto choice = choose_filter(c.env, c.debug);
    EXPECT_EQ(choice.text, c.text) << c.env.value_or("<unset>");
    EXPECT_EQ(!choice.warning.empty(), c.warns) << c.env.value_or("<unset>");
  }
  auto debug = choose_filter(std::nullopt, true).warning;
  for (const char* target : {"kavrel_client=debug", "kavrel_client_lib=debug", "kavrel_core=debug"})
    EXPECT_NE(debug.find(target), std::string::npos) << debug;
  EXPECT_EQ(debug.find("GTK"), std::string::npos);  // the added cap never warns
  EXPECT_NE(choose_filter("trace", false).warning.find("all targets"), std::string::npos);
}

TEST(LogFolder, UsesTheStateFolder) {
  auto env = [](std::optional<std::string> state, std::optional<std::string> home) {
    kavrel::platform::PathEnv e;
    e.getenv = [=](std::string_view name) -> std::optional<std::string> {
      if (name == "XDG_STATE_HOME") return state;
      if (name == "HOME") return home;
      return std::nullopt;
    };
    // The second source of a home folder is silenced as well, so the last case has no home at all
    // on whatever machine runs it.
    e.passwd_home = [] { return std::optional<std::string>(); };
    return e;
  };
  EXPECT_EQ(default_log_dir(env("/s", "/h")), fs::path("/s/kavrel/logs"));
  // A relative state folder is ignored, and the path is built from the home folder instead.
  EXPECT_EQ(default_log_dir(env("relative", "/h")), fs::path("/h/.local/state/kavrel/logs"));
  EXPECT_EQ(default_log_dir(env(std::nullopt, std::nullopt)), fs::path("./kavrel/logs"));
}

// One test drives the process-wide log stream: set-up, daily files, pruning,
// the ceiling and the flush guard.
TEST(Logging, DailyFilesKeepSevenAndTheGuardFlushes) {
  auto dir = fresh_dir("daily");
  // Nine files of earlier days, created oldest first, one of them only
  // sharing the prefix; and a file of another name that is never touched.
  const char* old_files[] = {"kavrel.log.2026-01-01", "kavrel.log.2026-01-02", "kavrel.log-other",
                             "kavrel.log.2026-01-04", "kavrel.log.2026-01-05", "kavrel.log.2026-01-06",
                             "kavrel.log.2026-01-07", "kavrel.log.2026-01-08", "kavrel.log.2026-01-09"};
  for (const char* name : old_files) {
    std::ofstream(dir / name) << "old\n";
    std::this_thread::sleep_for(milliseconds(2));  // distinct creation times, not a timing check
  }
  std::ofstream(dir / "notes.txt") << "keep\n";

  // Starts at 23:59 UTC on 31 January; the 120 seconds added later make it 00:01 on 1 February. It
  // is atomic because the file writer reads it while the test changes it.
  std::atomic<std::int64_t> now{duration_cast<seconds>((sys_days{2026y / 1 / 31} + 23h + 59min).time_since_epoch()).count()};
  LoggingOptions options;
  options.dir = dir;
  // Captures the local clock value by reference, so logging must be done with it before this
  // function returns.
  options.clock = [&] { return system_clock::time_point(seconds(now.load())); };
  ASSERT_TRUE(init_logging(options).has_value());
  EXPECT_EQ(log_dir(), dir);

  KLOG_INFO("[TEST] first day");
  KLOG_DEBUG("[TEST] never written");
  kavrel::log::debug("[TEST] never written either");
  // The file writer reads the clock when it writes: let it write the first
  // day's lines before the clock passes midnight UTC.
  auto deadline = steady_clock::now() + seconds(10);
  while (read_all(dir / "kavrel.log.2026-01-31").find("first day") == std::string::npos &&
         steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(5));
  now += 120;
  KLOG_WARN("[TEST] second day");

  // The guard can be taken once; a second request comes back empty.
  auto guard = take_log_file_guard();
  ASSERT_TRUE(guard.has_value());
  EXPECT_FALSE(take_log_file_guard().has_value());
  guard.reset();  // drains the file writer

  // Seven files with the prefix remain: five old ones and the two written here. The one ending in
  // "-other" counts as a log file and went as third oldest, while notes.txt lacks the prefix and
  // stays.
  std::set<std::string> expected{"kavrel.log.2026-01-05", "kavrel.log.2026-01-06", "kavrel.log.2026-01-07", "kavrel.log.2026-01-08",
                                 "kavrel.log.2026-01-09", "kavrel.log.2026-01-31", "kavrel.log.2026-02-01",
                                 "notes.txt"};
  // On the second day's switch the oldest of the first pruning's survivors went too.
  EXPECT_EQ(names_in(dir), expected);

  std::string first = read_all(dir / "kavrel.log.2026-01-31");
  auto first_line = first.substr(0, first.find('\n'));
  EXPECT_NE(first_line.find(" INFO "), std::string::npos) << first;
  EXPECT_NE(first_line.find("Logging to file: \"" + dir.string() + "\""), std::string::npos) << first;
  EXPECT_NE(first.find("[TEST] first day"), std::string::npos);
  EXPECT_EQ(first.find("never written"), std::string::npos);
  EXPECT_EQ(first.find('\x1b'), std::string::npos);
  EXPECT_NE(read_all(dir / "kavrel.log.2026-02-01").find(" WARN "), std::string::npos);

  // With the guard gone, later lines no longer reach the file, though logging them is still
  // allowed.
  KLOG_ERROR("[TEST] after the guard");
  EXPECT_EQ(read_all(dir / "kavrel.log.2026-02-01").find("after the guard"), std::string::npos);
  kavrel::log::shutdown();
}

}  // namespace
