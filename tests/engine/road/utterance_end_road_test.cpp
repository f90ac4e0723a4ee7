// Where an utterance ends and what becomes of it, through the C interface on a host-fed session
// that hears with the real whisper-tiny behind the real voice gate, translated by the stand-in: a
// voiced utterance that the recognizer gives no words for makes no line, and the log names it (its
// length and its lane) and says why.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/runtimes/runtime_support.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/devcloud/devcloud_fixture.h"
#include "tests/support/engine_host/engine_host.h"
#include "tests/support/road/road_fixture.h"
#include "tests/support/road/road_support.h"

namespace kavrel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 16000;

std::vector<float> silence(std::chrono::milliseconds length) {
  return std::vector<float>(static_cast<std::size_t>(length.count()) * kRate / 1000, 0.0F);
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

  // espeak-ng's `text` at 16 kHz, after a third of a second of quiet and followed by `after` of it.
  std::vector<float> spoken(const std::string& text, std::chrono::milliseconds after) {
    const fs::path dir = home->path() / ("speech-" + std::to_string(made++));
    fs::create_directories(dir);
    std::vector<float> out = silence(330ms);
    auto speech = kavrel::test::synthesize_speech(text, dir);
    EXPECT_TRUE(speech) << speech.error();
    if (speech) out.insert(out.end(), speech->begin(), speech->end());
    const auto tail = silence(after);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  }

  std::optional<RoadHome> home;
  KavrelSdkSession* session = nullptr;
  int made = 0;
};

// A hummed "mmm" is voice to the voice gate and no words to Whisper (no text at all, or only a
// filler such as "Hmm"): no line comes of it, and one log line names that utterance on the desktop
// lane and says why it has none.
TEST_F(UtteranceEnd, AVoicedUtteranceWithoutWordsIsNamedInTheLog) {
  ASSERT_EQ(push_in_real_time(*sdk, session, spoken("mmmmmmmmmmmm", 2s)), KAVREL_SDK_OK);
  const std::string named_line = " s voiced utterance on stream 1 (desktop)";
  ASSERT_TRUE(host->wait_for_log(named_line, 30s)) << "the utterance left without words is named";
  std::size_t named = 0;
  for (const auto& l : host->logs()) {
    if (l.message.find(named_line) == std::string::npos) continue;
    ++named;
    EXPECT_NE(l.message.find("no line is shown for it"), std::string::npos) << l.message;
  }
  EXPECT_EQ(named, 1U) << "one utterance, one line in the log";
  EXPECT_TRUE(host->events_named("translation-result").empty()) << "nothing to translate";
}

}  // namespace
}  // namespace kavrel::testing
