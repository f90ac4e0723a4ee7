/*
 * Checks which lines reach callback and stderr sinks, and how callbacks behave when they are
 * added, removed or re-entered while logging goes on. Most tests install a Collector, log a few
 * lines and compare what take() returns. Filter, sinks and environment variables are shared by the
 * whole process, so TearDown shuts the log down and clears the filter variable after each test.
 */
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log/filter.h"
#include "core/log/init.h"
#include "core/log/log.h"

namespace kavrel::log {
namespace {

using Line = std::pair<Level, std::string>;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// Gathers lines under a mutex, since the callback may run on several logging threads at once. The
// callback holds a pointer to this object, so the Collector must stay in place for as long as
// lines can still reach it.
struct Collector {
  std::mutex mutex;
  std::vector<Line> lines;
  LineCallback callback() {
    return [this](Level level, std::string_view text) {
      std::lock_guard lock(mutex);
      lines.emplace_back(level, std::string(text));
    };
  }
  std::vector<Line> take() {
    std::lock_guard lock(mutex);
    // Leaves an empty list behind, so each call returns only the lines received since the previous
    // one.
    return std::exchange(lines, {});
  }
};

constexpr const char* kVar = "KAVREL_TEST_LOG";

class LogSinks : public ::testing::Test {
 protected:
  void TearDown() override {
    shutdown();
    ::unsetenv(kVar);
  }
  // Sets the filter variable (nullptr: unset) and installs `collector` only.
  void start(const char* filter, Collector& collector) {
    if (filter) ::setenv(kVar, filter, 1); else ::unsetenv(kVar);
    LogOptions options;
    options.filter_env = kVar;
    options.to_stderr = false;
    options.callback = collector.callback();
    ASSERT_TRUE(init(options).has_value());
  }
};

TEST_F(LogSinks, FilterFromEnvironmentAndFallbackWithOneWarning) {
  struct Case {
    const char* env;
    bool warns;
    bool debug_passes;
  };
  // A malformed entry discards the whole value, not just that entry: "debug,=x" falls back to
  // info, so the debug line is refused even though its first part is valid. An unset or empty
  // variable gives info without a warning.
  const Case cases[] = {
      {nullptr, false, false}, {"", false, false},         {"debug", false, true},
      {"loud", true, false},   {"info,TTS=??", true, false}, {"debug,=x", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    Collector collector;
    start(c.env, collector);
    // Takes the setup output away first, so that the later count covers only the two lines logged
    // below.
    auto setup = collector.take();
    if (c.warns) {
      ASSERT_EQ(setup.size(), 1u);
      EXPECT_EQ(setup[0].first, Level::warn);
      EXPECT_THAT(setup[0].second, HasSubstr(std::string("ignoring ") + kVar + "=\"" + c.env + "\""));
      EXPECT_THAT(setup[0].second, HasSubstr("using \"info\""));
    } else {
      EXPECT_TRUE(setup.empty());
    }
    info("[APP] info line");
    debug("[APP] debug line");
    auto lines = collector.take();
    EXPECT_EQ(lines.size(), c.debug_passes ? 2u : 1u);
    // The collector dies at the end of this pass, so its sink has to be gone before then.
    shutdown();
  }
}

TEST_F(LogSinks, PerTagLevels) {
  Collector collector;
  start("warn,TTS=debug,OBS-BRIDGE=trace", collector);
  info("[TTS] a");
  debug("[TTS] b");
  trace("[TTS] c");
  info("[ENGINE] d");
  warn("[ENGINE] e");
  trace("[OBS-BRIDGE] f {}", 1);
  info("untagged g");
  error("untagged h");
  // Tags match without regard to case: "[tts]" gets the TTS level, while the text is delivered as
  // written. The AUTH line below has no entry of its own and falls under the default, warn, which
  // refuses info.
  write(Level::debug, "[tts] i");
  write(Level::info, "[AUTH] j");
  EXPECT_THAT(collector.take(),
              ElementsAre(Pair(Level::info, "[TTS] a"), Pair(Level::debug, "[TTS] b"), Pair(Level::warn, "[ENGINE] e"),
                          Pair(Level::trace, "[OBS-BRIDGE] f 1"), Pair(Level::error, "untagged h"),
                          Pair(Level::debug, "[tts] i")));
}

TEST_F(LogSinks, MacroArgumentsAreNotEvaluatedForRefusedLines) {
  Collector collector;
  start("info", collector);
  int calls = 0;
  auto costly = [&] { return ++calls; };
  // The argument has a side effect, so the counter shows whether the macro tested the level before
  // evaluating it.
  KLOG_DEBUG("[ENGINE] value {}", costly());
  EXPECT_EQ(calls, 0);
  KLOG_INFO("[ENGINE] value {}", costly());
  KLOG_WARN("[ENGINE] no arguments");
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(collector.take(), ElementsAre(Pair(Level::info, "[ENGINE] value 1"),
                                            Pair(Level::warn, "[ENGINE] no arguments")));
}

TEST_F(LogSinks, CallbackReceivesExactlyTheLinesAtItsLevel) {
  Collector all;
  start("trace", all);
  Collector severe;
  CallbackHandle handle = add_callback_sink(severe.callback(), Level::warn);
  error("[ENGINE] e {}", 1);
  warn("[ENGINE] w");
  info("[ENGINE] i");
  debug("[ENGINE] d");
  trace("[ENGINE] t");
  EXPECT_THAT(severe.take(), ElementsAre(Pair(Level::error, "[ENGINE] e 1"), Pair(Level::warn, "[ENGINE] w")));
  EXPECT_EQ(all.take().size(), 5u);

  handle.reset();
  error("[ENGINE] after removal");
  EXPECT_TRUE(severe.take().empty());
  EXPECT_EQ(all.take().size(), 1u);
}

TEST_F(LogSinks, CallbacksWorkWithoutInitAndOutliveShutdown) {
  set_filter(*parse_filter("info"));
  Collector collector;
  auto handle = add_callback_sink(collector.callback());
  info("[ENGINE] before init");
  shutdown();
  info("[ENGINE] after shutdown");
  EXPECT_EQ(collector.take().size(), 2u);
}

// Two hazards at once: logging from inside a callback must not call callbacks again, and a
// callback that removes itself must not wait for its own call to end. The echoed line therefore
// never appears in `outer`, and the second line finds `self` gone, leaving calls at 1.
TEST_F(LogSinks, CallbackMayLogAndRemoveItselfWithoutDeadlock) {
  set_filter(*parse_filter("info"));
  Collector outer;
  auto outer_handle = add_callback_sink(outer.callback());
  CallbackHandle self;
  int calls = 0;
  self = add_callback_sink([&](Level, std::string_view) {
    ++calls;
    info("[HOST] echoed from a callback");  // reaches the other sinks, not callbacks again
    self.reset();
  });
  info("[ENGINE] first");
  info("[ENGINE] second");
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(outer.take(), ElementsAre(Pair(Level::info, "[ENGINE] first"), Pair(Level::info, "[ENGINE] second")));
}

// Once reset() returns, the owner may destroy what the callback uses, so removal has to block
// while another thread is inside it. The callback is held on `release` while a second thread tries
// to remove it.
TEST_F(LogSinks, RemovalWaitsForACallInProgress) {
  set_filter(*parse_filter("info"));
  std::atomic<bool> entered{false}, release{false}, finished{false}, removed{false};
  auto handle = add_callback_sink([&](Level, std::string_view) {
    entered = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  std::thread logger([] { info("[ENGINE] slow host"); });
  while (!entered) std::this_thread::yield();
  std::thread remover([&] {
    handle.reset();
    removed = true;
    EXPECT_TRUE(finished.load());  // the callback had returned before removal did
  });
  // Gives the remover time to reach reset(). If it is slower than this, the check below still
  // passes, so a slow machine cannot cause a false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(removed.load());
  release = true;
  logger.join();
  remover.join();
  EXPECT_TRUE(removed.load());
}

TEST_F(LogSinks, ThreadSafetySmoke) {
  Collector collector;
  start("info", collector);
  constexpr int kThreads = 8, kLines = 2000;
  std::atomic<bool> stop{false};
  // Churn: callbacks come and go and the filter is replaced while others log.
  std::thread churn([&] {
    // Both filters let info lines with a [T<n>] tag through, so replacing one with the other must
    // not lose a line.
    const Filter a = *parse_filter("info"), b = *parse_filter("trace,TTS=debug");
    for (int i = 0; !stop; ++i) {
      auto h = add_callback_sink([](Level, std::string_view) {});
      set_filter(i % 2 ? a : b);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) info("[T{}] line {}", t, i);
    });
  for (auto& th : threads) th.join();
  // Set only after the writers have joined, so the churn lasts for the whole run.
  stop = true;
  churn.join();

  auto lines = collector.take();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const auto& [level, text] : lines) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(text.c_str(), "[T%d] line %d", &t, &i), 2) << text;
    // sscanf ignores whatever follows the second number; rebuilding the text catches lines that
    // were cut or run together.
    ASSERT_EQ(text, "[T" + std::to_string(t) + "] line " + std::to_string(i));
    ASSERT_EQ(i, next[t]++) << "lines of one thread arrive in order";
  }
}

TEST_F(LogSinks, StderrColourFollowsNoColor) {
  struct Case {
    const char* no_color;
    bool coloured;
  };
  // NO_COLOR overrides even ColorMode::always, but only when it is not empty.
  for (const Case c : {Case{"1", false}, Case{"", true}, Case{nullptr, true}}) {
    SCOPED_TRACE(c.no_color ? c.no_color : "(unset)");
    if (c.no_color) ::setenv("NO_COLOR", c.no_color, 1); else ::unsetenv("NO_COLOR");
    ::unsetenv(kVar);
    LogOptions options;
    options.filter_env = kVar;
    options.color = ColorMode::always;
    ASSERT_TRUE(init(options).has_value());
    ::testing::internal::CaptureStderr();
    warn("[ENGINE] coloured? {}", 42);
    std::string out = ::testing::internal::GetCapturedStderr();
    shutdown();
    EXPECT_THAT(out, HasSubstr("[ENGINE] coloured? 42"));
    EXPECT_EQ(out.find("\x1b[") != std::string::npos, c.coloured) << out;
    // The escape groups may be absent, so one pattern fits both plain and coloured output. Unlike
    // the file layout, no number stands between the level and the tag.
    static const std::regex layout(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (\x1b\[[0-9;]*m)* WARN(\x1b\[[0-9;]*m)* \[ENGINE\] coloured\? 42\n)");
    EXPECT_TRUE(std::regex_match(out, layout)) << out;
  }
  ::unsetenv("NO_COLOR");
}

}  // namespace
}  // namespace kavrel::log
