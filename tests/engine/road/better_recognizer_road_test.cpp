// A larger recognizer installed while a session runs, through the C interface on the real models:
// the session hears with whisper-tiny; whisper-base's folder appears while a sentence is being
// said; that sentence is still decoded whole by tiny, and the next one by base, without a stop and
// a start. Once on a session the host feeds, once on one that captures the game's audio itself
// from a private PulseAudio daemon.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/runtimes/runtime_support.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/engine_host/engine_host.h"
#include "tests/support/pulse/pulse_daemon.h"
#include "tests/support/road/road_fixture.h"
#include "tests/support/road/road_support.h"

namespace kavrel::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int kDesktop = 1;
constexpr const char* kFirst = "We need backup at the north tower.";
// Long enough that the new folder is seen, and its model built, while it is still being said.
constexpr const char* kLong =
    "The enemy team is pushing the middle lane right now and we need backup at the north tower.";
constexpr const char* kLast = "The enemy is coming from the left side.";

fs::path real_whisper_base() { return test::deps_path("real-models/whisper-base"); }

// Whether `heard` is what was `said`, half its words wrong at most.
bool says(std::string_view heard, std::string_view said) {
  const std::vector<std::string> words = test::words_of(said);
  return 2 * word_distance(words, test::words_of(heard)) <= words.size();
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The scratch home with whisper-tiny installed, and what the tests read of the host's record.
class UpgradeRoad : public RoadTest {
 protected:
  void install_tiny() {
    if (!fs::is_regular_file(real_whisper_base() / "encoder.onnx")) {
      GTEST_FAIL() << "The converted whisper-base is missing at " << real_whisper_base().string()
                   << ": run scripts/bootstrap (it links the real models into " << test::deps_path("real-models").string()
                   << ")";
    }
    auto made = TempDir::create("kavrel-better-recognizer-");
    ASSERT_TRUE(made) << made.error();
    home.emplace(std::move(*made));
    const auto installed = install_whisper_road_models(home->data_home());
    ASSERT_TRUE(installed) << installed.error();
    asr_folder = installed->parent_path();
  }
  // whisper-base's folder where an install leaves it.
  void install_base() const {
    fs::create_directory_symlink(fs::canonical(real_whisper_base()), asr_folder / "whisper-base");
  }

  // The desktop lane's finals, as their arrival and text.
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> finals() const {
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> out;
    for (const auto& e : host->events_named("asr-result")) {
      const json payload = json::parse(e.payload);
      if (payload.contains("Final") && payload["Final"].value("stream_id", -1) == kDesktop)
        out.emplace_back(e.at, payload["Final"].value("text", ""));
    }
    return out;
  }
  // The desktop lane's interims so far.
  std::size_t interims() const {
    std::size_t n = 0;
    for (const auto& e : host->events_named("asr-result")) {
      const json payload = json::parse(e.payload);
      n += payload.contains("Partial") && payload["Partial"].value("stream_id", -1) == kDesktop ? 1 : 0;
    }
    return n;
  }
  // The desktop lane's first final that says `text`, waiting for it: its arrival.
  std::optional<std::chrono::steady_clock::time_point> final_saying(std::string_view text) const {
    std::optional<std::chrono::steady_clock::time_point> at;
    wait_until(
        [&] {
          for (const auto& [when, heard] : finals()) {
            if (says(heard, text)) {
              at = when;
              return true;
            }
          }
          return false;
        },
        90s);
    return at;
  }

  // When the log lines holding `needle` were written, in order.
  std::vector<std::chrono::steady_clock::time_point> logged(std::string_view needle) const {
    std::vector<std::chrono::steady_clock::time_point> out;
    for (const auto& line : host->logs())
      if (line.message.find(needle) != std::string::npos) out.push_back(line.at);
    return out;
  }
  // When the desktop lane's recognizer decoded a final with text.
  std::vector<std::chrono::steady_clock::time_point> final_decodes() const {
    std::vector<std::chrono::steady_clock::time_point> out;
    for (const auto& line : host->logs()) {
      if (line.message.find("Pipeline ASR result (controller) for stream 1:") != std::string::npos &&
          line.message.find("(final=true)") != std::string::npos)
        out.push_back(line.at);
    }
    return out;
  }

  // After the sentence said across the install was heard at `long_heard`: whisper-base was built
  // before that sentence ended, went in once it had, and the sentence's own final was decoded
  // before that, by whisper-tiny. Answers when the new recognizer went in.
  std::optional<std::chrono::steady_clock::time_point> expect_swap_after(std::chrono::steady_clock::time_point long_heard) {
    EXPECT_TRUE(host->wait_for_log("Successfully loaded Sherpa recognizer for model: whisper_base_en", 60s));
    const auto switched = logged("model switch whisper_tiny_en -> whisper_base_en");
    EXPECT_EQ(switched.size(), 1U) << "one switch, not one per chunk";
    if (switched.empty()) return std::nullopt;
    EXPECT_LT(switched.front(), long_heard) << "the model was there before the sentence ended";
    // The new recognizer goes in once the sentence in flight has ended (staged while it ran), or at
    // once when its build ended after the sentence.
    wait_until(
        [&] {
          return !logged("Staged swap installed for stream 1 -> whisper_base_en (utterance ended)").empty() ||
                 !logged("Background swap committed for stream 1 -> whisper_base_en").empty();
        },
        30s);
    auto swapped = logged("Staged swap installed for stream 1 -> whisper_base_en");
    for (auto at : logged("Background swap committed for stream 1 -> whisper_base_en")) swapped.push_back(at);
    EXPECT_EQ(swapped.size(), 1U);
    if (swapped.empty()) return std::nullopt;
    const auto decodes = final_decodes();
    EXPECT_TRUE(std::ranges::any_of(decodes, [&](auto at) { return at < long_heard; }));
    for (auto at : decodes) {
      if (at < long_heard) {
        EXPECT_LT(at, swapped.front()) << "the sentence in flight is decoded by whisper-tiny";
      }
    }
    return swapped.front();
  }
  // The sentence after the swap, heard at `last_heard`, was decoded after the swap, by whisper-base.
  void expect_decoded_by_base(std::chrono::steady_clock::time_point swapped,
                              std::chrono::steady_clock::time_point last_heard) const {
    const auto decodes = final_decodes();
    EXPECT_TRUE(std::ranges::any_of(decodes, [&](auto at) { return at > swapped && at < last_heard; }))
        << "the next sentence is decoded after the swap, by whisper-base";
    EXPECT_TRUE(logged("Failed to create Sherpa recognizer").empty());
    EXPECT_TRUE(logged("[ASR] Background build for stream").empty()) << "no build failed";
  }

  std::optional<RoadHome> home;
  fs::path asr_folder;
};

// A session the host feeds, English on the game's lane.
class HostFedUpgradeRoad : public UpgradeRoad {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(install_tiny());
    ASSERT_NO_FATAL_FAILURE(open_host());
    ASSERT_NO_FATAL_FAILURE(sign_in_player());
    // English heard on the game's lane, translated into German.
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

  KavrelSdkSession* session = nullptr;
};

TEST_F(HostFedUpgradeRoad, ALargerModelInstalledMidSentenceServesFromTheNextSentence) {
  ASSERT_EQ(push_in_real_time(*sdk, session, spoken(kFirst, 2s)), KAVREL_SDK_OK);
  ASSERT_TRUE(final_saying(kFirst)) << "whisper-tiny hears the first sentence";
  EXPECT_FALSE(logged("Successfully loaded Sherpa recognizer for model: whisper_tiny_en").empty());

  // Half a second into the long sentence, whisper-base's folder appears.
  bool installed = false;
  ASSERT_EQ(push_in_real_time(*sdk, session, spoken(kLong, 2s),
                              [&](std::size_t pushed) {
                                if (installed || pushed < (330 + 500) * 16) return;
                                install_base();
                                installed = true;
                              }),
            KAVREL_SDK_OK);
  const auto long_heard = final_saying(kLong);
  ASSERT_TRUE(long_heard) << "the sentence said across the install is heard whole";
  const auto swapped = expect_swap_after(*long_heard);
  ASSERT_TRUE(swapped);

  ASSERT_EQ(push_in_real_time(*sdk, session, spoken(kLast, 2s)), KAVREL_SDK_OK);
  const auto last_heard = final_saying(kLast);
  ASSERT_TRUE(last_heard) << "whisper-base hears the next sentence";
  expect_decoded_by_base(*swapped, *last_heard);
}

// A "session.start" session capturing the game's audio from the default output's monitor.
class CaptureUpgradeRoad : public UpgradeRoad {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(install_tiny());
    ASSERT_NO_FATAL_FAILURE(start_pulse(false));
    ASSERT_NO_FATAL_FAILURE(open_host());
    ASSERT_NO_FATAL_FAILURE(sign_in_player());
    json args = {{"mic_enabled", false},
                 {"desktop_enabled", true},
                 {"settings", {{"languages", {{"native", "de"}, {"mic_language", "en"}, {"desktop_language", "en"}}}}}};
    const std::string text = args.dump();
    auto r = host->invoke("session.start", text.c_str());
    ASSERT_TRUE(r.out) << sdk->last_error_text().value_or("");
    session_running = true;
    ASSERT_TRUE(host->wait_for_events("pipeline-ready", 1, 60s));
    ASSERT_TRUE(host->events_named("pipeline-start-error").empty());
  }

  // A WAV of espeak-ng speech of `text`; the idle sink's monitor brings the quiet after it.
  fs::path wav(const std::string& text) {
    const fs::path dir = home->path() / ("speech-" + std::to_string(made_speech++));
    fs::create_directories(dir);
    auto written = test::write_speech_wav(text, dir);
    EXPECT_TRUE(written) << written.error();
    return written.value_or(dir / "missing.wav");
  }
  void play(const fs::path& file) const {
    const auto played = pulse->play(kGameSink, file);
    EXPECT_TRUE(played) << played.error();
  }

  int made_speech = 0;
};

TEST_F(CaptureUpgradeRoad, ALargerModelInstalledMidSentenceServesFromTheNextSentence) {
  play(wav(kFirst));
  ASSERT_TRUE(final_saying(kFirst)) << "whisper-tiny hears the first sentence";

  // Once the long sentence's first interim is out, whisper-base's folder appears.
  const fs::path long_wav = wav(kLong);
  const std::size_t before = interims();
  std::thread game([&] { play(long_wav); });
  const bool started = wait_until([&] { return interims() > before; }, 30s);
  if (started) install_base();
  game.join();
  ASSERT_TRUE(started) << "no interim of the long sentence";
  const auto long_heard = final_saying(kLong);
  ASSERT_TRUE(long_heard) << "the sentence said across the install is heard whole";
  const auto swapped = expect_swap_after(*long_heard);
  ASSERT_TRUE(swapped);

  play(wav(kLast));
  const auto last_heard = final_saying(kLast);
  ASSERT_TRUE(last_heard) << "whisper-base hears the next sentence";
  expect_decoded_by_base(*swapped, *last_heard);
}

}  // namespace
}  // namespace kavrel::testing
