// Where an utterance ends and what becomes of it, through the C interface on a host-fed session
// that hears with the real whisper-tiny behind the real voice gate, translated by the stand-in: a
// sentence with a comma's pause is one final and one line, translated whole, even where Whisper
// ends its first clause with a full stop; a voiced utterance that the recognizer gives no words
// for ends in a line saying that speech was heard, and the log names it (its length and its lane).

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/runtimes/runtime_support.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/devcloud/devcloud_fixture.h"
#include "tests/support/engine_host/engine_host.h"
#include "tests/support/road/road_fixture.h"
#include "tests/support/road/road_support.h"

namespace kavrel::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& done, std::chrono::seconds within = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class UtteranceEnd : public RoadTest {
 protected:
  void SetUp() override {
    auto made = TempDir::create("kavrel-utterance-end-");
    ASSERT_TRUE(made) << made.error();
    home.emplace(std::move(*made));
    const auto installed = install_whisper_road_models(home->data_home());
    ASSERT_TRUE(installed) << installed.error();
    ASSERT_NO_FATAL_FAILURE(open_host());
    ASSERT_NO_FATAL_FAILURE(sign_in_player());
    // English heard on both lanes, translated into German.
    KavrelSdkSessionConfig config{"de", "en", "en", "gaming", "en", 0, 0, nullptr, nullptr};
    ASSERT_EQ(sdk->session_start(host->engine(), &config, &session), KAVREL_SDK_OK)
        << sdk->last_error_text().value_or("");
  }
  void TearDown() override {
    if (session != nullptr) {
      sdk->session_stop(session);
      sdk->session_destroy(session);
    }
    RoadTest::TearDown();
  }

  // The "asr-result" finals of stream 1 so far.
  std::vector<json> desktop_finals() const {
    std::vector<json> out;
    for (const auto& e : host->events_named("asr-result")) {
      const json payload = json::parse(e.payload);
      if (payload.contains("Final") && payload["Final"].value("stream_id", -1) == 1) out.push_back(payload["Final"]);
    }
    return out;
  }
  // The lines of `utterance` as the application keeps them: one per "translation-result" message
  // id, less those a "retract-messages" took back.
  std::set<std::string> lines_of(const std::string& utterance) const {
    std::set<std::string> ids;
    for (const auto& e : host->events()) {
      if (e.name == "retract-messages") {
        const std::string target = json::parse(e.payload).value("message_id", "");
        if (target == utterance) ids.clear();
        ids.erase(target);
      } else if (e.name == "translation-result") {
        const json m = json::parse(e.payload).at("message");
        if (m.value("utteranceId", "") == utterance) ids.insert(m.value("id", ""));
      }
    }
    return ids;
  }

  std::optional<RoadHome> home;
  KavrelSdkSession* session = nullptr;
};

// Sentences with a comma, spoken by espeak-ng with its short pause there: each is one final, and
// one line translated whole, although whisper-tiny hears some of these pauses as a full stop
// ("I will go first. Follow me"), which cut the sentence into two lines translated apart.
TEST_F(UtteranceEnd, ASentenceWithACommaPauseIsOneFinalAndOneLine) {
  const char* sentences[] = {"I will go first, follow me", "The storm is closing, run to the center",
                             "Nice shot, that was amazing"};
  for (const char* sentence : sentences) {
    SCOPED_TRACE(sentence);
    const std::size_t before = desktop_finals().size();
    ASSERT_EQ(push_in_real_time(*sdk, session, spoken(sentence, 2500ms)), KAVREL_SDK_OK);
    std::vector<json> finals;
    ASSERT_TRUE(wait_until([&] {
      finals = desktop_finals();
      return finals.size() > before && !lines_of(finals.back().value("utterance_id", "")).empty();
    }));
    ASSERT_EQ(finals.size(), before + 1) << "one final for the sentence: " << finals.back().dump();
    const std::string utterance = finals.back().value("utterance_id", "");
    // The final's translation comes with the final; wait for its line to settle.
    std::this_thread::sleep_for(500ms);
    const std::set<std::string> lines = lines_of(utterance);
    EXPECT_EQ(lines.size(), 1U) << "one line for \"" << finals.back().value("text", "") << "\"";
  }
}

// A hummed "mmm" is voice to the voice gate and no words to Whisper. Whether Whisper writes no
// text at all or only a filler such as "Hmm", the utterance ends in one line without words, held
// back (the page says speech was heard but not clearly enough to show), never in the filler's
// words, and the log names that utterance on the desktop lane and says why it has none.
TEST_F(UtteranceEnd, AVoicedUtteranceWithoutWordsEndsInALineSayingSpeechWasHeard) {
  ASSERT_EQ(push_in_real_time(*sdk, session, spoken("mmmmmmmmmmmm", 2s)), KAVREL_SDK_OK);
  const std::string named_line = " s voiced utterance on stream 1 (desktop)";
  ASSERT_TRUE(host->wait_for_log(named_line, 30s)) << "the utterance left without words is named";
  ASSERT_TRUE(host->wait_for_events("translation-result", 1, 30s)) << "the utterance ends in a line";
  std::size_t named = 0;
  for (const auto& l : host->logs()) {
    if (l.message.find(named_line) == std::string::npos) continue;
    ++named;
    EXPECT_NE(l.message.find("its line says that speech was heard"), std::string::npos) << l.message;
    EXPECT_EQ(l.message.find("no line is shown"), std::string::npos) << l.message;
  }
  EXPECT_GE(named, 1U) << "the utterance is named in the log";
  const auto lines = host->events_named("translation-result");
  ASSERT_EQ(lines.size(), 1U);
  const json m = json::parse(lines[0].payload).at("message");
  EXPECT_EQ(m.value("translationError", ""), "held_back") << m.dump();
  EXPECT_EQ(m.value("originalText", ""), "") << "no words of it: " << m.dump();
  EXPECT_TRUE(m.value("isFinal", false)) << m.dump();
}

}  // namespace
}  // namespace kavrel::testing
