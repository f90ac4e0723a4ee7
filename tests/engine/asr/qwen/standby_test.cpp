// The voice standby's release of an idle backend and the slow-state rebuild.

#include "engine/asr/qwen/standby.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <thread>

#include "core/log/log.h"
#include "engine/asr/mode_selector.h"
#include "engine/asr/qwen/loader.h"
#include "engine/asr/qwen/qwen_runtime.h"
#include "engine/asr/qwen/slow_rebuild.h"
#include "engine/inference/gpu/voice_gpu_hooks.h"
#include "tests/engine/asr/qwen/scripted_backend.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::asr::qwen {
namespace {

using std::chrono::seconds;
using scripted::ScriptedBackend;

// The release test looks for this text in the captured log, so a change to the wording in the
// watch has to be repeated here.
constexpr std::string_view kReleaseLine =
    "[ASR] voice standby: no session for a while; releasing Qwen3-ASR until the next Start";

// The order of the members matters. They are initialised from top to bottom, and watch is built
// from state and selector and gets a callback that reads session, so it has to come after all
// three.
struct StandbyFixture : ::testing::Test {
  std::shared_ptr<QwenRuntimeState> state = std::make_shared<QwenRuntimeState>();
  std::shared_ptr<AsrModeSelector> selector = std::make_shared<AsrModeSelector>();
  std::atomic<bool> session{false};
  standby::Watch watch{state, selector, [this] { return session.load(); }};
  // Every tick is handed its time as t0 plus an offset, so twenty idle minutes pass without any
  // waiting.
  MonoClock::time_point t0 = MonoClock::now();

  void SetUp() override {
    // Each test starts with a backend in the slot and the selector marked as loaded, the two
    // things a release has to undo.
    state->publish_backend(std::make_shared<ScriptedBackend>());
    selector->set_qwen_loaded(true);
  }
};

TEST_F(StandbyFixture, ReleasesOnTheFirstTickAfterTwentyIdleMinutes) {
  kavrel::testing::CapturedLog log(log::Level::info);
  const auto g = state->generation();
  EXPECT_FALSE(watch.tick(t0));
  // The first tick only starts the idle stretch. At 1185 s it is 15 s short of the limit, and the
  // tick at exactly 1200 s releases.
  EXPECT_FALSE(watch.tick(t0 + seconds(1185)));
  EXPECT_TRUE(state->has_backend());
  EXPECT_TRUE(watch.tick(t0 + seconds(1200)));
  EXPECT_FALSE(state->has_backend());
  // The release moves the generation on by one, so a load begun under the old number can no longer
  // publish its backend.
  EXPECT_EQ(state->generation(), g + 1);
  EXPECT_FALSE(selector->qwen_loaded());
  EXPECT_TRUE(log.contains(kReleaseLine));
  // The release takes this flag for itself while it works and must give it back, or later route
  // switches would be shut out.
  EXPECT_FALSE(state->swap_in_progress.load());
}

TEST_F(StandbyFixture, ASessionAtAnyTickRestartsTheStretch) {
  EXPECT_FALSE(watch.tick(t0));
  session = true;
  EXPECT_FALSE(watch.tick(t0 + seconds(600)));
  // A tick during a session forgets the start of the stretch instead of pausing it.
  EXPECT_EQ(watch.idle_since(), std::nullopt);
  session = false;
  // The new stretch starts at this tick. At 1800 s only 1185 s have passed since 615 s, and at
  // 1815 s the full 1200 s are reached.
  EXPECT_FALSE(watch.tick(t0 + seconds(615)));
  EXPECT_FALSE(watch.tick(t0 + seconds(1800)));
  EXPECT_TRUE(state->has_backend()) << "another full 20 minutes are needed";
  EXPECT_TRUE(watch.tick(t0 + seconds(1815)));
}

TEST_F(StandbyFixture, ARouteSwitchPostponesTheReleaseAndTheStretchKeepsCounting) {
  EXPECT_FALSE(watch.tick(t0));
  state->swap_in_progress = true;
  EXPECT_FALSE(watch.tick(t0 + seconds(1200)));
  // Far beyond the limit, but the tick still gives way while a switch holds the flag.
  EXPECT_FALSE(watch.tick(t0 + seconds(5000)));
  EXPECT_TRUE(state->has_backend());
  EXPECT_TRUE(state->swap_in_progress.load()) << "the switch's flag is left alone";
  state->swap_in_progress = false;
  // The stretch has counted from t0 all along, so the first tick after the switch releases at once
  // and no new twenty minutes are needed.
  EXPECT_TRUE(watch.tick(t0 + seconds(5015)));
}

TEST_F(StandbyFixture, TheReleaseHoldsTheSwitchFlagSoNoSwitchRunsMeanwhile) {
  // A switch that starts while the release clears the slot must find the flag taken.
  auto backend = std::make_shared<ScriptedBackend>();
  // Stays empty if the hook never runs, so a missed hook is not mistaken for a refused claim.
  std::optional<bool> switch_claimed;
  // Acts as a route switch trying to claim the flag. exchange returns the old value: false would
  // mean the claim worked, true means the release already holds it.
  backend->on_drop = [&] { switch_claimed = !state->swap_in_progress.exchange(true); };
  state->publish_backend(backend);
  // Leaves the slot with the last reference, so the backend is destroyed inside the tick and the
  // hook runs while the release is under way.
  backend.reset();
  EXPECT_FALSE(watch.tick(t0));
  EXPECT_TRUE(watch.tick(t0 + seconds(1200)));
  ASSERT_TRUE(switch_claimed.has_value());
  EXPECT_FALSE(*switch_claimed) << "a switch during the release gives up";
}

TEST_F(StandbyFixture, NothingPublishedMeansNothingToDo) {
  state->clear_backend();
  kavrel::testing::CapturedLog log(log::Level::debug);
  // Read after clear_backend, so the comparison below covers only what the ticks do.
  const auto g = state->generation();
  EXPECT_FALSE(watch.tick(t0));
  EXPECT_FALSE(watch.tick(t0 + seconds(5000)));
  EXPECT_EQ(state->generation(), g);
  EXPECT_TRUE(log.snapshot().empty());
  EXPECT_TRUE(selector->qwen_loaded()) << "untouched";
}

TEST_F(StandbyFixture, AStreamPinnedDuringTheReleaseFinishesItsDecode) {
  auto backend = std::make_shared<ScriptedBackend>();
  // A plain pointer adds no reference, so it can steer the backend without keeping it alive. The
  // stream's pin does that until its decode is over.
  ScriptedBackend* raw = backend.get();
  raw->hold();
  state->publish_backend(backend);
  backend.reset();
  std::optional<DecodeResult> result;
  // The pin is taken while the lambda is being built, on the test's own thread. The stream
  // therefore holds its backend before any tick can empty the slot.
  std::thread stream([&, pinned = state->pin_backend(1, false)] {
    const std::vector<float> audio(3200, 0.0F);
    result = pinned->decode(audio, 16000, std::nullopt);
  });
  // Waits until the decode is really inside the backend, so the release below happens in the
  // middle of it and not before.
  ASSERT_TRUE(raw->wait_entered(1));
  EXPECT_FALSE(watch.tick(t0));
  EXPECT_TRUE(watch.tick(t0 + seconds(1200)));
  EXPECT_EQ(state->pin_backend(1, false), nullptr) << "the next decode finds nothing published";
  raw->open();
  // The join also makes it correct to read result, which the stream thread writes without a lock.
  stream.join();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->has_value());
}

// Linux lists each thread of the process as a folder here, with its name in comm. The kernel keeps
// at most 15 characters, so a longer name would never match; "qwen-standby" has 12. A thread that
// ends during the scan is simply not counted.
std::size_t threads_named(std::string_view name) {
  std::size_t n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string line;
      if (std::getline(comm, line) && line == name) ++n;
    }
    closedir(dir);
  }
  return n;
}

TEST(Standby, OneWatchThreadPerProcess) {
  auto state = std::make_shared<QwenRuntimeState>();
  auto selector = std::make_shared<AsrModeSelector>();
  standby::spawn_watch(state, selector);
  // Passes a different state on purpose: the limit is one watch for the process, not one for each
  // state.
  standby::spawn_watch(std::make_shared<QwenRuntimeState>(), selector);
  // The thread names itself right after it starts.
  while (threads_named("qwen-standby") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(threads_named("qwen-standby"), 1U) << "a second call starts no other watch";
}

// ---- the slow-state rebuild ----

struct RebuildFixture : ::testing::Test {
  QwenRuntimeState state;
  RebuildBudget budget;
  std::atomic<bool> voice_loaded{true};
  // The first callback reads voice_loaded at each call, so a test can switch voice output on or
  // off after the hooks are built.
  inference::runtime::VoiceGpuHooks hooks{[this] { return voice_loaded.load(); }, [] { return false; }, [] {}};
  int loads = 0;
  std::string seen_text;
  std::optional<bool> slot_was_empty;
  // The default reload publishes under the current generation and returns no error. A test can
  // assign another function to play out a failure.
  std::function<std::optional<std::string>(QwenRuntimeState&)> outcome = [](QwenRuntimeState& s) {
    s.publish_loaded(s.generation(), std::make_shared<ScriptedBackend>());
    return std::optional<std::string>();
  };

  // The parts point at the fixture's own hooks and budget. Calls that use them share one
  // allowance, and a second rebuild sees what the first one spent.
  loader::SlowRebuildParts parts() {
    loader::SlowRebuildParts p;
    p.hooks = &hooks;
    p.budget = &budget;
    p.load = [this](QwenRuntimeState& s, std::string_view text, std::uint64_t generation) {
      ++loads;
      seen_text = text;
      // Noted before outcome runs, because the default outcome fills the slot again.
      slot_was_empty = !s.has_backend();
      EXPECT_EQ(generation, s.generation()) << "the rebuild keeps its generation current";
      return outcome(s);
    };
    return p;
  }

  void SetUp() override {
    state.set_biasing_text("Ashe, Zed");
    state.publish_backend(std::make_shared<ScriptedBackend>());
  }
};

TEST_F(RebuildFixture, RebuildsWithVoiceOutputLoadedOnceWithinTenMinutes) {
  kavrel::testing::CapturedLog log(log::Level::info);
  loader::slow_state_rebuild(state, parts());
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(seen_text, "Ashe, Zed");
  EXPECT_EQ(slot_was_empty, true) << "the old backend is torn down before the load";
  EXPECT_TRUE(state.has_backend());
  EXPECT_TRUE(log.contains("[GPU-LANE] warm-up notice: slow_repair"));
  EXPECT_TRUE(log.contains("[ASR] Qwen3-ASR decodes are in the slow state with voice output loaded"));
  EXPECT_TRUE(log.contains("[ASR] Qwen3-ASR rebuilt after the slow state in "));

  // The same budget is used moments later, so the allowance is still spent and the load count
  // stays at 1.
  loader::slow_state_rebuild(state, parts());
  EXPECT_EQ(loads, 1) << "a second streak less than 600 s later does not rebuild";
}

TEST_F(RebuildFixture, NothingHappensForCloudBackendsOrWithoutVoiceOutput) {
  kavrel::testing::CapturedLog log(log::Level::debug);
  for (const char* engine : {"qwen3-asr-cloud-only", "qwen3-asr-cloud-audio"}) {
    state.publish_backend(std::make_shared<ScriptedBackend>(engine));
    loader::slow_state_rebuild(state, parts());
  }
  state.publish_backend(std::make_shared<ScriptedBackend>());
  voice_loaded = false;
  loader::slow_state_rebuild(state, parts());
  auto without_hooks = parts();
  without_hooks.hooks = nullptr;
  // Voice output is back on, so the missing hooks are the only reason left for the last call to do
  // nothing.
  voice_loaded = true;
  loader::slow_state_rebuild(state, without_hooks);
  EXPECT_EQ(loads, 0);
  EXPECT_TRUE(log.snapshot().empty());
  // The rebuild checks the engine, the hooks and voice output before it takes the allowance, so a
  // call that does not apply cannot block a real rebuild later.
  EXPECT_TRUE(budget.try_take()) << "the allowance was not consumed";
}

TEST_F(RebuildFixture, ASupersededOrFailedReloadIsReported) {
  struct Row {
    const char* name;
    std::function<std::optional<std::string>(QwenRuntimeState&)> outcome;
    std::string line;
  };
  const Row rows[] = {
      {"superseded by a newer generation",
       [](QwenRuntimeState& s) {
         // Keeps the old number, moves the generation on and then publishes with the old one,
         // which publish_loaded turns down. No error is returned, so the rebuild has to look at
         // the slot to notice.
         const auto g = s.generation();
         s.bump_generation();
         s.publish_loaded(g, std::make_shared<ScriptedBackend>());
         return std::optional<std::string>();
       },
       "[ASR] Qwen3-ASR slow-state rebuild did not publish a backend"},
      {"failed", [](QwenRuntimeState&) { return std::optional<std::string>("Qwen3-ASR not ready: no decoder"); },
       "[ASR] Qwen3-ASR slow-state rebuild failed: Qwen3-ASR not ready: no decoder"},
  };
  for (const Row& r : rows) {
    // Each row needs its own budget; with a shared one the first row would spend it and the second
    // would never reach the load.
    RebuildBudget fresh;
    outcome = r.outcome;
    auto p = parts();
    p.budget = &fresh;
    // The row before leaves the slot empty, so a backend to rebuild has to be published again.
    state.publish_backend(std::make_shared<ScriptedBackend>());
    kavrel::testing::CapturedLog log(log::Level::warn);
    loader::slow_state_rebuild(state, p);
    EXPECT_TRUE(log.contains(r.line)) << r.name;
    // The old backend was dropped before the load and is not brought back when the load yields
    // nothing.
    EXPECT_FALSE(state.has_backend()) << r.name;
    EXPECT_FALSE(fresh.try_take(MonoClock::now())) << r.name << ": the allowance is spent anyway";
  }
}

TEST_F(RebuildFixture, ProcessPartsWithoutSynthesisHooksDoNothing) {
  // The process's own parts: speech synthesis set up no hooks in this program.
  loader::slow_state_rebuild(state);
  EXPECT_TRUE(state.has_backend());
}

}  // namespace
}  // namespace kavrel::asr::qwen
