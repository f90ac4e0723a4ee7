// The recognition lanes: the wait for a Qwen3-ASR backend, its gate codes, the lane-ready notice,
// the recognition languages, the FP16 add-ons and the backend report.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/asr/cloud/route_state.h"
#include "engine/asr/engine/provider_context.h"
#include "engine/session/tier/lanes.h"
#include "engine/session/tier/tier_context.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/gpu_probe.h"
#include "tier_test_support.h"

namespace kavrel::session::tier {
namespace {

using namespace std::chrono_literals;
using resources::ResourceState;
using Kind = ResourceState::Kind;
namespace cloud = asr::cloud;
namespace availability = asr::cloud::availability;

// Runs the recognition wait, the gate codes, the lane-ready task and the language, add-on and
// backend reports against a scripted resource store, a recording sink and a manual clock. The
// fixture's own objects are new for each test, but the route settings, the cloud verdict, the GPU
// probe and the fetch switch belong to the process and have to be reset around it. Timed tests
// pass a coroutine to the driver, whose tick callback changes that state while the task sleeps;
// the events and log lines are compared after the task has ended.
constexpr std::uint64_t kGiB = 1ull << 30;

// The two sizes only need to fall on opposite sides of the capability limit; the limit itself is
// not pinned down here.
void set_gpu(bool capable) { availability::set_gpu_probe(kavrel::testing::gpu_with_vram(capable ? 8 * kGiB : 2 * kGiB)); }

class Lanes : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  // Runs before a test as well as after it, so neither an earlier suite's leftovers nor a test
  // that fails half-way can change the next result. The language predicates and the pending add-on
  // marks are not covered; tests that touch those clean up themselves.
  static void reset() {
    cloud::set_route_settings({});
    cloud::set_recognizer_present(false);
    cloud::set_speech_gateway(std::nullopt);
    availability::forget_verdict();
    availability::set_gpu_probe(std::nullopt);
    decoder_fetch_in_flight().store(false);
  }
  // Sets up the cloud only as far as being configured. The verdict and the GPU are left to the
  // test, because they decide separately whether the cloud lane is worth waiting for.
  static void configure_cloud() {
    cloud::set_recognizer_present(true);
    cloud::set_speech_gateway("http://127.0.0.1:9");
  }

  // The tick runs on the test's thread while the wait sleeps, so a change made at 2 s is noticed
  // at the wait's next wake-up. Neither the clock nor the sink is reset between calls: a second
  // wait in one test continues from the later time and adds to the same events.
  RecognitionWaitOutcome wait(bool cloud_permitted, const std::function<void(host::TimeSource::Duration)>& tick = {}) {
    return tier_test::drive(*rt, *time,
                          wait_for_recognition({"en", "ja"}, {sink, time}, runtime, resources, cancel, cloud_permitted),
                          tick);
  }
  std::vector<json::Value> wait_events() const {
    std::vector<json::Value> out;
    for (const auto& [name, payload] : sink->events()) {
      if (name == "recognition-wait") out.push_back(payload);
    }
    return out;
  }

  std::unique_ptr<runtime::Runtime> rt = tier_test::make_runtime();
  // In seconds; the millisecond timestamp expected in the lane-ready notice is counted from this
  // value.
  std::shared_ptr<host::ManualTime> time = std::make_shared<host::ManualTime>(1'700'000'000);
  std::shared_ptr<tier_test::RecordingSink> sink = std::make_shared<tier_test::RecordingSink>();
  std::shared_ptr<asr::qwen::QwenRuntimeState> runtime = std::make_shared<asr::qwen::QwenRuntimeState>();
  std::shared_ptr<tier_test::ScriptedResources> resources = std::make_shared<tier_test::ScriptedResources>();
  pipeline::InitCancel cancel = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(Lanes, ProgressOfTheDecoderState) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    std::optional<ResourceState> state;
    bool fetch;
    LaneProgress expected;
  };
  // The fraction becomes a percentage rounded to the nearest whole number, halves upward: 0.375
  // gives 37.5 and so 38. Values outside 0 to 1 are clamped, and NaN must give 0 because
  // converting it to an integer is undefined. Verifying and Queued count as progress without a
  // percentage, even when they carry a fraction. The fetch switch alone is enough to report
  // progress, also over a Ready state.
  const Row rows[] = {
      {ResourceState{Kind::Downloading, 0.375}, false, {true, 38}},
      {ResourceState{Kind::Downloading, 1.2}, false, {true, 100}},
      {ResourceState{Kind::Downloading, -0.5}, false, {true, 0}},
      {ResourceState{Kind::Downloading, nan}, false, {true, 0}},
      {ResourceState{Kind::Verifying, 0.5}, false, {true, std::nullopt}},
      {ResourceState{Kind::Queued, 0}, false, {true, std::nullopt}},
      {ResourceState{Kind::Ready, 1}, false, {false, std::nullopt}},
      {ResourceState{Kind::Ready, 1}, true, {true, std::nullopt}},
      {std::nullopt, false, {false, std::nullopt}},
      {std::nullopt, true, {true, std::nullopt}},
  };
  for (const auto& r : rows) {
    // An absent state is printed as kind -1, which tells a failing row without a state from the
    // rows that have one.
    EXPECT_EQ(lane_progress_of(r.state, r.fetch), r.expected)
        << (r.state ? static_cast<int>(r.state->kind) : -1) << " " << r.fetch;
  }
  // The asynchronous form looks the state up by the decoder's resource id and reads the fetch
  // switch itself, which reset() has left off.
  resources->set_state(std::string(kLaneDecoderResource), ResourceState{Kind::Downloading, 0.5});
  EXPECT_EQ(rt->block_on(lane_progress(*resources)).value(), (LaneProgress{true, 50}));
}

TEST_F(Lanes, WaitEndsWithoutEventsWhenReadyOrWhenNothingCanBringRecognition) {
  kavrel::testing::CapturedLog log(log::Level::info);
  runtime->publish_backend(std::make_shared<tier_test::FixedBackend>("qwen3-asr-0.6b"));
  // A usable backend ends the wait before anything is announced, so the interface never sees a
  // wait open and close at once.
  EXPECT_EQ(wait(true), RecognitionWaitOutcome::Ready);
  runtime->clear_backend();
  // Not downloading; the cloud is configured but the session is not cloud permitted.
  configure_cloud();
  EXPECT_EQ(wait(false), RecognitionWaitOutcome::GaveUp);
  EXPECT_TRUE(wait_events().empty());
  EXPECT_TRUE(log.contains("[ASR-GATE] nothing can bring recognition to this session any more; giving up the wait"));
  // The closing log line belongs to a wait that was announced; giving up at the first check writes
  // only its own reason.
  EXPECT_FALSE(log.contains("recognition wait over"));
}

TEST_F(Lanes, AStopEndsTheWaitWithTheClosingEvent) {
  kavrel::testing::CapturedLog log(log::Level::info);
  set_gpu(true);
  resources->set_state(std::string(kLaneDecoderResource), ResourceState{Kind::Downloading, 0.1});
  const auto outcome = wait(false, [&](auto elapsed) {
    // Setting the same state again on later ticks is harmless, since an event goes out early only
    // when the percentage differs from the last one sent.
    if (elapsed >= 2s) resources->set_state(std::string(kLaneDecoderResource), ResourceState{Kind::Downloading, 0.2});
    if (elapsed >= 3s) cancel->store(true);
  });
  EXPECT_EQ(outcome, RecognitionWaitOutcome::Cancelled);
  const auto events = wait_events();
  // The opening event at 10 percent, the change to 20 and the closing event. The stop at 3 s comes
  // before the first 5 s repeat, which would otherwise add a fourth.
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(events[0], json::Value::parse(R"({"waiting":true,"reason":"decoder","languages":["en","ja"],"progress":10})"));
  EXPECT_EQ(events[1]["progress"], 20);  // a changed percentage is sent at once
  EXPECT_EQ(events[2], json::Value::parse(R"({"waiting":false})"));
  EXPECT_TRUE(log.contains(R"([ASR-GATE] waiting for recognition: decoder (languages ["en", "ja"]))"));
  EXPECT_TRUE(log.contains("[ASR-GATE] recognition wait over: Cancelled"));
}

TEST_F(Lanes, ADownloadThatNeverEndsGivesUpAfter180SecondsRepeatingEvery5) {
  kavrel::testing::CapturedLog log(log::Level::info);
  // The fetch switch counts as downloading whatever the store says; no percentage then.
  decoder_fetch_in_flight().store(true);
  // With a local start preference the reason stays the decoder even though cloud assist is on, as
  // the log line below confirms.
  cloud::set_route_settings({.cloud_assist_enabled = true, .start_preference = cloud::StartPreference::Local});
  EXPECT_EQ(wait(false), RecognitionWaitOutcome::GaveUp);
  const auto events = wait_events();
  // At 0, 5, ..., 175 s, then the closing event.
  ASSERT_EQ(events.size(), 37U);
  // This is the repeat at 5 s. An unknown percentage is sent as null and not as 0, which would
  // read as a download that has just begun.
  EXPECT_EQ(events[1]["progress"], nullptr);
  EXPECT_EQ(events.back(), json::Value::parse(R"({"waiting":false})"));
  EXPECT_TRUE(log.contains("[ASR-GATE] recognition did not become available in time (waiting for decoder)"));
  EXPECT_TRUE(log.contains("[ASR-GATE] recognition wait over: GaveUp"));
}

TEST_F(Lanes, CloudLaneGivesUpOnAnAccountRefusalOnly) {
  configure_cloud();
  set_gpu(false);
  // A quota refusal will not go away by waiting, so the wait ends at its first check and leaves
  // the sink empty. The event count further down relies on that.
  availability::record_failed("quota", cloud::Clock::now());
  EXPECT_EQ(wait(true), RecognitionWaitOutcome::GaveUp);
  EXPECT_TRUE(wait_events().empty());

  // A network failure may pass, so the same set-up now keeps waiting for the cloud.
  availability::record_failed("network", cloud::Clock::now());
  const auto outcome = wait(true, [&](auto elapsed) {
    if (elapsed >= 2s) runtime->publish_backend(std::make_shared<tier_test::FixedBackend>("qwen3-asr-cloud-only"));
  });
  EXPECT_EQ(outcome, RecognitionWaitOutcome::Ready);
  const auto events = wait_events();
  // One opening and one closing event: the backend appears at about 2 s, before a 5 s repeat is
  // due.
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0]["reason"], "cloud");
  EXPECT_EQ(events[1], json::Value::parse(R"({"waiting":false})"));
}

TEST_F(Lanes, GateCodes) {
  const std::string decoder(kLaneDecoderResource);
  // The code is worked out afresh on each call from the current process state, so the steps below
  // build on one another and their order matters.
  auto code = [&](bool permitted) { return rt->block_on(session_gate_code(*resources, permitted)).value(); };
  // A weak GPU with cloud assist on: the cloud label picks the code.
  set_gpu(false);
  // Nothing of the cloud is configured yet and the session is not permitted to use it, so the
  // label is the unavailable one.
  EXPECT_EQ(code(false), "ASR_HARDWARE_TOO_LOW_UNAVAILABLE");
  configure_cloud();
  availability::record_failed("network", cloud::Clock::now());
  EXPECT_EQ(code(true), "ASR_HARDWARE_TOO_LOW_NETWORK");
  availability::forget_verdict();
  // With the verdict forgotten, a configured and permitted cloud has no failure to name, and the
  // code falls back to busy.
  EXPECT_EQ(code(true), "ASR_HARDWARE_TOO_LOW_BUSY");
  // The local decoder's own state once the machine can run it.
  set_gpu(true);
  // The cloud is still configured and permitted, yet a capable GPU moves the answer to the
  // decoder. With no stored state and no fetch running, the decoder is reported as required.
  EXPECT_EQ(code(true), "QWEN_LOCAL_DECODER_REQUIRED");
  resources->set_state(decoder, ResourceState{Kind::Verifying, 0.9});
  // Verifying counts as downloading here too, in line with the progress table above.
  EXPECT_EQ(code(true), "QWEN_LOCAL_DECODER_DOWNLOADING");
  resources->set_state(decoder, std::nullopt);
  decoder_fetch_in_flight().store(true);
  EXPECT_EQ(code(true), "QWEN_LOCAL_DECODER_DOWNLOADING");
  // With both flags set, the refusal takes precedence over a download under way.
  EXPECT_EQ(decoder_gate_of(true, true), "QWEN_LOCAL_DECODER_REFUSED");
}

// Takes a fresh pipeline state through claim, ready and run in that order, because entering ready
// needs the claim. The id it yields is what the lane-ready task compares to notice that its engine
// has been replaced.
struct RunningPipeline {
  std::shared_ptr<pipeline::PipelineState> state = std::make_shared<pipeline::PipelineState>();
  std::uint64_t id = 0;
  RunningPipeline() {
    const auto claim = state->try_begin_init();
    id = state->enter_ready(*claim).value();
    state->begin_run();
  }
};

TEST_F(Lanes, LaneReadyNoticeOnceForALocalBackendOnly) {
  RunningPipeline running;
  // Each run gets its own sink and starts without a backend, so its events can be counted alone.
  // The clock keeps going, which is why only the first run can expect a fixed timestamp.
  auto run = [&](const std::function<void(host::TimeSource::Duration)>& tick) {
    sink = std::make_shared<tier_test::RecordingSink>();
    runtime->clear_backend();
    tier_test::drive(*rt, *time, lane_ready_task(running.id, running.state, runtime, {sink, time}), tick);
    return sink->events();
  };
  auto publish_at = [&](std::string id) {
    // The id is captured by value because the tick runs after publish_at has returned. The
    // has_backend check keeps later ticks from publishing again.
    return [this, id](auto elapsed) {
      if (elapsed >= 4s && !runtime->has_backend()) runtime->publish_backend(std::make_shared<tier_test::FixedBackend>(id));
    };
  };
  const auto local = run(publish_at("qwen3-asr-0.6b"));
  ASSERT_EQ(local.size(), 1U);
  EXPECT_EQ(local[0].first, "system-notification");
  // The task checks every 2 s. The backend is published during the sleep that begins at 4 s and is
  // found at 6 s, hence 1,700,000,000 s plus 6 s, in milliseconds.
  EXPECT_EQ(local[0].second, json::Value::parse(R"({"id":"asr-lane-ready","timestamp":1700000006000,
      "notificationType":"info","message":"asr_lane_ready","autoDismiss":true,"dismissAfterMs":6000})"));
  EXPECT_TRUE(run(publish_at("qwen3-asr-cloud-audio")).empty());
  // Nothing published: ends after 900 s without a notice.
  const auto start = time->monotonic();
  EXPECT_TRUE(run({}).empty());
  EXPECT_EQ(time->monotonic() - start, 900s);
  // Another engine id: ends at the first check.
  const auto before = time->monotonic();
  sink = std::make_shared<tier_test::RecordingSink>();
  // The next id stands for an engine that is not the running one. The task sleeps before it
  // checks, so even this case takes one full 2 s step.
  tier_test::drive(*rt, *time, lane_ready_task(running.id + 1, running.state, runtime, {sink, time}));
  EXPECT_EQ(time->monotonic() - before, 2s);
}

TEST_F(Lanes, ModeLanguagesAndConversation) {
  // Both predicates accept every code, so they cannot be what shapes the lists below.
  set_qwen_languages({[](std::string_view) { return true; }, [](std::string_view) { return true; }});
  Settings s;
  s.languages.native = "en";
  s.languages.desktop_language = "zh-TW";
  s.languages.recognition_languages = {"ja", "zh-Hant", "ko"};
  auto m = mode_languages(s);
  EXPECT_FALSE(m.multi_language);
  // With the multi-language flag off, the pair is the native language followed by the desktop
  // language, and the recognition list is ignored.
  EXPECT_EQ(m.pipeline, (std::vector<std::string>{"en", "zh-TW"}));
  // The engine gets bare language codes, zh-TW becoming zh, while the pipeline list keeps the full
  // tag. The script hint has to be taken from the pipeline list, since the engine's list no longer
  // tells the scripts apart.
  EXPECT_EQ(m.engine, (std::vector<std::string>{"en", "zh"}));
  EXPECT_TRUE(m.conversation);  // the pair holds two languages
  EXPECT_EQ(script_hint_of(m.pipeline), 2);

  s.languages.multi_language_enabled = true;
  m = mode_languages(s);
  EXPECT_TRUE(m.multi_language);
  EXPECT_EQ(m.pipeline, s.languages.recognition_languages);
  EXPECT_EQ(m.engine, (std::vector<std::string>{"ja", "zh", "ko"}));
  EXPECT_FALSE(m.conversation);  // only the settings' flag counts
  s.languages.conversation_mode = true;
  EXPECT_TRUE(mode_languages(s).conversation);

  std::vector<std::string> engine_languages;
  // Besides handing the engine list to the callback, set_mode stores the mode for the whole
  // process, which the two getters below read back.
  rt->block_on(set_mode(s, [&](std::vector<std::string> l) { engine_languages = std::move(l); }, {})).value();
  EXPECT_EQ(engine_languages, (std::vector<std::string>{"ja", "zh", "ko"}));
  EXPECT_TRUE(multi_language_recognition());
  EXPECT_EQ(recognition_script_hint(), 2);
  s.languages.multi_language_enabled = false;
  s.languages.desktop_language = "en";
  // Both callbacks may be empty. This call also puts the stored mode back to a single language
  // with no script hint.
  rt->block_on(set_mode(s, {}, {})).value();
  EXPECT_FALSE(multi_language_recognition());
  EXPECT_EQ(recognition_script_hint(), 0);
  // reset() does not touch the predicates, so they are cleared here.
  set_qwen_languages({});
}

TEST_F(Lanes, Fp16AddOns) {
  kavrel::testing::CapturedLog log(log::Level::info);
  const std::string en_fp16 = "asr/zipformer-en-fp16";
  auto queue = [&](std::string language, bool language_switch) {
    rt->block_on(queue_fp16_addons(std::move(language), resources, language_switch)).value();
  };
  // There is no add-on for pt, and en-US is not reduced to en, so neither reaches the resource
  // store. Case does not matter: EN matches further down.
  queue("pt", false);
  queue("en-US", false);
  EXPECT_TRUE(resources->queued().empty());

  // Start-up sync, queued: the add-on is marked pending.
  resources->set_queue(resources::QueueOutcome::Queued);
  queue("EN", false);
  EXPECT_EQ(resources->queued(), (std::vector<std::string>{en_fp16}));
  EXPECT_TRUE(asr::engine::fp16_addon_pending(en_fp16));
  EXPECT_TRUE(log.contains("[STARTUP-SYNC] Queued FP16 add-on for EN (asr/zipformer-en-fp16)"));
  // Already ready: the pending mark goes, nothing is logged.
  resources->set_queue(resources::QueueOutcome::AlreadyReady);
  queue("en", false);
  EXPECT_FALSE(asr::engine::fp16_addon_pending(en_fp16));
  // It settled while being queued.
  resources->set_queue(resources::QueueOutcome::AlreadyInProgress, ResourceState{Kind::Ready, 1});
  // The store answers that a download is in progress but has already moved the resource to Ready.
  // The state therefore has to be read again after queueing; otherwise the mark would stay and the
  // INT8 builds would be deferred for nothing.
  queue("en", false);
  EXPECT_FALSE(asr::engine::fp16_addon_pending(en_fp16));
  EXPECT_TRUE(log.contains("[STARTUP-SYNC] FP16 add-on for en settled during queue race; stale pending mark cleared"));
  resources->set_queue(resources::QueueOutcome::AlreadyInProgress, ResourceState{Kind::Downloading, 0.3});
  queue("en", false);
  EXPECT_TRUE(log.contains("[STARTUP-SYNC] FP16 add-on for en already downloading (asr/zipformer-en-fp16); INT8 builds stay deferred"));
  // The mark outlives the test, so it is taken away once the download case has been checked.
  asr::engine::note_fp16_addon_arrived(en_fp16);
  // A language change only logs; an error is dropped.
  queue("de", true);
  // The store still answers AlreadyInProgress here; a language switch logs the same line for it
  // and sets no pending mark, so INT8 is not held back.
  EXPECT_TRUE(log.contains("[LANG-SWITCH] Queued FP16 add-on for de (asr/fast-conformer-de-fp16); INT8 serves until it lands"));
  EXPECT_FALSE(asr::engine::fp16_addon_pending("asr/fast-conformer-de-fp16"));
  resources->set_queue(std::unexpected(resources::AcquireError{}));
  queue("fr", false);
  EXPECT_FALSE(asr::engine::fp16_addon_pending("asr/fast-conformer-fr-fp16"));
}

TEST_F(Lanes, BackendReport) {
  auto report = [&](bool forced, std::string stored) {
    // The coroutine lambda reads its capture through the closure object, so that object must
    // outlive it. The temporary lasts to the end of this statement, and block_on has finished by
    // then.
    return rt->block_on(route_languages([forced]() -> boost::asio::awaitable<bool> { co_return forced; }, stored))
        .value();
  };
  EXPECT_EQ(report(false, "auto").backend, "auto");
  // Only sherpa-local is reported as stored; another local choice shows as auto.
  EXPECT_EQ(report(false, "qwen-local").backend, "auto");
  EXPECT_EQ(report(false, "sherpa-local").backend, "sherpa-local");
  const auto forced = report(true, "auto");
  EXPECT_EQ(forced.backend, "sherpa-local");
  // Compared as a vector, so the order of the languages is part of the report.
  EXPECT_EQ(forced.languages, (std::vector<std::pair<std::string, std::string>>{{"en", "sherpa-local"},
                                                                                {"ja", "sherpa-local"},
                                                                                {"zh", "sherpa-local"},
                                                                                {"ko", "sherpa-local"},
                                                                                {"vi", "sherpa-local"}}));
}

}  // namespace
}  // namespace kavrel::session::tier
