// What the log of a newcomer's first session says about models, in the real application against
// the stand-in serving the make-run catalogue, from an empty data folder: the start fetches the
// recognizer, the game's sentence and the player's own come out translated, and then the log is
// read as the reader of a bug report reads it.
#include <signal.h>

#include <chrono>
#include <string>
#include <string_view>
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
std::vector<std::string> lines_naming(const std::string& log, std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + at, end - at);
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

class SessionLog : public PlayerSession {
 protected:
  SessionLog() {
    preinstalled_models_ = false;
    shot_prefix_ = "session-log-";
  }
  void start_cloud() override { serve_make_run_catalogue(); }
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
  quit(app);

  // The reader of the log is sent after the models the session runs and no other: a model it does
  // not load appears at most once, in a note that says it is not there, never in a warning.
  const std::string log = apps_->log_text();
  for (const char* absent : {"streaming_zipformer_en_int8", "tts/qwen3-tts-0_6b"}) {
    SCOPED_TRACE(absent);
    const std::vector<std::string> naming = lines_naming(log, absent);
    EXPECT_LE(naming.size(), 1U) << joined(naming);
    for (const std::string& line : naming) {
      EXPECT_NE(line.find(" INFO "), std::string::npos) << line;
      EXPECT_TRUE(line.find("not installed") != std::string::npos ||
                  line.find("no model files installed") != std::string::npos ||
                  line.find("not in the catalogue") != std::string::npos)
          << line;
    }
  }
  // A model not there yet is no failure of the start-up either.
  for (const char* failure : {"Failed to preload recognizer", "Model files not found", "no model could be loaded"})
    EXPECT_EQ(joined(lines_naming(log, failure)), "");
  // The model it loads is the one named for the streams.
  EXPECT_FALSE(lines_naming(log, "Preloaded recognizer for stream 0 with model: whisper_tiny").empty());
  EXPECT_FALSE(lines_naming(log, "Pipeline ASR model selection updated: mic=whisper_tiny").empty())
      << joined(lines_naming(log, "Pipeline ASR model selection updated"));
}

}  // namespace
}  // namespace kavrel::testing
