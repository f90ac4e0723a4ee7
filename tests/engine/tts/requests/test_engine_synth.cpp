// The request side of speech synthesis: admission of requests as jobs, their ids and cancel
// tokens, the job events, the residency, the speak-session settings and the presets.
#include "engine/tts/requests/engine_synth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "engine/inference/gpu/voice_gpu_hooks.h"
#include "engine/tts/requests/speech_request.h"
#include "engine/tts/voice_out/voice_out_hooks.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::tts {
namespace {

namespace fs = std::filesystem;
using cosy::request::TtsOutcome;

struct Event {
  std::string name;
  json::Value payload;
};

// Records the host's events.
struct EventLog {
  std::mutex mutex;
  std::vector<Event> events;

  std::shared_ptr<const EventHook> hook() {
    return std::make_shared<const EventHook>([this](std::string_view name, const json::Value& payload) {
      std::lock_guard lock(mutex);
      events.push_back({std::string(name), payload});
    });
  }
  std::vector<Event> named(std::string_view name) {
    std::lock_guard lock(mutex);
    std::vector<Event> out;
    for (const Event& e : events)
      if (e.name == name) out.push_back(e);
    return out;
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const Event& e : events) out.push_back(e.name);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex);
    events.clear();
  }
};

// The position of a command kind in VoiceOutCommand.
template <typename T, std::size_t I = 0>
constexpr std::size_t kind_of() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, VoiceOutCommand>, T>) {
    return I;
  } else {
    return kind_of<T, I + 1>();
  }
}
constexpr std::size_t kWake = kind_of<command::Wake>();
constexpr std::size_t kPrewarm = kind_of<command::Prewarm>();

// A worker that keeps what it receives (requests included) until the test takes it; it takes
// nothing while its gate is closed.
struct HoldingWorker {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<VoiceOutCommand> received;
  bool gate_open = true;
  bool ended = false;

  VoiceOutWorker body() {
    return [this](runtime::Receiver<VoiceOutCommand> rx, std::shared_ptr<TtsSharedState> shared, TtsCreateOptions) {
      for (;;) {
        {
          std::unique_lock lock(mutex);
          changed.wait(lock, [this] { return gate_open; });
        }
        auto next = rx.recv_blocking();
        if (!next) break;
        if (std::holds_alternative<command::Request>(*next)) service::take_queued(*shared);
        std::lock_guard lock(mutex);
        received.push_back(std::move(*next));
        changed.notify_all();
      }
      std::lock_guard lock(mutex);
      ended = true;
      changed.notify_all();
    };
  }
  void set_gate(bool open) {
    std::lock_guard lock(mutex);
    gate_open = open;
    changed.notify_all();
  }
  // Waits until `n` commands arrived.
  void wait_received(std::size_t n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return received.size() >= n; });
  }
  // Waits until `n` requests arrived (the commands around them, such as the cloud voice's opening
  // ahead that a stored speak session asks for, are kept too).
  void wait_requests(std::size_t n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] {
      return static_cast<std::size_t>(std::ranges::count_if(
                 received, [](const VoiceOutCommand& c) { return std::holds_alternative<command::Request>(c); })) >= n;
    });
  }
  std::size_t count_of(std::size_t index) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(
        std::ranges::count_if(received, [index](const VoiceOutCommand& c) { return c.index() == index; }));
  }
  // Takes the jobs received so far.
  std::vector<std::shared_ptr<SynthJob>> take_jobs() {
    std::lock_guard lock(mutex);
    std::vector<std::shared_ptr<SynthJob>> jobs;
    for (VoiceOutCommand& c : received)
      if (auto* request = std::get_if<command::Request>(&c)) jobs.push_back(std::move(request->job));
    received.clear();
    return jobs;
  }
};

class EngineSynthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = testing::TempDir::create("kavrel-engine-synth-");
    ASSERT_TRUE(made) << made.error();
    dir_.emplace(std::move(*made));
    sources_.voice_dir = dir_->path() / "voice";
    sources_.legacy_voice_dir = dir_->path() / "models" / "tts" / "voice";
    fs::create_directories(sources_.voice_dir / "presets");
  }

  void TearDown() override {
    if (!synth_) return;
    // Everything queued reaches the worker; the jobs it holds end; then the engine side goes,
    // which closes the queue and waits for the worker.
    worker_.set_gate(true);
    const bool started = synth_->voice_out() != nullptr;
    drain();
    synth_.reset();
    std::unique_lock lock(worker_.mutex);
    EXPECT_EQ(worker_.ended, started);
  }

  // Lets the worker take everything queued and drops the jobs it holds (each reports "tts-done").
  void drain() {
    if (auto service = synth_ ? synth_->voice_out() : nullptr) {
      // A Wake goes behind everything queued so far; once it arrives, all before it did too.
      const std::size_t wakes = worker_.count_of(kWake);
      while (!service->send(command::Wake{})) std::this_thread::yield();
      std::unique_lock lock(worker_.mutex);
      worker_.changed.wait(lock, [&] {
        return static_cast<std::size_t>(std::ranges::count_if(
                   worker_.received, [](const VoiceOutCommand& c) { return c.index() == kWake; })) > wakes;
      });
    }
    held_.clear();
    worker_.take_jobs();
    if (auto service = synth_ ? synth_->voice_out() : nullptr) {
      std::lock_guard lock(service->state().synth_queue.mutex());
      service->state().synth_queue.value_locked().clear();
    }
  }

  EngineSynth& make(SynthHandles handles = {}) {
    handles.sources = sources_;
    handles.service_setup.sources = sources_;
    handles.service_setup.worker = worker_.body();
    synth_ = EngineSynth::create(events_.hook(), std::move(handles), false);
    return *synth_;
  }

  SynthRequest request(std::string id, std::string text = "Hello there.") {
    SynthRequest r;
    r.id = std::move(id);
    r.text = std::move(text);
    r.lang = "en-US";
    return r;
  }

  std::expected<AdmitReply, AdmitError> admit(SynthRequest r) {
    return synth::validate_request(*synth_, std::move(r), false, std::nullopt, std::nullopt);
  }

  fs::path preset(std::string_view name) {
    const fs::path file = sources_.voice_dir / "presets" / (std::string(name) + ".wav");
    testing::write_file(file, "RIFF");
    return file;
  }

  std::optional<testing::TempDir> dir_;
  service::VoiceSources sources_;
  EventLog events_;
  HoldingWorker worker_;
  std::vector<std::shared_ptr<SynthJob>> held_;
  std::shared_ptr<EngineSynth> synth_;
};

TEST_F(EngineSynthTest, RequestsAreRefusedWithTheFirstFailingRule) {
  make();
  const fs::path outside = dir_->path() / "elsewhere" / "voice.wav";
  testing::write_file(outside, "RIFF");
  const std::string euro = "\xE2\x82\xAC";  // 3 bytes, one character
  std::string euros;
  for (int i = 0; i < 43; ++i) euros += euro;  // 43 characters, 129 bytes
  struct Case {
    std::string label;
    std::function<void(SynthRequest&)> change;
    std::string message;  // empty: admitted
  };
  const std::vector<Case> cases = {
      {"empty id", [](SynthRequest& r) { r.id = ""; }, "id: 1 to 128 bytes"},
      {"128 bytes", [](SynthRequest& r) { r.id = std::string(128, 'a'); }, ""},
      {"129 bytes", [](SynthRequest& r) { r.id = std::string(129, 'a'); }, "id: 1 to 128 bytes"},
      {"43 characters in 129 bytes", [&](SynthRequest& r) { r.id = euros; }, "id: 1 to 128 bytes"},
      {"reserved final", [](SynthRequest& r) { r.id = "x-final"; },
       "id: ids ending in -seg-<n> or -final are reserved for tts.speak_session"},
      {"reserved segment", [](SynthRequest& r) { r.id = "u-seg-12"; },
       "id: ids ending in -seg-<n> or -final are reserved for tts.speak_session"},
      {"empty text", [](SynthRequest& r) { r.text = ""; }, "text: 1 to 2000 characters"},
      {"2001 characters", [](SynthRequest& r) { r.text = std::string(2001, 'a'); }, "text: 1 to 2000 characters"},
      {"2000 wide characters", [&](SynthRequest& r) {
         r.text.clear();
         for (int i = 0; i < 2000; ++i) r.text += "\xE5\xAD\x97";
       }, ""},
      {"upper-case language", [](SynthRequest& r) { r.lang = "EN"; }, "lang: synthesis cannot speak 'EN'"},
      {"three-letter language", [](SynthRequest& r) { r.lang = "eng"; }, "lang: synthesis cannot speak 'eng'"},
      {"no language", [](SynthRequest& r) { r.lang = ""; }, "lang: synthesis cannot speak ''"},
      {"zh_Hant", [](SynthRequest& r) { r.lang = "zh_Hant"; }, ""},
      {"slowest", [](SynthRequest& r) { r.speed = 0.5F; }, ""},
      {"fastest", [](SynthRequest& r) { r.speed = 2.0F; }, ""},
      {"too slow", [](SynthRequest& r) { r.speed = 0.49F; }, "speed: 0.5 to 2.0"},
      {"too fast", [](SynthRequest& r) { r.speed = 2.01F; }, "speed: 0.5 to 2.0"},
      {"not a number", [](SynthRequest& r) { r.speed = std::nanf(""); }, "speed: 0.5 to 2.0"},
      {"preset with a space", [](SynthRequest& r) { r.voice = ops::VoiceSource(ops::PresetVoice{"a b"}); },
       "voice.preset: a preset name (letters, digits, _ and -)"},
      {"preset of 65 bytes", [](SynthRequest& r) { r.voice = ops::VoiceSource(ops::PresetVoice{std::string(65, 'p')}); },
       "voice.preset: a preset name (letters, digits, _ and -)"},
      {"learned by another name", [](SynthRequest& r) { r.voice = ops::VoiceSource(ops::LearnedVoice{"me"}); },
       "voice.learned: the learned voice is \"my_voice\""},
      {"relative file", [](SynthRequest& r) { r.voice = ops::VoiceSource(ops::VoiceFile{"voice.wav"}); },
       "voice.file: an absolute path on a local drive"},
      {"network file", [](SynthRequest& r) { r.voice = ops::VoiceSource(ops::VoiceFile{"//server/voice.wav"}); },
       "voice.file: an absolute path on a local drive"},
      {"drive path", [](SynthRequest& r) { r.voice = ops::VoiceSource(ops::VoiceFile{"\\\\?\\C:\\v\\a.wav"}); },
       "voice.file: only recordings in the application's voice folder"},  // well formed, then refused
      {"not a WAV", [](SynthRequest& r) { r.voice = ops::VoiceSource(ops::VoiceFile{"/tmp/voice.mp3"}); }, "voice.file: a WAV file"},
      {"uninstalled preset", [](SynthRequest& r) { r.voice = ops::VoiceSource(ops::PresetVoice{"bob"}); },
       "voice.preset: no preset 'bob' is installed"},
      {"missing file", [&](SynthRequest& r) { r.voice = ops::VoiceSource(ops::VoiceFile{(sources_.voice_dir / "gone.WAV").string()}); },
       "voice.file: no such file"},
      {"missing file elsewhere", [](SynthRequest& r) { r.voice = ops::VoiceSource(ops::VoiceFile{"/nonexistent/kavrel/voice.wav"}); },
       "voice.file: only recordings in the application's voice folder"},
      {"file outside the voice folders", [&](SynthRequest& r) { r.voice = ops::VoiceSource(ops::VoiceFile{outside.string()}); },
       "voice.file: only recordings in the application's voice folder"},
      {"serena without a preset file", [](SynthRequest& r) { r.voice = ops::VoiceSource(ops::PresetVoice{"serena"}); }, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SynthRequest r = request("case-" + std::to_string(n++));
    c.change(r);
    auto admitted = admit(r);
    if (c.message.empty()) {
      ASSERT_TRUE(admitted) << c.label << ": " << admitted.error().message;
      EXPECT_TRUE(admitted->queued) << c.label;
    } else {
      ASSERT_FALSE(admitted) << c.label;
      EXPECT_EQ(admitted.error(), (AdmitError{AdmitError::Kind::Argument, c.message})) << c.label;
      EXPECT_FALSE(synth_->in_flight(r.id)) << c.label << ": a refusal leaves no trace";
    }
  }
  EXPECT_TRUE(events_.names().empty());
}

TEST(SynthIdTest, ReservedIdsBelongToTheSpeakSession) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"final", false},  {"x-final", true},   {"-final", true},    {"a-seg-7", true},
      {"a-seg-7b", false}, {"a-seg-x", false}, {"a-seg-", false}, {"a-seg-x-seg-12", true},
      {"a-seg-12-x", false},
  };
  for (const auto& [id, reserved] : cases) EXPECT_EQ(synth::is_reserved_id(id), reserved) << id;
}

TEST_F(EngineSynthTest, AJobCarriesItsRequestAndAnIdIsFreeAgainOnceItIsDone) {
  preset("bella");
  make();
  SynthRequest r = request("greeting", "Good morning to you all. How is everybody doing today?");
  r.voice = ops::VoiceSource(ops::PresetVoice{"bella"});
  r.split = true;
  r.speed = 1.25F;
  auto first = admit(r);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->id, "greeting");
  EXPECT_EQ(first->pieces, 2U);
  EXPECT_EQ(first->generation, 0U);

  auto again = admit(r);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "duplicate id: 'greeting' is still queued or rendering");

  worker_.wait_requests(1);
  auto jobs = worker_.take_jobs();
  ASSERT_EQ(jobs.size(), 1U);
  const SynthJob& job = *jobs[0];
  EXPECT_EQ(job.pieces, (std::vector<std::string>{"Good morning to you all.", "How is everybody doing today?"}));
  EXPECT_EQ(job.language, "en");
  EXPECT_EQ(job.resolved.key, "preset:bella");
  EXPECT_EQ(job.resolved.path, sources_.voice_dir / "presets" / "bella.wav");
  EXPECT_FLOAT_EQ(job.speed, 1.25F);
  EXPECT_FALSE(job.from_session);

  job_events::finish(*jobs[0], TtsOutcome::Ok, 1200);
  jobs.clear();  // a finished job reports nothing more when released
  const auto done = events_.named("tts-done");
  ASSERT_EQ(done.size(), 1U);
  EXPECT_EQ(done[0].payload["id"], "greeting");
  EXPECT_EQ(done[0].payload["ok"], true);
  EXPECT_EQ(done[0].payload["audio_ms"], 1200);
  EXPECT_EQ(done[0].payload["origin"], "request");
  EXPECT_FALSE(done[0].payload.contains("reason"));
  EXPECT_FALSE(done[0].payload.contains("utterance_id"));
  EXPECT_FALSE(done[0].payload.contains("seg_id"));
  EXPECT_TRUE(admit(r)) << "the id is accepted again after its tts-done";
}

TEST_F(EngineSynthTest, TheRequestRunSeesTheJobAndNoticesAGenerationChange) {
  preset("bella");
  make();
  SynthRequest r = request("run", "First sentence here. And a second one follows.");
  r.voice = ops::VoiceSource(ops::PresetVoice{"bella"});
  r.split = true;
  r.speed = 0.75F;
  ASSERT_TRUE(admit(r));
  worker_.wait_requests(1);
  auto jobs = worker_.take_jobs();
  ASSERT_EQ(jobs.size(), 1U);
  const cosy::request::SpeechRequest run = synth::speech_request(*jobs[0]);
  EXPECT_EQ(run.id, "run");
  EXPECT_EQ(run.pieces, jobs[0]->pieces);
  EXPECT_EQ(run.language, "en");
  EXPECT_EQ(run.voice_identity, "preset:bella");
  EXPECT_EQ(run.voice, sources_.voice_dir / "presets" / "bella.wav");
  EXPECT_FLOAT_EQ(run.speed, 0.75F);
  EXPECT_FALSE(run.origin);
  EXPECT_EQ(run.cancel, jobs[0]->cancel) << "one token for the table, the job and the run";
  ASSERT_NE(run.service_epoch, nullptr);
  EXPECT_EQ(run.service_epoch->load(), run.epoch);
  synth_->cancel(std::nullopt);
  EXPECT_NE(run.service_epoch->load(), run.epoch) << "the run sees it went stale";
}

TEST_F(EngineSynthTest, ADroppedJobEndsAsCancelledAndSessionPiecesCarryTheirIds) {
  make();
  synth_->store_session_settings(SpeakSessionSettings{.enabled = true});
  EXPECT_EQ(synth_->speak_session("Hello there.", "en", "utt-4", 3), std::nullopt);
  worker_.wait_requests(1);
  auto jobs = worker_.take_jobs();
  ASSERT_EQ(jobs.size(), 1U);
  EXPECT_EQ(jobs[0]->id, "utt-4-seg-3");
  EXPECT_TRUE(synth_->in_flight("utt-4-seg-3"));
  jobs.clear();  // released unfinished
  EXPECT_FALSE(synth_->in_flight("utt-4-seg-3"));
  const auto done = events_.named("tts-done");
  ASSERT_EQ(done.size(), 1U);
  EXPECT_EQ(done[0].payload["ok"], false);
  EXPECT_EQ(done[0].payload["reason"], "cancelled");
  EXPECT_EQ(done[0].payload["audio_ms"], 0);
  EXPECT_EQ(done[0].payload["origin"], "session");
  EXPECT_EQ(done[0].payload["utterance_id"], "utt-4");
  EXPECT_EQ(done[0].payload["seg_id"], 3);
}

TEST_F(EngineSynthTest, TheSpeakSessionPathAnswersWithItsReasons) {
  make();
  EXPECT_EQ(synth_->speak_session("Hi there.", "en", "u1", std::nullopt), VoiceOutReason::Stale);
  synth_->store_session_settings(SpeakSessionSettings{.enabled = true, .speed = 1.5F});
  EXPECT_EQ(synth_->speak_session("Hi there.", "tlh", "u1", std::nullopt), VoiceOutReason::UnsupportedLanguage);
  EXPECT_EQ(synth_->speak_session("", "en", "u1", std::nullopt), VoiceOutReason::Unloaded);  // refused: text
  EXPECT_EQ(synth_->speak_session("Hi there.", "en", "u1", std::nullopt), std::nullopt);
  worker_.wait_requests(1);
  auto jobs = worker_.take_jobs();
  ASSERT_EQ(jobs.size(), 1U);
  EXPECT_EQ(jobs[0]->id, "u1-final");
  EXPECT_FLOAT_EQ(jobs[0]->speed, 1.5F);
  EXPECT_TRUE(jobs[0]->from_session);
  EXPECT_EQ(jobs[0]->utterance_id, "u1");
}

TEST_F(EngineSynthTest, ALearnedVoiceNotYetRecordedFallsBackToTheDefaultPreset) {
  const fs::path serena = preset("serena");
  make();
  SynthRequest r = request("mine");
  r.voice = ops::VoiceSource(ops::LearnedVoice{"my_voice"});
  r.lang = "de-DE";
  ASSERT_TRUE(admit(r));
  worker_.wait_requests(1);
  auto jobs = worker_.take_jobs();
  ASSERT_EQ(jobs.size(), 1U);
  EXPECT_EQ(jobs[0]->resolved.key, "preset:serena");
  EXPECT_EQ(jobs[0]->resolved.path, serena);
  const auto fallback = events_.named("tts-voice-fallback");
  ASSERT_EQ(fallback.size(), 1U);
  EXPECT_EQ(fallback[0].payload, json::Value::parse(R"({"id": "mine", "requested": {"learned": "my_voice"},
      "used": {"preset": "serena"}, "reason": "not_learned", "lang": "de"})"));

  // Once recorded, the learned voice is its own file, keyed by its stamp.
  testing::write_file(sources_.voice_dir / "my_voice.wav", "RIFF....");
  r.id = "mine-2";
  ASSERT_TRUE(admit(r));
  worker_.wait_requests(1);
  jobs = worker_.take_jobs();
  ASSERT_EQ(jobs.size(), 1U);
  EXPECT_EQ(jobs[0]->resolved.key, "learned:" + synth::file_stamp(sources_.voice_dir / "my_voice.wav"));
  EXPECT_TRUE(jobs[0]->resolved.key.starts_with("learned:8:"));
  EXPECT_EQ(events_.named("tts-voice-fallback").size(), 1U);
}

TEST_F(EngineSynthTest, NotReadyComesBeforeTheVoiceIsResolved) {
  bool model_missing = true;
  SynthHandles handles;
  handles.payloads.model_files_missing = [&] { return model_missing; };
  handles.payloads.runtime_library_missing = [] { return true; };
  make(std::move(handles));
  SynthRequest r = request("a");
  r.voice = ops::VoiceSource(ops::PresetVoice{"bob"});  // not installed: only reported once synthesis could run
  EXPECT_EQ(admit(r).error(), (AdmitError{AdmitError::Kind::NotReady,
                                          "synthesis payloads missing: tts/cosyvoice2-0_5b, runtime/llama-vulkan-tts"}));
  model_missing = false;
  EXPECT_EQ(admit(r).error().message, "synthesis payloads missing: runtime/llama-vulkan-tts");
  synth_->set_residency(Residency::Off, std::nullopt);
  EXPECT_EQ(admit(r).error(), (AdmitError{AdmitError::Kind::NotReady, "synthesis residency is off"}));
  EXPECT_EQ(synth_->voice_out(), nullptr) << "nothing was started";
}

// Missing local payloads refuse only what the cloud voice will not speak first: a language only this
// computer's voice speaks, or no cloud voice at all.
TEST_F(EngineSynthTest, AMissingLocalVoiceDoesNotRefuseWhatTheCloudVoiceSpeaks) {
  bool cloud = true;
  SynthHandles handles;
  handles.payloads.model_files_missing = [] { return true; };
  handles.payloads.runtime_library_missing = [] { return true; };
  handles.payloads.piper_missing = [] { return true; };
  handles.payloads.cloud_voice_speaks = [&](std::string_view lang) {
    return cloud && !cosy::request::synth::local_only_language(lang);
  };
  make(std::move(handles));
  const struct {
    const char* lang;
    bool cloud;
    bool admitted;
  } cases[] = {{"de", true, true}, {"fr-FR", true, true}, {"en", true, false}, {"ja", true, false},
               {"de", false, false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.lang << " cloud=" << c.cloud);
    cloud = c.cloud;
    SynthRequest r = request("c" + std::to_string(n++));
    r.lang = c.lang;
    auto admitted = admit(r);
    EXPECT_EQ(admitted.has_value(), c.admitted);
    if (!admitted) {
      EXPECT_EQ(admitted.error(),
                (AdmitError{AdmitError::Kind::NotReady, "synthesis payloads missing: tts/piper-en-us-ljspeech"}));
    }
  }
  worker_.wait_requests(2);
  EXPECT_EQ(worker_.take_jobs().size(), 2U);
}

// A preset the cloud voice holds needs no recording on this computer where the cloud voice is asked
// first; where this computer's voice speaks, the recording is still needed.
TEST_F(EngineSynthTest, APresetWithoutARecordingHereIsTheCloudVoicesWhereTheCloudSpeaksFirst) {
  bool cloud = true;
  SynthHandles handles;
  handles.payloads.cloud_voice_speaks = [&](std::string_view lang) {
    return cloud && !cosy::request::synth::local_only_language(lang);
  };
  make(std::move(handles));
  preset("bella");
  const struct {
    const char* voice;
    const char* lang;
    bool cloud;
    std::optional<std::string> cloud_preset;  // admitted as the cloud's preset
    std::string refused;
  } cases[] = {
      {"devcloud-tenor", "de", true, "devcloud-tenor", ""},
      {"devcloud-tenor", "fr-FR", true, "devcloud-tenor", ""},
      {"devcloud-tenor", "en", true, std::nullopt, "voice.preset: no preset 'devcloud-tenor' is installed"},
      {"devcloud-tenor", "de", false, std::nullopt, "voice.preset: no preset 'devcloud-tenor' is installed"},
      {"bella", "de", true, std::nullopt, ""},  // installed: its recording, for either voice
      {"serena", "de", true, std::nullopt, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.voice << " " << c.lang << " cloud=" << c.cloud);
    cloud = c.cloud;
    SynthRequest r = request("p" + std::to_string(n++));
    r.lang = c.lang;
    r.voice = ops::VoiceSource(ops::PresetVoice{c.voice});
    auto admitted = admit(r);
    if (!c.refused.empty()) {
      ASSERT_FALSE(admitted);
      EXPECT_EQ(admitted.error(), (AdmitError{AdmitError::Kind::Argument, c.refused}));
      continue;
    }
    ASSERT_TRUE(admitted) << admitted.error().message;
    worker_.wait_requests(1);
    auto jobs = worker_.take_jobs();
    ASSERT_EQ(jobs.size(), 1U);
    const cosy::request::SpeechRequest run = synth::speech_request(*jobs[0]);
    EXPECT_EQ(run.cloud_preset, c.cloud_preset);
    EXPECT_EQ(run.voice_identity, std::string("preset:") + c.voice);
    EXPECT_EQ(run.voice.has_value(), std::string(c.voice) == "bella");
  }
  EXPECT_THAT(events_.names(), ::testing::Not(::testing::Contains("tts-voice-fallback")))
      << "the cloud's preset is the one asked for";
}

// A translation session reaches voice out through the speak session while that is on (the host plays),
// else through the engine's own playback while it is switched on; with neither on it reaches nothing.
TEST_F(EngineSynthTest, ASessionSpeaksThroughTheSpeakSessionElseTheEnginesOwnPlayback) {
  make();
  EXPECT_FALSE(synth_->session_voice_out()) << "voice out not started";
  EXPECT_EQ(synth_->speak_for_session("Hallo zusammen.", "de", "u1", 0), VoiceOutReason::Stale);
  auto service = synth_->start_voice_out();
  ASSERT_TRUE(service);
  TtsSharedState& shared = (*service)->state();
  EXPECT_FALSE(synth_->session_voice_out()) << "own playback switched off";

  // The engine's own playback: the piece goes onto the voice-out queue, in the output language set.
  shared.enabled.store(true);
  shared.output_language.set(std::string("de"));
  ASSERT_TRUE(synth_->session_voice_out());
  EXPECT_EQ(synth_->session_voice_out()->output_language, std::optional<std::string>("de"));
  EXPECT_EQ(synth_->speak_for_session("Hallo zusammen.", "de", "u1", 0), std::nullopt);
  EXPECT_EQ(synth_->speak_for_session("Hallo.", "xx", "u1", 1), VoiceOutReason::UnsupportedLanguage);
  const auto arrived = [this](std::size_t kind) {
    std::unique_lock lock(worker_.mutex);
    worker_.changed.wait(lock, [&] {
      return std::ranges::any_of(worker_.received, [kind](const VoiceOutCommand& c) { return c.index() == kind; });
    });
  };
  arrived(kind_of<command::Speak>());
  EXPECT_EQ(worker_.count_of(kind_of<command::Speak>()), 1U);
  EXPECT_TRUE(worker_.take_jobs().empty());

  // The speak session, once on, takes the pieces as requests, whatever the engine's playback.
  SpeakSessionSettings settings;
  settings.enabled = true;
  synth_->store_session_settings(settings);
  EXPECT_EQ(synth_->session_voice_out()->output_language, std::nullopt) << "it follows each translation";
  EXPECT_EQ(synth_->speak_for_session("Hello there.", "en", "u2", std::nullopt), std::nullopt);
  arrived(kind_of<command::Request>());
  auto jobs = worker_.take_jobs();
  ASSERT_EQ(jobs.size(), 1U);
  EXPECT_EQ(jobs[0]->id, "u2-final");

  settings.enabled = false;
  synth_->store_session_settings(settings);
  shared.enabled.store(false);
  EXPECT_FALSE(synth_->session_voice_out());
  EXPECT_EQ(synth_->speak_for_session("Hallo.", "de", "u3", 0), VoiceOutReason::Stale);
}

TEST_F(EngineSynthTest, CancelSetsTokensAndMovesTheGeneration) {
  make();
  ASSERT_TRUE(admit(request("one")));
  ASSERT_TRUE(admit(request("two")));
  worker_.wait_requests(2);
  auto jobs = worker_.take_jobs();
  ASSERT_EQ(jobs.size(), 2U);
  EXPECT_EQ(synth_->cancel(std::string("unknown")), 0U);
  EXPECT_FALSE(jobs[0]->cancel->load());
  EXPECT_EQ(synth_->cancel(std::string("one")), 0U);
  EXPECT_TRUE(jobs[0]->cancel->load());
  EXPECT_FALSE(jobs[1]->cancel->load());
  EXPECT_EQ(synth_->cancel(std::nullopt), 1U);
  EXPECT_TRUE(jobs[1]->cancel->load());
  // A job admitted afterwards keeps the new generation and a fresh token.
  auto three = admit(request("three"));
  ASSERT_TRUE(three);
  EXPECT_EQ(three->generation, 1U);
  // The voice-out flush cancels everything through the service's hook.
  synth_->voice_out()->cancel_all();
  EXPECT_EQ(synth_->generation(), 2U);
}

TEST_F(EngineSynthTest, AFullQueueRefusesRequestsAsBusyWithoutATrace) {
  make();
  // Start the service, then hold the worker so the queue fills.
  ASSERT_TRUE(synth_->start_voice_out());
  worker_.set_gate(false);
  std::shared_ptr<TtsService> service = synth_->voice_out();
  std::size_t admitted = 0;
  for (int i = 0; i < 40; ++i) {
    auto reply = admit(request("r" + std::to_string(i)));
    ASSERT_TRUE(reply);
    if (!reply->queued) {
      EXPECT_EQ(reply->skip_reason, "busy");
      EXPECT_FALSE(synth_->in_flight(reply->id));
      break;
    }
    ++admitted;
  }
  // 32 fit in the queue; the worker may have taken one more before its gate closed.
  EXPECT_GE(admitted, kVoiceOutQueueCapacity);
  EXPECT_LE(admitted, kVoiceOutQueueCapacity + 1);
  EXPECT_EQ(service->state().counters.skipped_busy.load(), 1U);
  EXPECT_EQ(service->state().counters.skipped.load(), 1U);
  EXPECT_EQ(service->state().counters.queued_segments.load(), kVoiceOutQueueCapacity);
  EXPECT_TRUE(events_.named("tts-done").empty()) << "a refused job sends no event";

  // Priority requests wait in their own list, eight at most.
  for (int i = 0; i < 8; ++i) {
    SynthRequest r = request("p" + std::to_string(i));
    r.priority = true;
    auto reply = admit(r);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->queued) << i;
  }
  SynthRequest ninth = request("p8");
  ninth.priority = true;
  auto reply = admit(ninth);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->queued);
  EXPECT_EQ(service->state().counters.skipped_busy.load(), 2U);
  EXPECT_EQ(service->state().counters.skipped.load(), 2U);
}

TEST_F(EngineSynthTest, ChangedSessionSettingsCancelOnlyTheSessionsRequests) {
  preset("bella");
  make();
  SpeakSessionSettings settings{.enabled = true, .language = "fr", .voice = ops::VoiceSource(ops::PresetVoice{"bella"})};
  EXPECT_EQ(synth_->store_session_settings(settings), settings);
  EXPECT_EQ(synth_->session_settings_version(), 1U);
  ASSERT_TRUE(synth_->session_voice());
  EXPECT_EQ(synth_->session_voice()->key, "preset:bella");

  ASSERT_TRUE(admit(request("plain")));
  EXPECT_EQ(synth_->speak_session("Bonjour à tous.", "fr", "u", 1), std::nullopt);
  worker_.wait_requests(2);
  auto jobs = worker_.take_jobs();
  ASSERT_EQ(jobs.size(), 2U);

  synth_->store_session_settings(settings);  // the same settings change nothing
  EXPECT_EQ(synth_->session_settings_version(), 1U);
  EXPECT_FALSE(jobs[1]->cancel->load());

  // Switching off keeps the voice, language and speed for the next time.
  const SpeakSessionSettings off = synth_->store_session_settings(SpeakSessionSettings{.enabled = false});
  EXPECT_EQ(synth_->session_settings_version(), 2U);
  EXPECT_FALSE(off.enabled);
  EXPECT_EQ(off.voice, ops::VoiceSource(ops::PresetVoice{"bella"}));
  EXPECT_EQ(off.language, "fr");
  EXPECT_FALSE(synth_->session_voice());
  EXPECT_FALSE(jobs[0]->cancel->load()) << "tts.synthesize requests are left alone";
  EXPECT_TRUE(jobs[1]->cancel->load());
}

TEST_F(EngineSynthTest, ResidencyIsStoredToldToTheWorkerAndReported) {
  auto session_active = std::make_shared<std::atomic<bool>>(false);
  SynthHandles handles;
  handles.session_active = session_active;
  make(std::move(handles));

  // Before voice out runs, "on_demand" starts nothing and reports the engine unloaded.
  EXPECT_EQ(synth_->set_residency(Residency::OnDemand, std::nullopt), Residency::OnDemand);
  EXPECT_FALSE(synth_->residency().prewarm_on_speech);
  EXPECT_EQ(synth_->voice_out(), nullptr);
  auto states = events_.named("tts-state");
  ASSERT_EQ(states.size(), 1U);
  EXPECT_EQ(states[0].payload,
            json::Value::parse(R"({"state": "unloaded", "residency": "on_demand", "reason": "residency"})"));

  // "session" starts it and, with a session running, prewarms.
  session_active->store(true);
  synth_->set_residency(Residency::Session, std::nullopt);
  EXPECT_TRUE(synth_->residency().prewarm_on_speech);
  std::shared_ptr<TtsService> service = synth_->voice_out();
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->state().residency.load(), 2U);
  EXPECT_TRUE(service->state().prewarm_on_speech.load());
  worker_.wait_received(1);
  EXPECT_EQ(worker_.count_of(kPrewarm), 1U);
  voice_out::speech_onset();  // the process-wide form reaches the same nudge
  worker_.wait_received(2);
  EXPECT_EQ(worker_.count_of(kPrewarm), 2U);

  // "off" twice: two generations, two unload wake-ups, admissions refused.
  synth_->set_residency(Residency::Off, std::nullopt);
  synth_->set_residency(Residency::Off, std::nullopt);
  EXPECT_EQ(synth_->generation(), 2U);
  EXPECT_TRUE(service->state().residency_unload.load());
  worker_.wait_received(4);
  EXPECT_EQ(worker_.count_of(kWake), 2U);
  synth_->on_speech_onset();           // nothing while off
  EXPECT_EQ(synth_->set_residency(Residency::Session, false), Residency::Session);
  EXPECT_FALSE(synth_->residency().prewarm_on_speech);
  EXPECT_FALSE(service->state().residency_unload.load());

  // Engine state changes reach the host as "tts-state" without a reason.
  events_.clear();
  TtsService::set_active_engine(service->state(), EngineState::Loading);
  states = events_.named("tts-state");
  ASSERT_EQ(states.size(), 1U);
  EXPECT_EQ(states[0].payload, json::Value::parse(R"({"state": "loading", "residency": "session"})"));
  EXPECT_EQ(synth_->engine_state_label(), "loading");
}

TEST_F(EngineSynthTest, PresynthChecksItsOptionsAndAsksThePreRenderStep) {
  std::vector<std::string> asked;
  SynthHandles handles;
  handles.presynth = [&asked](std::string_view text, std::string_view lang, const ResolvedVoice& voice, float) {
    asked.push_back(std::string(text) + "|" + std::string(lang) + "|" + voice.key);
    return true;
  };
  make(std::move(handles));
  EXPECT_EQ(synth::validate_options(*synth_, "", "en", std::nullopt, 1.0F).error->message,
            "text: 1 to 2000 characters");
  EXPECT_EQ(synth::validate_options(*synth_, "Hi", "xx", std::nullopt, 1.0F).error->message,
            "lang: synthesis cannot speak 'xx'");
  EXPECT_EQ(synth::validate_options(*synth_, "Hi", "en", std::nullopt, 3.0F).error->message, "speed: 0.5 to 2.0");
  PresynthOutcome before = synth::validate_options(*synth_, "Hi", "en", std::nullopt, 1.0F);
  EXPECT_FALSE(before.error);
  EXPECT_FALSE(before.done) << "voice out not started";
  ASSERT_TRUE(synth_->start_voice_out());
  EXPECT_EQ(synth::validate_options(*synth_, "Hi", "en", ops::VoiceSource(ops::PresetVoice{"bob"}), 1.0F).error->message,
            "voice.preset: no preset 'bob' is installed");
  EXPECT_TRUE(synth::validate_options(*synth_, "Hi", "en-GB", std::nullopt, 1.0F).done);
  EXPECT_EQ(asked, std::vector<std::string>{"Hi|en|preset:serena"});
}

TEST_F(EngineSynthTest, PresetsAreListedOnceFromBothFolders) {
  const fs::path exe = dir_->path() / "app";
  sources_.exe_dir = exe;
  testing::write_file(exe / "tts" / "voice" / "presets" / "serena.wav", "RIFF");
  testing::write_file(exe / "tts" / "voice" / "presets" / "Aiden.WAV", "RIFF");
  testing::write_file(exe / "tts" / "voice" / "presets" / "notes.txt", "x");
  preset("serena");
  preset("bella");
  testing::write_file(sources_.voice_dir / "presets" / "bad\xFF.wav", "RIFF");
  EXPECT_EQ(service::list_presets(sources_), (std::vector<std::string>{"Aiden", "bella", "serena"}));
  sources_.exe_dir = dir_->path() / "missing";
  EXPECT_EQ(service::list_presets(sources_), (std::vector<std::string>{"bella", "serena"}));
}

TEST(InputSuppressionTest, DeadlinesHoldInputFiftyMillisecondsLongerAndZeroClears) {
  InputSuppression slots;
  const std::uint64_t before = input_suppression::now_ms();
  EXPECT_GE(before, 1U);
  input_suppression::suppress_input(slots, 400, 1000);
  const std::uint64_t after = input_suppression::now_ms();
  EXPECT_GE(slots.mic_until_ms.load(), before + 450);
  EXPECT_LE(slots.mic_until_ms.load(), after + 450);
  EXPECT_GE(slots.desktop_device_until_ms.load(), before + 1050);
  EXPECT_EQ(input_suppression::input_hold_until_ms().load(), slots.mic_until_ms.load());
  input_suppression::suppress_input(slots, 0, std::nullopt);  // the desktop deadline is left as it is
  EXPECT_EQ(slots.mic_until_ms.load(), 0U);
  EXPECT_EQ(input_suppression::input_hold_until_ms().load(), 0U);
  EXPECT_GE(slots.desktop_device_until_ms.load(), before + 1050);
}

TEST(SentenceSplitTest, TextsAreCutIntoSpeakablePieces) {
  using voice_out::split_sentences;
  EXPECT_EQ(split_sentences("  Short text.  "), std::vector<std::string>{"Short text."});
  // A sentence under six characters is carried into the next.
  EXPECT_EQ(split_sentences("Hi. This is a longer sentence here."),
            std::vector<std::string>{"Hi. This is a longer sentence here."});
  EXPECT_EQ(split_sentences("He said \"stop.\" Then everybody left the room."),
            (std::vector<std::string>{"He said \"stop.\"", "Then everybody left the room."}));
  // A short tail joins the last sentence directly.
  EXPECT_EQ(split_sentences("This is the first one. And the second one. Ok"),
            (std::vector<std::string>{"This is the first one.", "And the second one.Ok"}));
  // A heavy sentence without clause marks is cut at spaces, each piece at most 36 in weight.
  const std::string long_english =
      "the quick brown fox jumps over the lazy dog while the cat watches from the old wooden fence nearby "
      "and the farmer walks slowly along the muddy path towards the red barn behind the hill";
  const std::vector<std::string> pieces = voice_out::split_long(long_english);
  ASSERT_GE(pieces.size(), 2U);
  std::string joined;
  for (const std::string& p : pieces) {
    EXPECT_LE(cosy::request::synth::speech_weight(p), 36.0F) << p;
    joined += (joined.empty() ? "" : " ") + p;
  }
  EXPECT_EQ(joined, long_english);
  // A long sentence without punctuation or spaces in a wide script is cut into runs of 36.
  std::string wide;
  for (int i = 0; i < 80; ++i) wide += "\xE5\xAD\x97";
  const std::vector<std::string> runs = voice_out::split_long(wide);
  ASSERT_EQ(runs.size(), 3U);
  EXPECT_EQ(runs[0].size(), 36U * 3);
  EXPECT_EQ(runs[2].size(), 8U * 3);
}

TEST(SynthStampTest, AStampIsLengthAndModificationTime) {
  auto dir = testing::TempDir::create("kavrel-stamp-");
  ASSERT_TRUE(dir) << dir.error();
  const fs::path file = dir->path() / "v.wav";
  testing::write_file(file, "12345");
  const std::string stamp = synth::file_stamp(file);
  EXPECT_TRUE(stamp.starts_with("5:")) << stamp;
  EXPECT_GT(std::stoll(stamp.substr(2)), 1'600'000'000'000'000'000LL);
  EXPECT_EQ(synth::file_stamp(dir->path() / "none.wav"), "0");
}

}  // namespace
}  // namespace kavrel::tts

namespace kavrel::tts {
namespace {

// Voice out started by the request side, with the idle worker.
struct StartFixture {
  std::optional<testing::TempDir> dir;
  EventLog events;

  SynthHandles handles(bool enabled) {
    auto made = testing::TempDir::create("kavrel-voice-out-start-");
    EXPECT_TRUE(made) << made.error();
    dir.emplace(std::move(*made));
    SynthHandles h;
    h.sources.voice_dir = dir->path() / "voice";
    h.sources.legacy_voice_dir = dir->path() / "legacy";
    h.service_setup.read_prefs = [enabled] {
      voice_out::VoiceOutPrefs prefs;
      prefs.enabled = enabled;
      prefs.use_my_voice = true;
      return prefs;
    };
    return h;
  }
};

TEST(VoiceOutStartTest, ConcurrentFirstCallersShareOneServiceWiredToTheEngine) {
  StartFixture fixture;
  auto synth = EngineSynth::create(fixture.events.hook(), fixture.handles(true), false);
  EXPECT_EQ(synth->voice_out(), nullptr);
  EXPECT_EQ(synth->engine_state_label(), "unloaded");
  std::vector<std::shared_ptr<TtsService>> seen(4);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    callers.emplace_back([&, i] {
      auto started = synth->start_voice_out();
      ASSERT_TRUE(started) << started.error();
      seen[i] = *started;
    });
  }
  for (std::thread& t : callers) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  std::shared_ptr<TtsService> service = seen[0];
  EXPECT_TRUE(service->state().enabled.load());

  // The host's emitter is the service's; the cancel-all and engine-state listeners reach the engine side.
  service::emit_event(service->state(), "voice-out-stopped", json::Value::object());
  EXPECT_EQ(fixture.events.names(), std::vector<std::string>{"voice-out-stopped"});
  service->cancel_all();
  EXPECT_EQ(synth->generation(), 1U);
  TtsService::set_active_engine(service->state(), EngineState::Hot);
  EXPECT_EQ(fixture.events.named("tts-state").size(), 1U);

  // The listeners hold the engine side only weakly: with it gone they do nothing.
  seen.clear();
  synth.reset();
  fixture.events.clear();
  service->cancel_all();
  TtsService::set_active_engine(service->state(), EngineState::Unloaded);
  EXPECT_TRUE(fixture.events.names().empty());
}

TEST(VoiceOutStartTest, TheServiceTakesTheEngineOptionsAndTheGpuFigure) {
  const std::vector<std::pair<std::optional<std::uint64_t>, bool>> cases = {
      {std::nullopt, false}, {5119, false}, {5120, true}};
  for (const auto& [mib, large] : cases) {
    StartFixture fixture;
    auto session_active = std::make_shared<std::atomic<bool>>(false);
    SynthHandles handles = fixture.handles(true);
    handles.session_active = session_active;
    handles.gpu_memory_mib = [mib] { return mib; };
    auto synth = EngineSynth::create(nullptr, std::move(handles), true);
    auto service = synth->start_voice_out();
    ASSERT_TRUE(service) << service.error();
    const TtsCreateOptions& options = (*service)->options();
    EXPECT_EQ(options.large_gpu, large) << mib.value_or(0);
    EXPECT_TRUE(options.prefer_cosyvoice);
    EXPECT_TRUE(options.host_plays);
    EXPECT_EQ(options.session_active, session_active);
    EXPECT_FALSE((*service)->state().enabled.load()) << "a host that plays keeps voice out off";
  }
}

TEST(VoiceOutStartTest, WithoutAHostTheServiceStartsWithoutAnEventHook) {
  StartFixture fixture;
  auto synth = EngineSynth::create(nullptr, fixture.handles(false), false);
  auto service = synth->start_voice_out();
  ASSERT_TRUE(service) << service.error();
  EXPECT_EQ((*service)->state().event_hook.get(), nullptr);
  service::emit_event((*service)->state(), "tts-degraded", json::Value::object());  // dropped
}

TEST(VoiceOutStartTest, ProcessHooksFollowTheEngineCreatedLast) {
  StartFixture first_fixture;
  StartFixture second_fixture;
  auto first = EngineSynth::create(nullptr, first_fixture.handles(true), false);
  ASSERT_TRUE(first->start_voice_out());
  EXPECT_TRUE(voice_out::learning_wanted()) << "voice out on, learned voice used and not recorded";
  const auto* gpu = inference::runtime::voice_gpu_hooks();
  ASSERT_NE(gpu, nullptr);
  EXPECT_FALSE(gpu->voice_loaded());
  TtsService::set_active_engine(first->voice_out()->state(), EngineState::Warm);
  EXPECT_TRUE(voice_out::engine_ready());
  EXPECT_TRUE(gpu->voice_loaded());

  // A second engine takes the hooks over, even while the first lives.
  auto second = EngineSynth::create(nullptr, second_fixture.handles(false), false);
  ASSERT_TRUE(second->start_voice_out());
  EXPECT_FALSE(voice_out::learning_wanted()) << "the second engine's voice out is off";
  EXPECT_FALSE(voice_out::engine_ready());
  TtsService::set_active_engine(second->voice_out()->state(), EngineState::Hot);
  // The pause releases the second engine's synthesis (its worker unloads it) and says so.
  EXPECT_TRUE(gpu->pause());
  EXPECT_EQ(second->engine_state_label(), "unloaded");
  EXPECT_FALSE(gpu->pause()) << "nothing left to release";
  EXPECT_EQ(first->engine_state_label(), "warm") << "the first engine is not touched";

  // Once the attached engine is gone the hooks answer nothing.
  second.reset();
  EXPECT_FALSE(voice_out::engine_ready());
  EXPECT_FALSE(voice_out::release_for_recognition());
  EXPECT_FALSE(voice_out::learning_wanted());
  voice_out::prewarm_on_speech();
  voice_out::enrol_segment({0.0F}, 24000);
}

}  // namespace
}  // namespace kavrel::tts
