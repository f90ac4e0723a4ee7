// Voice out of a translation session through the C interface: "session.start" captures the player's
// headset on a private PulseAudio daemon, real recognition hears the sentence, the stand-in cloud
// translates it, and with the speak session on the final's translation is spoken by the stand-in's
// cloud voice ("/v1/voice", reached through "sdk.set_endpoints") and handed to the host as
// "tts_host.audio" chunks. Nothing between the microphone and the host is scripted; the cloud voice
// is scripted only where a test needs a sentence that never ends.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devcloud/translate_routes.h"
#include "devcloud/voice_gateway.h"
#include "tests/runtimes/runtime_support.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/devcloud/devcloud_fixture.h"
#include "tests/support/engine_host/engine_host.h"
#include "tests/support/pulse/pulse_daemon.h"
#include "tests/support/road/road_fixture.h"
#include "tests/support/road/road_support.h"
#include "tests/support/common/build_doors.h"

namespace kavrel::testing {
namespace {

namespace fs = std::filesystem;
namespace dv = devcloud::voice_gateway;
namespace dgw = devcloud::tts_gateway;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kVoice = "devcloud-alto";
constexpr const char* kFirst = "The enemy team is pushing the middle lane right now.";
constexpr const char* kSecond = "Please help me defend the tower.";
constexpr const char* kThird = "We won the last fight.";

std::string tag_of(const std::string& text) { return json::parse(text).value("t", ""); }

std::vector<float> tone_of(const std::string& text) {
  std::vector<float> out;
  for (std::int16_t s : dv::tone(text)) out.push_back(static_cast<float>(s) / 32768.0F);
  return out;
}

// The cloud voice answers the first "say" of its connection with "start" only (that sentence never
// ends) and every other message as usual.
dgw::Answer first_sentence_never_ends() {
  auto held = std::make_shared<bool>(false);
  return [held](const std::string& text) -> std::vector<dgw::Reply> {
    if (tag_of(text) == "say" && !std::exchange(*held, true)) {
      return {dgw::Reply::message(dv::start(json::parse(text).value("id", std::uint64_t{0})))};
    }
    return dv::default_answer(text);
  };
}

// One "tts_host.audio" call as the host received it.
struct Chunk {
  json args;
  std::vector<float> samples;
};

class VoiceOutRoad : public RoadTest {
 protected:
  // The data folder: the engine reads where its files lie once per process, so every test of the
  // process shares one.
  static void SetUpTestSuite() {
    auto made = TempDir::create("kavrel-voice-out-road-");
    ASSERT_TRUE(made) << made.error();
    home = new RoadHome(std::move(*made));
    const fs::path kavrel_data = install_road_models(home->data_home());
    // The cloud voice's preset, installed the way the application's voice folder holds it.
    fs::create_directories(kavrel_data / "voice" / "presets");
    { std::ofstream(kavrel_data / "voice" / "presets" / (std::string(kVoice) + ".wav")) << "RIFF"; }
    install_synthesis_placeholders(kavrel_data);
    for (const char* sentence : {kFirst, kSecond, kThird}) {
      const fs::path dir = home->path() / ("speech-" + std::to_string(speech.size()));
      fs::create_directories(dir);
      auto wav = test::write_speech_wav(sentence, dir);
      ASSERT_TRUE(wav) << wav.error();
      speech.push_back(*wav);
    }
  }
  static fs::path kavrel_data() { return home->data_home() / "kavrel"; }
  static void TearDownTestSuite() {
    delete std::exchange(home, nullptr);
    speech.clear();
  }

  void SetUp() override {
    ASSERT_EQ(speech.size(), 3U);
    // The player's headset: its microphone is the default input.
    ASSERT_NO_FATAL_FAILURE(start_pulse(true));
    ASSERT_NO_FATAL_FAILURE(open_host());
    host->on_host_call([this](const HostCallRequest& call) { return keep(call); });
    ASSERT_NO_FATAL_FAILURE(sign_in_player());
    voice = dv::install(cloud->server());
    // The API base the host gave ("sdk.set_endpoints", as the sign-in above did) brings the
    // stand-in's speech gateway on its own origin, and with it the cloud voice.
    const json endpoints = {{"api_base", cloud->base_url()}};
    const auto set = host->invoke("sdk.set_endpoints", endpoints.dump().c_str());
    ASSERT_EQ(set.status, KAVREL_SDK_OK) << set.last_error.value_or("");
    const auto status = host->invoke("tts.status");
    ASSERT_TRUE(status.out);
    ASSERT_EQ(json::parse(*status.out).at("missing"), json::array()) << *status.out;
  }

  // The host's side of "tts_host.audio": each chunk kept, in the order it came.
  std::int32_t keep(const HostCallRequest& call) {
    if (call.name != "tts_host.audio") return 1;
    Chunk chunk{json::parse(call.args), std::vector<float>(call.bytes.size() / sizeof(float))};
    std::memcpy(chunk.samples.data(), call.bytes.data(), chunk.samples.size() * sizeof(float));
    {
      std::lock_guard lock(chunks_m);
      chunks.push_back(std::move(chunk));
    }
    call.reply(call.request_id, "{}", nullptr, 0);
    return 0;
  }

  // Voice out of the session's own speech, in a preset of the cloud voice.
  void speak_session(bool enabled, const std::string& preset = kVoice) {
    const json args = enabled ? json{{"enabled", true}, {"stream", "mic"}, {"voice", {{"preset", preset}}}}
                              : json{{"enabled", false}};
    const auto r = host->invoke("tts.speak_session", args.dump().c_str());
    ASSERT_EQ(r.status, KAVREL_SDK_OK) << r.last_error.value_or("");
  }

  // A session on the microphone: the player's English is translated into German (or only transcribed).
  void start_session(bool transcription_only = false) {
    const json args = {
        {"mic_enabled", true},
        {"desktop_enabled", false},
        {"transcription_only", transcription_only},
        {"settings", {{"languages", {{"native", "de"}, {"mic_language", "en"}, {"desktop_language", "en"}}}}}};
    auto r = host->invoke("session.start", args.dump().c_str());
    ASSERT_TRUE(r.out) << sdk->last_error_text().value_or("");
    session_running = true;
    ASSERT_TRUE(host->wait_for_events("pipeline-ready", 1, 60s));
    ASSERT_TRUE(host->events_named("pipeline-start-error").empty());
  }

  // The player says sentence `n` into the headset.
  void say(std::size_t n) { ASSERT_TRUE(pulse->play("headset", speech.at(n))); }

  // The first translation of each final of the microphone so far, in order (a refined translation
  // of the same utterance that follows is not spoken again).
  std::vector<json> finals() const {
    std::vector<json> out;
    for (const auto& e : host->events_named("translation-result")) {
      json m = json::parse(e.payload).at("message");
      if (!m.value("isFinal", false) || m.value("translatedText", "").empty()) continue;
      const bool seen = std::ranges::any_of(
          out, [&](const json& f) { return f.at("utteranceId") == m.at("utteranceId"); });
      if (!seen) out.push_back(m);
    }
    return out;
  }
  bool wait_until(const std::function<bool()>& done, std::chrono::seconds within = 30s) const {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // The payloads of the synthesis events named `name`, in order.
  std::vector<json> tts_events(const std::string& name) const {
    std::vector<json> out;
    for (const auto& e : host->events_named(name)) out.push_back(json::parse(e.payload));
    return out;
  }
  std::optional<json> done_of(const std::string& id) const {
    for (const json& e : tts_events("tts-done"))
      if (e.value("id", "") == id) return e;
    return std::nullopt;
  }
  // The request ids the host heard, in the order their first chunk came.
  std::vector<std::string> chunk_ids() {
    std::lock_guard lock(chunks_m);
    std::vector<std::string> out;
    for (const Chunk& c : chunks)
      if (out.empty() || out.back() != c.args.value("id", "")) out.push_back(c.args.value("id", ""));
    return out;
  }
  std::vector<float> audio_of(const std::string& id) {
    std::lock_guard lock(chunks_m);
    std::vector<float> out;
    for (const Chunk& c : chunks)
      if (c.args.value("id", "") == id) out.insert(out.end(), c.samples.begin(), c.samples.end());
    return out;
  }
  // The texts the cloud voice was asked to say, in order (or the presets it was asked for them in).
  std::vector<std::string> said(const char* field = "text") const {
    std::vector<std::string> out;
    for (const auto& r : voice->received())
      if (tag_of(r.text) == "say") out.push_back(json::parse(r.text).value(field, ""));
    return out;
  }

  static inline RoadHome* home = nullptr;
  static inline std::vector<fs::path> speech;
  std::shared_ptr<dgw::TtsGateway> voice;
  std::mutex chunks_m;
  std::vector<Chunk> chunks;
};

TEST_F(VoiceOutRoad, EachTranslatedFinalIsSpokenByTheCloudVoiceInOrder) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  speak_session(true);
  start_session();
  // Two utterances: the second begins once the first has been finalised.
  say(0);
  ASSERT_TRUE(wait_until([&] { return finals().size() == 1; }));
  say(1);
  ASSERT_TRUE(wait_until([&] { return tts_events("tts-done").size() >= 2 && finals().size() == 2; }));

  const std::vector<json> translated = finals();
  ASSERT_EQ(translated.size(), 2U);
  std::vector<std::string> texts;
  for (const json& m : translated) texts.push_back(m.at("translatedText"));
  for (const json& m : translated) {
    EXPECT_EQ(m.at("translatedText"), devcloud::translate_routes::stand_in_translation(m.at("originalText"), "de"));
  }
  EXPECT_EQ(said(), texts) << "each final's translation, in the order the finals came";

  const std::vector<json> started = tts_events("tts-synthesizing");
  const std::vector<json> ended = tts_events("tts-done");
  ASSERT_EQ(ended.size(), texts.size());
  std::vector<std::string> ids;
  for (const json& e : ended) ids.push_back(e.value("id", ""));
  EXPECT_EQ(chunk_ids(), ids) << "audio in the order of the finals, never interleaved";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(ended[i].value("utterance_id", ""), translated[i].at("utteranceId")) << ended[i].dump();
    EXPECT_EQ(ended[i].value("origin", ""), "session");
    EXPECT_EQ(ended[i].value("ok", false), true) << ended[i].dump();
    EXPECT_EQ(audio_of(ids[i]), tone_of(texts[i])) << ids[i] << ": the cloud voice's speech of its final";
    EXPECT_EQ(started.at(i).value("id", ""), ids[i]);
  }
  std::lock_guard lock(chunks_m);
  ASSERT_FALSE(chunks.empty());
  const json& last = chunks.back().args;
  EXPECT_EQ(last.value("format", ""), "f32le");
  EXPECT_EQ(last.value("sample_rate", 0U), dv::kRate);
  EXPECT_EQ(last.value("origin", ""), "session") << last.dump();
  EXPECT_EQ(last.value("last", false), true);
}

// The session's start opens the cloud voice's connection before the player's first line: here the
// one opened as voice out came on was refused, and the stand-in sees the start's "hello" before any
// "say"; the first line is then spoken on that connection.
TEST_F(VoiceOutRoad, TheSessionsStartConnectsTheCloudVoiceBeforeTheFirstLine) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  devcloud::Response busy;
  busy.status = 503;
  voice->push(dgw::ConnectionScript{busy, {}});
  speak_session(true);
  ASSERT_TRUE(wait_until([&] { return voice->refusals() == 1; }));
  EXPECT_EQ(voice->connections(), 0U);

  start_session();
  const auto hellos = [&] {
    const auto received = voice->received();
    return std::count_if(received.begin(), received.end(), [](const auto& r) { return tag_of(r.text) == "hello"; });
  };
  ASSERT_TRUE(wait_until([&] { return hellos() == 1; }));
  EXPECT_TRUE(said().empty()) << "no line was asked yet";

  say(0);
  ASSERT_TRUE(wait_until([&] { return finals().size() == 1 && tts_events("tts-done").size() == 1; }));
  const std::string text = finals().front().at("translatedText");
  EXPECT_EQ(said(), std::vector<std::string>{text});
  const std::optional<json> ended = done_of(tts_events("tts-done").front().value("id", ""));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->value("ok", false), true) << ended->dump();
  EXPECT_EQ(voice->received().back().connection, 1U) << "the line went on the connection the start opened";
  EXPECT_EQ(voice->connections(), 1U);
  EXPECT_EQ(hellos(), 1);
}

// A preset of the cloud voice other than the one this computer holds a recording of is chosen and
// speaks: the cloud voice is asked for it by name, with no recording of it here and no fallback.
TEST_F(VoiceOutRoad, ACloudPresetWithoutARecordingHereSpeaksTheTranslation) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const std::string tenor = "devcloud-tenor";
  ASSERT_THAT(dv::voices(), ::testing::Contains(tenor)) << "a preset the stand-in's cloud voice holds";
  ASSERT_FALSE(fs::exists(kavrel_data() / "voice" / "presets" / (tenor + ".wav")));
  speak_session(true, tenor);
  start_session();
  say(0);
  ASSERT_TRUE(wait_until([&] { return !tts_events("tts-done").empty() && finals().size() == 1; }));
  const json done = tts_events("tts-done").front();
  EXPECT_EQ(done.value("ok", false), true) << done.dump();
  const std::string translated = finals()[0].at("translatedText");
  EXPECT_EQ(said(), std::vector<std::string>{translated});
  EXPECT_EQ(said("voice"), std::vector<std::string>{tenor});
  EXPECT_EQ(audio_of(done.value("id", "")), tone_of(translated));
  EXPECT_TRUE(tts_events("tts-voice-fallback").empty()) << tts_events("tts-voice-fallback").front().dump();
}

// Cancelling the piece being spoken (the cloud keeps its sentence open) ends it "cancelled" with nothing
// of it at the host; the next final is spoken.
TEST_F(VoiceOutRoad, CancelEndsThePieceBeingSpokenAndTheNextFinalIsSpoken) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  voice->push(dgw::ConnectionScript{std::nullopt, first_sentence_never_ends()});
  speak_session(true);
  start_session();
  say(0);
  ASSERT_TRUE(wait_until([&] { return !tts_events("tts-synthesizing").empty() && said().size() == 1; }));
  const std::string held = tts_events("tts-synthesizing").front().value("id", "");
  const json cancel = {{"id", held}};
  ASSERT_EQ(host->invoke("tts.cancel", cancel.dump().c_str()).status, KAVREL_SDK_OK);
  ASSERT_TRUE(wait_until([&] { return done_of(held).has_value(); }));
  EXPECT_EQ(done_of(held)->value("ok", true), false);
  EXPECT_EQ(done_of(held)->value("reason", ""), "cancelled") << done_of(held)->dump();

  say(1);
  ASSERT_TRUE(wait_until([&] { return tts_events("tts-done").size() == 2 && finals().size() == 2; }));
  const std::vector<json> translated = finals();
  ASSERT_EQ(translated.size(), 2U);
  const json next = tts_events("tts-done").back();
  EXPECT_EQ(next.value("ok", false), true) << next.dump();
  EXPECT_EQ(next.value("utterance_id", ""), translated[1].at("utteranceId"));
  EXPECT_TRUE(audio_of(held).empty()) << "nothing of the cancelled piece reaches the host";
  EXPECT_EQ(chunk_ids(), std::vector<std::string>{next.value("id", "")});
  EXPECT_EQ(audio_of(next.value("id", "")), tone_of(translated[1].at("translatedText")));
}

// Turning voice out off while a piece is spoken ends it "cancelled"; a final that comes while it is off
// is not spoken; once it is on again the next final is.
TEST_F(VoiceOutRoad, StoppingVoiceOutCancelsThePieceAndSpeaksNothingUntilItIsOnAgain) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  voice->push(dgw::ConnectionScript{std::nullopt, first_sentence_never_ends()});
  speak_session(true);
  start_session();
  say(0);
  ASSERT_TRUE(wait_until([&] { return !tts_events("tts-synthesizing").empty() && said().size() == 1; }));
  const std::string held = tts_events("tts-synthesizing").front().value("id", "");
  speak_session(false);
  ASSERT_TRUE(wait_until([&] { return done_of(held).has_value(); }));
  EXPECT_EQ(done_of(held)->value("reason", ""), "cancelled") << done_of(held)->dump();

  say(1);
  ASSERT_TRUE(wait_until([&] { return finals().size() == 2; }));
  speak_session(true);
  say(2);
  ASSERT_TRUE(wait_until([&] { return tts_events("tts-done").size() == 2 && finals().size() == 3; }));
  const std::vector<json> translated = finals();
  ASSERT_EQ(translated.size(), 3U);
  EXPECT_EQ(said(), (std::vector<std::string>{translated[0].at("translatedText"), translated[2].at("translatedText")}))
      << "the final that came while voice out was off never reached the cloud voice";
  for (const json& e : tts_events("tts-synthesizing")) {
    EXPECT_NE(e.value("utterance_id", ""), translated[1].at("utteranceId")) << e.dump();
  }
  const json last = tts_events("tts-done").back();
  EXPECT_EQ(last.value("ok", false), true) << last.dump();
  EXPECT_EQ(chunk_ids(), std::vector<std::string>{last.value("id", "")});
}

// A machine without the synthesis runtime: admission refuses the session's piece, which the host hears of
// as a skip of that segment with the service's reason; nothing reaches the cloud voice.
// (Missing local voice files no longer refuse a piece the cloud voice speaks; synthesis switched
// off refuses every piece.)
TEST_F(VoiceOutRoad, APieceTheServiceCannotTakeIsReportedAsASkipOfItsSegment) {
  const auto off = host->invoke("tts.set_residency", R"({"mode":"off"})");
  ASSERT_EQ(off.status, KAVREL_SDK_OK) << off.last_error.value_or("");
  speak_session(true);
  start_session();
  say(0);
  ASSERT_TRUE(wait_until([&] { return !tts_events("tts-session-skip").empty(); }));
  const json skip = tts_events("tts-session-skip").front();
  ASSERT_EQ(finals().size(), 1U);
  EXPECT_EQ(skip, (json{{"utterance_id", finals()[0].at("utteranceId")}, {"reason", "unloaded"}, {"seg_id", 0}}));
  EXPECT_TRUE(tts_events("tts-synthesizing").empty());
  EXPECT_TRUE(said().empty());
}

}  // namespace
}  // namespace kavrel::testing
