// Publishing a frame's result into the run's status: the history of at most
// 64 results with ids equal to their result version, the "auto-ocr-update"
// event, and nothing at all for a run that is no longer the status's.

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/ocr/auto/pacing.h"
#include "engine/ocr/auto/publishing.h"
#include "tests/engine/ocr/auto_recording_host.h"

namespace kavrel::auto_ocr {
namespace {

class AutoOcrPublishing : public ::testing::Test {
 protected:
  void SetUp() override {
    state_->sink().set(sink_);
    state_->with_status([](Status& s) {
      s.running = true;
      s.session_id = "run-1";
    });
  }
  PipelineResult result(std::string text) {
    ops::AutoOcrConfig config;
    config.target_language = "de";
    return frame_result(config, {ocr::OcrLine{text, std::nullopt, 0.5F}}, text, std::string("Mira"), "paddle", "v",
                        12);
  }
  std::shared_ptr<testing::EventRecorder> sink_ = std::make_shared<testing::EventRecorder>();
  std::shared_ptr<AutoOcrState> state_ = std::make_shared<AutoOcrState>();
};

TEST_F(AutoOcrPublishing, KeepsTheLatest64ResultsUnderTheirResultVersions) {
  for (int i = 1; i <= 65; ++i) ASSERT_TRUE(publish_result(*state_, "run-1", result("line " + std::to_string(i))));
  const Status s = state_->snapshot();
  EXPECT_EQ(s.phase, "watching");
  EXPECT_EQ(s.result_version, 65u);
  ASSERT_EQ(s.batches.size(), 64u);
  EXPECT_EQ(s.batches.front().id, 2u);
  EXPECT_EQ(s.batches.front().result.at("ocrText"), "line 2");
  EXPECT_EQ(s.batches.back().id, 65u);
  EXPECT_EQ(s.result->at("ocrText"), "line 65");
  EXPECT_EQ(s.result->at("speaker"), "Mira");
  EXPECT_EQ(s.result->at("translationStatus"), "disabled");
  EXPECT_EQ(sink_->named("auto-ocr-update").size(), 65u);
  EXPECT_EQ(sink_->named("auto-ocr-update").back().at("phase"), "watching");
}

TEST_F(AutoOcrPublishing, AResultOfAnotherOrAStoppedRunChangesNothing) {
  EXPECT_FALSE(publish_result(*state_, "run-0", result("late")));
  state_->stop("stopped");
  sink_->clear();
  const Status before = state_->snapshot();
  EXPECT_FALSE(publish_result(*state_, "run-1", result("late")));
  EXPECT_EQ(state_->snapshot().version, before.version);
  EXPECT_FALSE(state_->snapshot().result);
  EXPECT_TRUE(sink_->named("auto-ocr-update").empty());
  // An empty text is published as having none.
  EXPECT_EQ(result("").translation_status, "no_text");
}

}  // namespace
}  // namespace kavrel::auto_ocr

namespace kavrel::auto_ocr {
namespace {

// The read step of a screen-text run of session "run-1", fed one-line outcomes as the readers
// give them; no typing hold runs out while a test runs.
struct ScreenTextReads {
  explicit ScreenTextReads(std::shared_ptr<AutoOcrState> status) {
    auto shared = std::make_shared<FrameShared>();
    shared->state = std::move(status);
    const Clock::time_point t0 = Clock::now();
    shared->now = [t0] { return t0; };
    SessionRun session;
    session.session_id = "run-1";
    session.config.mode = ops::AutoOcrMode::Screen;
    session.config.translate_native_text = true;
    session.config.output = ops::AutoOcrOutput::App;
    session.config.target_language = "de";
    session.config.min_confidence = 0.1F;
    reading = frame_publishing(shared, session, 0.2, nullptr, nullptr);
    state.session_id = "run-1";
    state.flush_held = reading.flush_held;
  }
  FrameRecord operator()(std::string text) {
    ocr::OcrReadOutcome outcome;
    ocr::OcrResult result;
    result.lines.push_back(ocr::OcrLine{text, ocr::Quad{{{0, 0}, {200, 0}, {200, 20}, {0, 20}}}, 0.95F});
    result.text = text;
    result.avg_confidence = 0.95F;
    outcome.result = std::move(result);
    outcome.elapsed_ms = 20;
    FrameRecord record = FrameRecord::start("run-1", records::ScreenRect{0, 0, 100, 100}, ops::CaptureBackend::X11);
    EXPECT_EQ(reading.read(state, record, CapturedFrame{}, outcome), std::nullopt);
    return record;
  }
  ReadingStep reading;
  RunState state;
};

TEST_F(AutoOcrPublishing, ALineStillBeingTypedIsHeldAndTellsThePace) {
  ScreenTextReads read(state_);
  RunState& state = read.state;
  read("meet me");
  const std::size_t published = state_->snapshot().batches.size();
  read("meet me at the gate");  // grew: still being typed
  EXPECT_TRUE(state.typing_held);
  EXPECT_EQ(state_->snapshot().batches.size(), published);
  read("meet me at the gate");  // stopped growing: released and published
  EXPECT_FALSE(state.typing_held);
  ASSERT_GT(state_->snapshot().batches.size(), published);
  EXPECT_EQ(state_->snapshot().result->at("ocrText"), "meet me at the gate");

  // A line held when the run flushes is published into the flushing frame's record, once.
  read("meet me at the gate tonight");
  ASSERT_TRUE(state.typing_held);
  const std::size_t before_flush = state_->snapshot().batches.size();
  FrameRecord last = FrameRecord::start("run-1", records::ScreenRect{0, 0, 100, 100}, ops::CaptureBackend::X11);
  flush_held_lines(state, last);
  EXPECT_FALSE(state.typing_held);
  EXPECT_EQ(last.lines.messages, 1u);
  ASSERT_EQ(state_->snapshot().batches.size(), before_flush + 1);
  EXPECT_EQ(state_->snapshot().result->at("ocrText"), "meet me at the gate tonight");
  // Nothing held: nothing published.
  flush_held_lines(state, last);
  EXPECT_EQ(state_->snapshot().batches.size(), before_flush + 1);
}

}  // namespace
}  // namespace kavrel::auto_ocr

namespace kavrel::auto_ocr {
namespace {

// The pace backs off while the screen stays the same and must come back as soon as a read
// brings a new line: the count it backs off by is the run's, shared by captures and reads.
TEST_F(AutoOcrPublishing, ANewLineEndsTheBackOffOfAQuietScreen) {
  using std::chrono::milliseconds;
  ScreenTextReads read(state_);
  RunState& state = read.state;
  // Seven captures answered unchanged: three intervals between frames.
  state.unchanged_frames = 7;
  ASSERT_EQ(sampling_pace(state, milliseconds(1000), {}), milliseconds(3000));

  struct Step {
    const char* text;
    std::uint32_t unchanged;  // the run's count after the read
  };
  const Step steps[] = {
      {"meet me at the gate", 0},  // a new line
      {"meet me at the gate", 1},  // nothing new
      {"meet me at the gate", 2},
      {"meet me at the gate tonight", 0},  // the line grew: held, still a change
  };
  for (const Step& s : steps) {
    read(s.text);
    EXPECT_EQ(state.unchanged_frames, s.unchanged) << s.text;
  }
  EXPECT_EQ(sampling_pace(state, milliseconds(1000), {}), milliseconds(1000));
}

}  // namespace
}  // namespace kavrel::auto_ocr
