// A translation session's speech through the engine's synthesis side and its worker: each piece
// of an utterance admitted by speak_session (German: the languages of the local engine are
// spoken on the machine) is spoken by the devcloud's cloud voice on
// 127.0.0.1, its audio handed to the host's sink in segment order, with the documented events;
// cancel, a settings change (stop) and a failing cloud voice end requests as they should.
#include "engine/tts/requests/worker_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/endpoints/detail/testing.h"
#include "core/endpoints/endpoints.h"
#include "core/runtime/runtime.h"
#include "devcloud/voice_gateway.h"
#include "engine/auth/service_token.h"
#include "engine/audio/clips/wav.h"
#include "engine/tts/local/engine_load.h"
#include "engine/tts/requests/engine_synth.h"
#include "engine/tts/worker/voice_out_worker.h"
#include "platform/audio/fake_host.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/fixed_service_token.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/common/user_token.h"
#include "tests/engine/tts/cosy_model_folder.h"
#include "tests/support/devcloud/devcloud_fixture.h"
#include "tests/support/devcloud/held_upgrades.h"

namespace kavrel::tts::service {
namespace {

using namespace std::chrono_literals;
namespace dv = devcloud::voice_gateway;
namespace dgw = devcloud::tts_gateway;
namespace rq = cosy::request;
using kavrel::testing::eventually;

constexpr const char* kVoice = "devcloud-alto";

std::string tag_of(const std::string& text) { return nlohmann::json::parse(text).value("t", ""); }

std::vector<float> tone_of(const std::string& text) {
  std::vector<float> out;
  for (std::int16_t s : dv::tone(text)) out.push_back(static_cast<float>(s) / 32768.0F);
  return out;
}

// The cloud voice answers a "say" whose text `holds` with "start" only: the sentence never ends.
dgw::Answer never_ending(std::function<bool(const std::string& said)> holds) {
  return [holds](const std::string& text) -> std::vector<dgw::Reply> {
    const auto message = nlohmann::json::parse(text);
    if (tag_of(text) == "say" && holds(message.value("text", ""))) {
      return {dgw::Reply::message(dv::start(message.value("id", std::uint64_t{0})))};
    }
    return dv::default_answer(text);
  };
}

struct Event {
  std::string name;
  nlohmann::json payload;
};

// What the host received: events and audio chunks, in arrival order.
struct HostRecord {
  std::mutex mutex;
  std::vector<Event> events;
  std::vector<rq::AudioChunk> chunks;
  std::string stop_id;  // the host answers {"stop": true} to this request's chunks

  std::vector<Event> named(const std::string& name) {
    std::lock_guard lock(mutex);
    std::vector<Event> out;
    for (const Event& e : events)
      if (e.name == name) out.push_back(e);
    return out;
  }
  // The samples handed over for one request id, joined.
  std::vector<float> audio_of(const std::string& id) {
    std::lock_guard lock(mutex);
    std::vector<float> out;
    for (const auto& c : chunks)
      if (c.request_id == id) out.insert(out.end(), c.samples.begin(), c.samples.end());
    return out;
  }
  std::vector<std::string> chunk_ids() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& c : chunks)
      if (out.empty() || out.back() != c.request_id) out.push_back(c.request_id);
    return out;
  }
};

class RecordingSink final : public rq::AudioSink {
 public:
  explicit RecordingSink(HostRecord& record) : record_(record) {}
  bool deliver(const rq::AudioChunk& chunk) override {
    std::lock_guard lock(record_.mutex);
    record_.chunks.push_back(chunk);
    return chunk.request_id == record_.stop_id;
  }

 private:
  HostRecord& record_;
};

class SessionSpeechTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dc = devcloud::testing::start_devcloud();
    ASSERT_TRUE(dc.has_value()) << dc.error();
    cloud.emplace(std::move(*dc));
    gateway = dv::install(cloud->server());
    runtime::RuntimeOptions options;
    options.name = "session-speech-test";
    options.worker_threads = 2;
    rt = runtime::Runtime::create(options).value();
    auth::clear_service_token_providers();
    auth::register_service_token_provider(token);
    // The run asks the endpoint set whether a cloud voice exists; the worker's state holds the
    // devcloud's address itself.
    host::detail::reset_for_tests();
    ASSERT_FALSE(host::set_endpoint_override(SdkEndpoints::production()));

    auto made = kavrel::testing::TempDir::create("kavrel-session-speech-");
    ASSERT_TRUE(made);
    dir.emplace(std::move(*made));
    sources.voice_dir = dir->path() / "voice";
    sources.legacy_voice_dir = dir->path() / "legacy";
    std::filesystem::create_directories(sources.voice_dir / "presets");
    { std::ofstream(sources.voice_dir / "presets" / (std::string(kVoice) + ".wav")) << "RIFF"; }
  }

  void TearDown() override {
    synth.reset();  // the voice-out service joins its worker, which drops the cloud connection
    auth::clear_service_token_providers();
    rt.reset();
    host::detail::reset_for_tests();
  }

  // The engine's synthesis side with voice out's worker running requests through the cloud voice;
  // `edit` changes the worker's surroundings before it starts.
  void start(const std::function<void(WorkerEnv&)>& edit = {}) {
    WorkerEnv env;
    env.host = audio_host;
    env.open_sink = [](const std::optional<std::string>&)
        -> std::expected<std::unique_ptr<voice_out::VoiceOutSink>, voice_out::SinkOpenError> {
      return std::unexpected(voice_out::SinkOpenError{voice_out::SinkOpenError::Kind::NoCable, ""});
    };
    env.engine_files_ready = [](bool) { return false; };
    env.status_bits = [] { return std::uint8_t{3}; };
    env.load = [](EngineKind) -> std::expected<LocalEngine, std::string> {
      return std::unexpected(std::string("no local engine in this test"));
    };
    env.probe.resources_usable = [](EngineKind) { return false; };
    cloud_voice::CloudVoiceState voice;
    voice.runtime = rt.get();
    voice.voice_url = cloud->ws_base_url() + dv::kPath;
    env.run_request = request_runner(std::move(voice));
    if (edit) edit(env);

    SynthHandles handles;
    handles.host_audio = std::make_shared<RecordingSink>(record);
    handles.sources = sources;
    handles.payloads.model_files_missing = [] { return false; };
    handles.payloads.runtime_library_missing = [] { return false; };
    handles.service_setup.sources = sources;
    handles.service_setup.worker = synthesis_worker(std::move(env));
    auto hook = std::make_shared<const EventHook>([this](std::string_view name, const json::Value& payload) {
      std::lock_guard lock(record.mutex);
      record.events.push_back({std::string(name), payload});
    });
    synth = EngineSynth::create(hook, std::move(handles), true);
    SpeakSessionSettings settings;
    settings.enabled = true;
    settings.voice = ops::PresetVoice{kVoice};
    synth->store_session_settings(settings);
  }

  // Answers of the worker's connection (the only one the tests open).
  void script(dgw::Answer answer) { gateway->push(dgw::ConnectionScript{std::nullopt, std::move(answer)}); }

  std::vector<std::string> say_texts() const {
    std::vector<std::string> out;
    for (const auto& r : gateway->received())
      if (tag_of(r.text) == "say") out.push_back(nlohmann::json::parse(r.text).value("text", ""));
    return out;
  }
  bool done(const std::string& id) {
    for (const Event& e : record.named("tts-done"))
      if (e.payload.value("id", "") == id) return true;
    return false;
  }
  nlohmann::json done_of(const std::string& id) {
    for (const Event& e : record.named("tts-done"))
      if (e.payload.value("id", "") == id) return e.payload;
    return nullptr;
  }

  std::optional<devcloud::testing::DevcloudHandle> cloud;
  std::shared_ptr<dgw::TtsGateway> gateway;
  std::unique_ptr<runtime::Runtime> rt;
  std::shared_ptr<kavrel::testing::FixedProvider> token =
      std::make_shared<kavrel::testing::FixedProvider>(std::string("tok-e2e"));
  std::optional<kavrel::testing::TempDir> dir;
  VoiceSources sources;
  std::shared_ptr<platform::audio::FakeHost> audio_host = std::make_shared<platform::audio::FakeHost>();
  HostRecord record;
  std::shared_ptr<EngineSynth> synth;
};

TEST_F(SessionSpeechTest, EachPieceOfAnUtteranceIsSpokenByTheCloudVoiceInSegmentOrder) {
  kavrel::testing::CapturedLog log(log::Level::debug);
  start();
  const std::vector<std::pair<std::optional<std::uint32_t>, std::string>> pieces = {
      {0, "Hallo zusammen."}, {1, "Wie geht es dir heute?"}, {std::nullopt, "Bis bald."}};
  for (const auto& [segment, text] : pieces) {
    EXPECT_EQ(synth->speak_session(text, "de", "utt-7", segment), std::nullopt) << text;
  }
  const std::vector<std::string> ids = {"utt-7-seg-0", "utt-7-seg-1", "utt-7-final"};
  ASSERT_TRUE(eventually([&] { return done(ids.back()); }));

  EXPECT_EQ(record.chunk_ids(), ids) << "audio in segment order, never interleaved";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(record.audio_of(ids[i]), tone_of(pieces[i].second)) << ids[i];
    const nlohmann::json end = done_of(ids[i]);
    EXPECT_EQ(end.value("ok", false), true) << end.dump();
    EXPECT_EQ(end.value("audio_ms", 0), static_cast<int>(dv::tone(pieces[i].second).size() * 1000 / dv::kRate))
        << end.dump();
  }
  {
    std::lock_guard lock(record.mutex);
    ASSERT_FALSE(record.chunks.empty());
    const rq::AudioChunk& last = record.chunks.back();
    EXPECT_TRUE(last.last);
    EXPECT_TRUE(last.origin) << "made by a translation session";
    EXPECT_EQ(last.utterance_id, "utt-7");
    EXPECT_EQ(last.sample_rate, dv::kRate);
  }
  // Each request announces itself before its audio and ends once.
  std::vector<std::string> order;
  {
    std::lock_guard lock(record.mutex);
    for (const Event& e : record.events)
      if (e.name == "tts-synthesizing" || e.name == "tts-done") order.push_back(e.name + " " + e.payload.value("id", ""));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"tts-synthesizing utt-7-seg-0", "tts-done utt-7-seg-0",
                                             "tts-synthesizing utt-7-seg-1", "tts-done utt-7-seg-1",
                                             "tts-synthesizing utt-7-final", "tts-done utt-7-final"}));
  EXPECT_EQ(say_texts(), (std::vector<std::string>{"Hallo zusammen.", "Wie geht es dir heute?", "Bis bald."}));
  EXPECT_EQ(gateway->connections(), 1U) << "one kept connection for the worker";
  EXPECT_EQ(synth->voice_out()->shared()->counters.cloud_voice.load(), 3U);

}

// The worker's run state as the process's worker has it: its cloud voice connection is opened
// ahead of the first sentence.
void open_ahead(WorkerEnv& env, cloud_voice::CloudVoiceState voice) {
  RequestSteps steps = request_steps(std::move(voice));
  env.run_request = std::move(steps.run);
  env.open_cloud_voice = std::move(steps.open_cloud_voice);
}

std::size_t count_of(const std::vector<dgw::TtsGateway::Received>& received, const std::string& tag) {
  return static_cast<std::size_t>(
      std::count_if(received.begin(), received.end(), [&](const auto& r) { return tag_of(r.text) == tag; }));
}

// Voice out switched on for the session: the stand-in sees the connection opened and "hello" sent
// before any line is asked, and the first line is then spoken on that connection.
TEST_F(SessionSpeechTest, TheCloudVoiceIsConnectedWhenVoiceOutIsOnBeforeTheFirstLine) {
  start([this](WorkerEnv& env) {
    cloud_voice::CloudVoiceState voice;
    voice.runtime = rt.get();
    voice.voice_url = cloud->ws_base_url() + dv::kPath;
    open_ahead(env, std::move(voice));
  });
  ASSERT_TRUE(eventually([&] { return count_of(gateway->received(), "hello") == 1; }));
  EXPECT_EQ(gateway->connections(), 1U);
  EXPECT_EQ(count_of(gateway->received(), "say"), 0U) << "no line was asked yet";

  ASSERT_EQ(synth->speak_session("Erste Zeile.", "de", "utt-1", 0), std::nullopt);
  ASSERT_TRUE(eventually([&] { return done("utt-1-seg-0"); }));
  EXPECT_EQ(done_of("utt-1-seg-0").value("ok", false), true) << done_of("utt-1-seg-0").dump();
  EXPECT_EQ(record.audio_of("utt-1-seg-0"), tone_of("Erste Zeile."));
  const auto received = gateway->received();
  ASSERT_EQ(count_of(received, "say"), 1U);
  EXPECT_EQ(received.back().connection, 1U) << "the line went on the connection opened ahead";
  EXPECT_EQ(gateway->connections(), 1U);
  EXPECT_EQ(count_of(received, "hello"), 1U);
}

// A connection that could not be opened ahead costs the first line nothing (no rest), and the
// session's start opens it again before that line.
TEST_F(SessionSpeechTest, AStartedSessionOpensTheCloudVoiceAgainWhenVoiceOutCouldNotConnect) {
  devcloud::Response busy;
  busy.status = 503;
  gateway->push(dgw::ConnectionScript{busy, {}});
  start([this](WorkerEnv& env) {
    cloud_voice::CloudVoiceState voice;
    voice.runtime = rt.get();
    voice.voice_url = cloud->ws_base_url() + dv::kPath;
    open_ahead(env, std::move(voice));
  });
  ASSERT_TRUE(eventually([&] { return gateway->refusals() == 1; }));
  EXPECT_EQ(gateway->connections(), 0U);

  synth->on_session_start();
  ASSERT_TRUE(eventually([&] { return count_of(gateway->received(), "hello") == 1; }));
  EXPECT_EQ(count_of(gateway->received(), "say"), 0U);

  ASSERT_EQ(synth->speak_session("Erste Zeile.", "de", "utt-2", 0), std::nullopt);
  ASSERT_TRUE(eventually([&] { return done("utt-2-seg-0"); }));
  EXPECT_EQ(done_of("utt-2-seg-0").value("ok", false), true) << done_of("utt-2-seg-0").dump();
  EXPECT_EQ(record.audio_of("utt-2-seg-0"), tone_of("Erste Zeile."));
  EXPECT_EQ(gateway->connections(), 1U);
  EXPECT_EQ(gateway->refusals(), 1U);
}

// The cloud voice hangs: the stand-in takes the connection opened ahead and never answers its
// upgrade. A request of a language this computer's voice speaks ends while that opening still
// waits (here with no engine to speak it: unavailable), not once the opening is given up.
TEST_F(SessionSpeechTest, AHungOpeningOfTheCloudVoiceHoldsNoRequestOfThisComputersVoice) {
  devcloud::testing::HeldUpgrades held;
  held.install(cloud->server(), dv::kPath);
  kavrel::testing::CapturedLog log(log::Level::info);
  start([this](WorkerEnv& env) {
    cloud_voice::CloudVoiceState voice;
    voice.runtime = rt.get();
    voice.voice_url = cloud->ws_base_url() + dv::kPath;
    open_ahead(env, std::move(voice));
  });
  ASSERT_TRUE(eventually([&] { return held.asked() == 1; }));
  ASSERT_EQ(synth->speak_session("Hello there.", "en", "utt-6", std::nullopt), std::nullopt);
  const bool ended = eventually([&] { return done("utt-6-final"); });
  EXPECT_FALSE(log.contains("not connected ahead of the first sentence")) << "the request waited for the opening";
  held.release();
  ASSERT_TRUE(ended);
  EXPECT_EQ(done_of("utt-6-final").value("ok", true), false) << "no engine here in this test";
  EXPECT_EQ(held.asked(), 1);
}

// A cloud sentence that never ends: cancelling its request ends it as cancelled within the
// client's ticks, nothing of it reaches the host, and the next piece is spoken.
TEST_F(SessionSpeechTest, CancelEndsASentenceTheCloudKeepsOpenAndTheNextPieceIsSpoken) {
  script(never_ending([](const std::string& said) { return said == "Endet nie."; }));
  start();
  ASSERT_EQ(synth->speak_session("Endet nie.", "de", "utt-1", 0), std::nullopt);
  ASSERT_EQ(synth->speak_session("Dann dies.", "de", "utt-1", 1), std::nullopt);
  ASSERT_TRUE(eventually([&] { return say_texts().size() == 1; }));
  synth->cancel(std::string("utt-1-seg-0"));
  ASSERT_TRUE(eventually([&] { return done("utt-1-seg-1"); }));
  EXPECT_EQ(done_of("utt-1-seg-0").value("reason", ""), "cancelled") << done_of("utt-1-seg-0").dump();
  EXPECT_EQ(done_of("utt-1-seg-1").value("ok", false), true);
  EXPECT_TRUE(record.audio_of("utt-1-seg-0").empty());
  EXPECT_EQ(record.audio_of("utt-1-seg-1"), tone_of("Dann dies."));
}

// Stopping the speak session (its settings change) cancels what is in flight and queued; nothing is
// spoken after it and later pieces are refused as stale.
TEST_F(SessionSpeechTest, StoppingTheSessionSpeaksNothingMore) {
  script(never_ending([](const std::string&) { return true; }));
  start();
  ASSERT_EQ(synth->speak_session("Erstens.", "de", "utt-2", 0), std::nullopt);
  ASSERT_EQ(synth->speak_session("Zweitens.", "de", "utt-2", 1), std::nullopt);
  ASSERT_TRUE(eventually([&] { return say_texts().size() == 1; }));
  SpeakSessionSettings off = synth->session_settings();
  off.enabled = false;
  synth->store_session_settings(off);
  ASSERT_TRUE(eventually([&] { return done("utt-2-seg-0") && done("utt-2-seg-1"); }));
  EXPECT_EQ(done_of("utt-2-seg-0").value("reason", ""), "cancelled");
  EXPECT_EQ(done_of("utt-2-seg-1").value("reason", ""), "cancelled");
  EXPECT_EQ(synth->speak_session("Drittens.", "de", "utt-2", 2), VoiceOutReason::Stale);
  EXPECT_EQ(say_texts(), std::vector<std::string>{"Erstens."}) << "the queued piece never reached the cloud";
  std::lock_guard lock(record.mutex);
  EXPECT_TRUE(record.chunks.empty());
}

// The host asks to stop at a piece's chunk: that request ends stopped by the host (not "ok"), and the
// session's next piece is still spoken.
TEST_F(SessionSpeechTest, AHostStopEndsThatPieceStoppedAndTheNextIsSpoken) {
  record.stop_id = "utt-4-seg-0";
  start();
  ASSERT_EQ(synth->speak_session("Eins zwei drei.", "de", "utt-4", 0), std::nullopt);
  ASSERT_EQ(synth->speak_session("Vier.", "de", "utt-4", 1), std::nullopt);
  ASSERT_TRUE(eventually([&] { return done("utt-4-seg-1"); }));
  EXPECT_EQ(done_of("utt-4-seg-0").value("reason", ""), "stopped_by_host") << done_of("utt-4-seg-0").dump();
  EXPECT_EQ(done_of("utt-4-seg-1").value("ok", false), true);
  EXPECT_EQ(record.audio_of("utt-4-seg-1"), tone_of("Vier."));
}

// A cloud voice that refuses the sentence with an error code: counted as a miss, and with no
// local engine for the language the request ends unavailable (never a fake success).
TEST_F(SessionSpeechTest, ACloudRefusalWithNoLocalEngineEndsTheRequestUnavailable) {
  script([](const std::string& text) -> std::vector<dgw::Reply> {
    if (tag_of(text) == "say") {
      dv::EndFields fields;
      fields.reason = "error";
      fields.code = "busy";
      fields.retry_after_s = 3;
      return {dgw::Reply::message(dv::end(nlohmann::json::parse(text).value("id", 0), fields))};
    }
    return dv::default_answer(text);
  });
  start();
  ASSERT_EQ(synth->speak_session("Abgelehnt.", "de", "utt-3", 0), std::nullopt);
  ASSERT_TRUE(eventually([&] { return done("utt-3-seg-0"); }));
  const nlohmann::json end = done_of("utt-3-seg-0");
  EXPECT_EQ(end.value("ok", true), false) << end.dump();
  EXPECT_EQ(end.value("reason", ""), "unavailable") << end.dump();
  EXPECT_EQ(record.named("tts-language-unavailable").size(), 1U);
  EXPECT_EQ(synth->voice_out()->shared()->counters.cloud_voice_misses.load(), 1U);
  std::lock_guard lock(record.mutex);
  EXPECT_TRUE(record.chunks.empty());
}

// A language the local engine speaks: the piece is spoken on the machine by CosyVoice2 over the
// synthetic models (real llama.cpp and ONNX Runtime), loaded into the worker's slot on demand, in the
// preset voice enrolled from its recording; the cloud voice is never asked.
TEST_F(SessionSpeechTest, AnEnglishPieceIsSpokenOnTheMachineThroughTheLocalEngine) {
  ASSERT_FALSE(cosy::test_models::folder().empty());
  // No speech gateway: the speech-token model runs on the machine too.
  ASSERT_FALSE(host::set_endpoint_override(SdkEndpoints::for_api_base("http://127.0.0.1:9")));
  const std::filesystem::path models = dir->path() / "cosy";
  std::filesystem::create_directories(models);
  cosy::lay_out_model_folder(models);
  // The task row in the mode that ends a sentence once the end may be drawn: the draws stay short.
  std::vector<float> rows(2 * cosy::kLmWidth, 0.0F);
  rows[0] = 1.0F;
  rows[cosy::kLmWidth + 1] = 1.0F;
  rows[cosy::kLmWidth + 3] = 1.0F;
  std::ofstream(models / "llm_embedding.f32.bin", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(rows.data()), static_cast<std::streamsize>(rows.size() * sizeof(float)));
  // The preset's recording: 1.5 s of a two-tone sound at 24 kHz.
  std::vector<float> recording(36000);
  for (std::size_t i = 0; i < recording.size(); ++i) {
    const double t = static_cast<double>(i) / 24000.0;
    recording[i] = static_cast<float>(0.25 * std::sin(2 * M_PI * 180 * t) + 0.1 * std::sin(2 * M_PI * 620 * t));
  }
  const auto wav = audio::wav::encode_mono16(recording, 24000);
  ASSERT_TRUE(wav.has_value());
  std::ofstream(sources.voice_dir / "presets" / "serena.wav", std::ios::binary)
      .write(reinterpret_cast<const char*>(wav->data()), static_cast<std::streamsize>(wav->size()));

  EnginePlaces places;
  places.runtime_dir = kavrel::test::llama_runtime_dir();
  places.trust = inference::llama::RuntimeTrust{{places.runtime_dir}, {}};
  places.cosy_dir = models;
  places.voices = cosy::VoiceLocations{.cache_dir = dir->path() / "voice-cache",
                                       .learned_voice = sources.voice_dir / "my_voice.wav",
                                       .preset_dirs = {sources.voice_dir / "presets"}};
  auto load_state = std::make_shared<TtsSharedState>();
  int loads = 0;
  start([&](WorkerEnv& env) {
    env.engine_files_ready = [](bool cosy) { return cosy; };
    env.status_bits = [] { return std::uint8_t{0}; };
    env.probe.resources_usable = [](EngineKind kind) { return kind == EngineKind::CosyVoice2; };
    env.load = [&, places, load_state](EngineKind kind) -> std::expected<LocalEngine, std::string> {
      ++loads;
      if (kind != EngineKind::CosyVoice2) return std::unexpected(std::string("only CosyVoice2 here"));
      bool notified = false;
      auto engine = load_engine(EngineLoadConfig{}, *load_state, notified, places);
      if (!engine) return std::unexpected(load_state->last_error.get().value_or("no engine"));
      return std::move(*engine);
    };
  });
  SpeakSessionSettings settings = synth->session_settings();
  settings.voice = ops::PresetVoice{"serena"};
  synth->store_session_settings(settings);

  ASSERT_EQ(synth->speak_session("Hello there.", "en", "utt-9", std::nullopt), std::nullopt);
  // Loading and speaking on real models: a generous bound for a loaded two-core machine.
  const auto limit = std::chrono::steady_clock::now() + 180s;
  while (!done("utt-9-final") && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(done("utt-9-final"));
  const nlohmann::json end = done_of("utt-9-final");
  EXPECT_EQ(end.value("ok", false), true) << end.dump() << " " << load_state->last_error.get().value_or("");
  EXPECT_GT(end.value("audio_ms", 0), 0) << end.dump();
  EXPECT_EQ(loads, 1);
  EXPECT_TRUE(say_texts().empty()) << "the cloud voice is not asked for a language the machine speaks";
  const std::vector<float> audio = record.audio_of("utt-9-final");
  ASSERT_FALSE(audio.empty());
  EXPECT_TRUE(std::ranges::all_of(audio, [](float v) { return std::isfinite(v); }));
  EXPECT_TRUE(std::ranges::any_of(audio, [](float v) { return std::abs(v) > 1e-4F; })) << "not silence";
  {
    std::lock_guard lock(record.mutex);
    EXPECT_EQ(record.chunks.back().sample_rate, 24000U);
    EXPECT_TRUE(record.chunks.back().last);
  }
  EXPECT_EQ(synth->voice_out()->shared()->counters.cloud_voice.load(), 0U);
  EXPECT_EQ(synth->voice_out()->shared()->counters.synth_clips.load(), 1U);
}

}  // namespace
}  // namespace kavrel::tts::service
