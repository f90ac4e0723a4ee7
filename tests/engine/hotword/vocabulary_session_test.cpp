// The player's vocabulary on a running session of the real whisper-tiny, through
// the C interface as the application drives it: a host-fed English lane hears an
// espeak-ng sentence with a game name wrong, the player adds the name
// ("vocabulary.add", then "asr.refresh_biasing"), and the same sentence comes out
// with the name once the lane's recognizer holds the new words.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/runtimes/runtime_support.h"
#include "tests/support/road/road_fixture.h"
#include "tests/support/road/road_support.h"

namespace kavrel::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// whisper-tiny hears espeak-ng's "Mordekaiser" as other words ("more decaying the") unless the
// name is in its prompt; with it, the name comes out whatever the utterance's exact start and
// however loaded the machine (the rest of this robotic sentence varies: "first turret sin mid",
// "faster it's in mid", "first of its admit"). "Heimerdinger" was not: with the final's padding the prompted decode
// heard "Hi mydinger" in about half the runs.
constexpr const char* kSentence = "Mordekaiser has turrets in mid.";
constexpr const char* kName = "Mordekaiser";

class VocabularySession : public RoadTest {
 protected:
  void SetUp() override {
    auto made = TempDir::create("kavrel-vocabulary-");
    ASSERT_TRUE(made) << made.error();
    home.emplace(std::move(*made));
    // An installation holding whisper-tiny as the only English recognizer, and the voice-activity models.
    const auto installed = install_whisper_road_models(home->data_home());
    ASSERT_TRUE(installed) << installed.error();
    install_ten_vad(home->data_home());
    ASSERT_NO_FATAL_FAILURE(open_host());
  }

  // The sentence pushed into the running session; the text of the final it gave.
  std::string heard(KavrelSdkSession* session) {
    host->clear();
    auto speech = speech_then_silence(kSentence, home->path(), 2s);
    EXPECT_TRUE(speech) << speech.error();
    if (!speech) return {};
    speech->insert(speech->begin(), 16000 / 4, 0.0f);
    EXPECT_EQ(push_in_real_time(*sdk, session, *speech), KAVREL_SDK_OK);
    EXPECT_TRUE(host->wait_for_log("Sentence finalized", 30s));
    // The final's event follows the log line that the sentence ended: wait for it.
    const auto final_text = [&]() -> std::optional<std::string> {
      std::optional<std::string> text;
      for (const auto& e : host->events_named("asr-result")) {
        const json payload = json::parse(e.payload);
        if (payload.contains("Final")) text = payload["Final"].value("text", "");
      }
      return text;
    };
    for (std::size_t seen = host->events_named("asr-result").size(); !final_text();) {
      if (!host->wait_for_events("asr-result", ++seen, 30s)) break;
    }
    EXPECT_TRUE(final_text()) << "no final after the sentence";
    return final_text().value_or("");
  }

  std::optional<RoadHome> home;
};

TEST_F(VocabularySession, AGameNameInThePlayersVocabularyIsHeardOnTheRunningLane) {
  ASSERT_EQ(host->create(), KAVREL_SDK_OK);
  const json dict_dir = {{"dict_dir", (home->path() / "hotwords").string()}};
  const auto init = host->invoke("hotword.initialize", dict_dir.dump().c_str());
  ASSERT_EQ(init.status, KAVREL_SDK_OK) << init.last_error.value_or("");
  KavrelSdkSessionConfig config{"ja", "en", "en", "gaming", "en", 0, 1, nullptr, nullptr};
  KavrelSdkSession* session = nullptr;
  ASSERT_EQ(sdk->session_start(host->engine(), &config, &session), KAVREL_SDK_OK)
      << sdk->last_error_text().value_or("");

  const std::string plain = heard(session);
  ::testing::Test::RecordProperty("heard_without", plain);
  ASSERT_FALSE(plain.empty());
  ASSERT_EQ(plain.find(kName), std::string::npos) << "whisper-tiny already hears the name: " << plain;

  // What the refresh logs from here on is the rebuild's.
  host->clear();
  const json word = {{"phrase", kName}};
  const auto added = host->invoke("vocabulary.add", word.dump().c_str());
  ASSERT_EQ(added.status, KAVREL_SDK_OK) << added.last_error.value_or("");
  const json refresh = {{"reason", "vocabulary changed"}};
  const auto refreshed = host->invoke("asr.refresh_biasing", refresh.dump().c_str());
  ASSERT_EQ(refreshed.status, KAVREL_SDK_OK) << refreshed.last_error.value_or("");
  // The lane's recognizer is rebuilt beside the running session with the player's word in its
  // prompt, and swapped in between two utterances: the next sentence is the first it hears.
  EXPECT_TRUE(host->wait_for_log("[HOTWORD] Prompting Whisper with the hotwords for en", 30s));
  EXPECT_TRUE(host->wait_for_log("[ASR] Background swap committed for stream 1 -> whisper_tiny_en", 60s));

  const std::string biased = heard(session);
  ::testing::Test::RecordProperty("heard_with", biased);
  EXPECT_NE(biased.find(kName), std::string::npos) << biased;
  // The rest of the sentence is still heard beside the name, however whisper-tiny hears its words.
  EXPECT_GE(kavrel::test::words_of(biased).size(), 3U) << biased;

  // The player's word is never written to the log.
  for (const auto& line : host->logs()) EXPECT_EQ(line.message.find(kName), std::string::npos) << line.message;

  EXPECT_EQ(sdk->session_stop(session), KAVREL_SDK_OK);
  sdk->session_destroy(session);
}

}  // namespace
}  // namespace kavrel::testing
