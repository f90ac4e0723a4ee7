// Voice-out set-up runs: over a scripted engine (what is missing, the driver
// package and its install, the engine's warm-up) and, for the downloads, over the
// engine's own resource manager against the stand-in on 127.0.0.1, which serves
// the synthesis runtime and the voice model. Every change reaches the host as
// "voice-out-setup" with a strictly increasing "seq".

#include "engine/tts/setup/setup_run.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "engine/resources/resource_acquire.h"
#include "tests/engine/resources/download_fixture.h"
#include "tests/engine/resources/signing_key.h"
#include "tests/engine/resources/zip_helpers.h"
#include "tests/engine/tts/setup_test_timing.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/build_doors.h"

namespace kavrel::tts::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using resources::testing::rt;

// The engine as the set-up sees it, scripted by the test; it keeps every event.
class ScriptedEngine final : public SetupRunHost {
 public:
  // Atomic because a script may clear it while a run is in flight: the "voice out switched off
  // while loading" case does so from inside its readiness callback, and the run has to notice it
  // on a later look.
  std::atomic<bool> enabled{true};
  // An empty list means the voice model is there and its step is skipped; a single name, such as
  // "llm.gguf", is enough to make the run fetch the model.
  std::function<std::vector<std::string>()> missing = [] { return std::vector<std::string>{}; };
  std::function<bool()> runtime = [] { return true; };
  std::function<bool(const fs::path&)> runtime_check = [](const fs::path&) { return true; };
  // Null unless a test sets it. A run that finds the model missing then fails its download with
  // "ResourceManager not initialized", which gives the tests a failed run without any server.
  std::shared_ptr<resources::ResourceManager> store;
  // Also the argument of the readiness script, so a script can answer by how often a warm-up was
  // requested: by default 0 gives "unloaded" and 1 or more gives "ready".
  std::atomic<int> prewarms{0};
  // The voice-out status after `prewarms` warm-up requests.
  std::function<EngineReadiness(int)> readiness = [](int prewarmed) {
    return EngineReadiness{prewarmed > 0 ? "ready" : "unloaded", std::nullopt};
  };
  driver::PackageCheck package;
  // Calls driver::install itself on the scripted package unless a test replaces it. The lambda
  // holds `this`, so the engine must stay where it was built; the tests create it with make_shared
  // and pass only the pointer.
  std::function<driver::DriverInstallOutcome()> installer = [this] { return driver::install(package, false); };

  bool voice_out_enabled() const override { return enabled.load(); }
  std::vector<std::string> missing_model_files() const override { return missing(); }
  bool runtime_present() const override { return runtime(); }
  bool runtime_complete(const fs::path& path) const override { return runtime_check(path); }
  std::string model = std::string(kModelResource);
  std::string model_resource() const override { return model; }
  std::shared_ptr<resources::ResourceManager> resources() const override { return store; }
  // Runs at each warm-up request, before it counts.
  std::function<void()> on_prewarm;
  // The hook runs before the count goes up, so inside it `prewarms` is the number of earlier
  // requests: 0 during the first, 1 during the second. A hook that picks out one request by number
  // relies on this order.
  void prewarm() override {
    if (on_prewarm) on_prewarm();
    ++prewarms;
  }
  EngineReadiness engine_readiness() const override { return readiness(prewarms.load()); }
  driver::PackageCheck check_driver() const override { return package; }
  driver::DriverInstallOutcome install_driver() override { return installer(); }
  // A run may send from another thread than the one reading, so the append is made under the lock
  // that events() and wait_for() take. The name is checked here for every event, so the tests look
  // at payloads only.
  void emit(std::string_view name, const json::Value& payload) override {
    std::lock_guard hold(m_);
    EXPECT_EQ(name, "voice-out-setup");
    events_.push_back(payload);
    cv_.notify_all();
  }

  // Hands out a copy, so a test can index it while a run goes on adding events. References into
  // the result live only as long as that copy: keep it in a variable, or copy out the one event
  // that is needed.
  std::vector<json::Value> events() const {
    std::lock_guard hold(m_);
    return events_;
  }
  // Waits until an event satisfies `want`; that event.
  std::optional<json::Value> wait_for(const std::function<bool(const json::Value&)>& want) {
    std::unique_lock hold(m_);
    std::optional<json::Value> found;
    // The predicate goes over the whole history before sleeping and at every wake-up, so an event
    // that came before the call still counts and a finished run can be searched too. With several
    // matches the newest wins, because the loop does not stop at the first. When kWait passes
    // without a match the result is empty.
    cv_.wait_for(hold, devcloud::testing::kWait, [&] {
      for (const auto& e : events_)
        if (want(e)) found = e;
      return found.has_value();
    });
    return found;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<json::Value> events_;
};


// Runs the set-up as setup::start launches it, and waits for its end.
void run_setup(SetupCell& state, const std::shared_ptr<ScriptedEngine>& engine, bool retry,
               SetupTiming timing = testing::fast_timing()) {
  // Set by hand because run() is called here without setup::start. run() has to clear it again,
  // and starting from true is what gives the last check below its meaning.
  state.running.store(true);
  auto done = rt().block_on(run(state, engine, rt(), retry, timing));
  // ASSERT_TRUE leaves only this helper, not the calling test, so after an error the caller goes
  // on with whatever events there are.
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_FALSE(state.running.load());
}

// The result points into `event`, so the event must outlive it; a temporary passed here would
// leave the reference dangling. An unknown id gives a null value that lives as long as the
// program.
const json::Value& step_of(const json::Value& event, std::string_view id) {
  for (const auto& s : event["steps"])
    if (s["id"] == id) return s;
  static const json::Value none;
  return none;
}

// Stricter than increasing: each number must be exactly one above the last, so 4, 5, 7 fails at
// index 2 and reveals a lost event. It also holds across several runs on the same SetupCell, since
// the counter lives there. A list of none or one passes without a check.
void expect_increasing_sequence(const std::vector<json::Value>& events) {
  for (std::size_t i = 1; i < events.size(); ++i)
    EXPECT_EQ(events[i]["seq"].get<std::uint64_t>(), events[i - 1]["seq"].get<std::uint64_t>() + 1) << i;
}

TEST(VoiceOutSetupRun, WithEverythingPresentItGoesStraightToTheEngine) {
  SetupCell state;
  auto engine = std::make_shared<ScriptedEngine>();
  kavrel::testing::CapturedLog log(log::Level::info);
  run_setup(state, engine, false);

  const auto events = engine->events();
  // The checks below need three separate events: the starting steps, the engine becoming active,
  // and the end. It is fatal because events[1] is read without a further check.
  ASSERT_GE(events.size(), 3u);
  expect_increasing_sequence(events);
  const auto& started = events.front();
  EXPECT_EQ(started["phase"], "running");
  EXPECT_EQ(step_of(started, "runtime")["state"], "skipped");
  EXPECT_EQ(step_of(started, "model")["state"], "skipped");
  EXPECT_EQ(step_of(started, "driver")["state"], "skipped");
  EXPECT_EQ(step_of(started, "driver")["detail"], "no_package");
  EXPECT_EQ(step_of(started, "engine")["state"], "pending");
  const auto& warming = events[1];
  EXPECT_EQ(step_of(warming, "engine")["state"], "active");
  // The engine is the only step not skipped, so it carries all the weight. While active it has no
  // bytes to count and adds nothing; once done it counts in full, so the overall jumps from 0 to
  // 100.
  EXPECT_EQ(warming["overall"], 0.0);
  const auto& last = events.back();
  EXPECT_EQ(last["phase"], "ready");
  EXPECT_EQ(step_of(last, "engine")["state"], "done");
  EXPECT_EQ(last["overall"], 100.0);
  EXPECT_TRUE(last["error"].is_null());
  EXPECT_EQ(engine->prewarms.load(), 1);
  EXPECT_TRUE(log.contains(
      "[TTS] setup started: [runtime skipped, model skipped, driver skipped (no_package), engine pending]"));
  EXPECT_TRUE(log.contains("[TTS] setup finished: Ready overall=100%"));
  // The record kept in the cell must agree with the last event, since snapshot() reads the state
  // from there and not from what was sent.
  EXPECT_EQ(snapshot(state).phase, Phase::Ready);
  EXPECT_FALSE(state.last_failed);
}

TEST(VoiceOutSetupRun, TheEngineStepEndsAsTheEngineDoes) {
  // A row scripts the engine and gives the step's end, the run's phase and the number of warm-up
  // requests. A "failed" engine and a passed deadline fail the run; voice out being off only skips
  // the step and the run still ends "ready". An engine that fails without a text gets the stock
  // one, "voice engine failed to load".
  struct Case {
    const char* name;
    std::function<EngineReadiness(int)> readiness;
    bool switched_off_at_start;
    bool switch_off_while_loading;
    std::chrono::milliseconds deadline;
    const char* state;
    std::optional<std::string> detail, raw;
    const char* phase;
    int prewarms;
  } cases[] = {
      {"failed with its error", [](int) { return EngineReadiness{"failed", "cosyvoice2 payload incomplete"}; },
       false, false, devcloud::testing::kWait, "failed", "engine_failed", "cosyvoice2 payload incomplete", "failed", 1},
      {"failed without an error", [](int) { return EngineReadiness{"failed", std::nullopt}; }, false, false,
       devcloud::testing::kWait, "failed", "engine_failed", "voice engine failed to load", "failed", 1},
      {"never ready", [](int) { return EngineReadiness{"loading", std::nullopt}; }, false, false, 30ms, "failed",
       "timeout", "voice engine did not become ready in time", "failed", 1},
      {"voice out off", [](int) { return EngineReadiness{"ready", std::nullopt}; }, true, false,
       devcloud::testing::kWait, "skipped", "disabled", std::nullopt, "ready", 0},
      {"voice out switched off while loading", [](int) { return EngineReadiness{"loading", std::nullopt}; }, false,
       true, devcloud::testing::kWait, "skipped", "disabled", std::nullopt, "ready", 1},
  };
  for (const auto& c : cases) {
    SetupCell state;
    auto engine = std::make_shared<ScriptedEngine>();
    engine->enabled = !c.switched_off_at_start;
    // The callback takes a raw pointer because the engine owns the callback: a shared_ptr in it
    // would form a cycle and the engine would never be freed. Switching off waits for prewarmed >
    // 0, so the warm-up has been requested by then.
    engine->readiness = [&c, e = engine.get()](int prewarmed) {
      if (c.switch_off_while_loading && prewarmed > 0) e->enabled = false;
      return c.readiness(prewarmed);
    };
    auto timing = testing::fast_timing();
    // Only "never ready" should run into its deadline, hence 30ms there; the other rows use the
    // longer kWait, so that a slow machine does not turn them into timeouts.
    timing.engine_deadline = c.deadline;
    run_setup(state, engine, false, timing);
    const auto last = engine->events().back();
    const auto& step = step_of(last, "engine");
    EXPECT_EQ(step["state"], c.state) << c.name;
    EXPECT_EQ(step["detail"], c.detail ? json::Value(*c.detail) : json::Value()) << c.name;
    EXPECT_EQ(step["raw"], c.raw ? json::Value(*c.raw) : json::Value()) << c.name;
    EXPECT_EQ(last["phase"], c.phase) << c.name;
    // A failure's text is the run's error.
    EXPECT_EQ(last["error"], std::string(c.phase) == "failed" ? json::Value(*c.raw) : json::Value()) << c.name;
    // Tells the two switched-off rows apart: off from the start gives 0 requests, off during
    // loading gives 1, although both end as "skipped" with "disabled".
    EXPECT_EQ(engine->prewarms.load(), c.prewarms) << c.name;
    EXPECT_EQ(state.last_failed, std::string(c.phase) == "failed") << c.name;
  }
}

TEST(VoiceOutSetupRun, TheDriverOutcomeSetsItsStepAndNeverFailsTheRun) {
  using namespace driver;
  // `declined` says whether the outcome is remembered against later runs: true for cancelled,
  // helper missing, failed and an installer that throws, false for success, an uninstall or a
  // refusal. `raw` has text only for the last two rows: an exit code and message become "exit 5:
  // access denied", while a throw is reported as exit -1 and its own "boom" does not appear.
  struct Case {
    const char* name;
    std::function<DriverInstallOutcome()> install;
    const char* state;
    std::optional<std::string> detail, raw;
    bool declined;
  } cases[] = {
      {"installed", [] { return DriverInstallOutcome{Installed{}}; }, "done", std::nullopt, std::nullopt, false},
      {"already installed", [] { return DriverInstallOutcome{AlreadyInstalled{}}; }, "done", std::nullopt,
       std::nullopt, false},
      {"uninstalled", [] { return DriverInstallOutcome{Uninstalled{}}; }, "skipped", "uninstalled", std::nullopt,
       false},
      {"refused", [] { return DriverInstallOutcome{Refused{PackageStatus::Unsigned, false, std::nullopt}}; },
       "skipped", "unsigned", std::nullopt, false},
      {"cancelled", [] { return DriverInstallOutcome{Cancelled{}}; }, "failed", "cancelled", std::nullopt, true},
      {"helper missing", [] { return DriverInstallOutcome{HelperMissing{}}; }, "failed", "helper_missing",
       std::nullopt, true},
      {"failed", [] { return DriverInstallOutcome{Failed{5, "access denied"}}; }, "failed", "failed",
       "exit 5: access denied", true},
      {"install thread threw", []() -> DriverInstallOutcome { throw std::runtime_error("boom"); }, "failed", "failed",
       "exit -1: install thread panicked", true},
  };
  for (const auto& c : cases) {
    SetupCell state;
    auto engine = std::make_shared<ScriptedEngine>();
    engine->package.folder = "/opt/kavrel/drivers/KavrelMic";
    // Needed for the step to start as pending; with the default package it would be skipped as
    // "no_package" and the scripted outcome would not show.
    engine->package.status = PackageStatus::Installable;
    engine->installer = c.install;
    kavrel::testing::CapturedLog log(log::Level::info);
    run_setup(state, engine, false);
    const auto events = engine->events();
    EXPECT_EQ(step_of(events.front(), "driver")["state"], "pending") << c.name;
    // The run is over by now, so this searches the stored history. It shows that the step passed
    // through "active" even when the installer answered at once.
    EXPECT_TRUE(engine->wait_for([](const json::Value& e) { return step_of(e, "driver")["state"] == "active"; }))
        << c.name;
    const auto& last = events.back();
    const auto& step = step_of(last, "driver");
    EXPECT_EQ(step["state"], c.state) << c.name;
    EXPECT_EQ(step["detail"], c.detail ? json::Value(*c.detail) : json::Value()) << c.name;
    EXPECT_EQ(step["raw"], c.raw ? json::Value(*c.raw) : json::Value()) << c.name;
    EXPECT_EQ(last["phase"], "ready") << c.name;
    EXPECT_EQ(state.driver_declined.load(), c.declined) << c.name;
    EXPECT_TRUE(log.contains("[TTS] setup: driver outcome ")) << c.name;
    expect_increasing_sequence(events);
  }
}

TEST(VoiceOutSetupRun, AnInstallablePackageFindsNoHelperAndTheNextRunSkipsTheDriver) {
  SetupCell state;
  auto engine = std::make_shared<ScriptedEngine>();
  engine->package.folder = "/opt/kavrel/drivers/KavrelMic";
  // The installer is left at its default here, so driver::install runs on this package, and the
  // HelperMissing outcome comes from it and not from a script.
  engine->package.status = driver::PackageStatus::Installable;
  kavrel::testing::CapturedLog log(log::Level::info);
  run_setup(state, engine, false);
  auto last = engine->events().back();
  EXPECT_EQ(step_of(last, "driver")["state"], "failed");
  EXPECT_EQ(step_of(last, "driver")["detail"], "helper_missing");
  EXPECT_EQ(last["phase"], "ready");
  EXPECT_TRUE(log.contains("[TTS] setup: driver outcome HelperMissing"));

  // The same SetupCell goes into the second run, and with it driver_declined and the sequence
  // counter. Even with retry set the driver stays skipped: a retry lifts the stop after a failed
  // run, not the earlier driver outcome.
  run_setup(state, engine, true);
  const auto events = engine->events();
  expect_increasing_sequence(events);
  last = events.back();
  EXPECT_EQ(step_of(last, "driver")["state"], "skipped");
  EXPECT_EQ(step_of(last, "driver")["detail"], "declined_earlier");
  EXPECT_EQ(last["phase"], "ready");
}

// Where the voice model step is the Piper voice, the run asks for that resource and, the voice
// needing no synthesis runtime, for no runtime.
TEST(VoiceOutSetupRun, TheModelStepAsksForTheHostsVoiceResource) {
  SetupCell state;
  auto engine = std::make_shared<ScriptedEngine>();
  engine->missing = [] { return std::vector<std::string>{"model.onnx"}; };
  engine->runtime = [] { return true; };
  // Without a store the run fails before any transfer, yet the failure text begins with the
  // resource it asked for, so the id can be read back from `raw`.
  engine->model = "tts/piper-en-us-ljspeech";
  run_setup(state, engine, true);
  const auto failed = engine->events().back();
  EXPECT_EQ(step_of(failed, "runtime")["state"], "skipped");
  EXPECT_EQ(step_of(failed, "model")["raw"], "tts/piper-en-us-ljspeech: ResourceManager not initialized");
}

TEST(VoiceOutSetupRun, AfterAFailedRunOnlyARetryRunsItAgain) {
  SetupCell state;
  auto engine = std::make_shared<ScriptedEngine>();
  engine->missing = [] { return std::vector<std::string>{"llm.gguf"}; };  // and no resource store
  kavrel::testing::CapturedLog log(log::Level::info);
  run_setup(state, engine, false);
  auto failed = engine->events().back();
  EXPECT_EQ(failed["phase"], "failed");
  EXPECT_EQ(step_of(failed, "model")["state"], "failed");
  EXPECT_EQ(step_of(failed, "model")["detail"], "download_failed");
  EXPECT_EQ(step_of(failed, "model")["raw"], "tts/cosyvoice2-0_5b: ResourceManager not initialized");
  // The engine needs the model, so after the failed download its step is skipped as "blocked" and
  // no warm-up is requested. The run's error is the raw text of the step that failed, not the
  // detail of the blocked one.
  EXPECT_EQ(step_of(failed, "engine")["state"], "skipped");
  EXPECT_EQ(step_of(failed, "engine")["detail"], "blocked");
  EXPECT_EQ(failed["error"], "tts/cosyvoice2-0_5b: ResourceManager not initialized");
  EXPECT_EQ(engine->prewarms.load(), 0);
  EXPECT_TRUE(state.last_failed);

  // An automatic start only says how to run it again, with the state unchanged.
  const auto before = engine->events().size();
  // With last_failed set and retry false, the call sends the kept record once and ends: one event
  // with the next seq and otherwise the same content. The seq is taken out of both copies below so
  // that the rest can be compared as a whole.
  run_setup(state, engine, false);
  auto events = engine->events();
  ASSERT_EQ(events.size(), before + 1);
  auto repeated = events.back();
  EXPECT_EQ(repeated["seq"], failed["seq"].get<std::uint64_t>() + 1);
  repeated.erase("seq");
  failed.erase("seq");
  EXPECT_EQ(repeated, failed);
  EXPECT_TRUE(log.contains("[TTS] setup not re-run automatically after a failure; Retry re-runs it"));

  // The retry runs it, here to the same failure.
  run_setup(state, engine, true);
  events = engine->events();
  // events[before] is the repeated record, so the retry's own events begin at before + 1. More
  // than before + 2 in all means the retry sent at least two: a start with the old error cleared,
  // and an end.
  ASSERT_GT(events.size(), before + 2);
  EXPECT_EQ(events[before + 1]["phase"], "running");
  EXPECT_TRUE(events[before + 1]["error"].is_null());
  EXPECT_EQ(events.back()["phase"], "failed");
  expect_increasing_sequence(events);
}

// The downloads through the engine's own resource manager and the stand-in.
class VoiceOutSetupDownloads : public resources::testing::DownloadRoad {
 protected:
  void SetUp() override {
    DownloadRoad::SetUp();
    // A fatal failure in the base SetUp returns from that function only, so it has to be asked for
    // here; otherwise the lines below would use parts that may not have been set up.
    if (HasFatalFailure()) return;
    slot_ = std::make_shared<resources::ResourceManagerSlot>(resources::ManagerParts{core_, urls_, engine_, nullptr});
    host_ = std::make_shared<ScriptedEngine>();
    host_->store = std::make_shared<resources::AcquiringResourceManager>(slot_);
    // The loader's checks read the folders the manager installs into.
    host_->missing = [this] {
      // The model counts as missing until publish_model() has set model_dir_ and the file exists.
      // The disk is read at each call, so an install or a deletion during a run shows at the next
      // look.
      return model_dir_ && fs::exists(*model_dir_ / "llm.gguf") ? std::vector<std::string>{}
                                                                 : std::vector<std::string>{"llm.gguf"};
    };
    host_->runtime = [this] { return runtime_dir_ && fs::exists(*runtime_dir_ / "libmtmd.so"); };
    // Judges the folder it is handed, not runtime_dir_, so the answer is about the very path the
    // run asks for.
    host_->runtime_check = [](const fs::path& path) { return fs::exists(path / "libmtmd.so"); };
  }
  // Native code is installed only with the release key's signature.
  std::optional<crypto::PublicKey> signing_key() const override { return key_.public_key(); }
  void publish_runtime() {
    // The archive holds the file under "rt/", while the tests expect it directly in the installed
    // folder, so the leading folder must be dropped on install. The model's "m/" works the same
    // way.
    const auto bytes = resources::testing::zip_bytes({{"rt/libmtmd.so", runtime_bytes_}});
    auto entry = publish(std::string(kRuntimeResource), "llama-tts.zip", bytes, {},
                         resources::ResourceCategory::Runtime);
    entry.signature = key_.sign(bytes, true);
    // `entry` is a local copy, so signing it changes nothing in the core. The manifest is copied,
    // given the signed entry and set again; without this the core would go on using the entry as
    // publish() left it.
    auto manifest = *core_->manifest();
    manifest.resources[entry.id] = entry;
    core_->set_manifest(manifest);
    runtime_dir_ = core_->storage_layout(entry);
  }
  void publish_model() {
    const auto entry = publish(std::string(kModelResource), "cosyvoice2.zip",
                               resources::testing::zip_bytes({{"m/llm.gguf", model_bytes_}}, 1 << 22), {},
                               resources::ResourceCategory::Other);
    model_dir_ = core_->storage_layout(entry);
    // Kept because a run starts with the built-in kModelBytes and takes up the published size
    // later; the progress test needs the published one to place its stall and to recognise real
    // progress.
    model_size_ = entry.size_bytes;
  }

  resources::testing::KeyPair key_;
  std::shared_ptr<resources::ResourceManagerSlot> slot_;
  std::shared_ptr<ScriptedEngine> host_;
  // Empty until the matching publish call, or until a test points runtime_dir_ at a folder of its
  // own. The scripted checks take empty as "missing".
  std::optional<fs::path> runtime_dir_, model_dir_;
  std::uint64_t model_size_ = 0;
  // 64 << 10 is 65,536 bytes for the runtime, and 1 << 20 is 1,048,576 for the model. Both are
  // kept so that the installed files can be compared with them byte by byte.
  const std::string runtime_bytes_ = resources::testing::noise(64 << 10);
  const std::string model_bytes_ = resources::testing::noise(1 << 20);
  SetupCell state_;
};

TEST_F(VoiceOutSetupDownloads, BothDownloadsInstallWhatTheEngineLoadsAndTheRunIsReady) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  publish_runtime();
  publish_model();
  kavrel::testing::CapturedLog log(log::Level::info);
  run_setup(state_, host_, false);

  // The comparison sits inside EXPECT_TRUE, so a mismatch does not print the binary contents, up
  // to a megabyte, into the test output.
  EXPECT_TRUE(resources::testing::slurp(*runtime_dir_ / "libmtmd.so") == runtime_bytes_);
  EXPECT_TRUE(resources::testing::slurp(*model_dir_ / "llm.gguf") == model_bytes_);
  const auto events = host_->events();
  expect_increasing_sequence(events);
  const auto& started = events.front();
  EXPECT_EQ(step_of(started, "runtime")["state"], "pending");
  // At the start the totals are the set-up's own expected sizes, not those of the small archives
  // served here.
  EXPECT_EQ(step_of(started, "runtime")["total_bytes"], kRuntimeBytes);
  EXPECT_EQ(step_of(started, "model")["total_bytes"], kModelBytes);
  // The runtime comes first, and each step is active while it downloads.
  std::vector<std::string> order;
  // An id is added only when it differs from the last one, so the many progress events of one step
  // make a single entry. A step that became active again later would add another and fail the
  // comparison, as in runtime, model, runtime, engine.
  for (const auto& e : events)
    for (const char* id : {"runtime", "model", "engine"})
      if (step_of(e, id)["state"] == "active" && (order.empty() || order.back() != id)) order.emplace_back(id);
  EXPECT_EQ(order, (std::vector<std::string>{"runtime", "model", "engine"}));
  const auto& last = events.back();
  EXPECT_EQ(last["phase"], "ready");
  EXPECT_EQ(last["overall"], 100.0);
  for (const char* id : {"runtime", "model"}) {
    const auto& s = step_of(last, id);
    EXPECT_EQ(s["state"], "done") << id;
    EXPECT_EQ(s["done_bytes"], s["total_bytes"]) << id;
    EXPECT_EQ(s["speed_bps"], 0) << id;
    EXPECT_TRUE(s["detail"].is_null()) << id;
  }
  EXPECT_EQ(host_->prewarms.load(), 1);
  // One entry for each archive, so neither was fetched twice.
  EXPECT_EQ(files_->log().size(), 2u);
}

TEST_F(VoiceOutSetupDownloads, AModelDownloadShowsItsBytesInTheStepAndTheOverall) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  // The runtime is put in place by hand, so its step is skipped and its weight drops out of the
  // overall computed below.
  runtime_dir_ = dir_ / "runtime-present";
  resources::testing::put(*runtime_dir_ / "libmtmd.so", "lib");
  publish_model();
  // The transfer holds still halfway, long enough to be seen.
  files_->push("cosyvoice2.zip", devcloud::downloads::Step{.stall_after = model_size_ / 2, .stall_for = 1500ms});
  std::optional<json::Value> seen;
  // run_setup blocks until the run ends, so it gets a thread of its own while this one watches the
  // events.
  auto running = std::async(std::launch::async, [&] { run_setup(state_, host_, false); });
  // Asking for bytes above 0 and for the published total leaves out the early events, which may
  // still carry the expected kModelBytes.
  seen = host_->wait_for([&](const json::Value& e) {
    const auto& m = step_of(e, "model");
    return m["state"] == "active" && m["done_bytes"].get<std::uint64_t>() > 0 &&
           m["total_bytes"].get<std::uint64_t>() == model_size_;
  });
  // Joined before the checks, so that the run has ended whatever they find and the last event read
  // below is final.
  running.get();
  ASSERT_TRUE(seen) << "no progress was published";
  const auto& m = step_of(*seen, "model");
  EXPECT_EQ(step_of(*seen, "runtime")["state"], "skipped");
  const double done = m["done_bytes"].get<double>(), total = m["total_bytes"].get<double>();
  EXPECT_LE(done, total);
  // The model weighs 79 and the engine 10; the skipped runtime and driver do not count. Halfway
  // gives 79 * 0.5 / 89 * 100, about 44.38, and a full download about 88.8, the rest being the
  // engine's.
  EXPECT_NEAR((*seen)["overall"].get<double>(), 79.0 * done / total / (79.0 + 10.0) * 100.0, 1e-3);
  EXPECT_EQ(host_->events().back()["phase"], "ready");
}

TEST_F(VoiceOutSetupDownloads, AModelThatIsNotPublishedFailsTheRunAndBlocksTheEngine) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  // Only the runtime is published, so the first download succeeds and the second fails: the
  // runtime step keeps its "done", yet the run as a whole is failed.
  publish_runtime();
  kavrel::testing::CapturedLog log(log::Level::info);
  run_setup(state_, host_, false);
  const auto last = host_->events().back();
  EXPECT_EQ(step_of(last, "runtime")["state"], "done");
  const auto& model = step_of(last, "model");
  EXPECT_EQ(model["state"], "failed");
  EXPECT_EQ(model["detail"], "not_published");
  // The id stands there twice because the run puts it before the message, and the manifest error
  // already names it in its own text.
  EXPECT_EQ(model["raw"], "tts/cosyvoice2-0_5b: Resource tts/cosyvoice2-0_5b not found in manifest");
  EXPECT_EQ(model["speed_bps"], 0);
  EXPECT_EQ(step_of(last, "engine")["state"], "skipped");
  EXPECT_EQ(step_of(last, "engine")["detail"], "blocked");
  EXPECT_EQ(last["phase"], "failed");
  EXPECT_EQ(last["error"], model["raw"]);
  EXPECT_EQ(host_->prewarms.load(), 0);
  EXPECT_TRUE(log.contains("[TTS] setup: tts/cosyvoice2-0_5b failed: tts/cosyvoice2-0_5b: Resource"));
  EXPECT_TRUE(log.contains("[TTS] setup finished: Failed overall="));
}

// The data folder deleted after the run looked and found the voice model there (here as the engine
// warms up): the run does not end ready with the model gone; it fetches the model again first.
TEST_F(VoiceOutSetupDownloads, AModelGoneAfterTheRunLookedIsFetchedAgainBeforeTheRunIsReady) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  runtime_dir_ = dir_ / "runtime-present";
  resources::testing::put(*runtime_dir_ / "libmtmd.so", "lib");
  publish_model();
  run_setup(state_, host_, false);
  ASSERT_EQ(host_->events().back()["phase"], "ready");
  ASSERT_TRUE(fs::exists(*model_dir_ / "llm.gguf"));

  // The next run finds nothing missing; the model's folder goes as the engine is asked to warm up.
  const auto before = host_->events().size();
  // The count is 1 only during the second request, the first one of the second run. The request
  // made after the model is fetched again sees 2 and leaves the new folder alone; without this
  // condition each warm-up would delete the model.
  host_->on_prewarm = [this] {
    if (host_->prewarms.load() == 1) fs::remove_all(*model_dir_);
  };
  kavrel::testing::CapturedLog log(log::Level::info);
  run_setup(state_, host_, false);
  const auto events = host_->events();
  ASSERT_GT(events.size(), before);
  // events[before] is the second run's first event. "skipped" shows that the model was still there
  // when the run first looked, so the later fetch must come from another look.
  EXPECT_EQ(step_of(events[before], "model")["state"], "skipped");
  const auto& last = events.back();
  EXPECT_EQ(last["phase"], "ready") << last.dump();
  EXPECT_EQ(step_of(last, "model")["state"], "done");
  EXPECT_TRUE(resources::testing::slurp(*model_dir_ / "llm.gguf") == model_bytes_);
  EXPECT_EQ(files_->log().size(), 2u) << "the model was fetched again";
  // One request from the first run and two from the second: the one during which the folder went,
  // and another once the model was back.
  EXPECT_EQ(host_->prewarms.load(), 3);
  EXPECT_TRUE(log.contains("[TTS] setup: tts/cosyvoice2-0_5b missing since the set-up looked; fetching it again"));
  // Ready was said once, at the end, with the model in place.
  for (std::size_t i = before; i + 1 < events.size(); ++i) EXPECT_NE(events[i]["phase"], "ready") << i;
}

// A store whose record of a resource walks through scripted states, one per look.
class ScriptedStore final : public resources::UnavailableResourceManager {
 public:
  // Needs at least one state, because is_ready() works from the last index of the list.
  explicit ScriptedStore(std::vector<resources::ResourceState> states) : states_(std::move(states)) {}
  boost::asio::awaitable<std::optional<resources::ResourceState>> is_ready(std::string) override {
    std::lock_guard hold(m_);
    // With six states, looks 0 to 5 walk through them and min() then holds the index at 5, so the
    // last state repeats however often the watcher looks. No co_await follows the lock, so it is
    // not held across a suspension.
    const auto at = std::min(looks_++, states_.size() - 1);
    co_return states_[at];
  }
  std::size_t looks() const {
    std::lock_guard hold(m_);
    return looks_;
  }

 private:
  mutable std::mutex m_;
  std::vector<resources::ResourceState> states_;
  std::size_t looks_ = 0;
};

TEST(VoiceOutSetupProgress, TheWatcherCopiesEachNewProgressAndTheStartOfVerification) {
  using K = resources::ResourceState::Kind;
  const auto downloading = [](std::uint64_t done, std::uint64_t total, std::uint64_t speed) {
    resources::ResourceState s{K::Downloading, 0.0};
    s.downloaded_bytes = done;
    s.total_bytes = total;
    s.speed_bps = speed;
    return s;
  };
  auto store = std::make_shared<ScriptedStore>(std::vector<resources::ResourceState>{
      {K::Queued, 0.0}, downloading(100, 1000, 50), downloading(100, 1000, 50),  // unchanged: no publication
      downloading(400, 0, 80),                                                     // no total: the old one stays
      {K::Verifying, 0.0}, {K::Verifying, 0.5}});
  auto engine = std::make_shared<ScriptedEngine>();
  engine->store = store;
  SetupCell state;
  state.record.steps = initial_steps(kModelMissing, false, 0, "no_package", false);
  // The "stale" detail is there to be cleared: the first expected event has a null detail, so the
  // watcher must remove what an earlier stage left behind.
  set_step(state, StepId::Models, StepState::Active, "stale");
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto watching = rt().spawn(watch_download(state, engine, StepId::Models, std::string(kModelResource), stop, 1ms));
  // Every scripted state has been looked at, and then some.
  const auto until = std::chrono::steady_clock::now() + devcloud::testing::kWait;
  while (store->looks() < 8 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  // Eight looks at six states mean that the whole script has been seen and its last state
  // repeated, so the stop cannot cut it short. If the wait timed out instead, the stop still ends
  // the watcher and the missing events fail the comparison below.
  stop->store(true);
  ASSERT_TRUE(watching.join());

  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, json::Value>> seen;
  for (const auto& e : engine->events()) {
    const auto& m = step_of(e, "model");
    seen.emplace_back(m["done_bytes"].get<std::uint64_t>(), m["total_bytes"].get<std::uint64_t>(),
                      m["speed_bps"].get<std::uint64_t>(), m["detail"]);
  }
  // Six states give three events. Queued and the repeated 100 of 1000 publish nothing; 400 with a
  // total of 0 keeps the known 1000; the first Verifying fills the bytes to 1000 and sets the
  // speed to 0, and the second, though its progress moved to 0.5, adds nothing.
  const decltype(seen) expected{{100, 1000, 50, nullptr}, {400, 1000, 80, nullptr}, {1000, 1000, 0, "verifying"}};
  EXPECT_EQ(seen, expected);
  expect_increasing_sequence(engine->events());
}

TEST(VoiceOutSetupFailures, EachAcquisitionErrorHasItsKind) {
  using resources::AcquireError;
  // Both manifest errors share "not_published", timeout and incomplete have kinds of their own,
  // and the rest, from an HTTP error to a full disk, fall together as "download_failed". The kind
  // becomes the step's detail, while the full text goes to its raw.
  const std::pair<AcquireError, std::string_view> cases[] = {
      {AcquireError::manifest_not_available(), "not_published"},
      {AcquireError::not_in_manifest("tts/x"), "not_published"},
      {AcquireError::timeout("tts/x", 3600, "Downloading 4%"), "timeout"},
      {AcquireError::download_failed("tts/x", "HTTP 500", true), "download_failed"},
      {AcquireError::incomplete("tts/x", "/store/tts/x"), "incomplete"},
      {AcquireError::not_initialized(), "download_failed"},
      {AcquireError::already_acquiring("tts/x"), "download_failed"},
      {AcquireError::resource("tts/x", "disk full"), "download_failed"},
  };
  for (const auto& [error, kind] : cases) EXPECT_EQ(failure_kind(error), kind) << error.fmt();
}

}  // namespace
}  // namespace kavrel::tts::setup
