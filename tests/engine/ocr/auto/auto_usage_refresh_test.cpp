// The usage refresh of an automatic OCR session on a real task runtime: a
// "usage_refresh_due" report at every period and after every 50th translated
// frame result of the engine, and none once the session's token is cancelled.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "core/runtime/runtime.h"
#include "engine/ocr/auto/usage_refresh.h"
#include "engine/ocr/state/auto_ocr_state.h"
#include "tests/engine/ocr/auto_recording_host.h"
#include "tests/support/common/two_workers.h"

namespace kavrel::auto_ocr {
namespace {

using namespace std::chrono_literals;

runtime::Runtime& refresh_runtime() {
  static const std::unique_ptr<runtime::Runtime> rt = kavrel::test::two_workers("auto-ocr-refresh-test");
  return *rt;
}

class UsageRefresh : public ::testing::Test {
 protected:
  // The "usage_refresh_due" reports so far, each checked to name the session.
  std::size_t due() {
    std::size_t n = 0;
    for (const auto& report : host_.reports()) {
      if (!std::holds_alternative<host::session_report::UsageRefreshDue>(report.kind)) continue;
      EXPECT_EQ(report.session_id, "run-1");
      ++n;
    }
    return n;
  }
  bool wait_for_due(std::size_t count) {
    for (int i = 0; i < 6000 && due() < count; ++i) std::this_thread::sleep_for(10ms);
    return due() >= count;
  }
  runtime::JoinHandle<void> start(std::chrono::milliseconds every) {
    return refresh_runtime().spawn(usage_refresh_task(state_, "run-1", token_, &host_, every));
  }

  std::shared_ptr<AutoOcrState> state_ = std::make_shared<AutoOcrState>();
  testing::RecordingOcrHost host_;
  runtime::CancellationToken token_;
};

TEST_F(UsageRefresh, ReportsAtEveryPeriodUntilTheSessionEnds) {
  auto task = start(20ms);
  ASSERT_TRUE(wait_for_due(3));
  token_.cancel();
  task.join();  // the cancellation ends it
}

TEST_F(UsageRefresh, EveryFiftiethTranslatedFrameWakesItAtOnce) {
  auto task = start(std::chrono::hours(1));
  for (int round = 1; round <= 2; ++round) {
    for (int i = 1; i < 50; ++i) ASSERT_FALSE(state_->count_translated_frame()) << i;
    EXPECT_EQ(due(), std::size_t(round - 1));
    EXPECT_TRUE(state_->count_translated_frame());  // the 50th, then the 100th
    ASSERT_TRUE(wait_for_due(round));
  }
  token_.cancel();
  task.join();
  EXPECT_EQ(due(), 2u);
}

TEST_F(UsageRefresh, ACancelledSessionEndsItWithoutAReport) {
  token_.cancel();
  state_->usage_refresh_wake().notify_one();  // a wake-up is waiting, yet nothing is reported
  start(1ms).join();
  EXPECT_EQ(due(), 0u);
}

}  // namespace
}  // namespace kavrel::auto_ocr
