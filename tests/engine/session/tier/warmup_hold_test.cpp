// The session start's hold for a GPU warm-up and the long warm-up watchdog.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "engine/asr/cloud/route_state.h"
#include "engine/inference/gpu/gpu_lane.h"
#include "engine/session/tier/warmup_hold.h"
#include "tests/support/common/captured_log.h"
#include "tier_test_support.h"

namespace kavrel::session::tier {
namespace {

using namespace std::chrono_literals;
using inference::runtime::GpuLane;

class Voice final : public VoiceService {
 public:
  std::atomic<bool> on{false};
  std::atomic<std::uint8_t> state{1};
  std::atomic<int> wakes{0};
  bool active() const override { return on; }
  std::uint8_t worker_state() const override { return state; }
  void wake() override { ++wakes; }
};

class Hold : public ::testing::Test {
 protected:
  Hold() {
    // The hook may be called from a worker thread, so the list is guarded. An empty stage is
    // recorded as none, which makes the clearing visible in the order of stages.
    lane.set_speech_hook([this](std::string_view stage) {
      std::lock_guard l(m);
      reported.push_back(stage.empty() ? "none" : std::string(stage));
    });
  }
  // Adding the negative of the current count brings it to zero whatever a test left behind.
  void TearDown() override { asr::tier_hook::add_tier_work(-asr::tier_hook::tier_work()); }

  HoldOutcome hold(const std::function<void(host::TimeSource::Duration)>& tick = {}) {
    // The task gets a plain pointer to the lane; that holds because the driver returns only after
    // the task has ended.
    return tier_test::drive(*rt, *time, hold_for_gpu_warmup(runtime, cancel, voice, {&lane, time}), tick);
  }
  std::vector<std::string> stages() {
    std::lock_guard l(m);
    return reported;
  }

  std::unique_ptr<runtime::Runtime> rt = tier_test::make_runtime();
  std::shared_ptr<host::ManualTime> time = std::make_shared<host::ManualTime>(1'700'000'000);
  // Built from the clock, so it has to be declared after it.
  GpuLane lane{time};
  std::shared_ptr<asr::qwen::QwenRuntimeState> runtime = std::make_shared<asr::qwen::QwenRuntimeState>();
  pipeline::InitCancel cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Voice> voice = std::make_shared<Voice>();
  std::mutex m;
  std::vector<std::string> reported;
};

TEST_F(Hold, NothingWarmingEndsAtOnceSilently) {
  kavrel::testing::CapturedLog log(log::Level::info);
  runtime->publish_backend(std::make_shared<tier_test::FixedBackend>("qwen3-asr-0.6b"));
  asr::tier_hook::add_tier_work(1);  // a decision in flight does not matter with a usable backend
  voice->on = true;
  // An active voice in state 4 is not waited for, so no stage is published and nothing is logged.
  voice->state = 4;
  EXPECT_EQ(hold(), HoldOutcome::Done);
  EXPECT_TRUE(stages().empty());
  EXPECT_TRUE(log.snapshot().empty());
}

TEST_F(Hold, ASpeechHoldTurningIntoAVoiceHoldPublishesBothAndNudgesTheVoice) {
  kavrel::testing::CapturedLog log(log::Level::info);
  asr::tier_hook::add_tier_work(1);
  voice->on = true;
  const auto outcome = hold([&](auto elapsed) {
    // The hold sleeps in 100 ms steps, so the clock lands exactly on 1 s and 6 s. Equality is
    // needed here: with a greater-or-equal test every later tick would lower the counter again and
    // take it below zero.
    if (elapsed == 1s) asr::tier_hook::add_tier_work(-1);
    if (elapsed == 6s) voice->state = 2;
  });
  EXPECT_EQ(outcome, HoldOutcome::Done);
  EXPECT_EQ(stages(), (std::vector<std::string>{"speech", "voice", "none"}));
  EXPECT_FALSE(lane.speech_holder());
  // The voice is waited for from 1.1 s to 6.1 s and nudged every 2 s counted from the start.
  EXPECT_EQ(voice->wakes.load(), 3);
  // The voice is ready at 6 s and seen at the next step, 6.1 s. The nudges at 2, 4 and 6 s all
  // fall inside the voice wait, which makes three.
  EXPECT_TRUE(log.contains("[GPU-LANE] session start held 6100 ms for GPU warm-up"));
}

TEST_F(Hold, TheCapStartsTheSessionAnywayAfter90Seconds) {
  kavrel::testing::CapturedLog log(log::Level::info);
  // A backend swap counts as speech warming just as tier work does. It is never cleared here, so
  // only the cap can end the hold.
  runtime->swap_in_progress = true;
  EXPECT_EQ(hold(), HoldOutcome::Done);
  EXPECT_TRUE(log.contains("[GPU-LANE] warm-up still running (speech); starting the session anyway"));
  EXPECT_TRUE(log.contains("[GPU-LANE] session start held 90000 ms for GPU warm-up"));
  // The stage is cleared at the cap too, although the swap is still running.
  EXPECT_EQ(stages(), (std::vector<std::string>{"speech", "none"}));
}

TEST_F(Hold, AStopClearsTheReportedStageAlsoOneTheLaneSet) {
  // This guard plays a real warm-up: the lane publishes the stage itself, before the hold begins.
  std::optional<GpuLane::Guard> warming(lane.acquire("speech"));
  EXPECT_EQ(lane.speech_holder(), "speech");
  const auto outcome = hold([&](auto elapsed) {
    if (elapsed >= 500ms) cancel->store(true);
  });
  EXPECT_EQ(outcome, HoldOutcome::Cancelled);
  // The guard is still alive at this point, so the stage was cleared by the stop and not by the
  // lane being released.
  EXPECT_FALSE(lane.speech_holder());
  EXPECT_EQ(stages().back(), "none");
}

TEST_F(Hold, WatchdogReportsOnceOnlyForTheSameStartStillInitialising) {
  struct Row {
    const char* name;
    bool warm_up;
    bool finish;
    bool newer_start;
    bool stop;
    bool cloud_audio;
    bool expect;
  };
  // The first two rows are the two kinds of warm-up that must be reported. Each later row keeps
  // the first row's warm-up and changes one thing that makes the notice pointless.
  const Row rows[] = {
      {"still starting behind a warm-up", true, false, false, false, false, true},
      {"voice warming", false, false, false, false, false, true},
      {"start finished", true, true, false, false, false, false},
      {"newer start", true, false, true, false, false, false},
      {"stopped", true, false, false, true, false, false},
      {"moved to cloud audio", true, false, false, false, true, false},
  };
  for (const auto& r : rows) {
    kavrel::testing::CapturedLog log(log::Level::info);
    // A new lifecycle for each row, so that a claim or a finished start from the row before cannot
    // affect the count.
    auto lifecycle = std::make_shared<pipeline::PipelineState>();
    auto claim = lifecycle->try_begin_init();
    voice->on = !r.warm_up;
    voice->state = 1;
    std::optional<GpuLane::Guard> warming;
    // The lane is held under a name other than speech or voice, which shows that any holder counts
    // as a warm-up. The guard ends with the row and frees the lane for the next.
    if (r.warm_up) warming.emplace(lane.acquire("ocr"));
    // The claim count is taken now, so a start claimed later can be told from the one being
    // watched.
    auto task = long_warmup_watchdog(lifecycle, lifecycle->init_claims(), *claim, runtime, voice, {&lane, time});
    tier_test::drive(*rt, *time, std::move(task), [&](auto) {
      if (r.finish) lifecycle->enter_ready(*claim);
      if (r.newer_start) {
        // The old claim is given up first so that the second start can be claimed.
        lifecycle->cancel_init(*claim);
        (void)lifecycle->try_begin_init();
      }
      // The claim is itself the stop flag of this start.
      if (r.stop) (*claim)->store(true);
      if (r.cloud_audio) cloud_audio_start_marker() = 42;
    });
    // The marker is process-wide; left at 42 it would carry over into whatever runs next.
    cloud_audio_start_marker() = 0;
    EXPECT_EQ(log.contains("[GPU-LANE] warm-up notice: long_warmup"), r.expect) << r.name;
  }
}

}  // namespace
}  // namespace kavrel::session::tier
