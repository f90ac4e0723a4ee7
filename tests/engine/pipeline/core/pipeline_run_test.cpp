// A started pipeline over the real audio router, a real microphone ring and a
// scripted recognizer, with the router's tick held by the test: results reach
// the host through the result loop, stop ends every task of the run, and
// nothing of a stopped run reaches the host afterwards.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <span>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "engine/host/event_sink.h"
#include "engine/host/time_source.h"
#include "engine/game/gaming_mode.h"
#include "engine/pipeline/core/translation_pipeline.h"
#include "engine/pipeline/language/voice_out_lang.h"
#include "engine/pipeline/npc/gaming_filter.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/pipeline/scripted_recognizer.h"
#include "tests/support/pipeline/temp_recorder.h"
#include "tests/support/pipeline/scripted_router.h"

namespace kavrel::pipeline {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;
constexpr std::uint64_t kStartWallMs = 1'700'000'000'000;
constexpr auto kHangGuard = std::chrono::seconds(20);  // a hang guard, not a timing

// Keeps every event; a test can wait until one of a name has arrived.
class WaitableSink final : public host::EventSink {
 public:
  void emit(std::string_view name, const json::Value& payload) override {
    std::lock_guard lock(m_);
    events_.emplace_back(std::string(name), payload);
    cv_.notify_all();
  }
  bool wait_for_named(std::string_view name, std::size_t count = 1) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kHangGuard, [&] { return count_locked(name) >= count; });
  }
  std::vector<json::Value> named(std::string_view name) const {
    std::lock_guard lock(m_);
    std::vector<json::Value> out;
    for (const auto& [n, p] : events_)
      if (n == name) out.push_back(p);
    return out;
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(m_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.first);
    return out;
  }

 private:
  std::size_t count_locked(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& e : events_) n += e.first == name ? 1 : 0;
    return n;
  }
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, json::Value>> events_;
};

// The tick loop's clock: each sleep moves it to the asked instant and then
// blocks until the test lets one more tick through (or opens the gate).
class TickGate {
 public:
  pipeline::intake::PipelineAudioRouter::Now now() {
    return [this] {
      std::lock_guard lock(m_);
      return t_;
    };
  }
  pipeline::intake::router::SleepUntil sleep() {
    return [this](pipeline::intake::RouterClock::time_point t) {
      std::unique_lock lock(m_);
      t_ = t;
      ++sleeping_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_ || allowed_ > 0; });
      if (!open_) --allowed_;
      --sleeping_;
    };
  }
  // Lets one tick run and waits until the loop sleeps again after it.
  bool step() {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, kHangGuard, [&] { return sleeping_ > 0; })) return false;
    ++allowed_;
    cv_.notify_all();
    if (!cv_.wait_for(lock, kHangGuard, [&] { return allowed_ == 0 && sleeping_ > 0; })) return false;
    return true;
  }
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  pipeline::intake::RouterClock::time_point t_ = pipeline::intake::RouterClock::time_point{} + std::chrono::hours(1);
  int sleeping_ = 0;
  int allowed_ = 0;
  bool open_ = false;
};

// Waits (without sleeping) until `done` holds.
bool holds_within_guard(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kHangGuard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

asr::engine::PipelineAsrEngine::Config modelless_engine() {
  asr::engine::PipelineAsrEngine::Config c;
  c.models.resolve = [](std::string_view) { return std::optional<asr::SherpaModelConfig>{}; };
  c.models.available = [] { return std::vector<asr::SherpaModelConfig>{}; };
  return c;
}

// A voice-out service that speaks everything it is given (voice out on, output active).
class SpeakingVoice final : public voice_out_lang::VoiceOutService {
 public:
  explicit SpeakingVoice(std::string output) : output_(std::move(output)) {}
  std::optional<Status> status() const override { return Status{output_, true}; }
  Identity identity() const override { return {7, 1}; }
  std::optional<std::string> can_speak(std::string_view) override { return std::nullopt; }
  std::optional<std::string> speak(std::string_view text, std::string_view language, std::string_view,
                                   bool is_segment, std::uint32_t segment) override {
    std::lock_guard lock(m_);
    said_.push_back(std::string(text) + "|" + std::string(language) + "|" +
                    (is_segment ? std::to_string(segment) : std::string("whole")));
    return std::nullopt;
  }
  std::vector<std::string> said() const {
    std::lock_guard lock(m_);
    return said_;
  }

 private:
  const std::string output_;
  mutable std::mutex m_;
  std::vector<std::string> said_;
};

// Voice out that holds nothing and records what the router tells it: speech onsets and the
// microphone finals' audio offered to voice learning.
class HeardVoiceOut final : public pipeline::intake::VoiceOutPlayback {
 public:
  std::optional<pipeline::intake::RouterClock::time_point> mic_hold_until() const override { return std::nullopt; }
  std::optional<pipeline::intake::RouterClock::time_point> desktop_hold_until() const override {
    return std::nullopt;
  }
  void user_started_speaking() override { ++onsets; }
  bool voiceprint_capture_active() const override { return true; }
  void add_voiceprint_audio(std::span<const float> samples, std::uint32_t rate) override {
    std::lock_guard lock(m_);
    finals_.emplace_back(samples.size(), rate);
  }
  void add_voiceprint_length(float length_s) override {
    std::lock_guard lock(m_);
    lengths_.push_back(length_s);
  }
  std::vector<float> lengths() const {
    std::lock_guard lock(m_);
    return lengths_;
  }
  std::vector<std::pair<std::size_t, std::uint32_t>> finals() const {
    std::lock_guard lock(m_);
    return finals_;
  }
  std::atomic<int> onsets{0};

 private:
  mutable std::mutex m_;
  std::vector<std::pair<std::size_t, std::uint32_t>> finals_;
  std::vector<float> lengths_;
};

struct RunFixture {
  std::shared_ptr<runtime::Runtime> rt{runtime::Runtime::create().value().release()};
  TickGate gate;
  std::shared_ptr<WaitableSink> host = std::make_shared<WaitableSink>();
  std::shared_ptr<test::ScriptedRecognizer> rec = std::make_shared<test::ScriptedRecognizer>();
  std::shared_ptr<audio::CaptureRing> mic;
  std::shared_ptr<pipeline::intake::PipelineAudioRouter> router;
  std::shared_ptr<host::ManualTime> time = std::make_shared<host::ManualTime>(kStartWallMs / 1000);
  std::shared_ptr<test::ScriptedRouter> translator = std::make_shared<test::ScriptedRouter>(time);
  std::unique_ptr<TranslationPipeline> pipeline;
  // The device capture's handle a start hands over; none: the audio is not the engine's own capture.
  std::optional<audio::capture::AudioCaptureHandle> capture;
  // The host's voice-out service; none: the host has none.
  std::shared_ptr<voice_out_lang::VoiceOutService> voice;
  // Voice out as the run's router reaches it.
  std::shared_ptr<HeardVoiceOut> playback = std::make_shared<HeardVoiceOut>();

  RunFixture() {
    PipelineServices s;
    s.runtime = rt;
    s.start_capture = [this](const AudioStartRequest& r,
                             std::shared_ptr<host::EventSink>) -> std::expected<AudioRun, PipelineError> {
      mic = audio::CaptureRing::create();
      router = std::make_shared<pipeline::intake::PipelineAudioRouter>(rec, mic, audio::AudioSources::create(), gate.now());
      AudioRun run;
      run.started = {r.mic, r.desktop};
      run.router = router;
      run.capture = capture;
      return run;
    };
    s.asr_engine_config = &modelless_engine;
    s.make_router = [this](const MtRouterConfig&, std::shared_ptr<host::NetworkMonitor>) { return translator; };
    s.time = time;
    s.router_now = gate.now();
    s.router_sleep = gate.sleep();
    s.wall_ms = [] { return kStartWallMs; };
    s.voice_out_service = [this] { return voice; };
    s.voice_out_playback = playback;
    pipeline = std::make_unique<TranslationPipeline>(std::move(s));
    // The microphone's speech is translated into the desktop's language.
    pipeline->update_languages("en", "en", "ja");
    EXPECT_TRUE(pipeline->init({"sherpa/none", "mt", {}}));
    pipeline->set_event_sink(host);
  }
  ~RunFixture() {
    gate.open();
    if (!pipeline) return;
    (void)pipeline->stop();
    pipeline->join_tasks();
  }
  // Speech on the microphone and the recognizer's answer to its first chunk.
  void say(std::string text, bool final) {
    rec->say(0, std::move(text), final);
    mic->lock().push_samples(std::vector<float>(pipeline::intake::kRouterChunk, 0.2F));
  }
  bool start() { return pipeline->start_audio({true, false, std::nullopt, std::nullopt}).has_value(); }
};

std::vector<std::string> texts_of(const std::vector<json::Value>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    for (const auto& [kind, body] : e.items()) out.push_back(kind + " " + body.value("text", std::string{}));
  }
  return out;
}

TEST(PipelineRun, RouterResultsReachTheHostAndStopEndsEveryTaskWithTheFinalizeMarkers) {
  RunFixture run;
  ASSERT_TRUE(run.start());
  EXPECT_TRUE(run.pipeline->is_running());
  EXPECT_EQ(run.pipeline->start_audio({true, false, std::nullopt, std::nullopt}).error().kind,
            PipelineError::Kind::AlreadyRunning);

  run.say("hello there", false);
  ASSERT_TRUE(run.gate.step());
  ASSERT_TRUE(run.host->wait_for_named("asr-result"));
  EXPECT_EQ(texts_of(run.host->named("asr-result")), std::vector<std::string>{"Partial hello there"});

  kavrel::testing::CapturedLog log(log::Level::info);
  ASSERT_TRUE(run.pipeline->stop());
  EXPECT_FALSE(run.pipeline->is_running());
  const auto markers = run.host->named("finalize-current-messages");
  ASSERT_EQ(markers.size(), 2U);
  EXPECT_EQ(markers[0].at("stream_id"), 0);
  EXPECT_EQ(markers[1].at("stream_id"), 1);

  // Both tasks of the run end without a further start; the second stop does nothing.
  run.gate.open();
  run.pipeline->join_tasks();
  ASSERT_TRUE(run.pipeline->stop());
  EXPECT_EQ(run.host->named("finalize-current-messages").size(), 2U);
  EXPECT_TRUE(run.host->named("system-notification").empty());
  const auto lines = log.snapshot();
  const auto count = [&](std::string_view needle) {
    return std::ranges::count_if(lines, [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  };
  EXPECT_EQ(count("[ASR-MT] ASR result processing task stopped (normal shutdown)"), 1);
  EXPECT_EQ(count("exited unexpectedly"), 0);
  EXPECT_EQ(count("[ROUTER] Task stopped"), 1);
  EXPECT_EQ(count("Translation pipeline stopped"), 1);
}

TEST(PipelineRun, NothingOfAStoppedRunReachesTheHost) {
  RunFixture run;
  // The first final's translation is still on its way when the run stops.
  run.translator->script("first words", {.answer = "late", .delay = 5s});
  ASSERT_TRUE(run.start());
  run.say("first words", true);
  ASSERT_TRUE(run.gate.step());
  ASSERT_TRUE(run.host->wait_for_named("asr-result"));
  // The translation waits for its answer on the clock (it is asked before it waits).
  ASSERT_TRUE(holds_within_guard([&] { return std::ranges::count(run.time->sleeping(), 5s) == 1; }));
  ASSERT_FALSE(run.translator->requests().empty());
  // What the final showed before its translation (the untranslated segment) is all the host gets of it.
  const auto shown = run.host->named("translation-result");
  // The stop's flush of the microphone yields one more final.
  run.rec->say(0, "late words", true, /*at_flush=*/true);

  ASSERT_TRUE(run.pipeline->stop());
  run.gate.open();
  run.pipeline->join_tasks();
  // The loop's end aborts the final's translation; the abort reaches the
  // translator's wait on its own thread.
  ASSERT_TRUE(holds_within_guard([&] { return run.time->sleeping().empty(); }));
  run.time->advance(5s);

  EXPECT_EQ(texts_of(run.host->named("asr-result")), std::vector<std::string>{"Final first words"});
  EXPECT_EQ(run.host->named("translation-result"), shown);
  EXPECT_EQ(run.translator->answered(), 0) << "the loop's end cancelled the final's translation";

  // A new start runs on a fresh stop flag: its results and translations reach the host again.
  ASSERT_TRUE(run.start());
  run.say("second run", true);
  ASSERT_TRUE(run.host->wait_for_named("translation-result", shown.size() + 2));
  EXPECT_EQ(texts_of(run.host->named("asr-result")),
            (std::vector<std::string>{"Final first words", "Final second run"}));
  const auto answer = run.host->named("translation-result").back().at("message");
  EXPECT_EQ(answer.at("originalText"), "second run");
  EXPECT_EQ(answer.at("translatedText"), "<second run>");
  EXPECT_EQ(answer.at("isFinal"), true);
}

// A translated microphone final reaches the host's voice-out service: as
// translated when the translation is in the output language (segment by
// segment), else through a binding translation into the output language.
TEST(PipelineRun, MicrophoneFinalsAreSpokenInTheVoiceOutLanguage) {
  struct Case {
    const char* output;
    std::vector<std::string> said;
  } cases[] = {
      // The final is translated into the native language, English.
      {"en", {"<hello there>|en|0"}},
      {"ja", {"<hello there>|ja|whole"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    RunFixture run;
    auto voice = std::make_shared<SpeakingVoice>(c.output);
    run.voice = voice;
    ASSERT_TRUE(run.start());
    run.say("hello there", true);
    ASSERT_TRUE(run.gate.step());
    ASSERT_TRUE(run.host->wait_for_named("translation-result"));
    ASSERT_TRUE(holds_within_guard([&] { return voice->said().size() >= c.said.size(); }));
    EXPECT_EQ(voice->said(), c.said);
    EXPECT_TRUE(run.host->named("tts-session-skip").empty());
  }
}

// The run's router reaches the engine's voice out: the microphone's speech onset once, and each
// microphone final for voice learning (its own audio, else its speech time).
TEST(PipelineRun, MicrophoneOnsetAndFinalAudioReachVoiceOut) {
  RunFixture run;
  ASSERT_TRUE(run.start());
  run.rec->set_speaking(0, true);
  pipeline::intake::RecognizerResult said = test::ScriptedRecognizer::result("hello there", true);
  said.audio = std::vector<float>(32'000, 0.2F);
  run.rec->say_result(0, said);
  run.mic->lock().push_samples(std::vector<float>(pipeline::intake::kRouterChunk, 0.2F));
  ASSERT_TRUE(run.gate.step());
  ASSERT_TRUE(run.host->wait_for_named("translation-result"));
  ASSERT_TRUE(holds_within_guard([&] { return !run.playback->finals().empty(); }));
  EXPECT_EQ(run.playback->onsets.load(), 1);
  EXPECT_EQ(run.playback->finals(), (std::vector<std::pair<std::size_t, std::uint32_t>>{{32'000, 16'000}}));
  EXPECT_TRUE(run.playback->lengths().empty());

  // A final without its own audio (the recogniser keeps none unless asked) offers its speech time.
  pipeline::intake::RecognizerResult bare = test::ScriptedRecognizer::result("and again", true);
  bare.speech_ms = 2'000;
  run.rec->say_result(0, bare);
  run.mic->lock().push_samples(std::vector<float>(pipeline::intake::kRouterChunk, 0.2F));
  ASSERT_TRUE(run.gate.step());
  ASSERT_TRUE(holds_within_guard([&] { return !run.playback->lengths().empty(); }));
  EXPECT_EQ(run.playback->lengths(), std::vector<float>{2.0F});
  EXPECT_EQ(run.playback->finals().size(), 1U);
  EXPECT_EQ(run.playback->onsets.load(), 1) << "speech went on: no second onset";
}

// A submission that takes every sample it admits; admitting stands for the user's consent.
class KeptSamples final : public collect::TrainingSampleSubmission {
 public:
  explicit KeptSamples(bool consent) : consent_(consent) {}
  bool admit() override { return consent_; }
  bool submit(collect::TrainingSample sample) override {
    std::lock_guard lock(m_);
    texts_.push_back(sample.source_text + " -> " + sample.translated_text);
    return true;
  }
  void bind(std::string_view, std::string_view) override {}
  std::vector<std::string> texts() const {
    std::lock_guard lock(m_);
    return texts_;
  }

 private:
  const bool consent_;
  mutable std::mutex m_;
  std::vector<std::string> texts_;
};

// The training-sample submission attached to the pipeline receives the
// translated finals of a run, and only while it admits samples.
TEST(PipelineRun, TranslatedFinalsBecomeTrainingSamplesOnlyWithConsent) {
  for (const bool consent : {true, false}) {
    SCOPED_TRACE(consent);
    RunFixture run;
    auto samples = std::make_shared<KeptSamples>(consent);
    run.pipeline->set_training_sample_submission(samples);
    ASSERT_TRUE(run.start());
    run.say("hello there", true);
    ASSERT_TRUE(run.gate.step());
    ASSERT_TRUE(run.host->wait_for_named("training-sample-queued", consent ? 1 : 0));
    ASSERT_TRUE(holds_within_guard([&] {
      for (const auto& e : run.host->named("translation-result"))
        if (e.at("message").at("translatedText") == "<hello there>") return true;
      return false;
    }));
    (void)run.pipeline->stop();
    run.gate.open();
    run.pipeline->join_tasks();
    EXPECT_EQ(samples->texts(), consent ? std::vector<std::string>{"hello there -> <hello there>"}
                                        : std::vector<std::string>{});
    EXPECT_EQ(run.host->named("training-sample-queued").size(), consent ? 1U : 0U);
  }
}

// The developer recorder set on the pipeline reaches the router a start
// builds and the router already running; taking it away reaches it too.
TEST(PipelineRun, TheDeveloperRecorderReachesTheRunsRouter) {
  const auto home = std::filesystem::temp_directory_path() / ("kavrel-run-rec-" + std::to_string(::getpid()));
  std::filesystem::remove_all(home);
  auto first = test::start_recorder_in(home, "first");
  auto second = test::start_recorder_in(home, "second");
  ASSERT_TRUE(first && second);
  std::shared_ptr<audio::DevRecorder> before(std::move(*first));
  std::shared_ptr<audio::DevRecorder> during(std::move(*second));

  RunFixture run;
  run.pipeline->set_dev_recorder(before);
  ASSERT_TRUE(run.start());
  const auto attached = [&] {
    auto held = run.router->lock();
    return run.router->dev_recorder();
  };
  EXPECT_EQ(attached(), before);
  run.pipeline->set_dev_recorder(during);
  EXPECT_EQ(attached(), during);
  run.pipeline->set_dev_recorder(nullptr);
  EXPECT_EQ(attached(), nullptr);
  (void)before->finish();
  (void)during->finish();
  std::filesystem::remove_all(home);
}

TEST(PipelineRun, ARouterThatEndsWhileRunningIsReportedAndNotRestarted) {
  RunFixture run;
  ASSERT_TRUE(run.start());
  {
    auto held = run.router->lock();
    run.router->stop();
  }
  run.gate.open();
  ASSERT_TRUE(run.host->wait_for_named("system-notification"));
  const auto notices = run.host->named("system-notification");
  ASSERT_EQ(notices.size(), 1U);
  EXPECT_EQ(notices[0], (json::Value{{"id", "pipeline-error"},
                                     {"timestamp", kStartWallMs},
                                     {"notificationType", "error"},
                                     {"message", "pipeline_audio_error"},
                                     {"detail", "pipeline_error_detail"},
                                     {"autoDismiss", true}}));
  EXPECT_TRUE(run.pipeline->is_running());
}

TEST(PipelineRun, DroppingARunningPipelineStopsItsRouter) {
  RunFixture run;
  ASSERT_TRUE(run.start());
  run.gate.open();
  run.pipeline.reset();
  {
    auto held = run.router->lock();
    EXPECT_FALSE(run.router->running());
  }
  EXPECT_EQ(run.host->named("finalize-current-messages").size(), 2U);
}

TEST(PipelineRun, StreamOperationsReachTheLiveRouterAndAStreamOpensOncePerRun) {
  RunFixture f;
  ASSERT_TRUE(f.start());  // microphone started, desktop muted at the start

  ASSERT_TRUE(f.pipeline->set_stream_muted("desktop", true).has_value());
  EXPECT_TRUE(f.router->desktop_muted());
  ASSERT_TRUE(f.pipeline->set_stream_muted("mic", true).has_value());
  EXPECT_TRUE(f.router->mic_muted());

  // The microphone is open already: no second open, the router untouched.
  const auto again = f.pipeline->open_stream("mic");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  // This run has no capture handle: the desktop stays unopened and says why.
  for (const char* name : {"desktop", "system"}) {
    const auto opened = f.pipeline->open_stream(name);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().text(), "Audio error: Audio capture not initialized");
  }
  EXPECT_EQ(f.pipeline->switch_stream_device("speaker", std::nullopt).error().text(),
            "Audio error: Unknown stream: speaker");
  EXPECT_EQ(f.pipeline->switch_stream_device("mic", "USB").error().text(),
            "Audio error: Audio capture not initialized");
}

// A run over the engine's own capture: its router holds the capture handle,
// device requests reach the capture thread's channel and the router snapshot
// shows the capture's devices as they change.
TEST(PipelineRun, TheCaptureHandleReachesTheRouterAndItsSnapshot) {
  RunFixture f;
  EXPECT_EQ(f.pipeline->router_snapshot(), RouterSnapshot{});
  f.capture = audio::capture::new_stream_buffers();
  auto [tx, commands] = runtime::unbounded_channel<audio::capture::AudioCommand>();
  f.capture->set_command_sender(std::move(tx));
  f.capture->set_mic_device_name("Stereo Mix");
  f.capture->output_device_name->set("Speakers");
  ASSERT_TRUE(f.start());  // microphone started, desktop muted at the start
  {
    auto held = f.router->lock();
    ASSERT_TRUE(f.router->capture_handle().has_value());
  }
  EXPECT_EQ(f.pipeline->router_snapshot(), (RouterSnapshot{"Stereo Mix", "Speakers", true}));
  f.capture->set_mic_device_name("USB Mic");
  EXPECT_EQ(f.pipeline->router_snapshot(), (RouterSnapshot{"USB Mic", "Speakers", false}));

  const auto opened = f.pipeline->open_stream("desktop");
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(*opened);
  ASSERT_TRUE(f.pipeline->switch_stream_device("mic", "USB").has_value());
  auto first = commands.try_recv();
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<audio::capture::SwitchDesktopDevice>(*first));
  EXPECT_EQ(std::get<audio::capture::SwitchDesktopDevice>(*first).device, std::nullopt);
  auto second = commands.try_recv();
  ASSERT_TRUE(second);
  ASSERT_TRUE(std::holds_alternative<audio::capture::SwitchMicDevice>(*second));
  EXPECT_EQ(std::get<audio::capture::SwitchMicDevice>(*second).device, "USB");
}

// Gaming mode follows the run: while it runs, a game that starts has the capture follow its
// process; the stop settles the game audio the run isolated and a later game asks nothing.
TEST(PipelineRun, GamingModeRewiresTheRunsCaptureUntilTheRunStops) {
  RunFixture f;
  auto gaming = std::make_shared<game::GamingModeManager>();
  f.pipeline->set_gaming_mode_manager(std::make_shared<pipeline::npc::GamingView>(gaming));
  f.capture = audio::capture::new_stream_buffers();
  auto [tx, commands] = runtime::unbounded_channel<audio::capture::AudioCommand>();
  f.capture->set_command_sender(std::move(tx));
  ASSERT_TRUE(gaming->enable());
  ASSERT_TRUE(f.start());
  gaming->on_game_started(game::DetectedGame{"arena", "Arena", std::nullopt, 4242});
  gaming->set_source_isolation(true);
  auto rewire = commands.try_recv();
  ASSERT_TRUE(rewire);
  EXPECT_EQ(std::get<audio::capture::RewireCapture>(*rewire).game_pid, 4242U);

  ASSERT_TRUE(f.pipeline->stop());
  EXPECT_FALSE(gaming->state().source_isolation_active.load());
  gaming->on_game_stopped("arena");
  EXPECT_FALSE(commands.try_recv()) << "the run stopped: its capture is not asked any more";
}

TEST(PipelineRun, StartWithoutTheRunServicesIsNotAvailable) {
  TranslationPipeline p(PipelineServices{});
  EXPECT_EQ(p.start_audio({true, true, std::nullopt, std::nullopt}).error().kind, PipelineError::Kind::NotAvailable);
  EXPECT_FALSE(p.is_running());
  EXPECT_TRUE(p.stop());
}

// The router task's end once the tick loop has returned (the router was
// stopped behind the pipeline's back): by the start's mode and the stop flag.
TEST(PipelineTasks, RouterTaskEndIsReportedByModeAndStopFlag) {
  struct Case {
    TaskMode mode;
    bool stopped;
    const char* error_line;  // none: no error line
    bool notice;
  };
  const Case cases[] = {
      {TaskMode::Normal, true, nullptr, false},
      {TaskMode::Normal, false, "[ROUTER] Audio router task exited unexpectedly", true},
      {TaskMode::HostFed, true, nullptr, false},
      {TaskMode::HostFed, false, "[PCM] Router task exited unexpectedly", false},
  };
  auto rt = runtime::Runtime::create();
  ASSERT_TRUE(rt);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "headless=" << (c.mode == TaskMode::HostFed) << " stopped=" << c.stopped);
    auto host = std::make_shared<WaitableSink>();
    auto router = std::make_shared<pipeline::intake::PipelineAudioRouter>(std::make_shared<test::ScriptedRecognizer>(),
                                                               audio::CaptureRing::create(), nullptr);
    kavrel::testing::CapturedLog log(log::Level::info);
    RouterTaskInputs in{router, std::make_shared<std::atomic<bool>>(c.stopped), host, [] { return kStartWallMs; }, {}, {}};
    ASSERT_TRUE((*rt)->block_on(run_router_task(**rt, std::move(in), c.mode)));
    const auto lines = log.snapshot();
    const auto has = [&](std::string_view needle) {
      return std::ranges::count_if(lines, [&](const std::string& l) { return l.find(needle) != std::string::npos; });
    };
    EXPECT_EQ(has("exited unexpectedly"), c.error_line ? 1 : 0);
    if (c.error_line) {
      EXPECT_EQ(has(c.error_line), 1);
    }
    const auto notices = host->named("system-notification");
    ASSERT_EQ(notices.size(), c.notice ? 1U : 0U);
    if (c.notice) {
      EXPECT_EQ(notices[0].at("message"), "pipeline_audio_error");
    }
  }
}

// The result task's end once its channel has closed: by the start's mode and
// whether the run's stop flag was raised.
TEST(PipelineTasks, ResultTaskEndIsReportedByModeAndStopFlag) {
  struct Case {
    TaskMode mode;
    bool stopped;
    const char* log_line;  // expected once; none: no error line
    bool notice;
  };
  const Case cases[] = {
      {TaskMode::Normal, true, "[ASR-MT] ASR result processing task stopped (normal shutdown)", false},
      {TaskMode::Normal, false, "[ASR-MT] ASR result processing task exited unexpectedly", true},
      {TaskMode::HostFed, true, nullptr, false},
      {TaskMode::HostFed, false, "[PCM] ASR processing task exited unexpectedly", false},
  };
  auto rt = runtime::Runtime::create();
  ASSERT_TRUE(rt);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "headless=" << (c.mode == TaskMode::HostFed) << " stopped=" << c.stopped);
    auto host = std::make_shared<WaitableSink>();
    auto flag = std::make_shared<std::atomic<bool>>(c.stopped);
    std::optional<pipeline::intake::ResultReceiver> rx;
    {
      auto [tx, r] = pipeline::intake::result_channel();  // the sender goes at once: the channel is closed
      rx.emplace(std::move(r));
    }
    loop::LoopInputs in;
    in.languages = std::make_shared<loop::LanguageSettings>();
    in.mismatch = std::make_shared<loop::MismatchState>();
    in.time = std::make_shared<host::ManualTime>(kStartWallMs / 1000);
    in.wall_ms = [] { return kStartWallMs; };
    kavrel::testing::CapturedLog log(log::Level::info);
    ASSERT_TRUE((*rt)->block_on(run_result_task({std::move(in), std::move(*rx), flag, host, [] { return kStartWallMs; }}, c.mode)));
    const auto lines = log.snapshot();
    const auto has = [&](std::string_view needle) {
      return std::ranges::count_if(lines, [&](const std::string& l) { return l.find(needle) != std::string::npos; });
    };
    if (c.log_line) {
      EXPECT_EQ(has(c.log_line), 1);
    }
    if (c.mode == TaskMode::HostFed && c.stopped) {
      EXPECT_EQ(has("[PCM] ASR processing task"), 1);  // the start only
    }
    const auto notices = host->named("system-notification");
    ASSERT_EQ(notices.size(), c.notice ? 1U : 0U);
    if (c.notice) {
      EXPECT_EQ(notices[0].at("message"), "pipeline_processing_error");
    }
  }
}

}  // namespace
}  // namespace kavrel::pipeline
