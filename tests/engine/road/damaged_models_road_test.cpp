// A damaged recognition model through the C interface, as a player's machine meets one (a killed
// download, a full disk, a user's copy): the start refuses it in words naming the model and what is
// wrong, never as another model's absence, and the same engine takes the repaired folder. Each case
// installs whisper-tiny as a folder of links to the real files with one thing broken.

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/common/scoped_env.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/engine_host/engine_host.h"
#include "tests/support/road/road_fixture.h"
#include "tests/support/road/road_support.h"

namespace kavrel::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The first `lines` lines of the real tokens file.
void write_tokens_head(const fs::path& to, std::size_t lines) {
  std::ifstream in{real_whisper_tiny() / "tokens.txt"};
  std::ofstream out{to};
  std::string line;
  for (std::size_t i = 0; i < lines && std::getline(in, line); ++i) out << line << '\n';
}

// One damage to an installed whisper-tiny folder, and what the start must say of it.
struct Damage {
  std::string name;
  std::function<void(const fs::path& folder)> apply;
  std::vector<std::string> says;
};

std::vector<Damage> damages() {
  return {
      {"decoder.onnx missing", [](const fs::path& f) { fs::remove(f / "decoder.onnx"); },
       {"whisper_tiny", "decoder.onnx"}},
      {"the folder is a link to itself",
       [](const fs::path& f) {
         fs::remove_all(f);
         fs::create_directory_symlink(f.filename(), f);
       },
       {"whisper_tiny", "whisper-tiny"}},
      {"tokens.txt empty", [](const fs::path& f) { fs::remove(f / "tokens.txt"), std::ofstream{f / "tokens.txt"}; },
       {"whisper_tiny", "tokens.txt"}},
      {"tokens.txt with 100 of its lines",
       [](const fs::path& f) { fs::remove(f / "tokens.txt"), write_tokens_head(f / "tokens.txt", 100); },
       {"whisper_tiny", "tokens.txt"}},
  };
}

class DamagedRecognizer : public RoadTest {
 protected:
  void SetUp() override {
    auto made = TempDir::create("kavrel-damaged-");
    ASSERT_TRUE(made) << made.error();
    home.emplace(std::move(*made));
    auto installed = install_whisper_road_models(home->data_home());
    ASSERT_TRUE(installed) << installed.error();
    folder = *installed;
    link_whisper_tiny(folder);  // its own files, so that a case may break one
    ASSERT_NO_FATAL_FAILURE(open_host());
    ASSERT_EQ(host->create(), KAVREL_SDK_OK);
  }
  void TearDown() override {
    stop();
    RoadTest::TearDown();
  }

  // Starts a host-fed session hearing English on both lanes; the error text when it fails.
  std::optional<std::string> start() {
    KavrelSdkSessionConfig config{"de", "en", "en", "gaming", "en", 0, 0, nullptr, nullptr};
    if (sdk->session_start(host->engine(), &config, &session) == KAVREL_SDK_OK) return std::nullopt;
    session = nullptr;
    return sdk->last_error_text().value_or("(no error text)");
  }
  void stop() {
    if (session == nullptr) return;
    sdk->session_stop(session);
    sdk->session_destroy(session);
    session = nullptr;
  }

  std::optional<RoadHome> home;
  fs::path folder;
  KavrelSdkSession* session = nullptr;
};

TEST_F(DamagedRecognizer, TheStartNamesTheModelAndTheFaultAndTheSameEngineTakesTheRepair) {
  for (const auto& damage : damages()) {
    SCOPED_TRACE(damage.name);
    link_whisper_tiny(folder);
    damage.apply(folder);
    const auto refused = start();
    ASSERT_TRUE(refused) << "the damaged model is refused at the start";
    for (const auto& word : damage.says) EXPECT_NE(refused->find(word), std::string::npos) << *refused;
    EXPECT_EQ(refused->find("streaming_zipformer"), std::string::npos) << *refused;
    link_whisper_tiny(folder);
    const auto repaired = start();
    EXPECT_FALSE(repaired) << "the repaired folder is taken by the same engine: " << *repaired;
    stop();
  }
}

// "session.start" on the engine's own pipeline, with no sound server: a damaged model ends the start
// with the corrupt-model notice and an error naming the model and the fault, not a missing model's
// notice; once the folder is repaired, the next start on the same engine loads the model again and
// goes on to the audio start. Each damage meets an engine of its own.
TEST_F(DamagedRecognizer, TheSessionStartSaysWhatIsWrongAndTheNextStartLoadsTheRepair) {
  const ScopedEnv no_sound_server("PULSE_SERVER", "unix:" + (home->path() / "no-pulse" / "native").string());
  const char* kStart = R"({"desktop_enabled": true, "settings": {"languages": {
      "native": "de", "mic_language": "en", "desktop_language": "en"}}})";
  for (const auto& damage : damages()) {
    SCOPED_TRACE(damage.name);
    host = std::make_unique<TestHost>(sdk);
    ASSERT_EQ(host->create(), KAVREL_SDK_OK);
    link_whisper_tiny(folder);
    damage.apply(folder);
    ASSERT_TRUE(host->invoke("session.start", kStart).out) << sdk->last_error_text().value_or("");
    ASSERT_TRUE(host->wait_for_events("pipeline-start-error", 1, 60s));
    const std::string error = host->events_named("pipeline-start-error").back().payload;
    for (const auto& word : damage.says) EXPECT_NE(error.find(word), std::string::npos) << error;
    ASSERT_FALSE(host->events_named("asr-model-corrupt").empty());
    for (const auto& e : host->events_named("asr-model-corrupt"))
      EXPECT_EQ(json::parse(e.payload), json({{"model_id", "whisper_tiny"}, {"language", "en"}}));
    for (const auto& e : host->events_named("system-notification"))
      EXPECT_EQ(e.payload.find("asr-model-missing"), std::string::npos) << e.payload;

    link_whisper_tiny(folder);
    ASSERT_TRUE(host->invoke("session.start", kStart).out) << sdk->last_error_text().value_or("");
    ASSERT_TRUE(host->wait_for_events("pipeline-start-error", 2, 60s));
    const std::string repaired = host->events_named("pipeline-start-error").back().payload;
    EXPECT_NE(repaired.find("cannot reach the sound server"), std::string::npos)
        << "the repaired model is loaded and the start goes on to the audio: " << repaired;
  }
}

}  // namespace
}  // namespace kavrel::testing
