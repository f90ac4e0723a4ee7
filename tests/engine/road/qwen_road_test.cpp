// Local Qwen3-ASR on the main road: "session.start" through the C interface on a machine with the
// 0.6B model installed (the generated ONNX encoder and llama.cpp decoder in their slots) and the
// bootstrap's llama.cpp runtime. The tier decision of the start loads the local decoder, and
// espeak-ng speech played into the game sink of a private PulseAudio daemon comes back as the
// decoder's known transcript with its language. Nothing on the road is scripted.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/runtimes/runtime_support.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/common/user_token.h"
#include "tests/support/devcloud/devcloud_fixture.h"
#include "tests/support/engine_host/engine_host.h"
#include "tests/support/models/qwen3_decoder.h"
#include "tests/support/pulse/pulse_daemon.h"
#include "tests/support/road/road_support.h"

namespace kavrel::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

class QwenRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = TempDir::create("kavrel-qwen-road-");
    ASSERT_TRUE(made) << made.error();
    home.emplace(std::move(*made));
    const fs::path data = install_road_models(home->path() / "data");
    test::install_small_qwen_slots(data / "content");
    data_home.emplace("XDG_DATA_HOME", (home->path() / "data").string());
    auto daemon = PulseDaemon::start();
    ASSERT_TRUE(daemon) << daemon.error();
    pulse = std::move(*daemon);
    auto wav = test::write_speech_wav("good game", home->path());
    ASSERT_TRUE(wav) << wav.error();
    speech = *wav;
    sdk = real_sdk();
    ASSERT_TRUE(sdk);
    host = std::make_unique<TestHost>(sdk);
    auto started = start_cloud_signed_in(*host, user_token("player-1"));
    ASSERT_TRUE(started) << started.error();
    cloud.emplace(std::move(*started));
  }
  void TearDown() override {
    if ((HasFailure() || std::getenv("KAVREL_ROAD_DUMP")) && host) {
      for (const auto& line : host->logs()) std::printf("log %u %s\n", line.level, line.message.c_str());
      for (const auto& e : host->events()) std::printf("event %s %s\n", e.name.c_str(), e.payload.c_str());
      if (pulse) std::printf("%s\n", pulse->log().c_str());
    }
    host.reset();
    cloud.reset();
    pulse.reset();
  }

  static json settings() {
    return {{"languages", {{"native", "ja"}, {"mic_language", "en"}, {"desktop_language", "en"}}}};
  }

  // The "pipeline-init-status" statuses of the local decoder, in order.
  std::vector<std::string> qwen_statuses() const {
    std::vector<std::string> out;
    for (const auto& e : host->events_named("pipeline-init-status")) {
      const json payload = json::parse(e.payload);
      if (payload.value("component", "") == "qwen-local") out.push_back(payload.value("status", ""));
    }
    return out;
  }

  // The first final "asr-result" of the desktop stream, waiting for it.
  std::optional<json> desktop_final(std::chrono::seconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    do {
      for (const auto& e : host->events_named("asr-result")) {
        const json payload = json::parse(e.payload);
        if (payload.contains("Final") && payload["Final"].value("stream_id", -1) == 1) return payload["Final"];
      }
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }

  std::optional<TempDir> home;
  std::optional<ScopedEnv> data_home;
  std::unique_ptr<PulseDaemon> pulse;
  fs::path speech;
  const SdkApi* sdk = nullptr;
  std::unique_ptr<TestHost> host;
  std::optional<devcloud::testing::DevcloudHandle> cloud;
};

// No GPU here: the player starts locally, so cloud assist does not take this machine's Standard
// tier. The tier decision at sign-in plans; the start's decision loads the local decoder on
// llama.cpp with the ONNX encoder, and the desktop stream's speech is decoded by it.
TEST_F(QwenRoad, SpeechIsRecognisedByTheLocalDecoderTheStartLoaded) {
  ASSERT_TRUE(host->invoke("asr.set_cloud_assist", R"({"start_preference": "local"})").out)
      << sdk->last_error_text().value_or("");
  const json reevaluate = {{"settings", settings()}, {"reason", "sign-in"}, {"notify", true}};
  ASSERT_TRUE(host->invoke("session.reevaluate_tier", reevaluate.dump().c_str()).out)
      << sdk->last_error_text().value_or("");

  const json start = {{"mic_enabled", false}, {"desktop_enabled", true}, {"settings", settings()}};
  auto r = host->invoke("session.start", start.dump().c_str());
  ASSERT_TRUE(r.out) << sdk->last_error_text().value_or("");
  ASSERT_TRUE(host->wait_for_events("pipeline-ready", 1, 60s));
  ASSERT_TRUE(host->events_named("pipeline-start-error").empty());
  ASSERT_TRUE(host->wait_for_log("[ASR] Qwen3-ASR ready on llama.cpp/Vulkan in ", 120s));
  for (int i = 0; i < 200 && qwen_statuses().size() < 2; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(qwen_statuses(), (std::vector<std::string>{"loading", "ready"}));
  EXPECT_TRUE(host->wait_for_log("[ASR] Loading Qwen3-ASR from "));

  ASSERT_TRUE(pulse->play(kGameSink, speech));
  const auto final_body = desktop_final(60s);
  ASSERT_TRUE(final_body) << "no final of the desktop stream";
  const auto& decoder = test::qwen3_decoder();
  EXPECT_EQ(final_body->value("text", ""), decoder.transcript) << final_body->dump();
  EXPECT_EQ(final_body->value("detected_language", ""), "en") << final_body->dump();

  ASSERT_TRUE(host->invoke("session.stop", "{}").out);
  ASSERT_TRUE(host->wait_for_events("translation-stopped", 1, 10s));
}

}  // namespace
}  // namespace kavrel::testing
