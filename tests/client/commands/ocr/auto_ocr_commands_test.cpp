// Starting and stopping the automatic screen OCR from the page, through the
// handler and the real engine library: the configuration the engine receives,
// the display completed for host-fed frames and remembered, the start marks of
// the overlay's fullscreen restore, the result window hidden on every stop,
// and the stop that only happens when something runs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "client/app_state/app_state.h"
#include "client/auth/credential_store.h"
#include "client/auth/token_manager.h"
#include "client/commands/account/auth_commands.h"
#include "client/app_handle/webview_app_handle.h"
#include "client/commands/ocr/auto_ocr_commands.h"
#include "client/commands/ocr/auto_ocr_selection.h"
#include "client/commands/dispatch/handler.h"
#include "client/commands/ocr/ocr_query_commands.h"
#include "client/engine_client/engine_client.h"
#include "client/engine_client/op_errors.h"
#include "client/overlay/main_loop.h"
#include "client/overlay/ocr_output.h"
#include "client/overlay/restore_state.h"
#include "client/screen_capture/registry.h"
#include "client/screen_capture/geometry.h"
#include "network/http_client.h"
#include "platform/screen/fake_screen.h"
#include "platform/shell/fake_host.h"
#include "platform/keychain/keychain.h"
#include "tests/client/commands/probe.h"
#include "tests/client/engine_client/fakes.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::commands::auto_ocr_commands_test {
namespace {

namespace eb = kavrel::engine_binding;
namespace ec = kavrel::client::engine_client;
using json::Value;

// An engine that answers every call with one scripted result and counts the calls.
class Scripted : public ec::EngineOps {
 public:
  // The result may hold a value or an error; the same one is given for each operation, so a case
  // that needs different replies uses Recording further down.
  explicit Scripted(ec::OpResult result) : result_(std::move(result)) {}
  // The coroutine body runs once it is awaited, so an operation is listed when it is really
  // carried out. The arguments are dropped. The list has no lock: read it after the command's
  // answer has arrived.
  boost::asio::awaitable<ec::OpResult> call(std::string op, Value) override {
    ops_.push_back(op);
    co_return result_;
  }
  std::vector<std::string> ops_;

 private:
  ec::OpResult result_;
};

// The second display begins at x 1920, where the first ends, so together they cover 3200x1080:
// 1920 + 1280 wide and the taller 1080 high. The two differ in size and scale, so a mix-up shows
// in the bounds and in the scale factor.
std::vector<ops::OcrMonitor> two_displays() {
  return {{0, "Display 1", {0, 0, 1920, 1080}, 1.0}, {1, "Display 2", {1920, 0, 1280, 1024}, 1.25}};
}

// The engine library, the seams and the two engine clients are made once for the suite;
// application state and services are built anew by use(). One client takes frames from the host
// and the other takes its own, and that setting decides which branch many of the commands follow.
class AutoOcrCommands : public ::testing::Test {
 protected:
  // The order matters: make_engine reads both sdk_ and seams_, so these must be set before the
  // first engine is created.
  static void SetUpTestSuite() {
    auto sdk = eb::Sdk::load_from(KAVREL_SDK_LIBRARY);
    ASSERT_TRUE(sdk.has_value());
    sdk_ = new eb::Sdk(std::move(*sdk));
    seams_ = new ec::testing::FakeSeams();
    host_engine_ = make_engine(true);
    own_engine_ = make_engine(false);
  }
  // The engines were created from the seams, so they go first.
  static void TearDownTestSuite() {
    delete host_engine_;
    delete own_engine_;
    delete seams_;
  }
  static std::shared_ptr<ec::EngineClient>* make_engine(bool host_frames) {
    ec::ClientOptions options;
    options.sdk = sdk_;
    auto engine = ec::EngineClient::create({}, ec::HostSettings{.frame_source = host_frames, .voice_output = false},
                                           seams_->seams, std::move(options));
    // The streamed text is evaluated only when the check fails, so error() is not read from an
    // expected that holds a value. The same form is used throughout these cases.
    EXPECT_TRUE(engine.has_value()) << engine.error();
    // A failed creation still returns a pointer, to an empty shared_ptr. That is why TearDown
    // tests both the outer and the inner one before it calls the engine.
    return new std::shared_ptr<ec::EngineClient>(engine ? *engine : nullptr);
  }

  // The restore marks and the remembered display are process-wide, so whatever the last case left
  // there would otherwise be read as the result of this one.
  void SetUp() override {
    client::overlay_restore::reset();
    auto_ocr::forget_remembered_display();
  }
  // Stop, wait, then uninstall. The result of the stop is ignored because a case may well have
  // nothing running. The services stay installed until the runs have reported their end.
  void TearDown() override {
    // Leave no run behind for the next case.
    if (host_engine_ && *host_engine_) (void)(*host_engine_)->invoke_blocking("ocr.auto.stop", Value::object());
    // A stopped run reports its end from the engine's own thread; wait for it so that no call into the
    // seams is still under way when the suite takes them down.
    EXPECT_TRUE(every_started_run_ended()) << "a run did not report its end";
    auto_ocr::uninstall_auto_ocr_commands();
    auto_ocr::uninstall_query_services();
  }

  // Pairs the recorded events by session id and polls until no "started" is left without its
  // "ended". With started a, ended a, started b, one run is open and the loop goes on. The seams
  // are shared by the suite, so the list also holds runs of earlier cases. Gives up after 20
  // seconds and returns false.
  static bool every_started_run_ended() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      std::size_t open = 0;
      const auto events = seams_->ocr->sessions();
      for (const Value& e : events) {
        if (e.value("kind", "") != "started") continue;
        const bool ended = std::ranges::any_of(events, [&](const Value& o) {
          return o.value("kind", "") == "ended" && o.value("session_id", Value()) == e.value("session_id", Value());
        });
        if (!ended) ++open;
      }
      if (open == 0) return true;
      // Tested after the scan, so the events are looked at least once and a run that ended just
      // before the deadline still counts.
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Makes a new state and replaces the installed services; a case may call it again to change
  // engines halfway. The first argument still decides between host frames and own frames when a
  // scripted ops is given: ops only takes over the answers. Without ops the commands reach the
  // real client.
  void use(std::shared_ptr<ec::EngineClient> engine, std::shared_ptr<ec::EngineOps> ops = nullptr) {
    state_ = std::make_shared<client::AppState>();
    state_->engine = std::move(engine);
    auto_ocr::AutoOcrServices services;
    services.state = state_;
    services.engine = std::move(ops);
    services.physical_displays = [] { return two_displays(); };
    // These callbacks hold their own shared_ptr copies rather than the fixture, so they stay valid
    // for as long as the services are installed. The counters are the fixture's, so they carry on
    // over a second use() within one case.
    services.capture_busy = [busy = busy_] { return busy->load(); };
    services.host_session = [session = host_session_] { return session->load(); };
    services.hide_result_window = [hidden = hidden_] { hidden->fetch_add(1); };
    services.arm_capture = [armed = armed_](const ops::HostDisplay& d) {
      std::lock_guard lock(armed->m);
      armed->displays.push_back(d);
    };
    auto_ocr::install_auto_ocr_commands(std::move(services));
  }

  // The window is the label of the sending window, which some commands check before they do
  // anything. Waits for the answer, then checks that exactly one was given.
  Answer call(const std::string& command, const std::string& payload, const std::string& window = "main") {
    Handler handler({.runtime = seams_->runtime.get(), .tray = nullptr, .sync_resources_on_startup = nullptr});
    testing::Probe probe;
    EXPECT_TRUE(handler.invoke_handler(probe.json(command, payload, window)));
    Answer answer = probe.wait();
    EXPECT_EQ(probe.count(), 1U);
    return answer;
  }
  static Value resolved(const Answer& a) {
    EXPECT_EQ(a.kind, Answer::Kind::Resolved) << a.json;
    return a.kind == Answer::Kind::Resolved ? Value::parse(a.json) : Value();
  }
  // An answer that was not rejected becomes a marker text holding its JSON, so the caller's
  // comparison fails and shows what came instead.
  static std::string rejected(const Answer& a) {
    if (a.kind != Answer::Kind::Rejected) return "(not rejected: " + a.json + ")";
    return Value::parse(a.json).get<std::string>();
  }
  // Runs a coroutine to its end on the test's own thread. io.run() returns when no work is left,
  // so get() does not block, and it rethrows whatever the coroutine threw.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return done.get();
  }

  static inline eb::Sdk* sdk_ = nullptr;
  static inline ec::testing::FakeSeams* seams_ = nullptr;
  static inline std::shared_ptr<ec::EngineClient>* host_engine_ = nullptr;
  static inline std::shared_ptr<ec::EngineClient>* own_engine_ = nullptr;
  std::shared_ptr<client::AppState> state_;
  std::shared_ptr<std::atomic<bool>> busy_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> host_session_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> hidden_ = std::make_shared<std::atomic<int>>(0);
  // The list and its mutex travel together because the callback may be called from another thread
  // than the one that checks it.
  struct Armed {
    std::mutex m;
    std::vector<ops::HostDisplay> displays;
  };
  std::shared_ptr<Armed> armed_ = std::make_shared<Armed>();
};

// Just the fields the start needs, plus one unknown key that must not cause a refusal. Anything
// else found in a reply's configuration was filled in on the way to the engine.
constexpr const char* kLeanConfig =
    R"({"config":{"monitorIndex":1,"intervalMs":1500,"targetLanguage":"en","translate":true,"extra":"ignored"}})";

TEST_F(AutoOcrCommands, HostFedStartGivesTheEngineTheDefaultsAndTheChosenDisplay) {
  use(*host_engine_);
  const Value reply = resolved(call("auto_ocr_start", kLeanConfig));
  ASSERT_TRUE(reply.contains("config")) << reply.dump();
  const Value& config = reply["config"];
  // The F is needed: 0.85F widened to double is about 0.850000024 and is not equal to the double
  // 0.85.
  EXPECT_EQ(config["minConfidence"], 0.85F);
  EXPECT_EQ(config["mode"], "screen");
  EXPECT_EQ(config["output"], "popup");
  EXPECT_EQ(config["captureBackend"], "x11");
  EXPECT_EQ(config["translateNativeText"], true);
  EXPECT_EQ(config["region"], nullptr);
  EXPECT_EQ(config["candidateLanguages"], Value::array());
  // Index 1 is the second display of two_displays(), so the bounds and the 1.25 scale below must
  // be that display's. The count covers the physical displays and leaves out the joint entry.
  EXPECT_EQ(config["display"]["index"], 1);
  EXPECT_EQ(config["display"]["count"], 2);
  EXPECT_EQ(config["display"]["all_displays"], false);
  EXPECT_EQ(config["display"]["bounds"], Value::parse(R"({"x":1920,"y":0,"width":1280,"height":1024})"));
  EXPECT_EQ(config["display"]["scale_factor"], 1.25);
  EXPECT_TRUE(reply.contains("running")) << reply.dump();

  const auto display = auto_ocr::remembered_display();
  ASSERT_TRUE(display.has_value());
  EXPECT_EQ(display->bounds, (ops::ScreenRect{1920, 0, 1280, 1024}));
  {
    // The capture session the engine opens next covers that display.
    std::lock_guard lock(armed_->m);
    ASSERT_EQ(armed_->displays.size(), 1U);
    EXPECT_EQ(armed_->displays[0], *display);
  }
  const auto marks = client::overlay_restore::snapshot();
  // The begin mark is cleared once the start is over; a mark left here would read as a start still
  // under way.
  EXPECT_FALSE(marks.screen_start_began.has_value());
  EXPECT_TRUE(marks.screen_start_ended.has_value()) << "a successful start leaves its end mark";
}

// A set-up saved naming another platform's capture (or by an older build) is read here by this
// platform's own: the engine and its reports name the X server's capture.
TEST_F(AutoOcrCommands, AHostFedStartNamesThisPlatformsCaptureWhateverTheSetUpSaved) {
  use(*host_engine_);
  // The runs are started one after another with no stop between them, so a later start also has to
  // work after an earlier one. TearDown waits until each of them has reported its end.
  for (const char* saved : {"gdi", "dxgi", "wgc"}) {
    SCOPED_TRACE(saved);
    Value args = Value::parse(kLeanConfig);
    args["config"]["captureBackend"] = saved;
    const Value reply = resolved(call("auto_ocr_start", args.dump()));
    ASSERT_TRUE(reply.contains("config")) << reply.dump();
    EXPECT_EQ(reply["config"]["captureBackend"], "x11") << reply.dump();
  }
}

// What the engine tells the application about the started run reads with the application's records: the output
// plan names its display by rectangle, the started report carries the configuration and the display.
TEST_F(AutoOcrCommands, TheApplicationReadsTheEnginesPlanAndStartedReport) {
  use(*host_engine_);
  const Value reply = resolved(call("auto_ocr_start", kLeanConfig));
  const Value session_id = reply.value("sessionId", Value());
  ASSERT_TRUE(session_id.is_string()) << reply.dump();
  // The plan is taken from the arguments of the engine's own call to the host and read with the
  // application's record type, so a field named or shaped differently on the two sides fails here.
  const auto plan = json::from_value<ops::OutputPlan>(seams_->ocr->args_of("ocr_host.prepare_output")["plan"]);
  ASSERT_TRUE(plan.has_value()) << plan.error().message;
  EXPECT_EQ(plan->monitor, (ops::ScreenRect{1920, 0, 1280, 1024}));
  EXPECT_EQ(plan->output, ops::AutoOcrOutput::Popup);
  EXPECT_FALSE(plan->continue_run);

  // The report travels as an event: wait for this session's.
  std::optional<Value> started;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!started && std::chrono::steady_clock::now() < deadline) {
    // The session id has to match: the seams are shared by the suite, and started reports of
    // earlier cases are still in the list.
    for (const Value& event : seams_->ocr->sessions())
      if (event.value("kind", "") == "started" && event.value("session_id", Value()) == session_id) started = event;
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(started.has_value()) << "no started report for " << session_id.dump();
  const auto config = json::from_value<ops::AutoOcrConfig>((*started)["config"]);
  ASSERT_TRUE(config.has_value()) << config.error().message;
  EXPECT_EQ(config->target_language, "en");
  // An assertion, because the next line reads through the optional.
  ASSERT_TRUE(config->display.has_value());
  EXPECT_EQ(config->display->index, 1U);
  const auto monitor = json::from_value<ops::OcrMonitor>((*started)["monitor"]);
  ASSERT_TRUE(monitor.has_value()) << monitor.error().message;
  // The plan gives the display as a bare rectangle and the report as a full record; both must mean
  // the same one.
  EXPECT_EQ(monitor->bounds, plan->monitor);
}

TEST_F(AutoOcrCommands, RefusalsBeforeTheEngine) {
  use(*host_engine_);
  struct Row {
    const char* name;
    const char* payload;
    const char* error;
  };
  // The first three payloads fail while the arguments are read. The last is a configuration
  // written as an array by position; it reads well but asks for display 7, while two displays
  // offer 0, 1 and the joint entry 2, so it fails at the display lookup.
  const std::vector<Row> rows = {
      {"no translate", R"({"config":{"monitorIndex":0,"intervalMs":500,"targetLanguage":"en"}})",
       "invalid args `config` for command `auto_ocr_start`: missing field `translate`"},
      {"no config", R"({"continueRun":true})",
       "invalid args `config` for command `auto_ocr_start`: command auto_ocr_start missing required key config"},
      {"flag not a boolean",
       R"({"config":{"monitorIndex":0,"intervalMs":500,"targetLanguage":"en","translate":true},"suppressOverlay":"yes"})",
       "invalid args `suppressOverlay` for command `auto_ocr_start`: invalid type: string \"yes\", expected a boolean"},
      {"display gone", R"({"config":[7, null, 500, "en", true]})",
       "OCR display is no longer available; select it again"},
  };
  // The marks and the remembered display are checked after each row: a refusal has to come before
  // the start touches either.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(rejected(call("auto_ocr_start", row.payload)), row.error);
    const auto marks = client::overlay_restore::snapshot();
    EXPECT_FALSE(marks.screen_start_began.has_value());
    EXPECT_FALSE(marks.screen_start_ended.has_value());
    EXPECT_FALSE(auto_ocr::remembered_display().has_value());
  }
  const Value status = Value::parse((*host_engine_)->invoke_blocking("ocr.auto.status", Value::object())->dump());
  EXPECT_EQ(status["running"], false) << "the engine was not called";
}

TEST_F(AutoOcrCommands, AFailedStartForgetsTheDisplayOnlyWithHostFrames) {
  // An engine that takes its own frames refuses a start here; the display remembered earlier stays.
  use(*own_engine_);
  // Called directly to put a display in memory, since the start that follows is meant to fail and
  // could not leave one itself.
  ASSERT_TRUE(auto_ocr::with_display(two_displays(), Value{{"monitorIndex", 0}}).has_value());
  const std::string refused = rejected(call("auto_ocr_start", kLeanConfig));
  EXPECT_FALSE(refused.empty());
  EXPECT_TRUE(auto_ocr::remembered_display().has_value());
  EXPECT_FALSE(client::overlay_restore::snapshot().screen_start_ended.has_value()) << "a failed start clears the end mark";

  // With host frames the engine refuses an area of zero size, and the display goes.
  use(*host_engine_);
  // Display 0 exists, so the lookup succeeds and the start gets as far as the engine. A display is
  // already remembered from the steps above, so finding none afterwards shows that the refusal
  // removed it.
  const std::string zero_area = rejected(call(
      "auto_ocr_start",
      R"({"config":{"monitorIndex":0,"region":{"x":0,"y":0,"width":0,"height":0},"intervalMs":1500,"targetLanguage":"en","translate":true}})"));
  EXPECT_FALSE(zero_area.empty());
  EXPECT_FALSE(auto_ocr::remembered_display().has_value());
}

TEST_F(AutoOcrCommands, ContinueRunKeepsThePlacementAndABusyCaptureKeepsItToo) {
  use(*host_engine_);
  struct Row {
    const char* name;
    bool continue_run;
    bool busy;
    bool forgotten;
  };
  // The placement is forgotten only when the run is neither continued nor kept waiting by a busy
  // capture; either one alone is enough to keep it.
  for (const Row& row : std::vector<Row>{{"fresh start, idle", false, false, true},
                                         {"fresh start, capture busy", false, true, false},
                                         {"continued run", true, false, false}}) {
    SCOPED_TRACE(row.name);
    // Recorded again for each row, because the first row clears it and the later rows need
    // something to keep.
    client::overlay_restore::record_hide(client::HiddenPlacement{10, 20, std::nullopt}, true);
    busy_->store(row.busy);
    Value payload = Value::parse(kLeanConfig);
    payload["continueRun"] = row.continue_run;
    (void)resolved(call("auto_ocr_start", payload.dump()));
    EXPECT_EQ(client::overlay_restore::snapshot().restore_pending, !row.forgotten);
  }
}

TEST_F(AutoOcrCommands, StopHidesTheResultWindowWhateverTheEngineSays) {
  use(*host_engine_);
  (void)resolved(call("auto_ocr_start", kLeanConfig));
  // The run started above is real, so this is a stop that succeeds. It brings the hide counter to
  // 1; the refused stop below adds to the same counter, which is why 2 is expected there.
  const Value stopped = resolved(call("auto_ocr_stop", "{}"));
  EXPECT_EQ(stopped["running"], false);
  EXPECT_EQ(hidden_->load(), 1);

  auto refusing = std::make_shared<Scripted>(std::unexpected(ops::OpError::engine("engine gone")));
  use(*host_engine_, refusing);
  EXPECT_EQ(rejected(call("auto_ocr_stop", "{}")), "engine gone");
  EXPECT_EQ(hidden_->load(), 2);
  // One call: a refused stop is not tried again.
  EXPECT_EQ(refusing->ops_, std::vector<std::string>{"ocr.auto.stop"});
}

TEST_F(AutoOcrCommands, StopIfActiveStopsOnlyWhatRuns) {
  use(*host_engine_);
  {
    ::kavrel::testing::CapturedLog log(log::Level::debug);
    // Called directly rather than through the handler, since other parts of the application use it
    // and no page command carries its reason text. The log is captured from debug upward, so even
    // a low-level line would be noticed.
    run(auto_ocr::stop_if_active("sign-out"));
    EXPECT_EQ(hidden_->load(), 0) << "nothing runs: no stop";
    EXPECT_FALSE(log.contains("[Auto OCR]"));
  }
  {
    // The engine still reports that nothing runs. The host's own session is enough to count as
    // active, so the window is hidden and the reason is logged.
    host_session_->store(true);
    ::kavrel::testing::CapturedLog log(log::Level::info);
    run(auto_ocr::stop_if_active("sign-out"));
    EXPECT_EQ(hidden_->load(), 1);
    EXPECT_TRUE(log.contains("[Auto OCR] Screen translation stopped: sign-out"));
  }
  {
    // This reply lacks `running` and cannot be read as a status. The host session flag is still
    // true from the block above, yet nothing is stopped: an unreadable status ends the attempt
    // with a warning and the counter stays at 1.
    use(*host_engine_, std::make_shared<Scripted>(Value{{"phase", "idle"}}));
    ::kavrel::testing::CapturedLog log(log::Level::warn);
    run(auto_ocr::stop_if_active("sign-out"));
    EXPECT_TRUE(log.contains("[Auto OCR] Status unavailable: ocr.auto.status: unexpected reply: missing field `running`"));
    EXPECT_EQ(hidden_->load(), 1);
  }
  auto_ocr::uninstall_auto_ocr_commands();
  run(auto_ocr::stop_if_active("sign-out"));  // no state yet: nothing happens
}

TEST_F(AutoOcrCommands, SigningOutStopsARunningScreenTranslation) {
  // One reply serves both operations. As a status it reads as running, which leads to the stop; as
  // the stop's answer it still says running, and the window is hidden all the same.
  auto engine = std::make_shared<Scripted>(Value{{"running", true}, {"selection", nullptr}});
  use(*host_engine_, engine);
  client::auth::TokenManager::Options o;
  o.api_base = "http://127.0.0.1:9";
  // The credentials live in a keychain in memory and the API base is a loopback address, so the
  // sign-out touches neither the user's stored login nor a cloud service.
  o.credentials = std::make_shared<client::auth::CredentialStore>(
      std::string(client::auth::kCredentialService), std::make_shared<platform::keychain::MemoryKeychain>());
  o.runtime = seams_->runtime;
  o.client = network::client_builder().build().value();
  auth::AuthContext ctx;
  ctx.tokens = client::auth::TokenManager::create(std::move(o));
  auth::install_context(std::move(ctx));
  ::kavrel::testing::CapturedLog log(log::Level::info);
  const Answer answer = call("cloud_logout", "{}");
  // The account context is process-wide like the OCR services, so it is removed before the next
  // case can find it.
  auth::clear_context();
  EXPECT_EQ(answer.kind, Answer::Kind::Resolved) << answer.json;
  // The order counts: the status is asked first, and the stop follows because it said running.
  EXPECT_EQ(engine->ops_, (std::vector<std::string>{"ocr.auto.status", "ocr.auto.stop"}));
  EXPECT_EQ(hidden_->load(), 1);
  EXPECT_TRUE(log.contains("[Auto OCR] Screen translation stopped: sign-out"));
}

TEST_F(AutoOcrCommands, EngineStatusReadsTheShortStatus) {
  use(*host_engine_);
  // The installed services are dereferenced directly, so use() must have run before this line.
  auto status = run(auto_ocr::engine_status(*auto_ocr::auto_ocr_services()));
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_FALSE(status->running);
  EXPECT_FALSE(status->selection.has_value());
}

TEST(AutoOcrDisplay, WithDisplayCompletesTheConfiguration) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Two scale factors a display should not report: one that is no number and one far too large.
  // The rows expect 1.0 for the first and 8.0, the upper limit, for the second.
  std::vector<ops::OcrMonitor> odd = {{0, "A", {0, 0, 800, 600}, nan}, {1, "B", {800, 0, 800, 600}, 20.0}};
  struct Row {
    const char* name;
    std::vector<ops::OcrMonitor> displays;
    Value config;
    const char* error;
    bool all_displays;
    double scale;
  };
  // The joint entry has the index just past the last display and exists only when there are at
  // least two. So index 2 of two displays is accepted with scale 1.0, while index 1 of a single
  // display is gone. A negative or missing index is a different error: the preferences are wrong,
  // not the display.
  const std::vector<Row> rows = {
      {"all displays entry", two_displays(), Value{{"monitorIndex", 2}}, "", true, 1.0},
      {"scale not finite", odd, Value{{"monitorIndex", 0}}, "", false, 1.0},
      {"scale clamped", odd, Value{{"monitorIndex", 1}}, "", false, 8.0},
      {"one display has no all-displays entry", {two_displays()[0]}, Value{{"monitorIndex", 1}},
       "OCR display is no longer available; select it again", false, 0},
      {"negative index", two_displays(), Value{{"monitorIndex", -1}}, "Invalid screen recognition preferences", false, 0},
      {"no index", two_displays(), Value::object(), "Invalid screen recognition preferences", false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Without this a display remembered by an earlier row could make the check on a refused row
    // fail.
    auto_ocr::forget_remembered_display();
    auto done = auto_ocr::with_display(row.displays, row.config);
    // An empty error text marks a row that must succeed.
    if (*row.error) {
      EXPECT_EQ(done.error(), row.error);
      EXPECT_FALSE(auto_ocr::remembered_display().has_value());
      continue;
    }
    ASSERT_TRUE(done.has_value()) << done.error();
    const auto display = json::from_value<ops::HostDisplay>((*done)["display"]);
    ASSERT_TRUE(display.has_value()) << display.error().message;
    EXPECT_EQ(display->count, row.displays.size());
    EXPECT_EQ(display->all_displays, row.all_displays);
    EXPECT_EQ(display->scale_factor, row.scale);
    EXPECT_EQ(auto_ocr::remembered_display(), *display);
  }
}

// ---- The page's questions about screen OCR ----

// A scripted screen with the two displays of two_displays(): the left one painted red.
std::shared_ptr<platform::screen::FakeHost> painted_screen() {
  // The canvas is the 3200x1080 that holds both displays. The rectangles must stay the same as
  // those in two_displays(): the commands ask for displays from that list, and the capture reads
  // them from this screen.
  auto screen = std::make_shared<platform::screen::FakeHost>(3200, 1080);
  screen->set_displays({{"DP-1", {0, 0, 1920, 1080}, 1.0, true, 60, 0}, {"DP-2", {1920, 0, 1280, 1024}, 1.25, false, 60, 0}});
  screen->fill({0, 0, 1920, 1080}, 255, 0, 0);
  return screen;
}

TEST_F(AutoOcrCommands, DisplaysComeFromTheScreenWithHostFramesAndFromTheEngineOtherwise) {
  use(*host_engine_);
  const Value listed = resolved(call("auto_ocr_monitors", "{}"));
  // Two displays and the joint entry, whose index is 2 and whose rectangle encloses both: 1920 +
  // 1280 = 3200 wide and 1080 high.
  ASSERT_EQ(listed.size(), 3U) << listed.dump();
  EXPECT_EQ(listed[1], Value::parse(
                           R"({"index":1,"name":"Display 2","bounds":{"x":1920,"y":0,"width":1280,"height":1024},"scaleFactor":1.25})"));
  EXPECT_EQ(listed[2]["index"], 2);
  EXPECT_EQ(listed[2]["bounds"], Value::parse(R"({"x":0,"y":0,"width":3200,"height":1080})"));
  EXPECT_TRUE(listed[2]["name"].get<std::string>().starts_with(client::screen_capture::geometry::kAllDisplaysPrefix));

  // One display: no all-displays entry.
  state_ = std::make_shared<client::AppState>();
  // Built by hand because use() installs two displays each time. The engine is still the host-fed
  // one, so the list comes from this callback.
  auto_ocr::AutoOcrServices one;
  one.state = state_;
  one.state->engine = *host_engine_;
  one.physical_displays = [] { return std::vector<ops::OcrMonitor>{two_displays()[0]}; };
  auto_ocr::install_auto_ocr_commands(std::move(one));
  const Value single = resolved(call("auto_ocr_monitors", "{}"));
  ASSERT_EQ(single.size(), 1U) << single.dump();
  EXPECT_EQ(single[0]["name"], "Display 1");

  // Without host frames the page gets what the engine answers, as it is.
  use(*own_engine_);
  const Answer own = call("auto_ocr_monitors", "{}");
  // Asks the engine directly for comparison. Whether it lists displays or refuses depends on where
  // the test runs, so the case accepts both, as long as the page was told the same.
  const auto direct = (*own_engine_)->invoke_blocking("ocr.auto.monitors", Value::object());
  if (direct) {
    EXPECT_EQ(resolved(own), Value::parse(direct->dump()));
  } else {
    EXPECT_EQ(rejected(own), ops::to_cmd_error(direct.error()));
  }
}

TEST_F(AutoOcrCommands, PreviewsAreBuiltOnTheBlockingPoolFromTheScreen) {
  use(*host_engine_);
  auto screen = painted_screen();
  // 0 means the preview builder was not called, 1 that it ran on a blocking-pool thread, and -1
  // that it ran anywhere else.
  auto on_worker = std::make_shared<std::atomic<int>>(0);
  auto_ocr::QueryServices query;
  query.screen_previews = [screen, on_worker, rt = seams_->runtime.get()](const std::vector<ops::OcrMonitor>& displays) {
    // A blocking-pool thread: inside the runtime, yet none of its task workers.
    on_worker->store(rt->in_runtime() && !rt->is_worker_thread() ? 1 : -1);
    return client::screen_capture::frozen::screen_previews(*screen, displays, {});
  };
  auto_ocr::install_query_services(std::move(query));
  ::kavrel::testing::CapturedLog log(log::Level::trace);
  const Value previews = resolved(call("auto_ocr_screen_previews", "{}"));
  EXPECT_EQ(on_worker->load(), 1);
  ASSERT_EQ(previews.size(), 2U) << "the all-displays entry is not previewed";
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(previews[i]["monitorIndex"], i);
    const std::string url = previews[i]["dataUrl"].get<std::string>();
    EXPECT_TRUE(url.starts_with("data:image/png;base64,")) << url.substr(0, 40);
    // The prefix "data:image/png;base64," is 22 characters long, so this searches the log for the
    // first 64 characters of the picture itself. The capture is at trace level, so no line is
    // missed for being too detailed.
    EXPECT_FALSE(log.contains(url.substr(22, 64))) << "no thumbnail in the logs";
  }
  // One capture for each physical display.
  EXPECT_EQ(screen->captured().size(), 2U);

  // A display the screen cannot read is left out; the rest still come.
  screen->fail_next_capture("refused");
  EXPECT_EQ(resolved(call("auto_ocr_screen_previews", "{}")).size(), 1U);

  // Without a preview builder the host-frame branch says so; it never answers an empty list as if there were none.
  auto_ocr::uninstall_query_services();
  EXPECT_EQ(rejected(call("auto_ocr_screen_previews", "{}")),
            "auto_ocr_screen_previews: the screen capture and ocr commands service is not available in this build");
}

// The commands that pass the engine's answer on: the page gets it as the engine gave it.
TEST_F(AutoOcrCommands, PassedOnAnswersAreTheEnginesOwn) {
  struct Row {
    const char* command;
    const char* op;
    bool host_frames;
  };
  const std::vector<Row> rows = {{"auto_ocr_snapshot", "ocr.auto.snapshot", true},
                                 {"auto_ocr_snapshot", "ocr.auto.snapshot", false},
                                 {"auto_ocr_screen_previews", "ocr.auto.screen_previews", false},
                                 {"auto_ocr_foreground_game", "ocr.auto.foreground_game", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command + std::string(row.host_frames ? " host frames" : " own frames"));
    const auto& engine = row.host_frames ? *host_engine_ : *own_engine_;
    use(engine);
    const Answer answer = call(row.command, "{}");
    // The engine is asked a second time, directly, and both answers must agree. A refusal counts
    // as well: the page has to get the same error in the command's wording.
    const auto direct = engine->invoke_blocking(row.op, Value::object());
    if (direct) {
      EXPECT_EQ(resolved(answer), Value::parse(direct->dump()));
    } else {
      EXPECT_EQ(rejected(answer), ops::to_cmd_error(direct.error()));
    }
  }
  // The engine has seen no game in front.
  use(*host_engine_);
  EXPECT_EQ(resolved(call("auto_ocr_foreground_game", "{}")), nullptr);
}

// The real engine loads its OCR models when it has them; the page gets the engine's own answer.
TEST_F(AutoOcrCommands, PreloadAnswersWhatTheEngineDid) {
  use(*own_engine_);
  const Answer answer = call("ocr_preload", "{}");
  // Asserting a value here means that a missing model set has to show as an answer and not as an
  // engine error.
  const auto again = (*own_engine_)->invoke_blocking("ocr.preload", Value::object());
  ASSERT_TRUE(again.has_value()) << ops::to_cmd_error(again.error());
  // A model set that loaded stays loaded; one that is missing stays missing.
  EXPECT_EQ(resolved(answer), Value::parse(again->dump()));
}

// Replies of the right type pass through, a wrong type names the operation and the type expected,
// and an engine error keeps its own text.
TEST_F(AutoOcrCommands, OddOrFailedEngineAnswers) {
  struct Row {
    const char* command;
    ec::OpResult engine;
    Answer::Kind kind;
    const char* answer;  // the JSON text, or the error text
  };
  const std::vector<Row> rows = {
      {"ocr_preload", Value(true), Answer::Kind::Resolved, "true"},
      {"ocr_preload", Value(false), Answer::Kind::Resolved, "false"},
      {"ocr_preload", Value("yes"), Answer::Kind::Rejected,
       "ocr.preload: unexpected reply: invalid type: string \"yes\", expected a boolean"},
      {"ocr_preload", std::unexpected(ops::OpError::engine("models missing")), Answer::Kind::Rejected, ""},
      {"auto_ocr_foreground_game", Value("Game.exe"), Answer::Kind::Resolved, "\"Game.exe\""},
      {"auto_ocr_foreground_game", Value(7), Answer::Kind::Rejected,
       "ocr.auto.foreground_game: unexpected reply: invalid type: number 7, expected a string"},
      {"auto_ocr_snapshot", std::unexpected(ops::OpError::engine("engine gone")), Answer::Kind::Rejected, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    auto engine = std::make_shared<Scripted>(row.engine);
    use(*own_engine_, engine);
    const Answer answer = call(row.command, "{}");
    EXPECT_EQ(answer.kind, row.kind) << answer.json;
    // An empty answer text tells the row to take its expectation from the engine error it holds. A
    // row that scripts a value must therefore spell its answer out, since it has no error to read.
    const std::string expected = *row.answer ? row.answer : ops::to_cmd_error(row.engine.error());
    if (row.kind == Answer::Kind::Resolved) {
      EXPECT_EQ(answer.json, expected);
    } else {
      EXPECT_EQ(rejected(answer), expected);
    }
    // One engine call for each command, whether the answer was usable or not.
    EXPECT_EQ(engine->ops_.size(), 1U);
  }
}

TEST_F(AutoOcrCommands, AreaTextIsNoTextWhenNothingCanBeRead) {
  const Value none = Value::parse(R"({"available":false,"lines":[],"lineCount":0})");
  // Host frames without an area just confirmed: the engine is not asked.
  auto engine = std::make_shared<Scripted>(Value{{"available", true}, {"lines", {"hi"}}, {"lineCount", 1}});
  use(*host_engine_, engine);
  EXPECT_EQ(resolved(call("auto_ocr_area_text", "{}")), none);
  EXPECT_TRUE(engine->ops_.empty());
  // The real engine opens no selection here: its error is "no text", not a failed command.
  use(*own_engine_);
  EXPECT_EQ(resolved(call("auto_ocr_area_text", "{}")), none);
  // An engine that read the area.
  use(*own_engine_, engine);
  // The same scripted reply that was left unasked with host frames above is passed on here, so it
  // is the client's frame setting that decides who reads the area.
  EXPECT_EQ(resolved(call("auto_ocr_area_text", "{}")), Value::parse(R"({"available":true,"lines":["hi"],"lineCount":1})"));
}

TEST(AreaTextCheck, ReadsTheEnginesReplyAndAnyOtherShapeIsNoText) {
  struct Row {
    const char* name;
    const char* reply;
    auto_ocr::AreaTextCheck check;
  };
  // The count is taken as given and not compared with the lines: two lines with a count of 7 stay
  // 7. In the array form the count comes before the lines. 4294967296 is one more than 32 unsigned
  // bits can hold. lineCount and line_count name the same field, so giving both is a duplicate and
  // makes the whole reply unusable.
  const std::vector<Row> rows = {
      {"both lines", R"({"available":true,"lines":["a","b"],"lineCount":7})", {true, {"a", "b"}, 7}},
      {"the engine's own key", R"({"available":true,"line_count":3})", {true, {}, 3}},
      {"only available", R"({"available":true})", {true, {}, 0}},
      {"the three values as an array", R"([true, 2, ["x", "y"]])", {true, {"x", "y"}, 2}},
      {"count built in code (a signed integer)", nullptr, {false, {}, 2}},
      // Nothing below says anything about the area.
      {"no available", R"({"lineCount":3})", {}},
      {"line not text", R"({"available":true,"lines":[3],"lineCount":1})", {}},
      {"negative count", R"({"available":true,"lines":[],"lineCount":-1})", {}},
      {"count too large", R"({"available":true,"lineCount":4294967296})", {}},
      {"the count twice", R"({"available":true,"lineCount":1,"line_count":1})", {}},
      {"extra array element", R"([true, 1, [], 9])", {}},
      {"available not a boolean", R"({"available":"yes"})", {}},
      {"not an object", R"("text")", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Parsed text yields an unsigned number for 2, while a literal in code yields a signed one;
    // this branch makes sure that the signed kind is accepted too.
    const Value reply = row.reply ? Value::parse(row.reply)
                                  : Value{{"available", false}, {"lines", Value::array()}, {"lineCount", 2}};
    const auto read = auto_ocr::area_text_check(reply);
    // A badly shaped reply is not an error here: it gives a value equal to the empty check.
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, row.check);
  }
  // An error handed in is "no text".
  const auto failed = auto_ocr::area_text_check(std::unexpected(std::string("engine gone")));
  EXPECT_EQ(failed, auto_ocr::AreaTextCheck{});
}

TEST_F(AutoOcrCommands, TheSelectionWindowsPictureIsOnlyForTheOpenSelection) {
  constexpr const char* kUnavailable = "Selection snapshot is unavailable";
  // The sender is checked before anything else, even before the arguments.
  auto engine = std::make_shared<Scripted>(Value::parse(
      R"({"running":false,"selection":{"selection_id":"s1","bounds":{"x":0,"y":0,"width":100,"height":100}}})"));
  use(*host_engine_, engine);
  EXPECT_EQ(rejected(call("auto_ocr_region_background", "{}")), "Not a screen selector");
  // The arguments are right this time, so the sender alone is the reason for the refusal.
  EXPECT_EQ(rejected(call("auto_ocr_region_background", R"({"selectionId":"s1"})", "overlay")), "Not a screen selector");

  // Host frames: no frozen frame exists, and the engine is not asked.
  EXPECT_EQ(rejected(call("auto_ocr_show_region", R"({"selectionId":"s1"})", "ocr-region")), kUnavailable);
  EXPECT_TRUE(engine->ops_.empty());

  // The engine's status decides: a selection that is not this one, or a sender that is not the selection window.
  use(*own_engine_, engine);
  EXPECT_EQ(rejected(call("auto_ocr_show_region", R"({"selectionId":"s2"})", "ocr-region")), kUnavailable);
  EXPECT_EQ(rejected(call("auto_ocr_show_region", R"({"selectionId":"s1"})", "main")), kUnavailable);
  // Both calls asked for the status, also the one from the wrong window: for this command the
  // sender is compared only after the status is known.
  EXPECT_EQ(engine->ops_, (std::vector<std::string>{"ocr.auto.status", "ocr.auto.status"}));
  // The real engine reports no selection.
  use(*own_engine_);
  EXPECT_EQ(rejected(call("auto_ocr_show_region", R"({"selectionId":"s1"})", "ocr-region")), kUnavailable);
  // An unreadable status is its own error.
  use(*own_engine_, std::make_shared<Scripted>(Value("busy")));
  // Sent from the main window, which would be refused too. The status error comes back instead,
  // because the status is read before the sender is compared.
  EXPECT_EQ(rejected(call("auto_ocr_show_region", R"({"selectionId":"s1"})")),
            "ocr.auto.status: unexpected reply: invalid type: string \"busy\", expected struct AutoOcrStatus");
}

// ---- choosing an area ----

// An engine that answers each operation from a table (unknown ones with an engine error) and keeps every call.
class Recording : public ec::EngineOps {
 public:
  // The table is fixed from here on, which is why call() looks answers up without the lock; only
  // the list of calls changes and needs it.
  explicit Recording(std::map<std::string, ec::OpResult> answers) : answers_(std::move(answers)) {}
  boost::asio::awaitable<ec::OpResult> call(std::string op, Value args) override {
    {
      // The lock covers just the append and is released before the coroutine returns its answer,
      // so a reader is not held up by it.
      std::lock_guard lock(m_);
      calls_.emplace_back(op, std::move(args));
    }
    auto found = answers_.find(op);
    // The error names the operation. Cases use that text to see which call a command had reached
    // when it failed.
    if (found == answers_.end()) co_return std::unexpected(ops::OpError::engine("no answer for " + op));
    co_return found->second;
  }
  std::vector<std::string> ops() const {
    std::lock_guard lock(m_);
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c.first);
    return out;
  }
  // Gives the arguments of the first call of that name, and nothing if there was none. A later
  // call of the same operation does not show, so cases that check arguments again start with a new
  // recorder.
  std::optional<Value> args_of(const std::string& op) const {
    std::lock_guard lock(m_);
    for (const auto& c : calls_)
      if (c.first == op) return c.second;
    return std::nullopt;
  }

 private:
  mutable std::mutex m_;
  std::map<std::string, ec::OpResult> answers_;
  std::vector<std::pair<std::string, Value>> calls_;
};

namespace sc = client::screen_capture;

// A selector state whose paused run was on the given display, at version 9. paused_on(0, 4) is a
// run on display 0, paused in epoch 4.
sc::SelectorState paused_on(std::uint64_t display, std::uint64_t epoch, bool keep_running = false) {
  sc::Paused p{std::make_shared<const Value>(Value{{"monitorIndex", display}, {"intervalMs", 1500},
                                                   {"display", Value{{"index", display}}}}),
               9};
  return sc::SelectorState{"sel", p, epoch, keep_running};
}

TEST(AfterSelection, ResumesOnTheSameDisplayRestartsOnAnotherAndLeavesOtherRunsAlone) {
  using Kind = auto_ocr::AfterSelection::Kind;
  const ops::ScreenRect area{100, 50, 400, 200};
  const ops::OcrMonitor second{1, "Display 2", {1920, 0, 1280, 1024}, 1.0};
  // The joint entry is known by the prefix of its name; its index is simply one past the last
  // display.
  ops::OcrMonitor all{2, std::string(sc::geometry::kAllDisplaysPrefix) + "x", {0, 0, 3200, 1080}, 1.0};
  // The rows follow the order of the decision. Nothing is done without a paused run, or when the
  // epoch has moved on, as from 4 to 5. A selection given up, or a run that keeps its area,
  // resumes with empty arguments. The same display index resumes with the new area. Any other
  // display, the joint one included, needs a restart.
  const struct {
    const char* what;
    std::optional<sc::SelectorState> state;
    std::uint64_t epoch;
    std::optional<ops::OcrMonitor> display;
    Kind kind;
    const char* args;  // resume arguments
  } rows[] = {
      {"nothing was paused", sc::SelectorState{"sel", std::nullopt, 4, false}, 4, second, Kind::nothing, ""},
      {"no state at all", std::nullopt, 4, second, Kind::nothing, ""},
      {"another run started meanwhile", paused_on(0, 4), 5, second, Kind::nothing, ""},
      {"the selection was given up", paused_on(0, 4), 4, std::nullopt, Kind::resume, "{}"},
      {"the run keeps its area", paused_on(0, 4, true), 4, second, Kind::resume, "{}"},
      {"the same display", paused_on(1, 4), 4, second, Kind::resume,
       R"({"area":{"x":100,"y":50,"width":400,"height":200},"monitor_index":1})"},
      {"another display", paused_on(0, 4), 4, second, Kind::restart, ""},
      {"all displays together", paused_on(0, 4), 4, all, Kind::restart, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto next = auto_ocr::after_selection(row.state, row.epoch, auto_ocr::Selection{row.display, area});
    // Asserted first, because the arguments, the configuration and the version below have a
    // meaning only for the matching kind.
    ASSERT_EQ(next.kind, row.kind);
    if (row.kind == Kind::resume) {
      EXPECT_EQ(next.args.get(), Value::parse(row.args));
      EXPECT_EQ(next.config.get(), *row.state->paused->config);
    }
    if (row.kind == Kind::restart) {
      // The paused configuration is carried over with the display index and the area replaced, so
      // the interval of 1500 survives. The version goes along so that restart_allowed can compare
      // it with the engine's later.
      const Value& c = next.config.get();
      EXPECT_EQ(c["monitorIndex"], row.display->index);
      EXPECT_EQ(c["region"], json::to_value(area));
      EXPECT_FALSE(c.contains("display")) << "worked out again for the new display";
      EXPECT_EQ(c["intervalMs"], 1500);
      EXPECT_EQ(next.version, 9U);
    }
  }
}

// The version has to be the same number: 10 against 9 means that the engine has moved on since the
// pause. A missing `running` counts as not running, while a version written as text or a reply
// that is no object forbids the restart.
TEST(AfterSelection, ARestartNeedsTheSameVersionAndNoRunningRun) {
  EXPECT_TRUE(auto_ocr::restart_allowed(Value::parse(R"({"version":9,"running":false})"), 9));
  EXPECT_TRUE(auto_ocr::restart_allowed(Value::parse(R"({"version":9})"), 9));
  EXPECT_FALSE(auto_ocr::restart_allowed(Value::parse(R"({"version":9,"running":true})"), 9));
  EXPECT_FALSE(auto_ocr::restart_allowed(Value::parse(R"({"version":10,"running":false})"), 9));
  EXPECT_FALSE(auto_ocr::restart_allowed(Value::parse(R"({"version":"9"})"), 9));
  EXPECT_FALSE(auto_ocr::restart_allowed(Value::parse(R"([9])"), 9));
}

TEST(SelectorPage, TheSelectionIdIsTheFirstSelectionParameterFormDecoded) {
  // Both %20 and + decode to a space. The first parameter wins even if it is empty, the name is
  // matched with its exact case, and a bare name without "=" counts as present and empty. Only a
  // page with no such parameter gives nothing.
  EXPECT_EQ(auto_ocr::selection_of_page("ocr-region?monitor=1&selection=ab%20c+d"), "ab c d");
  EXPECT_EQ(auto_ocr::selection_of_page("ocr-region?selection=&selection=x"), "");
  EXPECT_EQ(auto_ocr::selection_of_page("ocr-region?Selection=x"), std::nullopt);
  EXPECT_EQ(auto_ocr::selection_of_page("ocr-region"), std::nullopt);
  EXPECT_EQ(auto_ocr::selection_of_page("ocr-region?&&selection"), "");
  // An id that holds & and = comes back whole, which works only if region_page escapes it.
  EXPECT_EQ(auto_ocr::selection_of_page(auto_ocr::region_page(3, "id&x=1")), "id&x=1") << "the page's own address";
}

TEST(SelectorSurface, PlacesOuterCornerThenContentSizeAndReadsTheContentBack) {
  // The order of these declarations matters: the app refers to the host and the runtime, and the
  // surface to the app, so each must be destroyed before what it refers to.
  platform::shell::FakeHost host;
  runtime::RuntimeOptions options;
  options.name = "selector-surface-test";
  options.worker_threads = 1;
  auto rt = std::move(runtime::Runtime::create(std::move(options)).value());
  client::WebviewAppHandle app(host, *rt);
  platform::shell::WindowSpec spec;
  spec.label = "ocr-region";
  ASSERT_TRUE(host.create_window(spec));
  client::auto_ocr::WindowSurface surface(app, "ocr-region");
  ASSERT_TRUE(surface.place({1920, 0, 1280, 1024}));
  EXPECT_EQ(surface.placed(), (ops::ScreenRect{1920, 0, 1280, 1024}));
  // A failed move leaves the size alone.
  host.fail_next(platform::shell::FakeHost::Op::SetPosition, "cannot move");
  EXPECT_EQ(surface.place({0, 0, 640, 480}), std::unexpected(std::string("cannot move")));
  // Still the size of the first placement, though 640x480 was asked for: the position is set
  // first, and its failure ends the call before the size.
  EXPECT_EQ(host.window("ocr-region")->spec.size, (platform::shell::Size{1280, 1024}));
  host.fail_next(platform::shell::FakeHost::Op::QueryPosition, "no position");
  EXPECT_EQ(surface.placed(), std::unexpected(std::string("no position")));
}

// The selection flow with host frames over a scripted shell (its own thread plays the main loop).
class AreaSelection : public AutoOcrCommands {
 protected:
  void SetUp() override {
    AutoOcrCommands::SetUp();
    // The app handle is created on the loop thread itself, so that this thread is the one that
    // plays the main loop.
    main_ = std::thread([this] {
      {
        std::lock_guard lock(app_m_);
        app_ = std::make_shared<client::WebviewAppHandle>(shell_, *seams_->runtime);
      }
      app_ready_.notify_all();
      // Sleeps a millisecond only when nothing was pending, so a waiting command is served without
      // delay and an idle loop does not spin.
      while (!stop_.load()) {
        if (shell_.run_pending() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // One more pass after the stop, for tasks posted between the last pass and the flag.
      shell_.run_pending();
    });
    std::unique_lock lock(app_m_);
    // The predicate covers the case where the thread made the app and notified before this wait
    // began.
    app_ready_.wait(lock, [&] { return app_ != nullptr; });
  }
  // The selection services go first, while the loop still runs: their callbacks refer to this
  // fixture, and work already begun may still need the main loop to finish. Then the loop is
  // joined, and the base stops the engine.
  void TearDown() override {
    auto_ocr::uninstall_selection_services();
    stop_.store(true);
    main_.join();
    AutoOcrCommands::TearDown();
  }

  // The recorder is kept in engine_ for the checks before it is moved on. The query and the
  // selection services are given the same registry; that is how the frame frozen when the selector
  // opens is found again when its page asks for the picture.
  void install(std::shared_ptr<Recording> engine) {
    engine_ = engine;
    use(*host_engine_, std::move(engine));
    auto_ocr::QueryServices queries;
    queries.registry = &registry_;
    auto_ocr::install_query_services(std::move(queries));
    auto_ocr::SelectionServices s;
    s.app = app_;
    s.host = host_;
    s.registry = &registry_;
    // Builds the frozen frame without a capture: what was asked for is copied into it, so the
    // answers of later commands can be compared with it. The picture has the size of the display
    // at three bytes a pixel, which for 1920x1080 is 6,220,800 bytes.
    s.freeze = [](std::string id, const ops::OcrMonitor& display, std::vector<ops::OcrMonitor> displays, bool snapshot,
                  std::optional<std::string> game) -> std::expected<sc::FrozenFrame, std::string> {
      sc::FrozenFrame f;
      f.selection_id = std::move(id);
      f.display = display;
      f.monitors = std::move(displays);
      f.data_url = "data:image/png;base64,AAAA";
      f.foreground_game = std::move(game);
      f.snapshot = snapshot;
      auto image = std::make_shared<sc::RgbImage>();
      image->width = display.bounds.width;
      image->height = display.bounds.height;
      image->pixels.assign(std::size_t{image->width} * image->height * 3, 0x40);
      f.image = std::move(image);
      return f;
    };
    // The label is noted before the window is destroyed, so closed_ lists an attempt even if the
    // shell refuses it.
    s.close_window = [this](std::string_view label) -> std::expected<void, std::string> {
      closed_.push_back(std::string(label));
      if (auto done = shell_.destroy(label); !done) return std::unexpected(done.error().message);
      return {};
    };
    auto_ocr::install_selection_services(std::move(s));
  }
  // The shell is read on its own loop thread, so the answer cannot race with a window being made
  // or destroyed. An empty result means no such window, or that the question could not be run.
  std::optional<platform::shell::FakeHost::Window> window(const std::string& label) {
    using Found = std::expected<std::optional<platform::shell::FakeHost::Window>, std::string>;
    return client::overlay::run_on_main_and_wait<Found>(*app_, [&] { return Found(shell_.window(label)); })
        .value_or(std::nullopt);
  }
  std::vector<std::string> events_named(std::string_view name) {
    std::vector<std::string> out;
    for (const auto& e : shell_.events())
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  // For effects that arrive after a call has returned. The condition is tested before the
  // deadline, so something already true passes at once.
  bool wait_for(const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ready()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // Answers for a run on display 0 that can be paused. The pause and the snapshot agree on version
  // 5 and on the phase "selecting", and the snapshot supplies the configuration the run had. The
  // answers do not change with the calls: asking for the status again still says running.
  static std::shared_ptr<Recording> running_engine() {
    const Value config = Value::parse(R"({"monitorIndex":0,"intervalMs":1500,"targetLanguage":"en","translate":true})");
    return std::make_shared<Recording>(std::map<std::string, ec::OpResult>{
        {"ocr.auto.status", Value::parse(R"({"running":true,"selection":null})")},
        {"ocr.auto.foreground_game", Value("arena_game")},
        {"ocr.auto.pause", Value{{"phase", "selecting"}, {"running", false}, {"version", 5}}},
        {"ocr.auto.snapshot", Value{{"phase", "selecting"}, {"running", false}, {"version", 5}, {"config", config}}},
        {"ocr.auto.resume", Value{{"running", true}}},
    });
  }

  // Declared before app_, which is built on it, so that it is destroyed later.
  platform::shell::FakeHost shell_;
  std::mutex app_m_;
  std::condition_variable app_ready_;
  std::shared_ptr<client::WebviewAppHandle> app_;
  std::thread main_;
  std::atomic<bool> stop_{false};
  sc::ScreenCapture registry_;
  std::shared_ptr<sc::AppOcrHost> host_ = std::make_shared<sc::AppOcrHost>();
  std::shared_ptr<Recording> engine_;
  std::vector<std::string> closed_;
};

TEST_F(AreaSelection, TheSelectorPausesTheRunAndTheCommitResumesItOnTheChosenArea) {
  install(running_engine());
  const Value id = resolved(call("auto_ocr_select_region", R"({"monitorIndex":0})"));
  ASSERT_TRUE(id.is_string()) << id.dump();
  const std::string selection = id.get<std::string>();
  // The foreground game is asked for before the pause, and the snapshot after it, so the
  // configuration that is read belongs to the paused run.
  EXPECT_EQ(engine_->ops(), (std::vector<std::string>{"ocr.auto.status", "ocr.auto.foreground_game", "ocr.auto.pause",
                                                      "ocr.auto.snapshot"}));
  EXPECT_EQ(engine_->args_of("ocr.auto.pause"), Value::parse(R"({"reason":"selecting"})"));
  EXPECT_TRUE(host_->selector_open());
  // The selector lies over the display, hidden until its page drew the frozen picture.
  auto w = window("ocr-region");
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->visible);
  EXPECT_FALSE(w->spec.decorations);
  EXPECT_TRUE(w->spec.always_on_top);
  EXPECT_TRUE(w->spec.content_protected);
  // The page's address carries the display index and the selection id; the page has to send that
  // id back with its questions.
  EXPECT_EQ(w->spec.url, auto_ocr::region_page(0, selection));
  EXPECT_EQ(w->spec.position, (platform::shell::Position{0, 0}));
  EXPECT_EQ(w->spec.size, (platform::shell::Size{1920, 1080}));
  // A second selector is refused while this one is open.
  EXPECT_EQ(rejected(call("ocr_snapshot_select", "{}")), "An area selection is already open");

  // The page's questions: its picture (only for the selector and this selection), then showing it.
  EXPECT_EQ(rejected(call("auto_ocr_region_background", R"({"selectionId":"other"})", "ocr-region")),
            "Selection snapshot is unavailable");
  const Value background = resolved(call("auto_ocr_region_background", Value{{"selectionId", selection}}.dump(), "ocr-region"));
  EXPECT_EQ(background["imageDataUrl"], "data:image/png;base64,AAAA");
  EXPECT_EQ(background["display"]["index"], 0);
  EXPECT_EQ(background["gameKey"], "arena_game");
  EXPECT_EQ(background["purpose"], "region");
  EXPECT_EQ(background["displays"].size(), 3U) << "both displays and the all-displays entry";
  // Showing the window is a command of its own, so it stays hidden until the page asks for it.
  EXPECT_EQ(resolved(call("auto_ocr_show_region", Value{{"selectionId", selection}}.dump(), "ocr-region")), nullptr);
  EXPECT_TRUE(window("ocr-region")->visible);

  // The commit: only from the selector, only an area inside the display.
  const std::string commit = R"({"monitorIndex":0,"region":{"x":100,"y":700,"width":600,"height":300}})";
  EXPECT_EQ(rejected(call("auto_ocr_commit_region", commit)), "Screen selection must originate from the selector");
  // The right edge would be at 1800 + 600 = 2400, past the display's width of 1920.
  EXPECT_EQ(rejected(call("auto_ocr_commit_region", R"({"monitorIndex":0,"region":{"x":1800,"y":0,"width":600,"height":300}})",
                          "ocr-region")),
            "Selection is outside the display");
  // The area itself would fit, but the selector was opened on display 0, and a commit has to name
  // the same one.
  EXPECT_EQ(rejected(call("auto_ocr_commit_region", R"({"monitorIndex":1,"region":{"x":100,"y":700,"width":600,"height":300}})",
                          "ocr-region")),
            "Selection display changed");
  EXPECT_EQ(rejected(call("auto_ocr_commit_region", R"({"monitorIndex":0,"region":{"x":10,"y":10,"width":0,"height":300}})",
                          "ocr-region")),
            "OCR capture area must be at least 8x8 and at most 32 megapixels");
  // One pixel too wide. The area is far below the upper size limit, so it is the edge of the
  // display that refuses it.
  EXPECT_EQ(rejected(call("auto_ocr_commit_region", R"({"monitorIndex":0,"region":{"x":0,"y":0,"width":1921,"height":1080}})",
                          "ocr-region")),
            "Selection is outside the display");
  EXPECT_TRUE(host_->selector_open()) << "a refused commit leaves the selector open";
  // The same payload that the main window was refused. It fits: 100 + 600 is 700 of 1920 across,
  // and 700 + 300 is 1000 of 1080 down.
  EXPECT_EQ(resolved(call("auto_ocr_commit_region", commit, "ocr-region")), nullptr);

  EXPECT_EQ(closed_, (std::vector<std::string>{"ocr-region"}));
  EXPECT_FALSE(host_->selector_open());
  // The frozen frame is given up together with the selector, so its picture can no longer be asked
  // for.
  EXPECT_EQ(registry_.open_frame(), nullptr);
  // The area was chosen on the display the run was already on, so the paused run is resumed with
  // it rather than started again.
  EXPECT_EQ(engine_->args_of("ocr.auto.resume"),
            Value::parse(R"({"area":{"x":100,"y":700,"width":600,"height":300},"monitor_index":0})"));
  const auto selected = events_named("auto-ocr-region-selected");
  ASSERT_EQ(selected.size(), 1U);
  EXPECT_EQ(Value::parse(selected[0]),
            (Value{{"selectionId", selection}, {"monitorIndex", 0}, {"purpose", "region"},
                   {"region", Value::parse(R"({"x":100,"y":700,"width":600,"height":300})")}}));
  // The confirmed area is there for its text check.
  const auto confirmed = registry_.take_confirmed_area();
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(confirmed->area, (ops::ScreenRect{100, 700, 600, 300}));
}

TEST_F(AreaSelection, TheSelectorOffersTheAreaSavedForItsDisplay) {
  const auto dir = kavrel::testing::TempDir::create("kavrel-select-");
  ASSERT_TRUE(dir) << dir.error();
  // Replaced before install(), which hands host_ on to the services. The last callback names the
  // directory for saved settings, here a temporary one.
  host_ = std::make_shared<sc::AppOcrHost>(sc::AppOcrHost::Services{nullptr, nullptr, [path = dir->path()] {
                                            return std::optional<std::filesystem::path>(path);
                                          }});
  install(running_engine());
  // The area begins at x 2000, so it lies on the second display, which covers 1920 to 3200:
  // positions count from the corner of the whole desktop.
  auto config = json::from_value<ops::AutoOcrConfig>(Value::parse(
      R"({"monitorIndex":1,"region":{"x":2000,"y":40,"width":300,"height":200},"intervalMs":1500,"targetLanguage":"en","translate":true})"));
  ASSERT_TRUE(config);
  // An empty result means that the saving went well; otherwise it holds the error.
  ASSERT_EQ(host_->save_app_output_config(*config, two_displays()[1]), std::nullopt);
  // Opens a selector, asks for its background and closes it again. The wait at the end is needed
  // because a second selector is refused while one is open, and this is called twice.
  const auto background = [&](const char* select) {
    const Value id = resolved(call("auto_ocr_select_region", select));
    const Value answer = resolved(call("auto_ocr_region_background", Value{{"selectionId", id}}.dump(), "ocr-region"));
    // The player closes the selector.
    using Done = std::expected<void, std::string>;
    (void)client::overlay::run_on_main_and_wait<Done>(*app_, [&]() -> Done {
      (void)shell_.destroy("ocr-region");
      return {};
    });
    // The test reports the closing itself, after the window is gone, as the application does when
    // the user closes it.
    auto_ocr::on_selector_closed();
    EXPECT_TRUE(wait_for([&] { return !host_->selector_open(); }));
    return answer;
  };
  EXPECT_EQ(background(R"({"monitorIndex":1})")["savedRegion"],
            Value::parse(R"({"x":2000,"y":40,"width":300,"height":200})"));
  EXPECT_EQ(background(R"({"monitorIndex":0})")["savedRegion"], nullptr) << "saved on another display";
}

TEST_F(AreaSelection, ClosingTheSelectorGivesTheSelectionUpAndResumesTheRunAsItWas) {
  install(running_engine());
  // A null for keepRunningArea is accepted like a missing one.
  const Value id = resolved(call("auto_ocr_select_region", R"({"monitorIndex":1,"keepRunningArea":null})"));
  ASSERT_TRUE(id.is_string()) << id.dump();
  EXPECT_EQ(window("ocr-region")->spec.position, (platform::shell::Position{1920, 0}));
  using Done = std::expected<void, std::string>;
  const Done destroyed = client::overlay::run_on_main_and_wait<Done>(*app_, [&]() -> Done {
    if (auto done = shell_.destroy("ocr-region"); !done) return std::unexpected(done.error().message);
    return {};
  });
  ASSERT_TRUE(destroyed) << destroyed.error();
  auto_ocr::on_selector_closed();
  // The resume is not finished when on_selector_closed() returns, so the call has to be waited
  // for.
  ASSERT_TRUE(wait_for([&] { return engine_->args_of("ocr.auto.resume").has_value(); })) << "the run was not resumed";
  // Empty arguments: no area and no display, so the run goes on with what it had.
  EXPECT_EQ(engine_->args_of("ocr.auto.resume"), Value::object());
  EXPECT_FALSE(host_->selector_open());
  ASSERT_TRUE(wait_for([&] { return events_named("auto-ocr-region-cancelled").size() == 1; }));
  EXPECT_EQ(Value::parse(events_named("auto-ocr-region-cancelled")[0]), (Value{{"selectionId", id}}));
  // A new selector may open now.
  EXPECT_TRUE(resolved(call("auto_ocr_select_region", R"({"monitorIndex":0})")).is_string());
}

TEST_F(AreaSelection, ASnapshotSelectionPausesNothingAndASelectionWithNothingRunningStartsNothing) {
  // The snapshot holds a configuration although nothing ran. Only the phase tells this from a
  // paused run, so a decision made on the configuration alone would resume or restart below, and
  // the last loop would catch it.
  auto engine = std::make_shared<Recording>(std::map<std::string, ec::OpResult>{
      {"ocr.auto.status", Value::parse(R"({"running":false,"selection":null})")},
      {"ocr.auto.foreground_game", Value(nullptr)},
      // Nothing ran: the pause keeps no configuration (phase "idle").
      {"ocr.auto.pause", Value{{"phase", "idle"}, {"running", false}, {"version", 3}}},
      {"ocr.auto.snapshot", Value::parse(R"({"phase":"idle","running":false,"version":3,"config":{"monitorIndex":0}})")},
  });
  install(engine);
  // A display that is gone opens nothing and pauses nothing.
  EXPECT_EQ(rejected(call("auto_ocr_select_region", R"({"monitorIndex":7})")),
            "OCR display is no longer available; select it again");
  // The status is asked before the display is looked up, and the lookup fails before the game, the
  // pause and the window.
  EXPECT_EQ(engine->ops(), std::vector<std::string>{"ocr.auto.status"});
  EXPECT_FALSE(window("ocr-region"));
  EXPECT_FALSE(host_->selector_open());
  const Value snap = resolved(call("ocr_snapshot_select", "{}"));
  ASSERT_TRUE(snap.is_string());
  // Still the single entry of the refused selection above.
  EXPECT_EQ(engine->ops(), std::vector<std::string>{"ocr.auto.status"}) << "no status, no pause, no game for a snapshot";
  EXPECT_EQ(resolved(call("auto_ocr_region_background", Value{{"selectionId", snap}}.dump(), "ocr-region"))["purpose"],
            "snapshot");
  EXPECT_EQ(resolved(call("auto_ocr_commit_region", R"({"monitorIndex":0,"region":{"x":0,"y":0,"width":64,"height":64}})",
                          "ocr-region")),
            nullptr);
  // The commit of a snapshot asks the engine for nothing either, so there is no resume after it.
  EXPECT_EQ(engine->ops(), std::vector<std::string>{"ocr.auto.status"});

  // A region selection with nothing running: paused, but nothing to resume or restart after the commit.
  ASSERT_TRUE(resolved(call("auto_ocr_select_region", R"({"monitorIndex":0})")).is_string());
  EXPECT_EQ(resolved(call("auto_ocr_commit_region", R"({"monitorIndex":0,"region":{"x":0,"y":0,"width":64,"height":64}})",
                          "ocr-region")),
            nullptr);
  // Looks at the whole history, so a resume or a start from either of the two selections would be
  // found.
  for (const auto& op : engine->ops()) EXPECT_TRUE(op != "ocr.auto.resume" && op != "ocr.auto.start") << op;
}

TEST_F(AutoOcrCommands, EngineFedSelectionsAreTheEnginesToOpen) {
  auto engine = std::make_shared<Recording>(std::map<std::string, ec::OpResult>{
      {"ocr.auto.status", Value::parse(R"({"running":false,"selection":null})")},
  });
  use(*own_engine_, engine);
  // The recorder has no answer for this operation, so the error shows that the command got past
  // the status and tried to open the selection there.
  EXPECT_EQ(rejected(call("auto_ocr_select_region", R"({"monitorIndex":0})")), "no answer for ocr.auto.selection_open");
  EXPECT_EQ(engine->ops(), (std::vector<std::string>{"ocr.auto.status", "ocr.auto.selection_open"}));
  // The page left keepRunningArea out; the engine is still told false outright.
  EXPECT_EQ(engine->args_of("ocr.auto.selection_open"),
            Value::parse(R"({"purpose":"region","monitor_index":0,"keep_running_area":false})"));
  auto keeping = std::make_shared<Recording>(std::map<std::string, ec::OpResult>{
      {"ocr.auto.status", Value::parse(R"({"running":false,"selection":null})")}});
  use(*own_engine_, keeping);
  (void)call("auto_ocr_select_region", R"({"monitorIndex":2,"keepRunningArea":true})");
  // Index 2 is passed on unchecked: with the engine's own frames it is the engine that knows the
  // displays. This needs a new recorder, as args_of returns the first call.
  EXPECT_EQ(keeping->args_of("ocr.auto.selection_open"),
            Value::parse(R"({"purpose":"region","monitor_index":2,"keep_running_area":true})"));
  auto snapshot = std::make_shared<Recording>(std::map<std::string, ec::OpResult>{});
  use(*own_engine_, snapshot);
  (void)call("ocr_snapshot_select", "{}");
  EXPECT_EQ(snapshot->ops(), std::vector<std::string>{"ocr.auto.selection_open"}) << "no status first";
  EXPECT_EQ(snapshot->args_of("ocr.auto.selection_open"), Value::parse(R"({"purpose":"snapshot"})"));
  // A failing status ends it before any selection.
  auto failing = std::make_shared<Recording>(std::map<std::string, ec::OpResult>{});
  use(*own_engine_, failing);
  EXPECT_EQ(rejected(call("auto_ocr_select_region", R"({"monitorIndex":0})")), "no answer for ocr.auto.status");
  EXPECT_EQ(failing->ops(), std::vector<std::string>{"ocr.auto.status"});
  // The real engine refuses to select on this platform.
  use(*own_engine_);
  EXPECT_EQ(rejected(call("auto_ocr_select_region", R"({"monitorIndex":0})")),
            "Screen selection is currently available on Windows");
  // Arguments the bridge refuses never reach the engine; the commit from another window neither.
  auto untouched = std::make_shared<Recording>(std::map<std::string, ec::OpResult>{});
  use(*own_engine_, untouched);
  // Negative, fractional, text and missing: each must be refused with the name of the argument,
  // before the status is asked.
  for (const char* bad : {R"({"monitorIndex":-1})", R"({"monitorIndex":1.5})", R"({"monitorIndex":"0"})", "{}"})
    EXPECT_THAT(rejected(call("auto_ocr_select_region", bad)), ::testing::HasSubstr("invalid args `monitorIndex`")) << bad;
  EXPECT_EQ(rejected(call("auto_ocr_commit_region", R"({"monitorIndex":0,"region":{"x":0,"y":0,"width":64,"height":64}})")),
            "Screen selection must originate from the selector");
  // Also sent from the main window, yet the answer is about the missing area: for the commit the
  // arguments are read before the sender is checked.
  EXPECT_THAT(rejected(call("auto_ocr_commit_region", R"({"monitorIndex":0})")), ::testing::HasSubstr("invalid args `region`"));
  EXPECT_EQ(untouched->ops(), std::vector<std::string>{});
}

TEST(AutoOcrNotInstalled, CommandsAnswerThatTheServiceIsMissing) {
  // The services are process-wide, so any left by another case are removed first.
  auto_ocr::uninstall_auto_ocr_commands();
  // No runtime is given, so the answer must come without any work being handed to one.
  Handler handler({});
  for (const char* command : {"auto_ocr_stop", "ocr_preload", "auto_ocr_monitors", "auto_ocr_screen_previews",
                              "auto_ocr_snapshot", "auto_ocr_area_text", "auto_ocr_foreground_game"}) {
    SCOPED_TRACE(command);
    testing::Probe probe;
    ASSERT_TRUE(handler.invoke_handler(probe.json(command, "{}")));
    const Answer a = probe.wait();
    // The text begins with the command's own name, so the page can tell which of its requests
    // failed.
    EXPECT_EQ(Value::parse(a.json),
              std::string(command) + ": the screen capture and ocr commands service is not available in this build");
  }
}

}  // namespace
}  // namespace kavrel::commands::auto_ocr_commands_test
