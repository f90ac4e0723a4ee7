// Where an automatic OCR run shows its chat: the result window's corner, its
// making and reuse, and the overlay for the "app" output, over the real
// application handle and a scripted host (this thread plays the main loop).
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "client/app_handle/webview_app_handle.h"
#include "client/overlay/ocr_output.h"
#include "client/overlay/placement.h"
#include "client/overlay/restore_state.h"
#include "client/session_state/session_state.h"
#include "core/runtime/runtime.h"
#include "platform/shell/fake_host.h"

namespace kavrel::client::auto_ocr {
namespace {

using platform::shell::FakeHost;
using Output = ops::AutoOcrOutput;

TEST(ResultWindowPosition, TheCornerThatCoversLeastOfTheAreaTiesToTopRightThenBottomRightThenTopLeft) {
  const ScreenRect full_hd{0, 0, 1920, 1080};
  const PhysicalSize window{480, 340};
  const struct {
    const char* what;
    ScreenRect monitor;
    ScreenRect area;
    PhysicalSize size;
    PhysicalPoint at;
  } cases[] = {
      {"no corner touches the area: top-right", full_hd, {800, 400, 300, 200}, window, {1420, 20}},
      {"the area in the top-right corner: bottom-right", full_hd, {1400, 0, 520, 400}, window, {1420, 720}},
      {"the right half: top-left", full_hd, {960, 0, 960, 1080}, window, {20, 20}},
      {"least under the bottom-left", full_hd, {300, 0, 1620, 800}, window, {20, 720}},
      {"a display on the right", {1920, 0, 1080, 1000}, {2000, 300, 100, 100}, window, {2500, 20}},
      {"a display smaller than the window: its corner", {100, 50, 400, 300}, {100, 50, 10, 10}, window, {100, 50}},
      {"a display only just wider than the window", {0, 0, 490, 1080}, {0, 0, 10, 10}, window, {0, 20}},
  };
  for (const auto& c : cases) EXPECT_EQ(result_window_position(c.monitor, c.area, c.size), c.at) << c.what;
}

class OcrOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    overlay_restore::reset();
    runtime::RuntimeOptions options;
    options.name = "ocr-output-test";
    options.worker_threads = 1;
    runtime_ = std::move(runtime::Runtime::create(std::move(options)).value());
    app_ = std::make_unique<WebviewAppHandle>(host_, *runtime_);
    overlay::set_area_read(std::nullopt);
  }
  void TearDown() override {
    overlay_restore::reset();
    overlay::set_area_read(std::nullopt);
  }

  void make_overlay(bool visible) {
    platform::shell::WindowSpec s;
    s.label = "overlay";
    s.visible = visible;
    ASSERT_TRUE(host_.create_window(s));
  }
  std::optional<std::string> prepare(ops::OutputPlan plan) {
    return prepare_output_windows(overlay::OverlayEnv{*app_, visible_, {&session_, nullptr, nullptr}}, suppressed_, plan);
  }

  FakeHost host_;
  std::unique_ptr<runtime::Runtime> runtime_;
  std::unique_ptr<WebviewAppHandle> app_;
  std::atomic<bool> visible_{false};
  std::atomic<bool> suppressed_{false};
  SessionStateManager session_;
};

const ScreenRect kMonitor{0, 0, 1920, 1080};

TEST_F(OcrOutput, PopupMakesTheResultWindowOnceOutOfCapturesAndMovesItAwayFromTheArea) {
  ASSERT_EQ(prepare({Output::Popup, kMonitor, {1400, 0, 520, 400}, false, false}), std::nullopt);
  auto w = host_.window("ocr-result");
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->visible);
  EXPECT_EQ(w->spec.url, "ocr-result");
  EXPECT_EQ(w->spec.title, "Kavrel OCR");
  EXPECT_EQ(w->spec.size, (platform::shell::Size{480, 340}));
  EXPECT_EQ(w->spec.min_size, (platform::shell::Size{300, 200}));
  EXPECT_FALSE(w->spec.decorations);
  EXPECT_TRUE(w->spec.always_on_top);
  EXPECT_FALSE(w->spec.focus);
  EXPECT_FALSE(w->spec.focusable);
  EXPECT_TRUE(w->spec.content_protected);
  EXPECT_EQ(w->spec.position, (platform::shell::Position{1420, 720}));

  // Hidden by an "app" plan, then reused (moved and shown) by the next popup plan.
  ASSERT_EQ(prepare({Output::App, kMonitor, {0, 0, 10, 10}, false, false}), std::nullopt);
  EXPECT_FALSE(host_.window("ocr-result")->visible);
  ASSERT_EQ(prepare({Output::Popup, kMonitor, {800, 400, 300, 200}, false, false}), std::nullopt);
  EXPECT_TRUE(host_.window("ocr-result")->visible);
  EXPECT_EQ(host_.window("ocr-result")->spec.position, (platform::shell::Position{1420, 20}));
  std::size_t made = 0;
  for (const auto& label : host_.window_labels()) made += label == "ocr-result";
  EXPECT_EQ(made, 1u);

  // A window operation that fails is the answer.
  host_.fail_next(FakeHost::Op::Show, "cannot show");
  auto failed = prepare({Output::Popup, kMonitor, {0, 0, 10, 10}, false, false});
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find("cannot show"), std::string::npos);
}

TEST_F(OcrOutput, AppOutputShowsTheOverlayOrKeepsItHiddenForTheRun) {
  make_overlay(false);
  // Shown, and the application knows it is visible.
  ASSERT_EQ(prepare({Output::App, kMonitor, {0, 0, 10, 10}, false, false}), std::nullopt);
  EXPECT_TRUE(host_.window("overlay")->visible);
  EXPECT_TRUE(visible_.load());
  EXPECT_FALSE(suppressed_.load());

  // Suppressed: hidden for the run; a continuing plan keeps it hidden, a new run shows it again.
  ASSERT_EQ(prepare({Output::App, kMonitor, {0, 0, 10, 10}, true, false}), std::nullopt);
  EXPECT_FALSE(host_.window("overlay")->visible);
  EXPECT_TRUE(suppressed_.load());
  ASSERT_EQ(prepare({Output::App, kMonitor, {0, 0, 10, 10}, false, true}), std::nullopt);
  EXPECT_FALSE(host_.window("overlay")->visible);
  EXPECT_TRUE(suppressed_.load());
  ASSERT_EQ(prepare({Output::App, kMonitor, {0, 0, 10, 10}, false, false}), std::nullopt);
  EXPECT_TRUE(host_.window("overlay")->visible);
  EXPECT_FALSE(suppressed_.load());
}

// The run's area is the one the overlay keeps off: one shown for the run, or one already shown when
// the run's chat goes to the result window, is moved from over it to the corner that covers least of
// it; the main window hears that the run showed the overlay.
TEST_F(OcrOutput, TheOverlayKeepsOffTheRunsAreaAndTheMainWindowHearsItShown) {
  make_overlay(false);
  ASSERT_TRUE(host_.set_position("overlay", {0, 0}));
  ASSERT_TRUE(host_.set_size("overlay", {800, 240}));
  const ScreenRect area{0, 0, 500, 400};
  ASSERT_EQ(prepare({Output::App, kMonitor, area, false, false}), std::nullopt);
  EXPECT_EQ(overlay::area_read(), (overlay::AreaRead{area, kMonitor}));
  EXPECT_TRUE(host_.window("overlay")->visible);
  EXPECT_EQ(host_.window("overlay")->spec.position, (platform::shell::Position{1100, 20}));
  std::vector<std::string> told;
  for (const auto& e : host_.events())
    if (e.name == "overlay-visibility-changed") told.push_back(e.payload);
  EXPECT_EQ(told, std::vector<std::string>{"true"});

  // Already shown, over the next run's area, which the result window shows.
  const ScreenRect right{1000, 0, 920, 300};
  ASSERT_EQ(prepare({Output::Popup, kMonitor, right, false, false}), std::nullopt);
  EXPECT_EQ(host_.window("overlay")->spec.position, (platform::shell::Position{1100, 820}));
  EXPECT_EQ(host_.window("ocr-result")->spec.position, (platform::shell::Position{1420, 720}));
}

TEST_F(OcrOutput, FromAnEngineThreadTheMainLoopArrangesAndABusyLoopIsAnError) {
  // Answered once this thread (the main loop) runs the job.
  auto answer = std::async(std::launch::async,
                           [&] { return prepare({Output::Popup, kMonitor, {0, 0, 10, 10}, false, false}); });
  while (answer.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) host_.run_pending();
  EXPECT_EQ(answer.get(), std::nullopt);
  EXPECT_TRUE(host_.window("ocr-result")->visible);

  // The main loop never gets to it: the engine's call ends with an error instead of waiting on.
  std::optional<std::string> late;
  std::thread([&] {
    late = prepare_output_windows(overlay::OverlayEnv{*app_, visible_, {&session_, nullptr, nullptr}}, suppressed_,
                                  {Output::Popup, kMonitor, {0, 0, 10, 10}, false, false}, std::chrono::milliseconds(20));
  }).join();
  ASSERT_TRUE(late);
  EXPECT_NE(late->find("in time"), std::string::npos);
  host_.run_pending();  // the late job still runs harmlessly
}


// Image work of the OCR host (sample jobs) goes to the runtime's pool for
// blocking work, off the caller's thread and off the task workers.
TEST_F(OcrOutput, BlockingJobsRunOnTheRuntimesBlockingPool) {
  auto ran = std::make_shared<std::promise<std::pair<std::thread::id, std::size_t>>>();
  auto got = ran->get_future();
  app_->spawn_blocking([ran, rt = runtime_.get()] {
    ran->set_value({std::this_thread::get_id(), rt->blocking_thread_count()});
  });
  ASSERT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto [thread, blocking_threads] = got.get();
  EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_GE(blocking_threads, 1u);  // it ran on one of them
}

}  // namespace
}  // namespace kavrel::client::auto_ocr
