// Sessions of the automatic screen OCR on a real task runtime, with a
// recording host and a scripted run loop: what a start checks and tells the
// host, how a replaced, failed or stopped session ends, and the stop for the
// application's exit.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime/notify.h"
#include "core/runtime/runtime.h"
#include "engine/host/frame_source.h"
#include "engine/ocr/auto/session.h"
#include "engine/ocr/frame/frame_chat.h"
#include "tests/engine/ocr/auto_recording_host.h"

namespace kavrel::auto_ocr {
namespace {

using boost::asio::awaitable;
using records::ScreenRect;
using testing::RecordingOcrHost;
using testing::EventRecorder;

// One runtime serves the tests of this file and is built on first use. Since it outlives the
// fixtures, each test has to see its session tasks end before its own members go.
runtime::Runtime& test_runtime() {
  static const std::unique_ptr<runtime::Runtime> rt = [] {
    runtime::RuntimeOptions options;
    options.name = "auto-ocr-session-test";
    options.worker_threads = 2;
    auto created = runtime::Runtime::create(std::move(options));
    if (!created) throw std::runtime_error("cannot create the test runtime");
    return std::move(*created);
  }();
  return *rt;
}

// The scripted loop never captures, so the answer does not matter. The object is there because a
// start without a frame source is refused.
class NoFrames final : public host::HostFrameSource {
 public:
  std::optional<host::CapturedFrame> capture(const ops::CaptureRequest&) override { return std::nullopt; }
  void sample(const ops::OcrSample&) override {}
};

// How the loop of a session ends: on cancellation, at once with an error, or with an error once
// released (whatever the cancellation says). Chosen by the session's target language, so each
// session gets its own whatever order the session tasks start in.
struct UntilCancelled {};
struct FailAtOnce {
  std::string text;
};
struct FailWhenReleased {
  std::string text;
};
using Ending = std::variant<UntilCancelled, FailAtOnce, FailWhenReleased>;

// Shared by the test, which sets the endings and triggers the release, and by the session loops,
// which look their ending up from the runtime's threads.
struct Script {
  std::mutex m;
  std::map<std::string, Ending> endings;
  runtime::Notify release;
  // Returns a copy, so the caller keeps a valid ending after the lock is gone and while its
  // coroutine is suspended. A language without an entry, such as the "en" of host_config(), runs
  // until cancelled.
  Ending of(const std::string& language) {
    std::lock_guard lock(m);
    const auto it = endings.find(language);
    return it == endings.end() ? Ending{UntilCancelled{}} : it->second;
  }
};

// The parameters are taken by value so that they live in the coroutine's frame; references could
// dangle once the loop is suspended.
awaitable<std::optional<std::string>> scripted_loop(std::shared_ptr<Script> script, std::string language,
                                                    runtime::CancellationToken token) {
  const Ending ending = script->of(language);
  if (const auto* now = std::get_if<FailAtOnce>(&ending)) co_return now->text;
  if (const auto* later = std::get_if<FailWhenReleased>(&ending)) {
    // The token is not looked at here, so a stop does not end this loop. A test that scripts it
    // has to notify the release, or the stop in TearDown waits out its 60 seconds.
    co_await script->release.notified();
    co_return later->text;
  }
  co_await token.cancelled();
  // No error: the reason recorded by whoever stopped the session becomes its end reason.
  co_return std::nullopt;
}

ops::AutoOcrConfig host_config() {
  ops::AutoOcrConfig c;
  c.monitor_index = 1;
  // Below the shortest interval on purpose; a start raises it to 1000.
  c.interval_ms = 250;
  c.target_language = "en";
  c.translate = true;
  ops::HostDisplay d;
  d.index = 1;
  d.count = 2;
  d.bounds = ScreenRect{1920, 0, 1280, 1024};
  c.display = d;
  // Close to the display's top left corner, so that growing it is cut there. Left: 1925 - 12 =
  // 1913 becomes 1920; right: 1925 + 400 + 12 = 2337, a width of 417. Top: 2 - 4 = -2 becomes 0;
  // bottom: 2 + 200 + 4 = 206.
  c.region = ScreenRect{1925, 2, 400, 200};
  return c;
}

class AutoOcrSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_ = std::make_shared<FrameShared>();
    shared_->state = std::make_shared<AutoOcrState>();
    shared_->state->sink().set(sink_);
    services_.shared = shared_;
    services_.frames = std::make_shared<NoFrames>();
    services_.host = &host_;
    services_.runtime = &test_runtime();
    // The closure owns the script through its shared pointer. Language and token are copied out of
    // the run when the loop is created, so the coroutine holds no reference to the run.
    services_.loop = [script = script_](SessionRun& run) {
      return scripted_loop(script, run.config.target_language, run.token);
    };
  }
  void TearDown() override {
    // Every session task ends before the fixture goes.
    (void)stop_session_now(std::chrono::seconds(60));
  }

  // Two results are nested here: the outer one says whether the runtime completed the call at all,
  // and its failure throws; the inner one is the start's own answer, which a test may expect to be
  // a refusal.
  std::expected<Status, std::string> start(ops::AutoOcrConfig config, bool continue_run = false) {
    auto done = test_runtime().block_on(auto_ocr::start(services_, StartRequest{std::move(config), continue_run, false}));
    if (!done) throw std::runtime_error("the start did not complete");
    return std::move(*done);
  }
  Status stop_session_now(std::chrono::milliseconds timeout) {
    return *test_runtime().block_on(stop_session(*shared_->state, timeout));
  }
  AutoOcrState& state() { return *shared_->state; }
  // The report of kind K for a session; fails the test when there is none.
  template <class K>
  K report_of(const std::string& session_id) {
    // The host keeps the reports of all sessions of a test in one list, so both the session and
    // the kind have to match; the first match is returned.
    for (const auto& r : host_.reports())
      if (r.session_id == session_id && std::holds_alternative<K>(r.kind)) return std::get<K>(r.kind);
    ADD_FAILURE() << "no such report for " << session_id;
    // gtest records the failure without leaving the function, so an empty report lets the caller
    // carry on.
    return K{};
  }

  std::shared_ptr<EventRecorder> sink_ = std::make_shared<EventRecorder>();
  RecordingOcrHost host_;
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::shared_ptr<FrameShared> shared_;
  SessionServices services_;
};

TEST_F(AutoOcrSessions, StartTellsTheHostAndReportsTheSession) {
  ops::AutoOcrConfig config = host_config();
  config.output = ops::AutoOcrOutput::App;
  const auto started = start(config);
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(started->phase, "preparing");
  EXPECT_TRUE(started->running);
  EXPECT_EQ(started->version, 2u);  // the stop before it, then the start
  ASSERT_TRUE(started->config);
  EXPECT_EQ(started->config->interval_ms, 1000u);  // raised to the shortest interval
  ASSERT_TRUE(started->session_id);
  EXPECT_EQ(started->session_id->size(), 36u);

  // The app output's configuration is saved before the output is prepared, and the session is
  // reported as started only after both have succeeded.
  EXPECT_EQ(host_.calls(), (std::vector<std::string>{"save_app_output_config host-display-1", "prepare_output", "started"}));
  const host::OutputPlan plan = host_.plans().at(0);
  EXPECT_EQ(plan.output, ops::AutoOcrOutput::App);
  EXPECT_EQ(plan.monitor, (ScreenRect{1920, 0, 1280, 1024}));  // the display as a rectangle
  // The output plan carries the region as the user selected it, while the Started report further
  // down carries the widened one.
  EXPECT_EQ(plan.area, (ScreenRect{1925, 2, 400, 200}));
  const host::OcrSessionReport report = host_.reports().at(0);
  EXPECT_EQ(report.session_id, *started->session_id);
  const auto& s = std::get<host::session_report::Started>(report.kind);
  EXPECT_EQ(s.run_id, state().run_id());
  EXPECT_EQ(s.run_id.size(), 36u);
  EXPECT_EQ(s.monitor.name, "host-display-1");
  EXPECT_EQ(s.monitor_count, 2u);
  EXPECT_FALSE(s.all_displays);
  EXPECT_EQ(s.config.interval_ms, 1000u);
  // Grown by 12 and 4 pixels, cut to the display.
  EXPECT_EQ(s.region, (ScreenRect{1920, 0, 417, 206}));

  const auto updates = sink_->named("auto-ocr-update");
  // One update for each of the two version steps: the stop of whatever ran before, then the start.
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].at("phase"), "idle");
  EXPECT_EQ(updates[1].at("phase"), "preparing");
  EXPECT_EQ(updates[1].at("config").at("intervalMs"), 1000);
}

// Each row spoils one thing in a configuration that would otherwise start. The version shows how
// far the start got: 0 when it was refused before the earlier session was stopped, 1 when it was
// refused after that.
TEST_F(AutoOcrSessions, ARefusedStartChangesNothingBeforeTheHostPreparesItsOutput) {
  struct Case {
    const char* what;
    std::function<void(ops::AutoOcrConfig&, RecordingOcrHost&, SessionServices&)> change;
    std::string message;
    std::uint64_t version;  // after the refusal
  };
  // Rows build on host_config(): raising the interval only helps values that are too low, so 20000
  // stays above the limit of 10000, and the region at 0,0 misses a display that begins at x =
  // 1920.
  const Case cases[] = {
      {"no host frames", [](auto&, auto&, SessionServices& s) { s.frames = nullptr; },
       "Automatic screen OCR is currently available on Windows", 0},
      {"no host frames, dxgi",
       [](ops::AutoOcrConfig& c, auto&, SessionServices& s) {
         s.frames = nullptr;
         // The frame source is missing as in the row before; the requested backend alone changes
         // the message.
         c.capture_backend = ops::CaptureBackend::Dxgi;
       },
       "DXGI capture requires Windows", 0},
      {"no display", [](ops::AutoOcrConfig& c, auto&, auto&) { c.display.reset(); },
       "config.display is required when the host captures the frames (frame_source: host)", 0},
      {"interval checked after raising", [](ops::AutoOcrConfig& c, auto&, auto&) { c.interval_ms = 20000; },
       "OCR sampling interval must be 100\u201310000ms", 0},
      {"region off the display",
       [](ops::AutoOcrConfig& c, auto&, auto&) { c.region = ScreenRect{0, 0, 100, 100}; },
       "OCR selection is outside the selected display; select it again", 0},
      {"app output refused",
       [](ops::AutoOcrConfig& c, RecordingOcrHost& h, auto&) {
         // Saving the configuration is part of a start with app output. As the version stays 0, a
         // refused save comes before the stop of the running session.
         c.output = ops::AutoOcrOutput::App;
         h.save_refusal = "settings are read-only";
       },
       "settings are read-only", 0},
      // The session that ran before is stopped, and none takes its place.
      {"output refused", [](auto&, RecordingOcrHost& h, auto&) { h.prepare_refusal = "overlay failed"; },
       "overlay failed", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Puts the version back to 0, so that each row's expected version does not depend on the rows
    // before it.
    state().with_status([](Status& s) { s = Status{}; });
    host_.clear();
    SessionServices saved = services_;
    ops::AutoOcrConfig config = host_config();
    c.change(config, host_, services_);
    const auto refused = start(config);
    // Restored before the ASSERT below, which would leave the test at once on a failure; the next
    // row needs its frame source back.
    services_ = saved;
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), c.message);
    const Status after = state().snapshot();
    EXPECT_EQ(after.version, c.version);
    EXPECT_FALSE(after.running);
    EXPECT_EQ(after.phase, "idle");
  }
  // Not even the row refused after the stop has left a session task behind.
  EXPECT_EQ(state().active_runs(), 0u);
}

TEST_F(AutoOcrSessions, ANewStartReplacesTheRunningSession) {
  const auto first = start(host_config());
  ASSERT_TRUE(first.has_value());
  const std::string first_run = state().run_id();
  // Drops the events of the first start, so that index 0 below is the first thing the replacement
  // sent.
  sink_->clear();

  // Continuing the run keeps its identifier; only the new session's update is sent.
  const auto second = start(host_config(), /*continue_run=*/true);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second->session_id, *first->session_id);
  EXPECT_EQ(state().run_id(), first_run);
  ASSERT_TRUE(sink_->wait_for("auto-ocr-stopped", 1));
  EXPECT_EQ(sink_->named("auto-ocr-stopped").at(0),
            (nlohmann::json{{"sessionId", *first->session_id}, {"reason", "stopped"}}));
  // The first update is already "preparing": unlike a fresh start, a continued one sends no "idle"
  // update for the session it replaces.
  EXPECT_EQ(sink_->named("auto-ocr-update").at(0).at("phase"), "preparing");
  EXPECT_TRUE(report_of<host::session_report::Started>(*second->session_id).resumed_from_selection);

  // A fresh start draws a new run identifier.
  const auto third = start(host_config());
  ASSERT_TRUE(third.has_value());
  EXPECT_NE(state().run_id(), first_run);
  ASSERT_TRUE(sink_->wait_for("auto-ocr-stopped", 2));
  // The second event belongs to the second session. Reading its Ended report right away relies on
  // the report reaching the host before the event goes out.
  EXPECT_EQ(report_of<host::session_report::Ended>(*second->session_id).end_reason, "stopped");
}

TEST_F(AutoOcrSessions, ALoopThatFailsEndsTheSessionWithItsReason) {
  struct Case {
    std::string error;
    std::string reason;
  };
  // The first three texts say that the display or the selection no longer fits and give
  // "display_changed"; an unrelated failure gives "error".
  const Case cases[] = {
      {"OCR display geometry changed; select it again", "display_changed"},
      {"the display is no longer available", "display_changed"},
      {"OCR selection is outside the selected display; select it again", "display_changed"},
      {"OCR engine crashed", "error"},
  };
  std::size_t ends = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // A language of its own for each case ("f0", "f1" and so on) picks that case's ending. The
    // entry has to be there before the start, since the loop looks it up as soon as it runs.
    const std::string language = "f" + std::to_string(ends);
    script_->endings[language] = FailAtOnce{c.error};
    ops::AutoOcrConfig config = host_config();
    config.target_language = language;
    const auto started = start(config);
    ASSERT_TRUE(started.has_value());
    // The sink is not cleared between cases, so the first case waits for one event, the second for
    // two; the newest is at the back.
    ASSERT_TRUE(sink_->wait_for("auto-ocr-stopped", ++ends));
    EXPECT_EQ(sink_->named("auto-ocr-stopped").back(),
              (nlohmann::json{{"sessionId", *started->session_id}, {"reason", c.reason}}));
    const Status after = state().snapshot();
    EXPECT_EQ(after.phase, "error");
    EXPECT_FALSE(after.running);
    EXPECT_EQ(after.error, c.error);
    // The failure is a single status change, so the version goes up by one from the value that the
    // start returned.
    EXPECT_EQ(after.version, started->version + 1);
    EXPECT_EQ(sink_->named("auto-ocr-update").back().at("error"), c.error);
    EXPECT_EQ(report_of<host::session_report::Ended>(*started->session_id).end_reason, c.reason);
  }
}

// The first loop ignores its cancellation, so it is still running when the second session takes
// over and fails only once released.
TEST_F(AutoOcrSessions, AFailureOfAReplacedSessionLeavesTheNewOneAlone) {
  script_->endings["late"] = FailWhenReleased{"OCR engine crashed"};
  ops::AutoOcrConfig late = host_config();
  late.target_language = "late";
  const auto first = start(late);
  const auto second = start(host_config());
  ASSERT_TRUE(first && second);
  script_->release.notify_one();
  ASSERT_TRUE(sink_->wait_for("auto-ocr-stopped", 1));
  // The first session was stopped by the replacement, yet its reason is "error": an error returned
  // by the loop outranks the recorded reason.
  EXPECT_EQ(sink_->named("auto-ocr-stopped").at(0),
            (nlohmann::json{{"sessionId", *first->session_id}, {"reason", "error"}}));
  const Status now = state().snapshot();
  // The late failure must not write its error or phase over the status, which by now belongs to
  // the second session.
  EXPECT_EQ(now.session_id, second->session_id);
  EXPECT_TRUE(now.running);
  EXPECT_EQ(now.phase, "preparing");
  EXPECT_FALSE(now.error);
}

TEST_F(AutoOcrSessions, TheExitStopWaitsForTheSessionTasks) {
  // Without a session nothing is stopped, so the version stays.
  const Status idle = stop_session_now(std::chrono::milliseconds(10));
  EXPECT_EQ(idle.version, 0u);

  const auto started = start(host_config());
  ASSERT_TRUE(started.has_value());
  // The 60 seconds are only an upper limit; this loop ends on cancellation, so the call returns as
  // soon as the session task is done.
  const Status stopped = stop_session_now(std::chrono::seconds(60));
  EXPECT_EQ(stopped.phase, "idle");
  EXPECT_FALSE(stopped.running);
  EXPECT_EQ(stopped.session_id, started->session_id);  // a stop keeps it
  EXPECT_EQ(stopped.version, started->version + 1);
  // Returned after the session task ended: its report and event are already out.
  EXPECT_EQ(state().active_runs(), 0u);
  EXPECT_EQ(sink_->named("auto-ocr-stopped").back(),
            (nlohmann::json{{"sessionId", *started->session_id}, {"reason", "app_exit"}}));
  EXPECT_EQ(report_of<host::session_report::Ended>(*started->session_id).end_reason, "app_exit");
}

// The status turns idle with the stop itself, while the run is counted until its task ends. After
// 20 ms the call returns with that count still at 1.
TEST_F(AutoOcrSessions, TheExitStopGivesUpAtItsDeadline) {
  script_->endings["late"] = FailWhenReleased{"late"};
  ops::AutoOcrConfig late = host_config();
  late.target_language = "late";
  ASSERT_TRUE(start(late).has_value());
  const Status stopped = stop_session_now(std::chrono::milliseconds(20));
  EXPECT_EQ(stopped.phase, "idle");
  EXPECT_EQ(state().active_runs(), 1u);  // the loop has not seen the stop yet
  // Lets the loop end, so that TearDown finds no run left to wait for.
  script_->release.notify_one();
  ASSERT_TRUE(sink_->wait_for("auto-ocr-stopped", 1));
}

TEST_F(AutoOcrSessions, TheExitStopWaitsForARunStoppedEarlierThatIsStillEnding) {
  // The player's stop leaves no session, but its run is still finishing when the application exits.
  script_->endings["late"] = FailWhenReleased{"late"};
  ops::AutoOcrConfig late = host_config();
  late.target_language = "late";
  ASSERT_TRUE(start(late).has_value());
  (void)state().stop("stopped");
  // The session is already gone while its run is not, so an exit stop that looked only for a
  // session would return too early.
  ASSERT_FALSE(state().has_session());
  std::atomic<bool> calling{false};
  // Empty until the thread has written it, so a count that was never taken cannot pass for 0.
  std::optional<std::uint64_t> runs_at_return;
  std::thread exiting([&] {
    calling = true;
    (void)stop_session_now(std::chrono::seconds(60));
    // Taken in the thread directly after the stop returns; a count read after the join could have
    // dropped to 0 in the meantime and hide an early return.
    runs_at_return = state().active_runs();
  });
  while (!calling) std::this_thread::yield();
  // The flag shows only that the thread is about to call the stop. The release may come before or
  // during the wait, and the expected count is 0 in both cases.
  script_->release.notify_one();
  exiting.join();
  EXPECT_EQ(runs_at_return, 0u);
}

TEST(AutoOcrEndReason, FollowsTheErrorThenTheRecordedReason) {
  EXPECT_EQ(end_reason(std::nullopt, std::nullopt), "stopped");
  EXPECT_EQ(end_reason(std::nullopt, "reselect"), "reselect");
  // With both present the error decides, and the recorded "reselect" is dropped.
  EXPECT_EQ(end_reason(std::string("boom"), "reselect"), "error");
  // The text lacks the "; select it again" ending that the session test uses, so the reason does
  // not depend on the whole message.
  EXPECT_EQ(end_reason(std::string("OCR display geometry changed"), std::nullopt), "display_changed");
}

}  // namespace
}  // namespace kavrel::auto_ocr
