// What a consent record does to collection at run time, on an application state
// without an engine: the screen-sample switch and its uploads' pause and wake-up,
// the sample submitter's hold, and what a withdrawal forgets.

#include "client/composition/consent_runtime.h"

#include <gtest/gtest.h>

#include <chrono>

#include "client/app_state/app_state.h"
#include "client/collection/collector.h"
#include "core/runtime/runtime.h"
#include "tests/client/screen_capture/sample_buffer_fixture.h"

namespace kavrel::client {
namespace {

using namespace std::chrono_literals;
using commands::consent::ConsentFlags;

struct ConsentRuntime : ::testing::Test {
  std::unique_ptr<runtime::Runtime> rt = [] {
    runtime::RuntimeOptions o;
    o.name = "consent-test";
    o.worker_threads = 1;
    return std::move(*runtime::Runtime::create(o));
  }();
  kavrel::testing::SampleBufferFixture samples;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();

  ConsentRuntime() {
    state->screen_samples_consent = samples.enabled;
    samples.enabled->store(false);
    state->ocr_sample_buffer = samples.open();
    state->collection_consent = std::make_shared<std::atomic<bool>>(false);
  }
  void apply(ConsentFlags flags) { ASSERT_TRUE(rt->block_on(apply_consent_flags(state, flags))); }
  bool woken() { return state->ocr_upload_wake->wait(0ms).has_value(); }
};

TEST_F(ConsentRuntime, ScreenSamplesSwitchedOnLiftTheUploadPauseAndWakeTheUploadsOnce) {
  state->ocr_auth_paused_until->store(5000);
  apply({.data_collection = true, .reaffirmation_required = false, .screen_samples = true});
  EXPECT_TRUE(samples.enabled->load());
  EXPECT_EQ(state->ocr_auth_paused_until->load(), 0U);
  EXPECT_TRUE(woken());
  // The same record again: already on, so a pause the uploader set since stays.
  state->ocr_auth_paused_until->store(6000);
  apply({.data_collection = true, .reaffirmation_required = false, .screen_samples = true});
  EXPECT_EQ(state->ocr_auth_paused_until->load(), 6000U);
  EXPECT_FALSE(woken());
  // Collection on without screen samples: the switch goes off and nothing is woken.
  apply({.data_collection = true, .reaffirmation_required = false, .screen_samples = false});
  EXPECT_FALSE(samples.enabled->load());
  EXPECT_FALSE(woken());
}

TEST_F(ConsentRuntime, TheSubmitterIsHeldOnlyWhileCollectingUnderARecordThatAsksForConfirmation) {
  struct Row {
    ConsentFlags flags;
    bool held;
  };
  const Row rows[] = {
      {{.data_collection = true, .reaffirmation_required = true, .screen_samples = false}, true},
      {{.data_collection = true, .reaffirmation_required = false, .screen_samples = false}, false},
      {{.data_collection = false, .reaffirmation_required = true, .screen_samples = false}, false},
  };
  for (const auto& row : rows) {
    state->training_paused->store(!row.held);
    apply(row.flags);
    EXPECT_EQ(state->training_paused->load(), row.held)
        << row.flags.data_collection << " " << row.flags.reaffirmation_required;
  }
}

TEST_F(ConsentRuntime, AWithdrawalForgetsWhichSampleEachShownMessageHad) {
  apply({.data_collection = true, .reaffirmation_required = false, .screen_samples = true});
  collection::feedback_registry::record("utt-1", "sample-1");
  apply({.data_collection = true, .reaffirmation_required = false, .screen_samples = false});
  EXPECT_EQ(collection::feedback_registry::sample_for("utt-1"), "sample-1");  // still collecting
  apply({.data_collection = false, .reaffirmation_required = false, .screen_samples = false});
  EXPECT_EQ(collection::feedback_registry::sample_for("utt-1"), std::nullopt);
  EXPECT_FALSE(state->collection_consent->load());
  EXPECT_FALSE(samples.enabled->load());
}

}  // namespace
}  // namespace kavrel::client
