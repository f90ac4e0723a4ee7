// The voice-out set-up run against a scripted engine: what it plans from the
// engine's status replies, the progress of a download as it is sampled, a
// failed download, every outcome of the cable's installation and what a
// declined one means for the next run, the engine step, and the rules about
// when a run starts at all.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/engine_client/engine_ops.h"
#include "client/voice_out/setup.h"
#include "client/voice_out/status.h"
#include "core/runtime/notify.h"
#include "core/runtime/runtime.h"

namespace kavrel::client::voice_out {
namespace {

using json::Value;
using namespace std::chrono_literals;
using engine_client::OpResult;
// (a fixture's own Setup is GoogleTest's misspelling guard)
using VoiceSetup = voice_out::Setup;

// Answers each operation from a table; "resource.acquire" of an id in `held` waits for `release`.
// A successful "resource.acquire" installs its id: the "missing" lists of later "tts.status"
// replies leave it out until remove_files() takes it away again (the data folder deleted).
class ScriptedSetupEngine : public engine_client::EngineOps {
 public:
  boost::asio::awaitable<OpResult> call(std::string op, Value args) override {
    std::string id = args.contains("resource_id") ? args["resource_id"].get<std::string>() : "";
    const std::string call = op + (id.empty() ? "" : " " + id);
    bool hold = false;
    std::function<void()> hook;
    {
      std::lock_guard g(m);
      calls.push_back(call);
      hold = op == "resource.acquire" && held.contains(id);
      if (auto h = on_call.find(call); h != on_call.end()) {
        hook = std::move(h->second);
        on_call.erase(h);
      }
    }
    cv.notify_all();
    if (hook) hook();
    if (hold) co_await release.notified();
    std::lock_guard g(m);
    if (auto f = failures.find(call); f != failures.end()) co_return std::unexpected(f->second);
    if (op == "resource.state") co_return state_reply;
    if (op == "tts.status") {
      const bool fail = !status_fails.empty() && status_fails.front();
      if (!status_fails.empty()) status_fails.erase(status_fails.begin());
      if (fail) co_return std::unexpected(ops::OpError::engine("busy"));
      if (!statuses.empty()) {
        Value next = without_installed(statuses.front());
        if (statuses.size() > 1) statuses.erase(statuses.begin());
        co_return next;
      }
    }
    if (op == "resource.acquire" && acquire_installs) installed.insert(id);
    if (auto r = replies.find(op); r != replies.end()) co_return r->second;
    co_return Value::object();
  }

  int count(const std::string& call) {
    std::lock_guard g(m);
    return static_cast<int>(std::ranges::count(calls, call));
  }
  // The files the engine would say are missing now.
  std::vector<std::string> missing_files() {
    std::lock_guard g(m);
    std::vector<std::string> out;
    if (statuses.empty()) return out;
    for (const auto& id : without_installed(statuses.front()).value("missing", Value::array()))
      if (id.is_string()) out.push_back(id.get<std::string>());
    return out;
  }
  void remove_files(const std::string& id) {
    std::lock_guard g(m);
    installed.erase(id);
  }

  // Waits until `call` has been made more than `before` times.
  bool wait_call(const std::string& call, int before = 0) {
    std::unique_lock g(m);
    return cv.wait_for(g, 20s, [&] { return std::ranges::count(calls, call) > before; });
  }
  void set_state_reply(Value v) {
    std::lock_guard g(m);
    state_reply = std::move(v);
  }

  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> calls;
  std::map<std::string, Value> replies;
  std::vector<Value> statuses;  // "tts.status" replies in turn (the last one stays)
  std::vector<bool> status_fails;  // whether each "tts.status" in turn fails (none left: it answers)
  std::map<std::string, ops::OpError> failures;
  std::map<std::string, std::function<void()>> on_call;  // run once as that call is made
  std::set<std::string> held;
  std::set<std::string> installed;
  bool acquire_installs = true;  // false: a download "succeeds" and leaves its files missing
  runtime::Notify release;
  Value state_reply = Value::object();

 private:
  Value without_installed(Value status) const {
    if (!status.is_object() || !status.contains("missing") || !status["missing"].is_array()) return status;
    Value kept = Value::array();
    for (const auto& id : status["missing"])
      if (!id.is_string() || !installed.contains(id.get<std::string>())) kept.push_back(id);
    status["missing"] = std::move(kept);
    return status;
  }
};

// Every "voice-out-setup" payload, in order.
struct Events {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Value> payloads;
  Emit emit() {
    return [this](std::string_view name, const Value& payload) {
      if (name != "voice-out-setup") return;
      std::lock_guard g(m);
      payloads.push_back(payload);
      cv.notify_all();
    };
  }
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock g(m);
    return cv.wait_for(g, 20s, [&] {
      for (const auto& p : payloads)
        if (pred(p)) return true;
      return false;
    });
  }
  std::vector<Value> all() {
    std::lock_guard g(m);
    return payloads;
  }
};

Value installable() { return Value{{"installed", false}, {"verdict", {{"verdict", "installable"}}}}; }
Value cable_installed() {
  return Value{{"installed", true}, {"verdict", {{"verdict", "refused"}, {"reason", "no_package"}}}};
}

Value step_of(const Value& doc, std::string_view id) {
  for (const auto& s : doc["steps"])
    if (s["id"] == id) return s;
  return nullptr;
}

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime::RuntimeOptions o;
    o.name = "setup-test";
    o.worker_threads = 2;
    rt_ = std::move(runtime::Runtime::create(o).value());
    engine_->replies["voice.driver_status"] = cable_installed();
  }
  void TearDown() override {
    EXPECT_TRUE(finished());  // no run is left behind
  }

  SetupCtx ctx() {
    return SetupCtx{engine_, events_.emit(), [this] { return enabled_.load(); }, [this] { return session_.load(); },
                    gate_};
  }
  void start(bool retry = false) { VoiceSetup::start(setup_, ctx(), retry, *rt_); }
  bool finished() {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (setup_->running()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  Value run(bool retry = false) {
    start(retry);
    EXPECT_TRUE(finished());
    return status_doc(setup_->snapshot());
  }

  std::shared_ptr<ScriptedSetupEngine> engine_ = std::make_shared<ScriptedSetupEngine>();
  Events events_;
  std::atomic<bool> enabled_{true};
  std::atomic<bool> session_{false};
  std::shared_ptr<EngineGate> gate_ = std::make_shared<EngineGate>();
  std::shared_ptr<VoiceSetup> setup_ = std::make_shared<VoiceSetup>();
  std::unique_ptr<runtime::Runtime> rt_;
};

TEST_F(SetupTest, NothingMissingWithTheCableLoadedIsReadyAtOnce) {
  const Value doc = run();
  EXPECT_EQ(doc["phase"], "ready");
  EXPECT_EQ(doc["overall"], 100.0);
  EXPECT_EQ(doc["error"], nullptr);
  std::vector<std::pair<std::string, Value>> steps;
  for (const auto& s : doc["steps"]) steps.emplace_back(s["state"].get<std::string>(), s["detail"]);
  const std::vector<std::pair<std::string, Value>> want{
      {"skipped", nullptr}, {"skipped", nullptr}, {"skipped", "already_installed"}, {"done", nullptr}};
  EXPECT_EQ(steps, want);
  EXPECT_EQ(engine_->count("tts.set_residency"), 1);
  EXPECT_EQ(engine_->count("voice.install_driver"), 0);

  // The document is exactly the event's payload, and publications count up from 1.
  const auto published = events_.all();
  ASSERT_FALSE(published.empty());
  EXPECT_EQ(published.back(), doc);
  for (std::size_t i = 0; i < published.size(); ++i) EXPECT_EQ(published[i]["seq"], i + 1);
}

TEST_F(SetupTest, ADownloadShowsItsSampledProgressThenVerifyingThenDone) {
  engine_->statuses = {Value{{"missing", {"cosy/model", 7}}}};
  engine_->held = {"cosy/model"};
  engine_->set_state_reply(
      Value{{"state", "downloading"}, {"progress", 0.5}, {"speed_bps", 300}, {"downloaded_bytes", 500},
            {"total_bytes", 1000}});
  start();
  ASSERT_TRUE(events_.wait([](const Value& d) { return step_of(d, "models")["done_bytes"] == 500; }));
  Value sampled;
  for (const auto& d : events_.all())
    if (step_of(d, "models")["done_bytes"] == 500) sampled = d;
  EXPECT_EQ(step_of(sampled, "models")["total_bytes"], 1000);  // the engine's size replaces the estimate
  EXPECT_EQ(step_of(sampled, "models")["speed_bps"], 300);
  EXPECT_EQ(step_of(sampled, "runtime")["state"], "skipped");
  // Half the models' weight of the models and engine steps (79 + 10).
  EXPECT_NEAR(sampled["overall"].get<double>(), 79 * 0.5 / 89 * 100, 0.01);

  engine_->set_state_reply(Value{{"state", "verifying"}, {"progress", 1.0}});
  ASSERT_TRUE(events_.wait([](const Value& d) { return step_of(d, "models")["detail"] == "verifying"; }));
  engine_->release.notify_one();
  ASSERT_TRUE(finished());
  const Value doc = status_doc(setup_->snapshot());
  EXPECT_EQ(doc["phase"], "ready");
  EXPECT_EQ(step_of(doc, "models")["state"], "done");
  EXPECT_EQ(step_of(doc, "models")["done_bytes"], 1000);
  EXPECT_EQ(step_of(doc, "models")["detail"], nullptr);
  EXPECT_EQ(step_of(doc, "models")["speed_bps"], 0);
}

TEST_F(SetupTest, TheFirstFailedDownloadEndsTheRunFailedAndBlocksTheEngine) {
  engine_->statuses = {Value{{"missing", {"runtime/llama", "runtime/onnx", "cosy/model"}}}};
  engine_->failures.emplace("resource.acquire runtime/llama",
                            ops::OpError::engine("disk full").with_detail(Value{{"ui_token", "no_space"}}));
  const Value doc = run();
  EXPECT_EQ(doc["phase"], "failed");
  EXPECT_EQ(doc["error"], "runtime/llama: disk full");
  const Value runtime = step_of(doc, "runtime");
  EXPECT_EQ(runtime["state"], "failed");
  EXPECT_EQ(runtime["detail"], "no_space");
  EXPECT_EQ(runtime["raw"], "runtime/llama: disk full");
  EXPECT_EQ(step_of(doc, "models")["state"], "pending");
  EXPECT_EQ(step_of(doc, "engine")["state"], "skipped");
  EXPECT_EQ(step_of(doc, "engine")["detail"], "blocked");
  EXPECT_EQ(engine_->count("resource.acquire runtime/onnx"), 0);
  EXPECT_EQ(engine_->count("resource.acquire cosy/model"), 0);
  EXPECT_EQ(engine_->count("tts.set_residency"), 0);

  // After a failure only a retry runs again; any other start republishes the failed state.
  const auto seq = doc["seq"].get<std::uint64_t>();
  const Value again = run();
  EXPECT_EQ(again["phase"], "failed");
  EXPECT_EQ(again["seq"], seq + 1);
  EXPECT_EQ(engine_->count("tts.status"), 1);
  engine_->failures.clear();
  EXPECT_EQ(run(/*retry=*/true)["phase"], "ready");
}

TEST_F(SetupTest, EachOutcomeOfTheCablesInstallationMarksOnlyTheDriverStep) {
  struct Row {
    const char* name;
    std::optional<Value> reply;  // none: the engine call fails
    const char* state;
    Value detail;
    Value raw;
    bool declined;
  };
  const std::vector<Row> rows{
      {"installed", Value{{"outcome", "installed"}}, "done", nullptr, nullptr, false},
      {"already there", Value{{"outcome", "already_installed"}}, "done", nullptr, nullptr, false},
      {"refused", Value{{"outcome", "refused"}, {"reason", "no_sound_server"}}, "skipped", "no_sound_server", nullptr,
       false},
      {"refused, no reason", Value{{"outcome", "refused"}}, "skipped", "no_package", nullptr, false},
      {"uninstalled", Value{{"outcome", "uninstalled"}}, "skipped", "uninstalled", nullptr, false},
      {"cancelled", Value{{"outcome", "cancelled"}}, "failed", "cancelled", nullptr, true},
      {"helper missing", Value{{"outcome", "helper_missing"}}, "failed", "helper_missing", nullptr, true},
      {"unknown outcome", Value{{"outcome", "exploded"}, {"code", 5}}, "failed", "failed", "exit 5: ", true},
      {"huge code", Value{{"outcome", "failed"}, {"code", 18446744073709551615ULL}, {"detail", "x"}}, "failed",
       "failed", "exit -1: x", true},
      {"call failed", std::nullopt, "failed", "failed", "exit -1: no sound server", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    setup_ = std::make_shared<VoiceSetup>();
    engine_->replies["voice.driver_status"] = installable();
    engine_->failures.clear();
    if (row.reply) {
      engine_->replies["voice.install_driver"] = *row.reply;
    } else {
      engine_->failures.emplace("voice.install_driver", ops::OpError::engine("no sound server"));
    }
    const Value doc = run();
    EXPECT_EQ(doc["phase"], "ready");  // the cable never fails the set-up
    const Value driver = step_of(doc, "driver");
    EXPECT_EQ(driver["state"], row.state);
    EXPECT_EQ(driver["detail"], row.detail);
    EXPECT_EQ(driver["raw"], row.raw);
    EXPECT_EQ(setup_->driver_declined(), row.declined);
  }
}

TEST_F(SetupTest, ADeclinedCableIsNotOfferedAgainUntilARetry) {
  engine_->replies["voice.driver_status"] = installable();
  engine_->replies["voice.install_driver"] = Value{{"outcome", "cancelled"}};
  ASSERT_EQ(step_of(run(), "driver")["state"], "failed");
  const Value later = run();
  EXPECT_EQ(step_of(later, "driver")["state"], "skipped");
  EXPECT_EQ(step_of(later, "driver")["detail"], "declined_earlier");
  EXPECT_EQ(engine_->count("voice.install_driver"), 1);

  engine_->replies["voice.install_driver"] = Value{{"outcome", "installed"}};
  EXPECT_EQ(step_of(run(/*retry=*/true), "driver")["state"], "done");
  EXPECT_EQ(engine_->count("voice.install_driver"), 2);
}

TEST_F(SetupTest, TheCableStatusFailingSkipsTheDriverStep) {
  engine_->failures.emplace("voice.driver_status", ops::OpError::engine("gone"));
  const Value driver = step_of(run(), "driver");
  EXPECT_EQ(driver["state"], "skipped");
  EXPECT_EQ(driver["detail"], "no_package");
}

TEST_F(SetupTest, DuringASessionTheEngineStepWaitsForTheEngineToLoad) {
  struct Row {
    const char* name;
    std::vector<Value> statuses;  // after the first, which the run's start reads
    bool enabled_during_wait;
    const char* state;
    Value detail;
    Value error;
    std::chrono::milliseconds limit = VoiceSetup::kEngineReadyLimit;
  };
  const std::vector<Row> rows{
      {"warm", {Value{{"state", "loading"}}, Value{{"state", "warm"}}}, true, "done", nullptr, nullptr},
      {"failed", {Value{{"state", "failed"}}}, true, "failed", "engine_failed", "voice engine failed to load"},
      {"switched off", {Value{{"state", "loading"}}}, false, "skipped", "disabled", nullptr},
      // A short wait: a few checks, not two minutes.
      {"never ready", {Value{{"state", "loading"}}}, true, "failed", "timeout",
       "voice engine did not become ready in time", std::chrono::milliseconds(1200)},
  };
  session_ = true;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    setup_ = std::make_shared<VoiceSetup>(row.limit);
    enabled_ = true;
    engine_->statuses = {Value::object()};
    engine_->statuses.insert(engine_->statuses.end(), row.statuses.begin(), row.statuses.end());
    const int residency_before = engine_->count("tts.set_residency");
    start();
    if (!row.enabled_during_wait) {
      ASSERT_TRUE(engine_->wait_call("tts.set_residency", residency_before));
      enabled_ = false;
    }
    ASSERT_TRUE(finished());
    const Value doc = status_doc(setup_->snapshot());
    EXPECT_EQ(step_of(doc, "engine")["state"], row.state);
    EXPECT_EQ(step_of(doc, "engine")["detail"], row.detail);
    EXPECT_EQ(doc["error"], row.error);
    EXPECT_EQ(doc["phase"], row.error.is_null() ? "ready" : "failed");
    EXPECT_EQ(engine_->count("tts.set_residency"), residency_before + 1);
  }
}

TEST_F(SetupTest, VoiceOutSwitchedOffSkipsTheEngineStepWithoutAskingTheEngine) {
  enabled_ = false;
  const Value doc = run();
  EXPECT_EQ(step_of(doc, "engine")["state"], "skipped");
  EXPECT_EQ(step_of(doc, "engine")["detail"], "disabled");
  EXPECT_EQ(doc["phase"], "ready");
  EXPECT_EQ(engine_->count("tts.set_residency"), 0);
}

TEST_F(SetupTest, ASecondStartWhileARunIsActiveDoesNothing) {
  engine_->statuses = {Value{{"missing", {"cosy/model"}}}};
  engine_->held = {"cosy/model"};
  start();
  ASSERT_TRUE(engine_->wait_call("resource.acquire cosy/model"));
  start();
  start(/*retry=*/true);
  engine_->release.notify_one();
  ASSERT_TRUE(finished());
  EXPECT_EQ(engine_->count("voice.driver_status"), 1);
  EXPECT_EQ(engine_->count("resource.acquire cosy/model"), 1);
}

TEST_F(SetupTest, EnsureStartedRunsOnlyWhenOnNotRunningAndFilesAreMissing) {
  auto ensure = [&] { rt_->block_on(VoiceSetup::ensure_started(setup_, ctx(), *rt_)); };
  // Nothing missing: no run.
  ensure();
  EXPECT_FALSE(setup_->attempted());
  // Files missing but voice out off: no run, and no engine question either.
  engine_->statuses = {Value{{"missing", {"cosy/model"}}}};
  enabled_ = false;
  const int asked = engine_->count("tts.status");
  ensure();
  EXPECT_EQ(engine_->count("tts.status"), asked);
  // On and missing: one run; after it, none while nothing is missing.
  enabled_ = true;
  ensure();
  ASSERT_TRUE(finished());
  EXPECT_TRUE(setup_->attempted());
  EXPECT_EQ(engine_->count("resource.acquire cosy/model"), 1);
  engine_->statuses = {Value::object()};
  ensure();
  ASSERT_TRUE(finished());
  EXPECT_EQ(engine_->count("resource.acquire cosy/model"), 1);
  // The files gone since (the data folder deleted): voice output sets its voice up again.
  engine_->remove_files("cosy/model");
  engine_->statuses = {Value{{"missing", {"cosy/model"}}}};
  ensure();
  ASSERT_TRUE(finished());
  EXPECT_EQ(engine_->count("resource.acquire cosy/model"), 2);
}

// The data folder deleted while voice output is on: the files the panel's check found missing
// are not all there when the set-up looks, or go while it runs. However that falls, no published
// state says ready while the engine would list a file as missing: the files are set up, or the
// run fails and says which step and why.
TEST_F(SetupTest, FilesGoneBetweenTheCheckAndTheSetUpAreSetUpNeverReportedReady) {
  const std::string voice(kPiperVoiceId);
  const Value gone{{"missing", {voice}}};
  const Value all_there{{"missing", Value::array()}};
  struct Row {
    const char* name;
    std::vector<Value> statuses;     // the panel's check first
    std::vector<bool> status_fails;  // the panel's check first
    const char* removed_at;          // the call as which the voice's files go again (none: "")
    bool acquire_installs;
    const char* phase;
    int acquires;
    Value failed_step;  // {id, detail} of the failed step, or null
    const char* error;  // part of the run's error ("": none)
  };
  const std::vector<Row> rows{
      {"the run's own check fails once", {gone}, {false, true}, "", true, "ready", 1, nullptr, ""},
      {"the run's checks keep failing", {gone}, {false, true, true, true}, "", true, "failed", 0,
       Value{{"id", "models"}, {"detail", "unchecked"}}, "the voice files could not be checked: busy"},
      {"back for a moment as the run looked", {gone, all_there, gone}, {}, "", true, "ready", 1, nullptr, ""},
      {"gone again as the engine was switched", {gone}, {}, "tts.set_residency", true, "ready", 2, nullptr, ""},
      {"the download leaves them missing", {gone}, {}, "", false, "failed", 2,
       Value{{"id", "models"}, {"detail", "incomplete"}}, "still missing after the set-up: tts/piper-en-us-ljspeech"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    engine_ = std::make_shared<ScriptedSetupEngine>();
    engine_->replies["voice.driver_status"] = cable_installed();
    engine_->statuses = row.statuses;
    engine_->status_fails = row.status_fails;
    engine_->acquire_installs = row.acquire_installs;
    if (*row.removed_at != '\0') {
      // The first download installs the voice; its files go again as the engine is switched.
      engine_->on_call[row.removed_at] = [engine = engine_.get(), voice] { engine->remove_files(voice); };
    }
    setup_ = std::make_shared<VoiceSetup>();
    // Each published state beside the files the engine would list as missing as it went out.
    std::mutex m;
    std::vector<std::pair<Value, std::vector<std::string>>> published;
    SetupCtx context = ctx();
    context.emit = [&, engine = engine_](std::string_view name, const Value& payload) {
      if (name != "voice-out-setup") return;
      auto missing = engine->missing_files();
      std::lock_guard g(m);
      published.emplace_back(payload, std::move(missing));
    };
    rt_->block_on(VoiceSetup::ensure_started(setup_, context, *rt_));
    ASSERT_TRUE(finished());
    ASSERT_TRUE(setup_->attempted()) << "the panel's check found the files missing";

    const Value doc = status_doc(setup_->snapshot());
    EXPECT_EQ(doc["phase"], row.phase) << doc.dump();
    EXPECT_EQ(engine_->count("resource.acquire " + voice), row.acquires);
    Value failed = nullptr;
    for (const auto& s : doc["steps"])
      if (s["state"] == "failed") failed = Value{{"id", s["id"]}, {"detail", s["detail"]}};
    EXPECT_EQ(failed, row.failed_step) << doc.dump();
    if (*row.error == '\0') {
      EXPECT_EQ(doc["error"], nullptr);
    } else {
      EXPECT_NE(doc.value("error", Value("")).dump().find(row.error), std::string::npos) << doc.dump();
    }
    std::lock_guard g(m);
    ASSERT_FALSE(published.empty());
    EXPECT_EQ(published.back().first, doc);
    for (const auto& [payload, missing] : published) {
      if (payload["phase"] == "ready") {
        EXPECT_TRUE(missing.empty()) << "ready with files missing: " << payload.dump();
      }
    }
  }
}

TEST(SetupPlan, ReadsTheEnginesRepliesAndWeighsTheSteps) {
  const MissingIds missing = MissingIds::from_status(Value{{"missing", {"runtime/a", "b", 3, "runtime/c"}}});
  EXPECT_EQ(missing.runtime, (std::vector<std::string>{"runtime/a", "runtime/c"}));
  EXPECT_EQ(missing.models, (std::vector<std::string>{"b"}));
  EXPECT_TRUE(MissingIds::from_status(Value{{"missing", "x"}}).empty());

  EXPECT_EQ(Driver::from_status(installable()).reason, std::nullopt);
  EXPECT_EQ(Driver::from_status(Value{{"verdict", {{"verdict", "refused"}, {"reason", "no_sound_server"}}}}).reason,
            "no_sound_server");
  EXPECT_EQ(Driver::from_status(Value::object()).reason, "no_package");
  EXPECT_TRUE(Driver::from_status(cable_installed()).installed);

  auto steps = setup::plan(missing, Driver{false, std::nullopt}, false);
  ASSERT_EQ(steps.size(), 4U);
  EXPECT_EQ(steps[0].total_bytes, setup::kRuntimeEstimate);
  EXPECT_EQ(steps[1].total_bytes, setup::kModelsEstimate);
  EXPECT_EQ(steps[2].state, StepState::Pending);
  EXPECT_EQ(setup::overall_progress(steps), 0.0F);
  steps[0].state = StepState::Done;
  steps[1].state = StepState::Failed;
  steps[1].done_bytes = steps[1].total_bytes * 2;  // more than expected counts as the whole step
  EXPECT_FLOAT_EQ(setup::overall_progress(steps), 85.0F);
  EXPECT_EQ(setup::overall_progress({}), 100.0F);
}

}  // namespace
}  // namespace kavrel::client::voice_out
