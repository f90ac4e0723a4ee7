// What a finished capture means for its run: stop reasons, retries, unchanged
// screens, failures counted in a row, frames queued, and the game in front.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/ocr/auto/capture_completion.h"
#include "engine/ocr/frame/frame_chat.h"

namespace kavrel::auto_ocr {
namespace {

using records::ScreenRect;

HostCapture with_outcome(CaptureOutcome outcome) {
  HostCapture c;
  c.outcome = outcome;
  return c;
}

// A captured 16 x 8 image whose every byte is `shade`.
HostCapture image_of(std::uint8_t shade) {
  HostCapture c;
  c.outcome = CaptureOutcome::Frame;
  c.format = "bgra8";
  AreaImage image;
  image.width = 16;
  image.height = 8;
  image.rgb.assign(16 * 8 * 3, shade);
  c.image = std::move(image);
  return c;
}

class Completion : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_->state = std::make_shared<AutoOcrState>();
    state_.session_id = "s1";
    state_.display.bounds = ScreenRect{0, 0, 1920, 1080};
  }
  // One capture of tick `tick` finished with `done`.
  std::optional<std::string> finish(std::expected<HostCapture, std::string> done, std::uint32_t tick = 2) {
    state_.capture_tick = tick;
    state_.capture_started = RunClock::now();
    return on_capture_finished(
        state_, *shared_, FrameRecord::start("s1", state_.display.bounds, ops::CaptureBackend::X11), std::move(done),
        [this](RunState&, FrameRecord record, CapturedFrame frame) -> std::optional<std::string> {
          queued.push_back(std::move(frame));
          records.push_back(std::move(record));
          return std::nullopt;
        },
        [this](RunState&, FrameRecord record) { finished.push_back(std::move(record)); });
  }

  std::shared_ptr<FrameShared> shared_ = std::make_shared<FrameShared>();
  RunState state_;
  std::vector<CapturedFrame> queued;
  std::vector<FrameRecord> records;
  std::vector<FrameRecord> finished;
};

TEST_F(Completion, TenFailuresInARowStopTheRun) {
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(finish(with_outcome(CaptureOutcome::Lost)));
  EXPECT_FALSE(finish(image_of(1)));  // a frame between resets the count
  EXPECT_EQ(queued.size(), 1u);
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(finish(with_outcome(CaptureOutcome::Unavailable)));
  EXPECT_EQ(finish(with_outcome(CaptureOutcome::SetupFailed)),
            "The host repeatedly could not capture the display; reselect the display");
  EXPECT_EQ(finished.size(), 19u);  // every capture but the queued one is reported
  EXPECT_EQ(finished.back().capture, CaptureOutcome::SetupFailed);
}

TEST_F(Completion, OccludedResetsTheCountAndOtherCapturesAreDropped) {
  for (int i = 0; i < 9; ++i) finish(with_outcome(CaptureOutcome::Unavailable));
  EXPECT_FALSE(finish(with_outcome(CaptureOutcome::Occluded)));
  EXPECT_EQ(state_.consecutive_failures, 0u);
  EXPECT_FALSE(finish(with_outcome(CaptureOutcome::NoFrame)));
  EXPECT_FALSE(finish(with_outcome(CaptureOutcome::SecureDesktop)));
  EXPECT_TRUE(queued.empty());
}

TEST_F(Completion, TwoRefusedUnchangedAnswersAreRetriedAtOnce) {
  HostCapture refused = with_outcome(CaptureOutcome::Unavailable);
  refused.unchanged_refused = true;
  for (int i = 0; i < 2; ++i) {
    state_.next_tick = RunClock::now() + std::chrono::hours(1);
    EXPECT_FALSE(finish(refused));
    EXPECT_LE(state_.next_tick, RunClock::now());  // captured again at once
    EXPECT_EQ(state_.consecutive_failures, 0u);
  }
  state_.next_tick = RunClock::now() + std::chrono::hours(1);
  EXPECT_FALSE(finish(refused));  // the third is an ordinary failed capture
  EXPECT_GT(state_.next_tick, RunClock::now());
  EXPECT_EQ(state_.consecutive_failures, 1u);
}

TEST_F(Completion, UnchangedScreensAreCountedNeverQueued) {
  finish(with_outcome(CaptureOutcome::Lost));
  HostCapture unchanged = with_outcome(CaptureOutcome::Frame);
  unchanged.unchanged = true;
  EXPECT_FALSE(finish(unchanged));
  EXPECT_FALSE(finish(unchanged));
  EXPECT_TRUE(queued.empty());
  EXPECT_EQ(state_.unchanged_frames, 2u);
  EXPECT_EQ(state_.consecutive_failures, 0u);
  EXPECT_TRUE(state_.unchanged_ok);
  EXPECT_TRUE(state_.capture_ms);
  EXPECT_TRUE(finished.back().unchanged);

  // Before the first read identical frames are all queued; afterwards an identical one is dropped.
  EXPECT_FALSE(finish(image_of(7)));
  EXPECT_FALSE(finish(image_of(7)));
  EXPECT_EQ(queued.size(), 2u);
  state_.first_frame_read = true;
  EXPECT_FALSE(finish(image_of(7)));
  EXPECT_EQ(queued.size(), 2u);
  EXPECT_EQ(state_.unchanged_frames, 3u);
  EXPECT_FALSE(finish(image_of(90)));  // a changed frame
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(queued.back().image->rgb.front(), 90);
  EXPECT_EQ(records.back().desktop_format, "bgra8");
}

TEST_F(Completion, AGoneSessionOrAFailedTaskStopsTheRun) {
  HostCapture gone = with_outcome(CaptureOutcome::Unavailable);
  gone.gone = true;
  EXPECT_EQ(finish(gone), "OCR display is no longer available; select it again");
  EXPECT_EQ(finish(std::unexpected(std::string("OCR capture task failed: boom"))), "OCR capture task failed: boom");
  EXPECT_EQ(finished.size(), 2u);
}

TEST_F(Completion, TheGameInFrontIsRememberedAndProbedEveryFifteenTicks) {
  HostCapture c = image_of(3);
  c.game = "dune_awakening";
  c.keep = true;
  c.window = ops::HostWindow{ops::HostWindowMode::Fullscreen, ScreenRect{0, 0, 1920, 1080}};
  EXPECT_FALSE(finish(c, /*tick=*/16));
  ASSERT_EQ(records.size(), 1u);
  ASSERT_TRUE(records[0].foreground.window);
  EXPECT_EQ(records[0].foreground.window->mode, ops::ForegroundMode::Exclusive);
  EXPECT_EQ(records[0].foreground.window->game_id, "dune_awakening");
  EXPECT_TRUE(queued[0].frame && queued[0].line_pixels);  // the host keeps this frame
  EXPECT_EQ(state_.profile_key, "dune_awakening");
  {
    std::lock_guard lock(shared_->foreground_m);
    const auto seen = shared_->foreground.recent_overlapping(ocr::ForegroundMemory::kWholeDesktop, shared_->now(),
                                                            std::chrono::seconds(600));
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->first, "dune_awakening");
  }
  // Off the fifteen-tick probe the window is remembered but not put into the frame's report.
  c.image = image_of(4).image;
  EXPECT_FALSE(finish(c, /*tick=*/17));
  EXPECT_FALSE(records.back().foreground.probed);
  // A name that is no game id leaves the profile as it was.
  c.game = "Some Game.exe";
  c.image = image_of(5).image;
  EXPECT_FALSE(finish(c, /*tick=*/31));
  EXPECT_EQ(records.back().foreground.window->game_id, std::nullopt);
  EXPECT_EQ(state_.profile_key, "dune_awakening");
}

}  // namespace
}  // namespace kavrel::auto_ocr
