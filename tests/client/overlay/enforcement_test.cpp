// Gaming overlay mode: one z-order enforcement task at a time, driven tick by
// tick through a recording application handle.
#include <gtest/gtest.h>

#include "client/overlay/enforcement.h"
#include "tests/client/shell/fake_app.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::client::overlay {
namespace {

class OnTopApp : public testing::FakeApp {
 public:
  int on_top_requests = 0;
  bool fail_visibility = false;
  std::expected<void, std::string> set_always_on_top(std::string_view label, bool on) override {
    EXPECT_EQ(label, "overlay");
    EXPECT_TRUE(on);
    ++on_top_requests;
    return {};
  }
  std::expected<bool, std::string> is_visible(std::string_view label) override {
    if (fail_visibility) return std::unexpected("unknown");
    return FakeApp::is_visible(label);
  }
};

std::size_t count(const ::kavrel::testing::CapturedLog& log, std::string_view text) {
  std::size_t n = 0;
  for (const auto& line : log.snapshot())
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

TEST(OverlayEnforcement, TicksKeepAVisibleOverlayOnTopUntilStopped) {
  OnTopApp app;
  app.windows["overlay"].visible = true;
  EnforcementSlot slot;
  ::kavrel::testing::CapturedLog log(log::Level::info);

  start_overlay_enforcement(app, slot);
  EXPECT_TRUE(slot.running());
  ASSERT_EQ(app.jobs.size(), 1u);
  app.run_jobs();  // the task starts and ticks at once
  EXPECT_EQ(app.on_top_requests, 1);
  ASSERT_EQ(app.jobs.size(), 1u);
  EXPECT_LE(app.jobs[0].first, std::chrono::milliseconds(2000));
  EXPECT_GT(app.jobs[0].first, std::chrono::milliseconds(1500));

  // Hidden: nothing to raise; unknown visibility counts as visible; no window: nothing.
  app.windows["overlay"].visible = false;
  app.run_jobs();
  EXPECT_EQ(app.on_top_requests, 1);
  app.fail_visibility = true;
  app.run_jobs();
  EXPECT_EQ(app.on_top_requests, 2);
  app.windows.erase("overlay");
  app.run_jobs();
  EXPECT_EQ(app.on_top_requests, 2);
  ASSERT_EQ(app.jobs.size(), 1u);  // the task goes on

  stop_overlay_enforcement(slot);
  EXPECT_FALSE(slot.running());
  app.windows["overlay"].visible = true;
  app.run_jobs();
  EXPECT_EQ(app.on_top_requests, 2);
  EXPECT_TRUE(app.jobs.empty());  // cancelled: no more ticks
  EXPECT_EQ(count(log, "[OVERLAY] Gaming overlay mode enabled"), 1u);
  EXPECT_EQ(count(log, "[OVERLAY] Z-order enforcement started"), 1u);
  EXPECT_EQ(count(log, "[OVERLAY] Gaming overlay mode disabled"), 1u);

  // Stopping again logs nothing.
  stop_overlay_enforcement(slot);
  EXPECT_EQ(count(log, "[OVERLAY] Gaming overlay mode disabled"), 1u);
}

TEST(OverlayEnforcement, ASecondStartReplacesTheRunningTask) {
  OnTopApp app;
  app.windows["overlay"].visible = true;
  EnforcementSlot slot;
  ::kavrel::testing::CapturedLog log(log::Level::info);

  start_overlay_enforcement(app, slot);
  app.run_jobs();
  start_overlay_enforcement(app, slot);
  // The first task's next tick and the second task's start are queued.
  ASSERT_EQ(app.jobs.size(), 2u);
  app.run_jobs();
  // Only the second task ticked; only it goes on.
  EXPECT_EQ(app.on_top_requests, 2);
  ASSERT_EQ(app.jobs.size(), 1u);
  app.run_jobs();
  EXPECT_EQ(app.on_top_requests, 3);
  EXPECT_EQ(count(log, "[OVERLAY] Gaming overlay mode enabled"), 2u);
  EXPECT_EQ(count(log, "[OVERLAY] Z-order enforcement started"), 2u);
  stop_overlay_enforcement(slot);
}

}  // namespace
}  // namespace kavrel::client::overlay
