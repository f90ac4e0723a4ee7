// The synthesis worker loop over scripted surroundings: a stepped clock, stand-in engines in the
// slot, a scripted sink opener and audio host; each wait is shortened and counted, so a test
// waits for rounds of the loop, never for the clock.
#include "engine/tts/worker/voice_out_worker.h"

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/tts/voice_out/voice_out_queue.h"
#include "platform/audio/fake_host.h"
#include "tests/engine/tts/nowhere_sources.h"
#include "tests/engine/tts/worker_jobs.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"
#include "engine/tts/voiceprint/voice_learning.h"

namespace kavrel::tts::service {
namespace {

using namespace std::chrono_literals;
namespace pa = platform::audio;

// A stand-in engine of the kind: no model behind it (the worker's hooks never run it).
LocalEngine stand_in(EngineKind kind) {
  // For CosyVoice2 the slot holds an empty pointer of that type, which is enough to mark the kind;
  // any other kind keeps the default. Nothing may call into the engine, which is why the language
  // model hooks are scripted too.
  LocalEngine engine;
  engine.sample_rate = 24000;
  if (kind == EngineKind::CosyVoice2) engine.engine = std::unique_ptr<cosy::CosyEngine>();
  return engine;
}

// State shared by the test thread and the worker. The mutex guards the fields, and the one
// condition variable signals both ways: the test opens the gate, the worker reports rounds and
// events.
struct Scripted {
  std::mutex mutex;
  std::condition_variable changed;
  // Waits that have passed the gate, counted since the script was made and never set back.
  std::size_t rounds = 0;
  std::vector<std::string> events;
  std::vector<std::string> opens;
  std::size_t loads = 0;
  // Whether the language model counts as loaded. The release and reload hooks change it; the load
  // hook leaves it alone.
  bool lm = true;
  // While set, each reload fails with this text and lm stays as it was.
  std::optional<std::string> reload_error;
  std::size_t lm_releases = 0;
  // Empty stands for a memory reading that is not available.
  std::optional<std::uint64_t> free_mib;
  // Moves only when a test changes it, so idle times and retry delays are exact to the second.
  WorkerEnv::Clock::time_point now{std::chrono::hours(1)};
  // Shut at first, which parks the worker in its first wait. Once opened it stays open until a
  // test shuts it again.
  bool gate_open = false;
  std::vector<std::string> order;  // what the worker served, in order
  std::vector<std::chrono::milliseconds> waits;  // the wait each round chose

  // The hooks capture this object, so it must outlive the worker. Most of them lock the mutex, so
  // a thread that already holds it must not call them.
  WorkerEnv env(std::shared_ptr<pa::Host> host) {
    WorkerEnv e;
    e.host = std::move(host);
    e.now = [this] {
      std::lock_guard lock(mutex);
      return now;
    };
    e.free_vram_mib = [this] {
      std::lock_guard lock(mutex);
      return free_mib;
    };
    // Records the attempt and then fails as if no cable were installed, so a test can count
    // attempts. An attempt with no device named is noted as "<cable>".
    e.open_sink = [this](const std::optional<std::string>& device)
        -> std::expected<std::unique_ptr<voice_out::VoiceOutSink>, voice_out::SinkOpenError> {
      std::lock_guard lock(mutex);
      opens.push_back(device.value_or("<cable>"));
      return std::unexpected(voice_out::SinkOpenError{voice_out::SinkOpenError::Kind::NoCable, ""});
    };
    e.engine_files_ready = [](bool) { return true; };
    e.status_bits = [] { return std::uint8_t{0}; };
    e.load = [this](EngineKind kind) -> std::expected<LocalEngine, std::string> {
      std::lock_guard lock(mutex);
      ++loads;
      return stand_in(kind);
    };
    e.lm_loaded = [this](LocalEngine&) {
      std::lock_guard lock(mutex);
      return lm;
    };
    e.release_lm = [this](LocalEngine&) {
      std::lock_guard lock(mutex);
      lm = false;
      ++lm_releases;
    };
    e.reload_lm = [this](LocalEngine&) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex);
      if (reload_error) return std::unexpected(*reload_error);
      lm = true;
      return {};
    };
    // The id is noted before the job is let go, and it goes into the same list as the events,
    // which makes their relative order visible.
    e.run_request = [this](voice_out::SpeakWorker&, std::shared_ptr<SynthJob> job) {
      std::lock_guard lock(mutex);
      order.push_back("request " + tts::tts_test::id_of(*job));
      tts::tts_test::let_go(*job);
    };
    // Notes the wait the loop chose, then blocks the worker until the gate is open. The loop gets
    // 1 ms back whatever it asked for, so a 15 s wait costs the test almost nothing.
    e.wait_for = [this](std::chrono::milliseconds chosen) {
      std::unique_lock lock(mutex);
      waits.push_back(chosen);
      changed.wait(lock, [this] { return gate_open; });
      ++rounds;
      // Wakes the test thread so that run_rounds and wait_until look at their conditions again
      // after each round.
      changed.notify_all();
      return 1ms;
    };
    return e;
  }
  // Runs the change with the mutex held, so the change must not lock it again. It does not notify;
  // a change that a sleeping thread waits for needs a notify of its own.
  void set(const std::function<void()>& change) {
    std::lock_guard lock(mutex);
    change();
  }
  // Lets the loop run `more` further waits.
  void run_rounds(std::size_t more) {
    std::unique_lock lock(mutex);
    gate_open = true;
    changed.notify_all();
    // With 5 rounds counted and 3 asked for, the target is 8. The first of them may finish a wait
    // that began before the test's last change, so ask for more than one to get a full pass after
    // it.
    const std::size_t target = rounds + more;
    changed.wait(lock, [&] { return rounds >= target; });
  }
  // The condition is checked with the mutex held, so it may read the script's fields but must not
  // call a helper that locks, such as stopped_events. It is checked again after each round, which
  // covers service state that sends no notification. There is no timeout: a condition that never
  // holds hangs the test.
  template <typename Pred>
  void wait_until(Pred pred) {
    std::unique_lock lock(mutex);
    gate_open = true;
    changed.notify_all();
    changed.wait(lock, pred);
  }
};

// An output with another name than the cable's; adding it serves as a device change.
pa::FakeDeviceSpec usb_output() {
  pa::FakeDeviceSpec spec;
  spec.id = "usb";
  spec.name = "USB";
  spec.input = false;
  return spec;
}

struct VoiceOutWorkerFixture : ::testing::Test {
  Scripted script;
  std::shared_ptr<pa::FakeHost> host = std::make_shared<pa::FakeHost>();
  // Declared after the script and the host that the worker's hooks reach into, so it is destroyed
  // before them.
  std::shared_ptr<TtsService> service;

  // The event hook goes in after the service is created, so an event raised before that is not
  // recorded. The hook takes the script's mutex on the thread that raises the event.
  void start(TtsCreateOptions options = {}) {
    TtsServiceSetup setup;
    setup.sources = tts::tts_test::nowhere_sources();
    setup.worker = synthesis_worker(script.env(host));
    auto created = TtsService::create(std::move(options), std::move(setup));
    ASSERT_TRUE(created) << created.error();
    service = *created;
    service->set_event_hook(std::make_shared<const EventHook>([this](std::string_view name, const json::Value&) {
      std::lock_guard lock(script.mutex);
      script.events.emplace_back(name);
      script.order.emplace_back(name);
      script.changed.notify_all();
    }));
  }
  // The gate opens first, since a worker parked in its wait could not be joined. Tests may call
  // this early and the framework calls it again: the second time the service is empty and nothing
  // more happens.
  void TearDown() override {
    script.set([&] { script.gate_open = true; });
    script.changed.notify_all();
    // A stop notice still pending for a played clip finds no hook into this fixture.
    if (service) service->set_event_hook(nullptr);
    service.reset();  // closes the queue and joins the worker
  }
  std::size_t stopped_events() {
    std::lock_guard lock(script.mutex);
    return static_cast<std::size_t>(std::count(script.events.begin(), script.events.end(), "voice-out-stopped"));
  }
  // Moves the clock alone. The worker acts on the new time in its next pass, so run some rounds
  // afterwards.
  void advance(std::chrono::seconds by) {
    script.set([&] { script.now += by; });
  }
  // Voice out on, an engine of the kind loaded through Prewarm.
  void load(EngineKind kind) {
    // Which engine is loaded follows from the options given to start(), so a test sets
    // prefer_cosyvoice to match. On return the state is Hot and the gate is left open.
    service->state().enabled = true;
    service->state().passthrough = false;
    ASSERT_TRUE(service->send(command::Prewarm{}));
    script.wait_until([&] { return service->state().current_state() == EngineState::Hot; });
    (void)kind;
  }
};

TEST_F(VoiceOutWorkerFixture, BothUnloadFlagsMakeOneUnloadAndOneStoppedEvent) {
  start();
  service->state().enabled = true;  // no passthrough wanted
  kavrel::testing::CapturedLog log(log::Level::info);
  // Both flags go up before run_rounds opens the gate. The two requests must end in one stopped
  // event, and both flags must be down again afterwards.
  service->state().unload_requested = true;
  service->state().residency_unload = true;
  script.run_rounds(3);
  EXPECT_EQ(stopped_events(), 1U);
  EXPECT_EQ(service->state().current_state(), EngineState::Unloaded);
  EXPECT_FALSE(log.contains("engine unloaded")) << "nothing was loaded";
  EXPECT_FALSE(service->state().unload_requested.load());
  EXPECT_FALSE(service->state().residency_unload.load());
}

struct IdleCase {
  std::string name;
  EngineKind kind;
  std::int64_t idle_s;
  // Free video memory in MiB, or empty for no reading.
  std::optional<std::uint64_t> free_mib;
  EngineState expected;
};

TEST_F(VoiceOutWorkerFixture, IdleEnginesAreReleasedByKindIdleTimeAndFreeMemory) {
  TtsCreateOptions options;
  // The cases sit on both sides of each limit. The talker stays Hot at 179 s and is unloaded at
  // 180 s. Cosy gives up its language model at 300 s with 2048 MiB free, but is unloaded outright
  // with 900. A missing reading counts as enough memory at 300 s, and at 1200 s cosy is unloaded
  // either way.
  const std::vector<IdleCase> cases = {
      {"talker at 179 s", EngineKind::Qwen3Tts, 179, 8000, EngineState::Hot},
      {"talker at 180 s", EngineKind::Qwen3Tts, 180, 8000, EngineState::Unloaded},
      {"cosy at 299 s", EngineKind::CosyVoice2, 299, 2048, EngineState::Hot},
      {"cosy at 300 s, 2 GiB free", EngineKind::CosyVoice2, 300, 2048, EngineState::Warm},
      {"cosy at 300 s, 900 MiB free", EngineKind::CosyVoice2, 300, 900, EngineState::Unloaded},
      {"cosy at 300 s, no reading", EngineKind::CosyVoice2, 300, std::nullopt, EngineState::Warm},
      {"cosy at 1200 s", EngineKind::CosyVoice2, 1200, 8000, EngineState::Unloaded},
      {"cosy at 1200 s, no reading", EngineKind::CosyVoice2, 1200, std::nullopt, EngineState::Unloaded},
  };
  for (const IdleCase& c : cases) {
    SCOPED_TRACE(c.name);
    options.prefer_cosyvoice = c.kind == EngineKind::CosyVoice2;
    // The script lives on from case to case. A case that ended Warm left lm false and loading does
    // not set it back, and the gate is still open from the last run.
    script.set([&] {
      script.lm = true;
      script.free_mib = c.free_mib;
      script.gate_open = false;
    });
    start(options);
    load(c.kind);
    // The clock is not set back between cases; idle time is measured from this case's own load, so
    // the earlier advances do not count.
    advance(std::chrono::seconds(c.idle_s));
    script.run_rounds(3);
    EXPECT_EQ(service->state().current_state(), c.expected);
    // Ends this case's service and joins its worker before the next start() puts a new one in its
    // place.
    TearDown();
  }
}

TEST_F(VoiceOutWorkerFixture, AnEngineIsKeptWhileHeldOrWhileTheSessionRuns) {
  TtsCreateOptions options;
  options.prefer_cosyvoice = false;
  options.session_active = std::make_shared<std::atomic<bool>>(true);
  start(options);
  load(EngineKind::Qwen3Tts);
  service->state().residency = 2;  // session
  // Far beyond the talker's 180 s limit, so from here on only the residency or the hold can keep
  // the engine.
  advance(std::chrono::seconds(5000));
  script.run_rounds(3);
  EXPECT_EQ(service->state().current_state(), EngineState::Hot);
  // With residency 1 the running session no longer protects the engine, so the hold alone has to
  // do it.
  service->state().residency = 1;
  service->state().hold_engine = true;
  script.run_rounds(3);
  EXPECT_EQ(service->state().current_state(), EngineState::Hot);
  // The clock already stands 5000 s past the load, so dropping the hold is enough and no further
  // advance is needed.
  service->state().hold_engine = false;
  script.run_rounds(3);
  EXPECT_EQ(service->state().current_state(), EngineState::Unloaded);
}

TEST_F(VoiceOutWorkerFixture, PrewarmReloadsAWarmLanguageModelAndSkipsWhenVoiceOutIsOff) {
  start();
  service->state().enabled = false;
  service->state().residency = 1;
  kavrel::testing::CapturedLog log(log::Level::info);
  ASSERT_TRUE(service->send(command::Prewarm{}));
  script.run_rounds(3);
  EXPECT_EQ(script.loads, 0U) << "voice out off, on demand, no engine: nothing";
  EXPECT_EQ(service->state().current_state(), EngineState::Unloaded);

  load(EngineKind::CosyVoice2);
  EXPECT_TRUE(log.contains("[TTS] engine pre-warmed on enable"));
  // Exactly the limit, with no memory reading scripted: the engine becomes Warm and is not
  // unloaded.
  advance(300s);
  script.run_rounds(3);
  ASSERT_EQ(service->state().current_state(), EngineState::Warm);
  EXPECT_TRUE(log.contains("[TTS] engine warm after idle: LM released, acoustic sessions kept"));
  ASSERT_TRUE(service->send(command::Prewarm{}));
  script.wait_until([&] { return service->state().current_state() == EngineState::Hot; });
  EXPECT_TRUE(log.contains("[TTS] engine hot again on speech onset"));
  EXPECT_EQ(script.loads, 1U) << "the engine was kept, only its language model came back";

  // A failed reload drops the engine; the same command then loads a fresh one.
  advance(300s);
  script.run_rounds(3);
  ASSERT_EQ(service->state().current_state(), EngineState::Warm);
  script.set([&] { script.reload_error = "out of video memory"; });
  ASSERT_TRUE(service->send(command::Prewarm{}));
  // The load hook raises the count before the worker has set the state, so Hot is waited for
  // separately.
  script.wait_until([&] { return script.loads == 2; });
  script.wait_until([&] { return service->state().current_state() == EngineState::Hot; });
  EXPECT_TRUE(log.contains("[TTS] LM reload failed: out of video memory"));
  EXPECT_EQ(service->state().last_error.get(), std::nullopt) << "the fresh load clears it";
}

TEST_F(VoiceOutWorkerFixture, APriorityRequestIsServedBeforeTheQueuedCommands) {
  start();
  service->state().enabled = true;
  std::shared_ptr<SynthJob> job = tts::tts_test::job_named("urgent");
  // The worker sits in its first wait: it takes the Wake there, then finds the request waiting
  // ahead of the Stop.
  ASSERT_TRUE(service->send(command::Wake{}));
  ASSERT_TRUE(service->send(command::Stop{}));
  {
    // The request is put straight into the queue, under the queue's own mutex, while the gate
    // still holds the worker in its wait.
    std::lock_guard lock(service->state().synth_queue.mutex());
    service->state().synth_queue.value_locked().push_back(job);
  }
  // Pushing by hand bypasses the counting, so the count is set here; the worker must bring it back
  // to 0 when it takes the request.
  service->state().counters.queued_segments = 1;
  // Drops the test's own reference, leaving the queue's as the one this test still accounts for.
  job.reset();
  script.wait_until([&] { return !script.events.empty(); });  // the Stop's event
  std::lock_guard lock(script.mutex);
  EXPECT_EQ(script.order, (std::vector<std::string>{"request urgent", "voice-out-stopped"}));
  EXPECT_EQ(service->state().counters.queued_segments.load(), 0U);
}

TEST_F(VoiceOutWorkerFixture, AMissingCableDelaysTheNextPassthroughOpenUntilADeviceChanges) {
  start();
  service->state().enabled = false;  // passthrough wants the sink
  script.run_rounds(3);
  EXPECT_EQ(script.opens.size(), 1U);
  // Attempts fall at 0 s, 59 s and 120 s of this test. The first delays the next by 60 s, the new
  // device lifts that delay at 59 s, and the 61 s that follow outlast the delay the second attempt
  // started.
  advance(59s);
  script.run_rounds(3);
  EXPECT_EQ(script.opens.size(), 1U) << "no attempt within 60 s of a missing cable";
  host->add_device(usb_output());
  script.run_rounds(3);
  EXPECT_EQ(script.opens.size(), 2U) << "a device change allows an immediate retry";
  advance(61s);
  script.run_rounds(3);
  EXPECT_EQ(script.opens.size(), 3U);
}

TEST_F(VoiceOutWorkerFixture, AClipThatPlayedArmsTheStoppedNotice) {
  // Written by the worker without a lock. The test reads it after seeing the second event under
  // the script's mutex, by which time both segments have been spoken.
  std::size_t spoken = 0;
  // Stand-in speaking steps: "played" arms the notice, anything else plays nothing.
  WorkerEnv env = script.env(host);
  env.speak = [&spoken](voice_out::SpeakWorker& w, const command::Speak& segment) {
    ++spoken;
    take_queued(*w.shared);
    w.degraded_notified = true;
    if (segment.text == "played") w.stop_arm = voice_out::StopArm{0, 0};
  };
  // Built by hand and not through start(), because the service needs the environment with the
  // changed speaking step.
  TtsServiceSetup setup;
  setup.sources = tts::tts_test::nowhere_sources();
  setup.worker = synthesis_worker(std::move(env));
  auto created = TtsService::create(TtsCreateOptions{}, std::move(setup));
  ASSERT_TRUE(created) << created.error();
  service = *created;
  service->set_event_hook(std::make_shared<const EventHook>([this](std::string_view name, const json::Value&) {
    std::lock_guard lock(script.mutex);
    script.events.emplace_back(name);
    script.changed.notify_all();
  }));
  service->state().enabled = true;
  ASSERT_TRUE(service->send(command::Speak{"silent", "en", 0, true}));
  ASSERT_TRUE(service->send(command::Stop{}));
  script.wait_until([&] { return !script.events.empty(); });
  EXPECT_EQ(stopped_events(), 1U) << "only the Stop's: the silent clip armed nothing";
  // Read after the Stop's event, so the difference checked below belongs to the played clip alone.
  const std::uint64_t before = service->state().speech_generation.load();
  ASSERT_TRUE(service->send(command::Speak{"played", "en", 0, true}));
  script.wait_until([&] { return script.events.size() >= 2; });
  EXPECT_EQ(stopped_events(), 2U);
  EXPECT_EQ(service->state().speech_generation.load(), before + 1);
  EXPECT_EQ(spoken, 2U);
  TearDown();  // the worker goes before the locals its stand-ins use
}

// The road end to end: a translated text queued on the service, the worker speaking each sentence
// through the speaking steps into the virtual microphone of the audio host, and a flush after which
// nothing queued before it is spoken.
TEST_F(VoiceOutWorkerFixture, TranslatedSentencesAreSpokenInOrderIntoTheVirtualMicrophoneUntilAFlush) {
  pa::FakeDeviceSpec cable = pa::fake_output("cable", "Kavrel Virtual Audio Cable", 1, 24000);
  host->add_device(std::move(cable));
  std::vector<std::string> spoken;  // under script.mutex
  bool hold_first = false;          // the first synthesis waits until the test lets it go
  WorkerEnv env = script.env(host);
  env.probe.gpu_memory_tight = [] { return false; };
  // Stands in for streamed synthesis: notes the sentence, waits while the test holds it, then
  // delivers the sound. The wait gives up the mutex, so the test can go on while a synthesis is
  // held.
  env.synthesis.stream = [&](voice_out::SpeakWorker&, const voice_out::SynthAsk& ask,
                             const cosy::AudioDelivery& deliver) -> std::expected<std::size_t, std::string> {
    {
      std::unique_lock lock(script.mutex);
      spoken.emplace_back(ask.text);
      script.changed.notify_all();
      script.changed.wait(lock, [&] { return !hold_first; });
    }
    // 1920 samples are 80 ms at 24 kHz, so five frames make 0.4 s, or 9600 samples, the number
    // returned.
    const std::vector<float> frame(1920, 0.3F);
    for (int i = 0; i < 5; ++i) deliver(frame);
    return std::size_t{5 * 1920};
  };
  TtsCreateOptions options;
  options.prefer_cosyvoice = false;
  TtsServiceSetup setup;
  setup.sources = tts::tts_test::nowhere_sources();
  setup.worker = synthesis_worker(std::move(env));
  // Opened before the service exists, so the worker runs freely from its first round.
  script.set([&] { script.gate_open = true; });
  auto created = TtsService::create(options, std::move(setup));
  ASSERT_TRUE(created) << created.error();
  service = *created;
  service->state().enabled = true;
  service->state().speed = 1.0F;

  voice_out::enqueue_text(*service, "The match starts now. Get ready, everyone!", "en-US");
  script.wait_until([&] { return spoken.size() == 2 && service->state().counters.queued_segments.load() == 0; });
  EXPECT_EQ(spoken, (std::vector<std::string>{"The match starts now.", "Get ready, everyone!"}));
  std::size_t loud = 0;
  // Room for 4 s, against 0.8 s of speech from the two sentences. The 0.05 threshold lies well
  // below the 0.3 the frames are filled with.
  for (const auto& block : host->pull("cable", 24000 * 4)) {
    loud += static_cast<std::size_t>(std::count_if(block.begin(), block.end(), [](float v) { return std::abs(v) > 0.05F; }));
  }
  EXPECT_GT(loud, 0U) << "the speech reached the virtual microphone";

  // A flush while the next text is being synthesized: what was queued before it is not spoken.
  script.set([&] { hold_first = true; });
  voice_out::enqueue_text(*service, "First of the stale ones. Second of the stale ones.", "en");
  script.wait_until([&] { return spoken.size() == 3; });
  voice_out::flush_speech(*service);
  // Queued after the flush, so it must survive: the flush drops what came before it and does not
  // silence later speech.
  voice_out::enqueue_segment(*service, "after the flush", "en", false);
  script.set([&] { hold_first = false; });
  script.changed.notify_all();
  // Four texts are expected: two from the first part, the stale one already begun, and this last
  // one. The comparison is "at least", so a wrongly spoken extra sentence fails the checks below
  // instead of hanging the wait.
  script.wait_until([&] { return spoken.size() >= 4 && service->state().counters.queued_segments.load() == 0; });
  EXPECT_EQ(spoken.back(), "after the flush");
  EXPECT_EQ(std::count(spoken.begin(), spoken.end(), "Second of the stale ones."), 0);
  TearDown();  // the worker goes before the locals its stand-ins use
}

TEST_F(VoiceOutWorkerFixture, DisableAndUnloadReleaseTheEngineOnlyWhenVoiceOutIsReallyOff) {
  TtsCreateOptions options;
  options.prefer_cosyvoice = false;
  start(options);
  load(EngineKind::Qwen3Tts);
  TtsSharedState& s = service->state();
  kavrel::testing::CapturedLog log(log::Level::info);
  // Sends a command and returns once the worker has dealt with it, so the state can be checked
  // directly afterwards.
  const auto settle = [&](VoiceOutCommand command) {
    ASSERT_TRUE(service->send(std::move(command)));
    ASSERT_TRUE(service->send(command::Wake{}));  // taken after the command: the command is done
    script.run_rounds(3);
  };
  // load() left voice out enabled, so the worker finds it on when it takes the command and keeps
  // the engine.
  settle(command::Disable{});  // switched on again meanwhile
  EXPECT_EQ(s.current_state(), EngineState::Hot);
  s.enabled = false;
  s.residency = 2;
  settle(command::Disable{});  // session residency keeps it
  EXPECT_EQ(s.current_state(), EngineState::Hot);
  s.residency = 1;
  // Releasing a loaded engine moves the speech generation on by one. The later checks count from
  // this value.
  const std::uint64_t generation = s.speech_generation.load();
  settle(command::Disable{});
  EXPECT_EQ(s.current_state(), EngineState::Unloaded);
  EXPECT_EQ(s.speech_generation.load(), generation + 1);
  EXPECT_TRUE(log.contains("[TTS] engine unloaded (voice-out disabled)"));

  load(EngineKind::Qwen3Tts);
  // Unlike Disable, Unload releases the engine even though load() has just switched voice out on.
  settle(command::Unload{});
  EXPECT_EQ(s.current_state(), EngineState::Unloaded);
  EXPECT_EQ(s.speech_generation.load(), generation + 2);
  TtsService::set_active_engine(s, EngineState::Loading);  // a load elsewhere: an empty slot's Unload leaves it
  settle(command::Unload{});
  EXPECT_EQ(s.current_state(), EngineState::Loading);
  // A failed state, in contrast to a loading one, is cleared to Unloaded by an Unload on an empty
  // slot.
  TtsService::set_active_engine(s, EngineState::Failed);
  settle(command::Unload{});
  EXPECT_EQ(s.current_state(), EngineState::Unloaded);
  EXPECT_EQ(s.speech_generation.load(), generation + 2) << "nothing was loaded";
}

TEST_F(VoiceOutWorkerFixture, SetDeviceReopensThePassthroughSinkOnTheNewDevice) {
  pa::FakeDeviceSpec cable = pa::fake_output("cable", "Kavrel Virtual Audio Cable", 1, 48000);
  host->add_device(cable);
  // The same description under a second id and name, so the two outputs differ in nothing else.
  cable.id = "other";
  cable.name = "Other Cable";
  host->add_device(cable);
  WorkerEnv env = script.env(host);
  // Notes the attempt like the scripted opener, but then opens a real sink on the fake host, so
  // the test can count open streams per device.
  env.open_sink = [this](const std::optional<std::string>& device) {
    {
      // The worker's first pass opens at once: it waits until the test has set the state up.
      std::unique_lock lock(script.mutex);
      script.changed.wait(lock, [this] { return script.gate_open; });
      script.opens.push_back(device.value_or("<cable>"));
    }
    // Called after the block has released the mutex, so opening a stream does not hold up the test
    // thread.
    return voice_out::open_sink(*host, device);
  };
  TtsServiceSetup setup;
  setup.sources = tts::tts_test::nowhere_sources();
  setup.worker = synthesis_worker(std::move(env));
  auto created = TtsService::create(TtsCreateOptions{}, std::move(setup));
  ASSERT_TRUE(created) << created.error();
  service = *created;
  service->state().passthrough = true;
  // Set beforehand so that the check below can see it being cleared.
  service->state().no_cable_notified = true;
  script.run_rounds(3);
  EXPECT_EQ(script.opens, std::vector<std::string>{"<cable>"}) << "open: no further attempts";
  EXPECT_FALSE(service->state().no_cable_notified.load()) << "opening the output clears the notice";
  EXPECT_EQ(host->open_streams("cable").size(), 1U);
  ASSERT_TRUE(service->send(command::SetDevice{std::string("Other Cable")}));
  script.run_rounds(3);
  // The old sink is closed as soon as the device changes, while opening the new one has to wait
  // until 3 s after the last attempt. In between no stream is open on either output.
  EXPECT_EQ(host->open_streams("cable").size(), 0U) << "the sink on the old device was dropped";
  EXPECT_EQ(script.opens.size(), 1U) << "within 3 s of the last attempt";
  // Exactly 3 s after the first attempt, which is enough for the next one.
  advance(3s);
  script.run_rounds(3);
  EXPECT_EQ(script.opens, (std::vector<std::string>{"<cable>", "Other Cable"}));
  EXPECT_EQ(host->open_streams("other").size(), 1U);
}

// A learned voice's candidate is probed on the short waits, one sentence per timeout, and adopted
// once both render cleanly; a voice check renders the same sentences on the worker.
TEST_F(VoiceOutWorkerFixture, ACandidateVoiceIsProbedOnShortWaitsAndAVoiceCheckIsAnswered) {
  auto dir = kavrel::testing::TempDir::create("kavrel-worker-probe-");
  ASSERT_TRUE(dir);
  service::VoiceSources sources;
  sources.voice_dir = dir->path() / "voice";
  sources.legacy_voice_dir = dir->path() / "legacy";
  std::filesystem::create_directories(sources.voice_dir);
  std::size_t renders = 0;  // under script.mutex
  WorkerEnv env = script.env(host);
  // Replaces whole-clip synthesis for the probe and the voice check alike. It ignores what is
  // asked and returns 19200 samples, 0.8 s at 24 kHz, so each render counts as clean.
  env.synthesis.whole = [&](voice_out::SpeakWorker&, const voice_out::SynthAsk&)
      -> std::expected<std::vector<float>, std::string> {
    std::lock_guard lock(script.mutex);
    ++renders;
    return std::vector<float>(1920 * 10, 0.2F);  // 10 frames: well within any budget
  };
  TtsCreateOptions options;
  options.prefer_cosyvoice = false;
  TtsServiceSetup setup;
  setup.sources = sources;
  setup.worker = synthesis_worker(std::move(env));
  auto created = TtsService::create(options, std::move(setup));
  ASSERT_TRUE(created) << created.error();
  service = *created;
  TtsSharedState& s = service->state();
  s.enabled = true;
  s.use_my_voice = true;
  const std::filesystem::path candidate = service::candidate_wav_path(s.sources);
  { std::ofstream(candidate) << "RIFF"; }
  ASSERT_TRUE(service->send(command::CandidateReady{}));
  script.wait_until([&] { return s.my_voice_ready.load(); });
  {
    std::lock_guard lock(script.mutex);
    EXPECT_EQ(renders, 2U) << "one sentence per timeout, two sentences";
    // The script keeps the waits the loop chose, not the 1 ms it was given, so the 50 ms of a
    // pending probe shows up here.
    EXPECT_NE(std::find(script.waits.begin(), script.waits.end(), 50ms), script.waits.end());
  }
  EXPECT_FALSE(std::filesystem::exists(candidate)) << "adopted as the learned voice";

  // A mutex of its own, because wait_until evaluates its condition with the script's mutex already
  // held. The callback takes this one alone, so the two threads cannot block each other.
  std::mutex answered;
  // Empty until the worker answers; then either the verdict or an error text.
  std::optional<std::expected<bool, std::string>> answer;
  ASSERT_TRUE(service->send(command::CheckVoice{service::learned_voice_wav(s.sources),
                                                [&](std::expected<bool, std::string> a) {
                                                  std::lock_guard lock(answered);
                                                  answer = std::move(a);
                                                }}));
  // The callback does not signal the script, so the answer is noticed after the loop's next round.
  script.wait_until([&] {
    std::lock_guard lock(answered);
    return answer.has_value();
  });
  {
    std::lock_guard lock(answered);
    ASSERT_TRUE(answer->has_value()) << answer->error();
    // The first star opens the optional, the second the expected, so this checks the verdict
    // itself and not merely that there is one.
    EXPECT_TRUE(**answer);
  }
  TearDown();  // the worker goes before the locals its stand-ins use
}

TEST(VoiceOutWorkerTest, TheWaitOfARound) {
  // The short wait needs the first argument set and a zero count; with a count of 1 the round
  // waits 1000 ms.
  EXPECT_EQ(round_wait(true, 0, true, true, false), 50ms);
  EXPECT_EQ(round_wait(true, 1, false, true, false), 1000ms);
  EXPECT_EQ(round_wait(false, 0, true, true, false), 15000ms);
  // This row is the base for the next two and the one before: 1000 ms turns into 15000 ms when the
  // third argument is set, when the fifth is set, or when the fourth is cleared.
  EXPECT_EQ(round_wait(false, 0, false, true, false), 1000ms);
  EXPECT_EQ(round_wait(false, 0, false, true, true), 15000ms);
  EXPECT_EQ(round_wait(false, 0, false, false, false), 15000ms);
  // The argument is a set of bits: 1 for the models, 2 for the runtime, so 3 means both are
  // missing.
  EXPECT_EQ(missing_label(0), "Nothing");
  EXPECT_EQ(missing_label(1), "Models");
  EXPECT_EQ(missing_label(2), "Runtime");
  EXPECT_EQ(missing_label(3), "Both");
}

}  // namespace
}  // namespace kavrel::tts::service
