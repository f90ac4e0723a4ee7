// Local Qwen3-ASR on the main road: "session.start" through the C interface on a machine with the
// 0.6B model installed (the generated ONNX encoder and llama.cpp decoder in their slots) and the
// bootstrap's llama.cpp runtime. The tier decision of the start loads the local decoder, and
// espeak-ng speech played into the game sink of a private PulseAudio daemon comes back as the
// decoder's known transcript with its language. Nothing on the road is scripted.
#include <chrono>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/runtimes/runtime_support.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/devcloud/devcloud_fixture.h"
#include "tests/support/engine_host/engine_host.h"
#include "tests/support/models/qwen3_decoder.h"
#include "tests/support/pulse/pulse_daemon.h"
#include "tests/support/road/road_fixture.h"
#include "tests/support/road/road_support.h"
#include "tests/support/common/build_doors.h"
#include "devcloud/asr_gateway.h"

namespace kavrel::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

class QwenRoad : public RoadTest {
 protected:
  void SetUp() override {
    auto made = TempDir::create("kavrel-qwen-road-");
    ASSERT_TRUE(made) << made.error();
    home.emplace(std::move(*made));
    const fs::path data = install_road_models(home->data_home());
    test::install_small_qwen_slots(data / "content");
    ASSERT_NO_FATAL_FAILURE(start_pulse(false));
    auto wav = test::write_speech_wav("good game", home->path());
    ASSERT_TRUE(wav) << wav.error();
    speech = *wav;
    ASSERT_NO_FATAL_FAILURE(open_host());
    ASSERT_NO_FATAL_FAILURE(sign_in_player());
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

  // The final "asr-result" bodies of the desktop stream, in order.
  std::vector<json> desktop_finals() const {
    std::vector<json> out;
    for (const auto& e : host->events_named("asr-result")) {
      const json payload = json::parse(e.payload);
      if (payload.contains("Final") && payload["Final"].value("stream_id", -1) == 1) out.push_back(payload["Final"]);
    }
    return out;
  }

  // The `n`th (from 1) final of the desktop stream, waiting for it.
  std::optional<json> desktop_final(std::chrono::seconds within, std::size_t n = 1) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    do {
      if (const auto finals = desktop_finals(); finals.size() >= n) return finals[n - 1];
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }

  json cloud_route() { return json::parse(*host->invoke("asr.cloud_route").out); }

  // Waits until the routed recognizer reports its cloud session connected.
  bool routed_cloud_connected(std::chrono::seconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    do {
      const json report = cloud_route();
      if (report.is_object() && report.value("cloud_connected", false)) return true;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  void start_desktop_session() {
    const json reevaluate = {{"settings", settings()}, {"reason", "sign-in"}, {"notify", true}};
    ASSERT_TRUE(host->invoke("session.reevaluate_tier", reevaluate.dump().c_str()).out)
        << sdk->last_error_text().value_or("");
    const json start = {{"mic_enabled", false}, {"desktop_enabled", true}, {"settings", settings()}};
    ASSERT_TRUE(host->invoke("session.start", start.dump().c_str()).out) << sdk->last_error_text().value_or("");
    ASSERT_TRUE(host->wait_for_events("pipeline-ready", 1, 60s));
    ASSERT_TRUE(host->events_named("pipeline-start-error").empty());
  }

  void stop_session() {
    ASSERT_TRUE(host->invoke("session.stop", "{}").out);
    ASSERT_TRUE(host->wait_for_events("translation-stopped", 1, 10s));
  }

  std::optional<RoadHome> home;
  fs::path speech;
};

namespace gw = devcloud::asr_gateway;

// No GPU here: the player starts locally, so cloud assist does not take this machine's Standard
// tier. The tier decision at sign-in plans; the start's decision loads the local decoder on
// llama.cpp with the ONNX encoder, and the desktop stream's speech is decoded by it.
TEST_F(QwenRoad, SpeechIsRecognisedByTheLocalDecoderTheStartLoaded) {
  // Cloud assist off: the loaded decoder serves every utterance, none goes to the stand-in's gateway.
  ASSERT_TRUE(host->invoke("asr.set_cloud_assist", R"({"start_preference": "local", "enabled": false})").out)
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
  for (int i = 0; i < 1200 && qwen_statuses().size() < 2; ++i) std::this_thread::sleep_for(50ms);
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

// The player starts on the cloud: the start's tier decision checks the stand-in's speech gateway,
// loads only the encoder (cloud-first) and the gateway decodes the desktop stream's speech.
TEST_F(QwenRoad, TheTierDecisionPicksTheCloudAndTheCloudOnlyRouteDecodesSpeech) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const auto gateway = gw::install(cloud->server());
  ASSERT_TRUE(host->invoke("asr.set_cloud_assist", R"({"start_preference": "cloud"})").out)
      << sdk->last_error_text().value_or("");
  start_desktop_session();
  ASSERT_TRUE(host->wait_for_log("[ASR] Qwen3-ASR cloud-first: encoder only (", 120s));
  EXPECT_TRUE(host->wait_for_log("; no local decoder"));
  EXPECT_TRUE(host->wait_for_events("asr-cloud-notice", 1, 10s)) << "the player hears that the cloud assists";
  EXPECT_TRUE(std::ranges::none_of(host->logs(), [](const auto& line) {
    return line.message.find("ready on llama.cpp/Vulkan") != std::string::npos;
  }));

  ASSERT_TRUE(pulse->play(kGameSink, speech));
  const auto final_body = desktop_final(60s);
  ASSERT_TRUE(final_body) << "no final of the desktop stream";
  EXPECT_TRUE(final_body->value("text", "").starts_with("stand-in: ")) << final_body->dump();
  const auto requests = gateway->requests();
  EXPECT_TRUE(std::ranges::any_of(requests, [](const gw::RecognitionFrame& r) { return r.final() && r.rows > 0; }));
  stop_session();
  EXPECT_EQ(desktop_finals().size(), 1U);
}

// The local decoder loaded with the gateway configured is published in the routed recognizer. The
// session starts with cloud assist off (the machine decodes); once the player switches it on, this
// processor-only machine's utterances go to the cloud. When the cloud stops answering in the
// middle of an utterance, the machine decodes it: one final per utterance, none lost, none doubled.
TEST_F(QwenRoad, TheCloudFailingMidSessionFallsBackToTheLocalDecoderWithOneFinalPerUtterance) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const auto gateway = gw::install(cloud->server());
  ASSERT_TRUE(host->invoke("asr.set_cloud_assist", R"({"start_preference": "local", "enabled": false})").out)
      << sdk->last_error_text().value_or("");
  start_desktop_session();
  ASSERT_TRUE(host->wait_for_log("[ASR] Qwen3-ASR ready on llama.cpp/Vulkan in ", 120s));
  ASSERT_TRUE(cloud_route().is_object()) << "no routed recognizer published";
  ASSERT_TRUE(host->invoke("asr.set_cloud_assist", R"({"enabled": true, "react": false})").out)
      << sdk->last_error_text().value_or("");

  // The first utterance opens the routed recognizer's cloud session.
  ASSERT_TRUE(pulse->play(kGameSink, speech));
  ASSERT_TRUE(desktop_final(60s, 1));
  ASSERT_TRUE(routed_cloud_connected(30s)) << cloud_route().dump();

  ASSERT_TRUE(pulse->play(kGameSink, speech));
  const auto on_cloud = desktop_final(60s, 2);
  ASSERT_TRUE(on_cloud);
  EXPECT_TRUE(on_cloud->value("text", "").starts_with("stand-in: ")) << on_cloud->dump();
  EXPECT_TRUE(host->wait_for_events("asr-cloud-route", 1, 10s));

  // From now on the gateway holds every answer far past the decode limit.
  for (int i = 0; i < 64; ++i) gateway->push_transcript(gw::Transcript{.text = "too late", .verdict = {}, .delay = 30s, .drop_reason = {}});
  ASSERT_TRUE(pulse->play(kGameSink, speech));
  const auto fallen_back = desktop_final(60s, 3);
  ASSERT_TRUE(fallen_back);
  EXPECT_EQ(fallen_back->value("text", ""), test::qwen3_decoder().transcript) << fallen_back->dump();
  // The host heard of the outage.
  EXPECT_TRUE(host->wait_for_events("asr-cloud-unavailable", 1, 10s));

  stop_session();
  const auto finals = desktop_finals();
  EXPECT_EQ(finals.size(), 3U);
  for (const auto& f : finals) EXPECT_NE(f.value("text", ""), "too late") << f.dump();
}

// The player chose cloud audio and this device measured its encoder slow before: the start's tier
// decision moves recognition onto the cloud-audio route ("/v1/audio"), whose gateway decodes the
// desktop stream's speech from its raw audio. Once the player withdraws the consent the route is
// handed back, the tier decision picks again (here: the machine's encoder with the gateway decoding
// its output) and the next utterance is recognised without raw audio: nothing reaches the audio
// stream after the withdrawal; one final per utterance, none lost, none doubled.
TEST_F(QwenRoad, TheCloudAudioRouteDecodesSpeechAndWithdrawnConsentEndsItWithNothingMoreSent) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const auto gateway = gw::install(cloud->server());
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  const json consent = {{"choice", "cloud"}, {"decided_at", stamp}, {"copy_version", 1}, {"slow_encoder_at", stamp}};
  fs::create_directories(home->path() / "data" / "kavrel");
  {
    std::ofstream out(home->path() / "data" / "kavrel" / "cloud_audio_consent.json");
    out << consent.dump(2);
  }
  start_desktop_session();
  ASSERT_TRUE(host->wait_for_log("[ASR] Qwen3-ASR cloud audio: no local encoder or decoder (", 120s));

  ASSERT_TRUE(pulse->play(kGameSink, speech));
  const auto on_cloud = desktop_final(60s, 1);
  ASSERT_TRUE(on_cloud) << "no final of the desktop stream";
  EXPECT_TRUE(on_cloud->value("text", "").starts_with("stand-in: ")) << on_cloud->dump();
  EXPECT_TRUE(std::ranges::any_of(gateway->requests(), [](const gw::RecognitionFrame& r) { return r.final() && r.audio; }));
  EXPECT_FALSE(gateway->uploads().empty()) << "the raw audio went ahead of the request";
  const auto upgrades = cloud->server().requests();
  EXPECT_TRUE(std::ranges::any_of(upgrades, [](const auto& r) { return r.path.starts_with("/v1/audio"); }));

  ASSERT_TRUE(host->invoke("asr.set_cloud_audio", R"({"choice": "local", "copy_version": 1})").out)
      << sdk->last_error_text().value_or("");
  // The tier decision picks again: with cloud assist on, the machine encodes and the gateway may
  // decode the encoder's output (no raw audio), or the machine's decoder serves.
  ASSERT_TRUE(host->wait_for_log("[ASR] cloud audio hand-back (consent_withdrawn) landed on ", 30s));
  const std::size_t uploads = gateway->uploads().size();
  const std::size_t requests = gateway->requests().size();

  ASSERT_TRUE(pulse->play(kGameSink, speech));
  const auto after = desktop_final(60s, 2);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->value("text", "").empty()) << after->dump();
  EXPECT_EQ(after->value("text", "").find("ms of audio"), std::string::npos) << "decoded without raw audio: " << after->dump();
  stop_session();
  EXPECT_EQ(desktop_finals().size(), 2U);
  EXPECT_EQ(host->events_named("asr-cloud-notice").size(), 1U) << "the cloud-assist notice comes once";
  EXPECT_EQ(gateway->uploads().size(), uploads) << "no audio after the consent was withdrawn";
  const auto later = gateway->requests();
  EXPECT_TRUE(std::none_of(later.begin() + static_cast<std::ptrdiff_t>(requests), later.end(),
                           [](const gw::RecognitionFrame& r) { return r.audio; }))
      << "no request for uploaded audio after the withdrawal";
}

}  // namespace
}  // namespace kavrel::testing
