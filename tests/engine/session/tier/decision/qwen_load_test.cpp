// The Qwen3-ASR load for the tier: the blocking load with its wait and single
// retry, the 0.6B encoder and projector acquisitions, the tier-work counter
// and the "pipeline-init-status" reports.

#include "engine/session/tier/qwen_load.h"

#include "core/runtime/thread_name.h"
#include "tests/engine/session/tier/decision/tier_fixture.h"
#include "tests/support/common/build_doors.h"

namespace kavrel::session::tier::test {
namespace {

namespace cloud = asr::cloud;

class QwenLoad : public TierFixture {
 protected:
  // The user starts locally: no cloud serves this GPU-less machine instead, so the local load runs.
  void SetUp() override {
    TierFixture::SetUp();
    // Edits a copy of the current settings, after the base SetUp has put them back to their
    // defaults, so the other fields keep those defaults.
    auto s = asr::cloud::route_settings();
    s.start_preference = asr::cloud::StartPreference::Local;
    asr::cloud::set_route_settings(s);
  }
  // Takes the fixture's members as they are now: a test that replaces resources_ or sink_ must do
  // so before calling this, and a generation bumped afterwards makes the request stale.
  LoadRequest request() {
    LoadRequest r;
    r.biasing_text = "bias";
    r.runtime = runtime_;
    r.resources = resources_;
    r.selector = selector_;
    r.generation = runtime_->generation();
    r.sink = sink_;
    return r;
  }
  // The loader publishes a backend on the listed calls (1-based) and fails on the others.
  void loader_publishing_on(std::vector<int> calls) {
    // The list is captured by value because the installed loader outlives this call.
    asr::qwen::loader::set_backend_loader([this, calls](asr::qwen::QwenRuntimeState& rt, std::string_view) {
      // Counts on from the current value, so a test that installs a loader for each row also sets
      // loader_calls_ back to 0; otherwise call 1 would not come round again.
      const int n = ++loader_calls_;
      if (std::find(calls.begin(), calls.end(), n) != calls.end()) {
        rt.publish_backend(std::make_shared<FakeBackend>("qwen3-asr-0.6b"));
        // An empty optional reports success, a string the reason for failure.
        return std::optional<std::string>();
      }
      return std::optional<std::string>("model incomplete");
    });
  }
  // Returns the status of each event in the order emitted, and fails the test if an event of
  // another name was sent.
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : sink_->events()) {
      EXPECT_EQ(name, "pipeline-init-status");
      out.push_back(nlohmann::json::parse(payload).at("status").get<std::string>());
    }
    return out;
  }
  // Atomic because load_qwen_task may run the loader away from the test thread.
  std::atomic<int> loader_calls_{0};
};

// Calls the blocking load directly and hands it a wait step that returns at once, so the wait is
// counted in steps and takes no real time.
TEST_F(QwenLoad, BlockingLoadWaitsRetriesOnceAndReports) {
  struct Case {
    const char* name;
    std::vector<int> publish_on;
    bool other_load_in_flight;  // finishes with a backend after three wait steps
    bool generation_moved;
    bool with_sink;
    int loader_calls;
    bool retried;
    bool loaded;
    std::vector<std::string> statuses;
  };
  // In the second row call 1 publishes nothing and the retry, call 2, does: two loader calls, yet
  // a single "ready", since only the final outcome is reported.
  const Case cases[] = {
      {"own load publishes", {1}, false, false, true, 1, false, true, {"ready"}},
      {"own load leaves nothing: one retry that publishes", {2}, false, false, true, 2, true, true, {"ready"}},
      {"the retry leaves nothing too", {}, false, false, true, 2, true, false, {"failed"}},
      {"another load in flight publishes: waited for, not loaded again", {}, true, false, true, 0, false, true,
       {"ready"}},
      {"the generation moved: no wait, no retry", {1}, false, true, true, 0, false, false, {"failed"}},
      {"no sink: the selector still learns the outcome", {1}, false, false, false, 1, false, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A backend left by the row before would count as this row's result.
    runtime_->clear_backend();
    // Starts as the opposite of the expected value, so the later check passes only if the task
    // itself wrote the outcome.
    selector_->set_qwen_loaded(!c.loaded);
    loader_calls_ = 0;
    loader_publishing_on(c.publish_on);
    sink_ = std::make_shared<RecordingSink>();
    // Built after the new sink is in place and before the generation is bumped, so the request
    // holds this row's sink and, in the moved row, an outdated generation.
    LoadRequest r = request();
    if (!c.with_sink) r.sink.reset();
    if (c.generation_moved) runtime_->bump_generation();
    int steps = 0;
    // Stands in for sleeping. The third call plays the other load finishing: it publishes a
    // backend and lowers the flag, so the wait ends after three steps of 50 ms, 150 ms in name
    // only.
    WaitStep step = [&](std::chrono::milliseconds d) {
      EXPECT_EQ(d, std::chrono::milliseconds(50));
      if (++steps == 3) {
        runtime_->publish_backend(std::make_shared<FakeBackend>("qwen3-asr-0.6b"));
        runtime_->swap_in_progress = false;
      }
    };
    runtime_->swap_in_progress = c.other_load_in_flight;
    testing::CapturedLog log(log::Level::info);
    qwen_load_task(r, step);
    EXPECT_EQ(loader_calls_.load(), c.loader_calls);
    // Without another load in flight the task must not wait even once.
    EXPECT_EQ(steps, c.other_load_in_flight ? 3 : 0);
    EXPECT_EQ(log.contains("[ASR] the previous Qwen3-ASR load was discarded; retrying for this one"), c.retried);
    EXPECT_EQ(selector_->qwen_loaded(), c.loaded);
    // In the row without a sink the request's pointer is empty, so the fixture's own sink stays
    // without events and the list is empty.
    EXPECT_EQ(statuses(), c.statuses);
  }
}

TEST_F(QwenLoad, NothingIsReportedWhenCloudAudioWasWithdrawnOnALowCapabilityMachine) {
  KAVREL_SKIP_UNLESS_DEVELOPMENT_DOORS();
  // No call publishes, so a load that did report could only say "failed".
  loader_publishing_on({});
  LoadRequest r = request();
  r.cloud_audio_route = true;
  r.low_capability = true;
  qwen_load_task(r);
  EXPECT_TRUE(statuses().empty());
  // Still wanted (forced with a gateway): the failure is reported.
  cloud::set_speech_gateway("http://127.0.0.1:9");
  // With the gateway set and the override on, the same request now reports. The sink is shared by
  // both runs, so the single "failed" below also confirms that the first run added nothing.
  cloud::audio::set_developer_override(true);
  qwen_load_task(r);
  // The override is process-wide, so it is put back before the check.
  cloud::audio::set_developer_override(false);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"failed"}));
}

// The acquisition's result only selects the log line: ready, absent from the manifest, or
// incomplete. In all three rows the load follows and calls the loader once.
TEST_F(QwenLoad, SmallEncoderAcquisitionLogsByOutcomeAndTheLoadGoesOn) {
  struct Case {
    std::expected<fs::path, AcquireError> outcome;
    const char* line;
  };
  const Case cases[] = {
      {fs::path("/models/enc"), "[ASR] Qwen3-ASR model ready at /models/enc"},
      {std::unexpected(AcquireError{AcquireError::Kind::NotFoundInManifest, "absent"}),
       "[ASR] Qwen3-ASR is not in the manifest (absent); the tier stays unavailable"},
      {std::unexpected(AcquireError{AcquireError::Kind::Other, "stalled"}),
       "[ASR] Qwen3-ASR download did not complete (stalled); trying anyway"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    resources_ = std::make_shared<ScriptedResources>();
    resources_->acquire_script.emplace(std::string(kSmallEncoderResource), c.outcome);
    loader_calls_ = 0;
    loader_publishing_on({1});
    // With the previous row's backend still published the load would have nothing to do, and the
    // loader count would stay at 0.
    runtime_->clear_backend();
    LoadRequest r = request();
    testing::CapturedLog log(log::Level::info);
    ASSERT_TRUE(rt_->block_on(load_qwen_task(*rt_, r)).has_value());
    EXPECT_TRUE(log.contains(c.line));
    EXPECT_EQ(loader_calls_.load(), 1) << "the load runs whatever the acquisition said";
    const auto requests = resources_->requests();
    // Exactly one request, the encoder's: this test puts no multimodal library in place, so the
    // projector is not asked for.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].stall_timeout, std::chrono::seconds(3600));
    EXPECT_EQ(requests[0].queue_wait_cap, std::chrono::seconds(1800));
    EXPECT_FALSE(requests[0].ready({})) << "the encoder slot is not complete";
  }
}

TEST_F(QwenLoad, CompleteSmallFilesNeedNoEncoderAcquisition) {
  // All 0.6B files present, no multimodal library: nothing is acquired, not even the projector.
  const fs::path folder = asr::qwen::loader::small_model_paths()->folder;
  for (const char* name : {"decoder.gguf", "mmproj.gguf", "encoder.onnx", "tokenizer/tokenizer.json"})
    write_file(folder / name);
  ASSERT_TRUE(rt_->block_on(wait_small_encoder(*rt_, resources_)).has_value());
  ASSERT_TRUE(rt_->block_on(fetch_projector(resources_)).has_value());
  // The store records a request before it looks for an answer, so an empty list means nothing was
  // asked, not merely that nothing succeeded.
  EXPECT_TRUE(resources_->calls().empty());
}

TEST_F(QwenLoad, ProjectorFetchNeedsTheMultimodalLibraryAndLogsByOutcome) {
  // Opens the way to the projector request; the file holds a single character, so its presence is
  // enough here.
  write_file(temp_->path() / "runtime" / "libmtmd.so");
  struct Case {
    std::expected<fs::path, AcquireError> outcome;
    const char* line;
  };
  const Case cases[] = {
      {fs::path("/p"), "[ASR] Qwen3-ASR projector ready at /p"},
      {std::unexpected(AcquireError{AcquireError::Kind::AlreadyBeingAcquired, "busy"}),
       "[ASR] Qwen3-ASR projector is still downloading; this load uses the ONNX encoder"},
      {std::unexpected(AcquireError{AcquireError::Kind::NotFoundInManifest, "absent"}),
       "[ASR] Qwen3-ASR projector not in the manifest (asr/qwen3-asr-0_6b-mmproj); the encoder stays on ONNX/DirectML"},
      {std::unexpected(AcquireError{AcquireError::Kind::Other, "disk full"}),
       "[ASR] Qwen3-ASR projector download did not complete (disk full); the encoder stays on ONNX/DirectML"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    resources_ = std::make_shared<ScriptedResources>();
    resources_->acquire_script.emplace(std::string(kSmallProjectorResource), c.outcome);
    testing::CapturedLog log(log::Level::info);
    // The task returns a value in the failing rows too: a projector that cannot be had is logged
    // and does not stop the load.
    ASSERT_TRUE(rt_->block_on(fetch_projector(resources_)).has_value());
    EXPECT_TRUE(log.contains(c.line));
    // Asserted, not just expected, because the next line indexes the first request.
    ASSERT_EQ(resources_->requests().size(), 1u);
    EXPECT_EQ(resources_->requests()[0].stall_timeout, std::chrono::seconds(1800));
  }
  // A projector on disk is not fetched again.
  write_file(*asr::qwen::loader::small_mmproj_file());
  // A new store, so the request recorded by the last row does not count against the empty list
  // expected below.
  resources_ = std::make_shared<ScriptedResources>();
  ASSERT_TRUE(rt_->block_on(fetch_projector(resources_)).has_value());
  EXPECT_TRUE(resources_->calls().empty());
}

// The counter must come down even when an exception cuts the acquisition short, or the tier would
// go on looking busy with work that has ended.
TEST_F(QwenLoad, TheTaskLowersTheCounterItWasGivenAlsoWhenTheStoreThrows) {
  class ThrowingResources final : public resources::UnavailableResourceManager {
   public:
    boost::asio::awaitable<std::expected<fs::path, AcquireError>> acquire(resources::AcquireRequest) override {
      throw std::runtime_error("store broke");
      // Not reached, but the co_return makes this function a coroutine, so the exception is raised
      // when the acquisition is awaited and not at the call itself.
      co_return fs::path();
    }
  };
  loader_publishing_on({1});
  // Plays the part of the starter that counts the work before the task runs; counter_raised then
  // tells the task that it owes the matching decrement. SetUp brought the count to 0, so 0 + 1 - 1
  // gives the 0 expected.
  asr::tier_hook::add_tier_work(1);
  LoadRequest r = request();
  r.counter_raised = true;
  r.resources = std::make_shared<ThrowingResources>();
  ASSERT_TRUE(rt_->block_on(load_qwen_task(*rt_, r)).has_value());
  EXPECT_EQ(asr::tier_hook::tier_work(), 0);

  r.counter_raised = false;
  asr::tier_hook::add_tier_work(1);
  ASSERT_TRUE(rt_->block_on(load_qwen_task(*rt_, r)).has_value());
  EXPECT_EQ(asr::tier_hook::tier_work(), 1) << "a counter it did not raise is not its to lower";
  // Takes back the 1 that the task rightly left, so the count ends at 0.
  asr::tier_hook::add_tier_work(-1);
}

// On this route the load comes before any acquisition. Loader call 1 publishes, so the encoder
// step is skipped and the later blocking load only reports "ready".
TEST_F(QwenLoad, CloudAudioRouteLoadsFirstAndSkipsTheEncoderWhenABackendArrived) {
  loader_publishing_on({1});
  LoadRequest r = request();
  r.cloud_audio_route = true;
  ASSERT_TRUE(rt_->block_on(load_qwen_task(*rt_, r)).has_value());
  EXPECT_TRUE(resources_->calls().empty()) << "no encoder acquisition after the cloud-audio load published";
  EXPECT_EQ(loader_calls_.load(), 1) << "the blocking load finds the backend published and loads nothing";
  EXPECT_EQ(statuses(), (std::vector<std::string>{"ready"}));
}

TEST_F(QwenLoad, InitStatusWithMessageAndTheConsentWithdrawnHandBack) {
  emit_init_status(*sink_, "qwen-local", "failed", "no model");
  ASSERT_EQ(sink_->events().size(), 1u);
  EXPECT_EQ(sink_->events()[0].first, "pipeline-init-status");
  // Compared as text, so the order of the keys and the lack of spaces count as well as the values.
  EXPECT_EQ(sink_->events()[0].second, R"({"component":"qwen-local","message":"no model","status":"failed"})");

  runtime_->publish_backend(std::make_shared<FakeBackend>("qwen3-asr-0.6b"));
  // Run directly on the test thread, so its effect can be checked as soon as it returns. The
  // backend's id decides: the local model stays, the cloud-audio model is dropped.
  consent_withdrawn_thread(runtime_);
  EXPECT_TRUE(runtime_->has_backend()) << "only the cloud-audio route is handed back";
  runtime_->publish_backend(std::make_shared<FakeBackend>(std::string(cloud::kCloudAudioModelId)));
  testing::CapturedLog log(log::Level::info);
  consent_withdrawn_thread(runtime_);
  EXPECT_FALSE(runtime_->has_backend());
  EXPECT_TRUE(log.contains("consent_withdrawn"));
}

}  // namespace
}  // namespace kavrel::session::tier::test
