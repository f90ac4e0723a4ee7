// The synthesis service object: its creation, the voice-out queue and the worker thread.
#include "engine/tts/service/tts_service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/runtime/thread_name.h"

namespace kavrel::tts {
namespace {

// Voice folders that do not exist, so the tests never pick up a recording from the machine they
// run on.
service::VoiceSources nowhere() {
  service::VoiceSources sources;
  sources.voice_dir = "/nonexistent/kavrel/voice";
  sources.legacy_voice_dir = "/nonexistent/kavrel/models/tts/voice";
  return sources;
}

// A worker that records what it receives and the thread's name, until the queue closes.
struct RecordingWorker {
  // Guards the fields below, which the worker thread writes and the test thread reads.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::size_t> kinds;  // variant indexes received
  std::string thread_name;
  bool started = false;
  // A test that sets this to false before creating the service holds the worker back ahead of its
  // first receive, so queued commands stay in the queue.
  bool gate_open = true;
  bool ended = false;

  // The returned function keeps a pointer to this object, so the object must outlive the worker
  // thread. The tests declare it before the service, which is therefore destroyed first.
  VoiceOutWorker body() {
    return [this](runtime::Receiver<VoiceOutCommand> rx, std::shared_ptr<TtsSharedState>, TtsCreateOptions) {
      {
        // The inner block releases the lock before the receive loop, which locks the same
        // non-recursive mutex again. While waiting for the gate, the lock is given up, so a test
        // can still open it.
        std::unique_lock lock(mutex);
        thread_name = runtime::current_thread_name();
        started = true;
        changed.notify_all();
        changed.wait(lock, [this] { return gate_open; });
      }
      // An empty result means the queue is closed, which ends the loop. The receive runs without
      // the lock, so wait_for can check its condition while the worker is idle.
      while (auto next = rx.recv_blocking()) {
        std::lock_guard lock(mutex);
        kinds.push_back(next->index());
        changed.notify_all();
      }
      std::lock_guard lock(mutex);
      ended = true;
      changed.notify_all();
    };
  }
  // Evaluates pred under the mutex and sleeps until a notification. There is no timeout, so each
  // change a test waits for must be followed by notify_all.
  template <typename Pred>
  void wait_for(Pred pred) {
    std::unique_lock lock(mutex);
    changed.wait(lock, pred);
  }
};

TEST(TtsServiceTest, CreationTakesPreferencesAndStartsTheNamedWorker) {
  RecordingWorker worker;
  TtsServiceSetup setup;
  setup.sources = nowhere();
  setup.read_prefs = [] {
    voice_out::VoiceOutPrefs prefs;
    prefs.enabled = true;
    prefs.device = "Kavrel Virtual Microphone";
    prefs.voice = "bella";
    return prefs;
  };
  setup.worker = worker.body();
  bool synced = false;
  // Reads the state at the moment of the call: synced becomes true only if the preferences were
  // already applied when create runs this hook.
  setup.sync_idle_forward = [&synced](TtsSharedState& shared) { synced = shared.enabled.load(); };
  auto service = TtsService::create(TtsCreateOptions{}, std::move(setup));
  ASSERT_TRUE(service) << service.error();
  EXPECT_TRUE(synced);
  EXPECT_EQ((*service)->state().output_device.get(), "Kavrel Virtual Microphone");
  EXPECT_EQ((*service)->state().voice.get(), VoiceChoice::preset("bella"));
  EXPECT_EQ((*service)->engine_state_label(), "unloaded");
  // The thread starts on its own schedule. The name is written before started under the same lock,
  // so it is complete once this wait returns.
  worker.wait_for([&] { return worker.started; });
  EXPECT_EQ(worker.thread_name, "tts-voice-out");
}

TEST(TtsServiceTest, TheQueueHoldsThirtyTwoCommandsAndDropsTheRest) {
  RecordingWorker worker;
  worker.gate_open = false;  // the worker takes nothing until the queue is full
  TtsServiceSetup setup;
  setup.sources = nowhere();
  setup.worker = worker.body();
  auto created = TtsService::create(TtsCreateOptions{}, std::move(setup));
  ASSERT_TRUE(created) << created.error();
  // Moving the pointer out leaves the test with a single owner, so the reset below really destroys
  // the service.
  std::shared_ptr<TtsService> service = std::move(*created);
  // With the gate shut nothing is taken out meanwhile, so exactly the full capacity fits and the
  // next command must be refused.
  for (std::size_t i = 0; i < kVoiceOutQueueCapacity; ++i) EXPECT_TRUE(service->send(command::Wake{})) << i;
  auto refused = service->try_send(command::Speak{"hello", "en", 3, false});
  ASSERT_FALSE(refused);
  ASSERT_TRUE(std::holds_alternative<command::Speak>(refused.error()));
  EXPECT_EQ(std::get<command::Speak>(refused.error()).text, "hello");  // handed back whole
  {
    std::lock_guard lock(worker.mutex);
    worker.gate_open = true;
    worker.changed.notify_all();
  }
  // All queued commands must arrive before the service goes away; the refused Speak is not among
  // them, or the count would pass the capacity.
  worker.wait_for([&] { return worker.kinds.size() == kVoiceOutQueueCapacity; });
  // Destroying the service closes the queue and waits for the worker to end.
  service.reset();
  std::lock_guard lock(worker.mutex);
  EXPECT_TRUE(worker.ended);
}

TEST(TtsServiceTest, ReleaseForRecognitionSendsUnloadOnlyForALoadedEngine) {
  TtsServiceSetup setup;
  setup.sources = nowhere();  // the idle worker unloads on Unload
  auto service = TtsService::create(TtsCreateOptions{}, std::move(setup));
  ASSERT_TRUE(service) << service.error();
  // Needed because the listener can run on the worker thread, during the unload, as well as on
  // this one.
  std::mutex mutex;
  std::vector<std::string> labels;
  (*service)->set_engine_state_listener(std::make_shared<const EngineStateListener>([&](std::string_view label) {
    std::lock_guard lock(mutex);
    labels.emplace_back(label);
  }));
  TtsService::set_active_engine((*service)->state(), EngineState::Failed);
  (*service)->release_for_recognition();  // returns at once: nothing to release
  // Sets the state by hand; no engine is loaded, but release_for_recognition goes by this state.
  TtsService::set_active_engine((*service)->state(), EngineState::Hot);
  (*service)->release_for_recognition();  // the worker unloads; this returns once it reads Unloaded
  EXPECT_EQ((*service)->engine_state_label(), "unloaded");
  std::lock_guard lock(mutex);
  // One label per change: the release in the Failed state added none between failed and hot.
  EXPECT_EQ(labels, (std::vector<std::string>{"failed", "hot", "unloaded"}));
}

TEST(TtsServiceTest, StatusFiguresComeFromTheSharedState) {
  TtsServiceSetup setup;
  setup.sources = nowhere();
  auto service = TtsService::create(TtsCreateOptions{}, std::move(setup));
  ASSERT_TRUE(service) << service.error();
  TtsCounters& counters = (*service)->state().counters;
  counters.synth_clips = 2;
  counters.synth_ms_total = 1500;
  counters.audio_ms_total = 1000;
  const json::Value status = (*service)->status_counters();
  EXPECT_EQ(status["clips"], 2);
  // 1500 ms of synthesis over 1000 ms of audio gives 1.5; the average further down is 1500 ms over
  // 2 clips, 750.
  EXPECT_DOUBLE_EQ(status["mean_rtf"].get<double>(), 1.5);
  const json::Value diagnostics = (*service)->diagnostics();
  EXPECT_EQ(diagnostics["synth_avg_ms"], 750);
  // Diagnostics has its own wording: the state that engine_state_label calls unloaded reads idle
  // here.
  EXPECT_EQ(diagnostics["engine_state"], "idle");
  std::vector<std::string> events;
  (*service)->set_event_hook(std::make_shared<const EventHook>(
      [&events](std::string_view name, const json::Value&) { events.emplace_back(name); }));
  // The hook has to run before this call returns, since events is read right after it without a
  // lock.
  service::emit_event((*service)->state(), "tts-degraded", json::Value::object());
  EXPECT_EQ(events, std::vector<std::string>{"tts-degraded"});
}

}  // namespace
}  // namespace kavrel::tts
