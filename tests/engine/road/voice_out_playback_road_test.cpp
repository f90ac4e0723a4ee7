// Voice out played by the engine itself (switched on with the "voice." operations, no host playback) for
// a translation session through the C interface, on a machine without a graphics processor: a private
// PulseAudio daemon with the player's headset and the virtual cable, real recognition, the stand-in
// cloud translating, and only this computer's Piper voice installed (English). The cable's monitor is
// recorded.
//
// - With voice out set to speak English, the player's line is spoken by the Piper voice into the cable.
// - A German translation, which no voice of this computer speaks (the engine's own playback has no
//   cloud voice), is said to be unavailable in German, not dropped in silence.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/audio/pulse_host.h"
#include "tests/runtimes/runtime_support.h"
#include "tests/support/common/build_doors.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/devcloud/devcloud_fixture.h"
#include "tests/support/engine_host/engine_host.h"
#include "tests/support/pulse/pulse_daemon.h"
#include "tests/support/pulse/tape.h"
#include "tests/support/road/road_fixture.h"
#include "tests/support/road/road_support.h"

namespace kavrel::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kLine = "I will defend the base until you come back.";
constexpr const char* kCable = "Kavrel Virtual Audio Cable";
constexpr const char* kCableMonitor = "kavrel_cable.monitor";

// The 10 ms windows of the recording from `from` (a sample index) whose level is above 0.01 RMS.
std::size_t loud_windows(const std::vector<float>& tape, std::size_t from) {
  constexpr std::size_t kWindow = Tape::kRate / 100;
  std::size_t loud = 0;
  for (std::size_t at = from; at + kWindow <= tape.size(); at += kWindow)
    loud += Tape::rms(tape, at, at + kWindow) > 0.01 ? 1 : 0;
  return loud;
}

class VoiceOutPlayback : public RoadTest {
 protected:
  // The engine reads where its files lie once per process: every test of the process shares one data
  // folder, with the road's recognition models and the Piper voice where the resource manager puts it.
  static void SetUpTestSuite() {
    auto made = TempDir::create("kavrel-voice-out-playback-");
    ASSERT_TRUE(made) << made.error();
    home = new RoadHome(std::move(*made));
    const auto piper = install_piper_voice(install_road_models(home->data_home()));
    ASSERT_TRUE(piper) << piper.error();
    fs::create_directories(home->path() / "speech");
    auto wav = test::write_speech_wav(kLine, home->path() / "speech");
    ASSERT_TRUE(wav) << wav.error();
    line = new fs::path(*wav);
  }
  static void TearDownTestSuite() {
    delete std::exchange(line, nullptr);
    delete std::exchange(home, nullptr);
  }

  void SetUp() override {
    ASSERT_NE(line, nullptr);
    ASSERT_NO_FATAL_FAILURE(start_pulse(true));
    audio = platform::audio::make_pulse_host(pulse->server());
    ASSERT_NO_FATAL_FAILURE(open_host());
    ASSERT_NO_FATAL_FAILURE(sign_in_player());

    // Voice out as a player switches it on for the engine to play: the cable installed and chosen.
    ASSERT_EQ(host->invoke("voice.install_driver").status, KAVREL_SDK_OK);
    const json device = {{"device", kCable}};
    ASSERT_EQ(host->invoke("voice.set_device", device.dump().c_str()).status, KAVREL_SDK_OK);
    // Each translation in its own language (the preferences of an earlier test are shared).
    ASSERT_EQ(host->invoke("voice.set_output_language", R"({"language":null})").status, KAVREL_SDK_OK);
    const auto on = host->invoke("voice.set_enabled", R"({"enabled":true})");
    ASSERT_EQ(on.status, KAVREL_SDK_OK) << on.last_error.value_or("");
    auto recording = Tape::record(*audio, kCableMonitor);
    ASSERT_TRUE(recording) << recording.error();
    tape = std::move(*recording);
  }

  void TearDown() override {
    tape.reset();
    audio.reset();
    RoadTest::TearDown();
  }

  // The player's English, translated into `native` for the others.
  void start_session(const std::string& native) {
    const json languages = {{"native", native}, {"mic_language", "en"}, {"desktop_language", "en"}};
    const json args = {{"mic_enabled", true}, {"desktop_enabled", false}, {"settings", {{"languages", languages}}}};
    auto r = host->invoke("session.start", args.dump().c_str());
    ASSERT_TRUE(r.out) << sdk->last_error_text().value_or("");
    session_running = true;
    ASSERT_TRUE(host->wait_for_events("pipeline-ready", 1, 60s));
  }

  // The first final translation of the microphone, once there is one.
  std::optional<json> final_translation() const {
    for (const auto& e : host->events_named("translation-result")) {
      json m = json::parse(e.payload).at("message");
      if (m.value("isFinal", false) && !m.value("translatedText", "").empty()) return m;
    }
    return std::nullopt;
  }
  std::vector<json> payloads(const std::string& name) const {
    std::vector<json> out;
    for (const auto& e : host->events_named(name)) out.push_back(json::parse(e.payload));
    return out;
  }

  static inline RoadHome* home = nullptr;
  static inline fs::path* line = nullptr;
  std::shared_ptr<platform::audio::Host> audio;
  std::unique_ptr<Tape> tape;
};

TEST_F(VoiceOutPlayback, AnEnglishLineIsSpokenIntoTheCableByThisComputersVoice) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  // Voice out speaks English while the conversation is translated into German: each final is
  // translated into English for the voice.
  ASSERT_EQ(host->invoke("voice.set_output_language", R"({"language":"en"})").status, KAVREL_SDK_OK);
  start_session("de");
  ASSERT_TRUE(pulse->play("headset", *line));
  // What the cable carries from the final on: the voice speaks after it, never the player's own line.
  ASSERT_TRUE(wait_until([&] { return final_translation().has_value(); }, 90s));
  const std::size_t from = tape->size();
  ASSERT_TRUE(wait_until([&] { return !payloads("voice-out-speaking").empty(); }, 90s));
  const json speaking = payloads("voice-out-speaking").front();
  EXPECT_EQ(speaking.value("lang", ""), "en") << speaking.dump();
  const std::string text = speaking.value("text", "");
  // Natural speech runs at 40 to 120 ms a character; voice out speaks at 1.3 times the pace.
  const double expected = 4.0 * static_cast<double>(text.size()) / 1.3;
  ASSERT_TRUE(wait_until([&] { return static_cast<double>(loud_windows(tape->copy(), from)) >= expected; }, 30s))
      << "speech on the cable for " << loud_windows(tape->copy(), from) << " windows of 10 ms: \"" << text << "\"";
  EXPECT_GT(speaking.value("durationMs", 0), 1000) << speaking.dump();
  EXPECT_TRUE(payloads("tts-language-unavailable").empty());
}

TEST_F(VoiceOutPlayback, AGermanTranslationThatNoVoiceHereSpeaksIsSaidUnavailable) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  start_session("de");
  ASSERT_TRUE(pulse->play("headset", *line));
  ASSERT_TRUE(wait_until([&] { return final_translation().has_value(); }, 90s));
  const std::size_t from = tape->size();
  ASSERT_TRUE(wait_until([&] { return !payloads("tts-language-unavailable").empty(); }, 90s));
  EXPECT_EQ(final_translation()->value("targetLanguage", ""), "de");
  for (const json& e : payloads("tts-language-unavailable")) EXPECT_EQ(e, (json{{"lang", "de"}}));
  const json status = json::parse(host->invoke("voice.status").out.value_or("{}"));
  EXPECT_EQ(status.value("spoken", 1), 0) << status.dump();
  EXPECT_GE(status.value("skipped", 0), 1) << status.dump();
  EXPECT_TRUE(payloads("voice-out-speaking").empty());
  EXPECT_EQ(loud_windows(tape->copy(), from), 0U) << "nothing reached the cable";
}

}  // namespace
}  // namespace kavrel::testing
