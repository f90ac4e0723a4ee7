// The run of an automatic OCR session on a real runtime: the area asked of
// the host, the start-up reports, one capture at a time through the host with
// its tick number, a stop reason from the capture completion, the first
// capture of a continued run, and a stop while the models are being acquired.

#include <algorithm>
#include <atomic>
#include <thread>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime/notify.h"
#include "core/runtime/runtime.h"
#include "engine/ocr/auto/run_loop.h"
#include "engine/ocr/frame/frame_chat.h"
#include "engine/resources/resource_manager.h"
#include "tests/engine/ocr/auto_recording_host.h"

namespace kavrel::auto_ocr {
namespace {

using records::ScreenRect;

// Built on the first call and shared by the tests of this file, so it outlives each fixture. A
// session task left running would go on using a destroyed fixture, which is why TearDown waits for
// the session to end.
runtime::Runtime& loop_runtime() {
  static const std::unique_ptr<runtime::Runtime> rt = [] {
    runtime::RuntimeOptions options;
    options.name = "auto-ocr-loop-test";
    options.worker_threads = 2;
    auto created = runtime::Runtime::create(std::move(options));
    // An exception leaves the static uninitialized, so the next call tries to create the runtime
    // again instead of returning a null pointer.
    if (!created) throw std::runtime_error("cannot create the test runtime");
    return std::move(*created);
  }();
  return *rt;
}

TEST(AutoOcrRunArea, IsWidenedInsideItsDisplay) {
  const ScreenRect display{0, 0, 1920, 1080};
  // Twelve pixels are added left and right and four above and below: 200 - 12 = 188, 300 - 4 =
  // 296, 100 + 24 = 124, 50 + 8 = 58.
  EXPECT_EQ(widened_area(ScreenRect{200, 300, 100, 50}, display), (ScreenRect{188, 296, 124, 58}));
  // At the left edge there is no room for the 12 pixels, so only the right side grows: 100 + 12 =
  // 112.
  EXPECT_EQ(widened_area(ScreenRect{0, 300, 100, 50}, display), (ScreenRect{0, 296, 112, 58}));
  EXPECT_EQ(widened_area(display, display), display);
  // The right edge, 1900 + 100 = 2000, is past 1920; such an area comes back as it was, neither
  // widened nor cut.
  EXPECT_EQ(widened_area(ScreenRect{1900, 0, 100, 50}, display), (ScreenRect{1900, 0, 100, 50}));  // not inside
  EXPECT_EQ(area_share(display, display), 1.0);
  EXPECT_EQ(area_share(ScreenRect{0, 0, 960, 1080}, display), 0.5);
  // An empty display gives a share of 0 instead of a division by zero.
  EXPECT_EQ(area_share(display, ScreenRect{0, 0, 0, 0}), 0.0);
}

// Answers every capture with "no_frame" and keeps the requests.
class CountingFrames final : public host::HostFrameSource {
 public:
  // The optional holds a frame whose status is NoFrame, so every request reaches the completion as
  // a finished capture that brought no picture. The lock is needed because the run asks from the
  // runtime's threads while the test reads the list.
  std::optional<host::CapturedFrame> capture(const ops::CaptureRequest& request) override {
    std::lock_guard lock(m_);
    asked_.push_back(request);
    host::CapturedFrame f;
    f.frame.status = ops::HostFrameStatus::NoFrame;
    return f;
  }
  void sample(const ops::OcrSample&) override {}
  // Returns a copy, so the test can walk the requests without holding the lock.
  std::vector<ops::CaptureRequest> asked() const {
    std::lock_guard lock(m_);
    return asked_;
  }

 private:
  mutable std::mutex m_;
  std::vector<ops::CaptureRequest> asked_;
};

// The model acquisition waits until released and then fails.
class SlowStore final : public resources::UnavailableResourceManager {
 public:
  runtime::Notify release;
  std::atomic<int> asked{0};
  boost::asio::awaitable<std::expected<std::filesystem::path, resources::AcquireError>> acquire(
      resources::AcquireRequest) override {
    // Counted before the wait, so a test that sees a nonzero count knows that the acquisition has
    // begun and is still pending.
    asked += 1;
    co_await release.notified();
    co_return std::unexpected(resources::AcquireError{resources::AcquireError::Kind::NotFoundInManifest, "gone"});
  }
};

class AutoOcrRun : public ::testing::Test {
 protected:
  // start() copies run_ into the session's loop, so a test that changes a service, such as the
  // store, has to do so before it calls start().
  void SetUp() override {
    shared_ = std::make_shared<FrameShared>();
    shared_->state = std::make_shared<AutoOcrState>();
    shared_->state->sink().set(sink_);
    run_.shared = shared_;
    run_.frames = frames_;
    run_.host = &host_;
    run_.runtime = &loop_runtime();
    run_.find_models = [] { return std::nullopt; };
    // Plays the part of the frame handling and decides when the run ends: nullopt lets it go on, a
    // text ends it with that error. It captures the fixture, so it must not be called once the
    // fixture is gone.
    run_.complete = [this](RunState& state, FrameRecord record,
                           std::expected<HostCapture, std::string> done) -> std::optional<std::string> {
      EXPECT_EQ(record.session_id, state.session_id);
      EXPECT_EQ(record.monitor, state.display.bounds);
      EXPECT_TRUE(done.has_value());
      // A failed capture has no value to look at; the expectation above has already recorded the
      // failure.
      if (done) {
        EXPECT_EQ(done->outcome, CaptureOutcome::NoFrame);
      }
      // The first completion gives 1 and has to match tick 1. The two counters stay equal only
      // while each tick has one completion and completed_ starts at 0 for the run.
      const std::uint32_t n = ++completed_;
      EXPECT_EQ(state.ticks, n);
      if (n == 3) return std::string("enough frames");
      return std::nullopt;
    };
  }
  // The store is released first, since a run may still be waiting in acquire(). The stop then
  // waits up to 60 seconds for the session tasks, which use host_ and this fixture through plain
  // pointers.
  void TearDown() override {
    store_->release.notify_one();
    (void)*loop_runtime().block_on(stop_session(*shared_->state, std::chrono::seconds(60)));
  }

  std::expected<Status, std::string> start(std::uint64_t interval_ms, bool continue_run = false,
                                           bool translate = false) {
    // The loop closure holds its own copy of run_, so a later change to the fixture's member does
    // not reach a session already started.
    SessionServices services{shared_, frames_, &host_, &loop_runtime(),
                             [run = run_](SessionRun& session) { return auto_ocr_loop(run, session); }};
    ops::AutoOcrConfig config;
    config.interval_ms = interval_ms;
    config.target_language = "en";
    config.translate = translate;
    config.region = ScreenRect{200, 300, 100, 50};
    ops::HostDisplay display;
    display.count = 1;
    display.bounds = ScreenRect{0, 0, 1920, 1080};
    display.refresh_hz = 144;
    config.display = display;
    // A continued run needs a running session to continue.
    if (continue_run) {
      // Uses the same configuration, but as a fresh run. A failure throws because gtest's ASSERT
      // macros cannot be used in a function that returns a value.
      auto first = loop_runtime().block_on(auto_ocr::start(services, StartRequest{config, false, false}));
      if (!first || !*first) throw std::runtime_error("the first start failed");
    }
    return std::move(*loop_runtime().block_on(auto_ocr::start(services, StartRequest{config, continue_run, false})));
  }

  std::shared_ptr<testing::EventRecorder> sink_ = std::make_shared<testing::EventRecorder>();
  testing::RecordingOcrHost host_;
  std::shared_ptr<CountingFrames> frames_ = std::make_shared<CountingFrames>();
  std::shared_ptr<SlowStore> store_ = std::make_shared<SlowStore>();
  std::shared_ptr<FrameShared> shared_;
  RunServices run_;
  std::atomic<std::uint32_t> completed_{0};
};

// The third completion returns a text, which must end the run before a fourth request. The event
// carries only the reason "error"; the text itself is found in the status.
TEST_F(AutoOcrRun, CapturesOneFrameAtATimeUntilTheCompletionStopsIt) {
  const auto started = start(1000);
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(sink_->wait_for("auto-ocr-stopped", 1));
  EXPECT_EQ(sink_->named("auto-ocr-stopped").at(0),
            (nlohmann::json{{"sessionId", *started->session_id}, {"reason", "error"}}));
  EXPECT_EQ(shared_->state->snapshot().error, "enough frames");

  const auto asked = frames_->asked();
  ASSERT_EQ(asked.size(), 3u);
  for (std::size_t i = 0; i < asked.size(); ++i) {
    // The sequence numbers sent to the host start at 1, not 0.
    EXPECT_EQ(asked[i].seq, i + 1);
    EXPECT_EQ(asked[i].session_id, started->session_id);
    EXPECT_EQ(asked[i].area, (ScreenRect{188, 296, 124, 58}));  // the widened area
    EXPECT_FALSE(asked[i].unchanged_ok);                      // no frame was read yet
  }
  EXPECT_EQ(host_.calls(), (std::vector<std::string>{"prepare_output", "started", "display", "ended"}));
  for (const auto& r : host_.reports()) {
    if (const auto* d = std::get_if<host::session_report::Display>(&r.kind)) {
      EXPECT_EQ(d->refresh_hz, 144u);
    }
  }
}

TEST_F(AutoOcrRun, ARunThatTranslatesWatchesWhetherTheScreenIsInTheUsersLanguage) {
  // The language that the host reports, expected back below as the desktop language.
  host_.theirs = "ko";
  const auto plain = start(1000);
  ASSERT_TRUE(plain.has_value()) << plain.error();
  ASSERT_TRUE(sink_->wait_for("auto-ocr-stopped", 1));
  EXPECT_FALSE(shared_->language_check);  // nothing is translated, so nothing is watched

  // Without this reset the second run would count on from 4: the tick comparison would fail and
  // the count of 3 that ends the run would never come up.
  completed_ = 0;
  const auto translating = start(1000, false, true);
  ASSERT_TRUE(translating.has_value()) << translating.error();
  // The sink still holds the first run's event, so the second run's end is event number two.
  ASSERT_TRUE(sink_->wait_for("auto-ocr-stopped", 2));
  // The run's threads share the language fields, so the lock is held until the last of them has
  // been read.
  std::lock_guard lock(shared_->language_m);
  EXPECT_EQ(shared_->language_key, translating->session_id);
  ASSERT_TRUE(shared_->language_check);
  // The configuration's target language serves as the user's own language.
  EXPECT_EQ(shared_->language_check->native(), "en");
  EXPECT_EQ(shared_->language_check->desktop(), "ko");
}

TEST_F(AutoOcrRun, AContinuedRunWaitsOneIntervalBeforeItsFirstCapture) {
  const auto continued = start(10000, /*continue_run=*/true);
  ASSERT_TRUE(continued.has_value());
  const std::string id = *continued->session_id;
  // The continued session's display report comes just before its loop starts ticking.
  const auto reported = [&] {
    // The session must match too, because the replaced session can have sent a Display report of
    // its own.
    for (const auto& r : host_.reports())
      if (r.session_id == id && std::holds_alternative<host::session_report::Display>(r.kind)) return true;
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!reported() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(reported());
  // Its first capture is ten seconds away (the session it replaced may have captured once).
  for (const auto& asked : frames_->asked()) EXPECT_NE(asked.session_id, id);
}

TEST_F(AutoOcrRun, AStopWhileTheModelsAreAcquiredEndsTheRunBeforeAnyCapture) {
  // Has to be set before start(), which copies run_; the other tests leave the store unset.
  run_.store = store_;
  const auto started = start(1000);
  ASSERT_TRUE(started.has_value());
  while (store_->asked == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  (void)shared_->state->stop("stopped");
  // Nothing has released the store at this point, so the event can come only if the stop itself
  // interrupts the wait for the models.
  ASSERT_TRUE(sink_->wait_for("auto-ocr-stopped", 1));
  EXPECT_EQ(sink_->named("auto-ocr-stopped").at(0),
            (nlohmann::json{{"sessionId", *started->session_id}, {"reason", "stopped"}}));
  EXPECT_TRUE(frames_->asked().empty());
  EXPECT_EQ(completed_, 0u);
}

}  // namespace
}  // namespace kavrel::auto_ocr
