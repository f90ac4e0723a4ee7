// What the log of a newcomer's first session says about models, in the real application against
// the stand-in serving the make-run catalogue, from an empty data folder: the start fetches the
// recognizer, the game's sentence and the player's own come out translated; the next start loads
// the recognizer fetched the day before; and then the log of both is read as the reader of a bug
// report reads it.
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/client/app/player_session.h"
#include "tests/support/common/build_doors.h"

namespace kavrel::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The lines of `log` that hold `text`.
std::vector<std::string> lines_naming(std::string_view log, std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string_view line = log.substr(at, end - at);
    if (line.find(text) != std::string_view::npos) out.emplace_back(line);
    at = end + 1;
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// The log of each start of the application, in order (each begins where the logging starts).
std::vector<std::string_view> runs_of(std::string_view log) {
  constexpr std::string_view kStart = "Logging to file: ";
  std::vector<std::string_view> runs;
  std::size_t at = log.find(kStart);
  while (at != std::string_view::npos) {
    const std::size_t next = log.find(kStart, at + kStart.size());
    runs.push_back(log.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    at = next;
  }
  return runs;
}

class SessionLog : public PlayerSession {
 protected:
  SessionLog() {
    preinstalled_models_ = false;
    shot_prefix_ = "session-log-";
  }
  void start_cloud() override { serve_make_run_catalogue(); }

  // Waits until the log of the application's latest start holds `text`: the engine's lines reach
  // the file through the application's log writer, some time after what they tell has happened.
  bool wait_for_line(std::string_view text, std::chrono::milliseconds bound = 120s) const {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      const std::string log = apps_->log_text();
      const std::vector<std::string_view> runs = runs_of(log);
      if (!runs.empty() && runs.back().find(text) != std::string_view::npos) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
  }
};

TEST_F(SessionLog, AFreshSessionsLogNamesOnlyTheModelsItLoads) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  pid_t app = start_app("log");
  ASSERT_FALSE(HasFatalFailure());
  std::string mic_id;
  std::string desktop_id;
  walk_onboarding("1-", mic_id, desktop_id);
  ASSERT_FALSE(HasFatalFailure());

  eval(R"(
      window.__events = [];
      for (const name of ['pipeline-ready', 'pipeline-start-error', 'pipeline-init-error'])
        window.__KAVREL_IPC__.listen(name, e => window.__events.push({name: e.event, payload: e.payload}));
      return true)");
  click(".start-btn");
  ASSERT_TRUE(until("return window.__events.length > 0", 180s)) << apps_->log_text();
  ASSERT_EQ(eval("return window.__events.filter(e => e.name !== 'pipeline-ready')"), json::array())
      << apps_->log_text();
  json entries;
  hear_the_game_then_the_player(entries);
  ASSERT_FALSE(HasFatalFailure());
  shot("2-translated");
  // The model it loads is the one named for the streams.
  EXPECT_TRUE(wait_for_line("Preloaded recognizer for stream 0 with model: whisper_tiny")) << apps_->log_text();
  EXPECT_TRUE(wait_for_line("Pipeline ASR model selection updated: mic=whisper_tiny"))
      << joined(lines_naming(apps_->log_text(), "Pipeline ASR model selection updated"));
  quit(app);
  ASSERT_FALSE(HasFatalFailure());

  // The next day: the start-up loads the Whisper model downloaded yesterday, and says so. (It is let
  // finish before the quit: loading two recognizers on a busy machine can take minutes.)
  app = start_app("log-again");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(wait_for_line("Eagerly initializing pipeline at app startup with ASR=whisper_tiny,"))
      << joined(lines_naming(apps_->log_text(), "Eagerly initializing pipeline"));
  EXPECT_TRUE(wait_for_line("Pipeline ASR model selection updated: mic=whisper_tiny"))
      << joined(lines_naming(apps_->log_text(), "Pipeline ASR model selection updated"));
  EXPECT_TRUE(wait_for_line("Pipeline initialized successfully at startup", 600s)) << apps_->log_text();
  quit(app);
  ASSERT_FALSE(HasFatalFailure());

  // The reader of the log is sent after the models the sessions run and no other: the day's log
  // of both starts, both lanes running Whisper tiny and the stand-in translating, names no other
  // recognizer or translator, no way of decoding this session never took (the cloud-first route
  // with a local encoder, a local decoder) and no execution provider this runtime lacks; not even in
  // a note that it is not there.
  const std::string log = apps_->log_text();
  // Kept in the build tree beside the screenshots, for the reader of a failure.
  std::ofstream(stdfs::path(KAVREL_BINARY_DIR) / (shot_prefix_ + "day.log")) << log;
  const std::vector<std::string_view> runs = runs_of(log);
  EXPECT_EQ(runs.size(), 2U);
  std::string lower = log;
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* never : {"zipformer", "fast_conformer", "fast-conformer", "parakeet", "qwen", "madlad", "directml",
                            "[asr] cloud-first", "local decoder", "encoder only"}) {
    SCOPED_TRACE(never);
    EXPECT_EQ(joined(lines_naming(lower, never)), "");
  }
  // The recognizer it names is the one it loads, on both lanes.
  for (const std::string_view run : runs) {
    EXPECT_FALSE(lines_naming(run, "Pipeline ASR model selection updated: mic=whisper_tiny_en, desktop=whisper_tiny_en")
                     .empty())
        << run;
  }
  // The confidence gate names the decoder family that heard the line.
  EXPECT_EQ(joined(lines_naming(log, "model=transducer")), "");
  // A model not there yet is no failure of the start-up either.
  for (const char* failure : {"Failed to preload recognizer", "Model files not found", "no model could be loaded"})
    EXPECT_EQ(joined(lines_naming(log, failure)), "");
}

}  // namespace
}  // namespace kavrel::testing
