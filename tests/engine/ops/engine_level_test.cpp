// The engine-level operations: every operation's reply or refusal through the
// dispatcher, and the placement and quality switches against a scripted
// recognition handler.

#include "engine/ops/handlers/engine_level.h"

#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime/runtime.h"
#include "engine/ops/op_table.h"
#include "engine/system_load.h"
#include "engine/timeline/timeline.h"
#include "tests/engine/ops/run_op.h"

namespace kavrel::ops::engine_level {
namespace {

using json::Value;
using testing::dispatch_op;

std::string not_installed(std::string_view name, std::string_view service) {
  return std::string(name) + ": the " + std::string(service) + " service is not installed in this engine";
}

struct Expect {
  std::optional<Value> reply;  // nothing: refused with code and message
  OpErrorCode code = OpErrorCode::InvalidArgs;
  std::string message;
};

Expect ok(Value v) { return Expect{std::move(v), {}, {}}; }
Expect refused(OpErrorCode code, std::string message) { return Expect{std::nullopt, code, std::move(message)}; }
Expect bad_args(std::string message) { return refused(OpErrorCode::InvalidArgs, std::move(message)); }

void check(const OpResult& result, const Expect& expect) {
  if (expect.reply) {
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(*result, *expect.reply);
    return;
  }
  ASSERT_FALSE(result.has_value()) << result->dump();
  EXPECT_EQ(result.error().code(), expect.code);
  EXPECT_EQ(result.error().message(), expect.message);
}

TEST(EngineLevel, EveryOperationThroughTheDispatcher) {
  const Value zero_stats = {{"timestamp", 0},    {"gpuUtilization", 0.0}, {"vramUsedMb", 0},
                            {"vramTotalMb", 0},  {"cpuUtilization", 0.0}, {"memoryUsedMb", 0},
                            {"memoryTotalMb", 0}, {"gpuName", nullptr}};
  const std::string no_args = ": this operation takes no arguments";
  const struct {
    const char* name;
    Value args;
    Expect expect;
  } cases[] = {
      // The shutdown hook reads its arguments, then needs the automatic screen OCR.
      {"sdk.shutdown", nullptr, refused(OpErrorCode::NotReady, not_installed("sdk.shutdown", "automatic screen OCR"))},
      {"sdk.shutdown", {{"wait_ms", 60000}}, refused(OpErrorCode::NotReady, not_installed("sdk.shutdown", "automatic screen OCR"))},
      {"sdk.shutdown", {{"wait", 5}}, bad_args("unknown field `wait`, expected `wait_ms`")},
      {"sdk.shutdown", {{"wait_ms", -1}}, bad_args("invalid value: integer `-1`, expected u64")},
      {"sdk.shutdown", "now", bad_args("arguments must be a JSON object, not a string")},
      // No sample yet: zeros and no GPU name (no engine in these runs).
      {"runtime.resource_status", nullptr, ok(zero_stats)},
      {"runtime.resource_status", Value::object(), ok(zero_stats)},
      {"runtime.resource_status", {{"x", 1}}, bad_args("unknown field `x`" + no_args)},
      // Failures of the synthesis and recognition handlers pass through unchanged.
      {"speech.status", nullptr, refused(OpErrorCode::NotReady, not_installed("tts.status", "speech synthesis"))},
      {"speech.status", {{"verbose", true}}, bad_args("unknown field `verbose`" + no_args)},
      {"engine.status", nullptr, refused(OpErrorCode::NotReady, not_installed("asr.cloud_assist", "speech recognition"))},
      {"engine.set_quality", {{"quality", "high"}},
       refused(OpErrorCode::NotReady, not_installed("asr.set_model", "speech recognition"))},
      {"engine.set_quality", {{"quality", "High"}}, bad_args("unknown quality 'High' (standard|high)")},
      {"engine.set_quality", Value::object(), bad_args("missing field `quality`")},
      {"engine.set_placement", {{"placement", "hybrid"}},
       refused(OpErrorCode::NotReady, not_installed("asr.set_cloud_assist", "speech recognition"))},
      {"engine.set_placement", {{"placement", "remote"}},
       bad_args("unknown placement 'remote' (local|hybrid|cloud|auto)")},
      {"engine.set_placement", {{"placement", 1}}, bad_args("invalid type: integer `1`, expected a string")},
      // The timeline (its recording has tests of its own): the kind is checked first; an empty
      // utterance records nothing.
      {"timeline.record", {{"utterance_id", ""}, {"kind", "render"}}, ok(true)},
      {"timeline.record", {{"utterance_id", "u1"}, {"kind", "paint"}}, bad_args("unknown timeline event 'paint' (render)")},
      {"timeline.record", {{"kind", "render"}}, bad_args("missing field `utterance_id`")},
      {"timeline.snapshot", {{"a", 1}}, bad_args("unknown field `a`" + no_args)},
      {"collection.reset_session", nullptr, ok(true)},
      {"collection.reset_session", {{"x", 1}}, bad_args("unknown field `x`" + no_args)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
    ASSERT_TRUE(serves(c.name));
    ASSERT_NE(find_op(c.name), nullptr);
    check(dispatch_op(c.name, c.args), c.expect);
  }
  EXPECT_FALSE(serves("engine.nope"));
  EXPECT_FALSE(serves("sdk.version"));
}

TEST(EngineLevel, TimelineRecordAddsTheRenderStageToItsUtteranceOnly) {
  auto& timeline = kavrel::timeline::global();
  timeline.record_asr_event("render-u1", 0, true, 0, 0, 0);
  const auto before = timeline.lookup("render-u1");
  ASSERT_TRUE(before.has_value());
  const auto everything = timeline.snapshot_all().size();

  check(dispatch_op("timeline.record", {{"utterance_id", "render-u1"}, {"kind", "render"}, {"value", 7}}), ok(true));
  check(dispatch_op("timeline.record", {{"utterance_id", "render-u1"}, {"kind", "render"}}), ok(true));
  const auto after = timeline.lookup("render-u1");
  ASSERT_TRUE(after.has_value());
  ASSERT_EQ(after->events.size(), before->events.size() + 2);
  const auto& valued = after->events[after->events.size() - 2];
  const auto& plain = after->events.back();
  EXPECT_EQ(valued.stage, "render");
  EXPECT_EQ(valued.a, 1U);
  EXPECT_EQ(valued.b, 7U);
  EXPECT_EQ(plain.stage, "render");
  EXPECT_EQ(plain.a, 0U) << "no value given";

  // An empty utterance and a refused kind record nothing anywhere.
  check(dispatch_op("timeline.record", {{"utterance_id", ""}, {"kind", "render"}, {"value", 3}}), ok(true));
  check(dispatch_op("timeline.record", {{"utterance_id", "render-u1"}, {"kind", "RENDER"}}),
        bad_args("unknown timeline event 'RENDER' (render)"));
  EXPECT_EQ(timeline.lookup("render-u1")->events.size(), after->events.size());
  EXPECT_EQ(timeline.snapshot_all().size(), everything);
}

TEST(EngineLevel, LoadSamplesKeepTheNewestAndWriteNonFiniteAsNull) {
  engine::SystemLoad load;
  EXPECT_FALSE(load.newest().has_value());
  for (std::uint64_t t = 1; t <= engine::SystemLoad::kDepth + 5; ++t) {
    SystemStats sample;
    sample.timestamp = t;
    sample.gpu_utilization = t == engine::SystemLoad::kDepth + 5 ? NAN : 0.5f;
    sample.cpu_utilization = 12.5f;
    sample.gpu_name = "gpu";
    load.push(sample);
  }
  auto newest = load.newest();
  ASSERT_TRUE(newest.has_value());
  auto written = reply(*newest);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, Value({{"timestamp", engine::SystemLoad::kDepth + 5}, {"gpuUtilization", nullptr},
                             {"vramUsedMb", 0}, {"vramTotalMb", 0}, {"cpuUtilization", 12.5},
                             {"memoryUsedMb", 0}, {"memoryTotalMb", 0}, {"gpuName", "gpu"}}));
}

TEST(EngineLevel, ShutdownWaitBound) {
  using std::chrono::milliseconds;
  EXPECT_EQ(shutdown_wait_bound(ShutdownArgs{}), milliseconds(1000));
  EXPECT_EQ(shutdown_wait_bound(ShutdownArgs{0}), milliseconds(0));
  EXPECT_EQ(shutdown_wait_bound(ShutdownArgs{2500}), milliseconds(2500));
  EXPECT_EQ(shutdown_wait_bound(ShutdownArgs{60000}), milliseconds(10000));
  EXPECT_EQ(shutdown_wait_bound(ShutdownArgs{UINT64_MAX}), milliseconds(10000));
}

TEST(EngineLevel, SpeechStatusSummary) {
  const Value empty_counters = {{"clips", nullptr}, {"skipped_busy", nullptr}, {"language_unavailable", nullptr}};
  const struct {
    const char* name;
    Value tts;
    Value expected;
  } cases[] = {
      {"full",
       {{"state", "ready"}, {"gpu_constrained", false}, {"learning", {{"busy", true}}}, {"missing", {"vocoder", "lm"}},
        {"counters", {{"clips", 4}, {"skipped_busy", 1}, {"language_unavailable", 0}, {"other", 9}}}},
       {{"state", "ready"}, {"components_missing", 2}, {"gpu_constrained", false}, {"learning", {{"busy", true}}},
        {"counters", {{"clips", 4}, {"skipped_busy", 1}, {"language_unavailable", 0}}}}},
      {"no missing array",
       {{"state", "idle"}, {"missing", "vocoder"}},
       {{"state", "idle"}, {"components_missing", 0}, {"gpu_constrained", nullptr}, {"learning", nullptr},
        {"counters", empty_counters}}},
      {"not an object",
       true,
       {{"state", nullptr}, {"components_missing", 0}, {"gpu_constrained", nullptr}, {"learning", nullptr},
        {"counters", empty_counters}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(speech_status_reply(c.tts), c.expected);
  }
}

// A recognition handler that records its calls and answers from a script.
struct ScriptedAsr {
  static inline std::mutex lock;
  static inline std::vector<std::string> calls;  // "name args"
  static inline std::optional<Value> cloud_audio_choice;  // the "choice" of "asr.cloud_assist"
  static inline std::string failing;                      // a name that fails

  static boost::asio::awaitable<OpResult> handle(const Value& args, std::shared_ptr<engine::Engine>,
                                                 std::string_view name) {
    std::lock_guard l(lock);
    calls.push_back(std::string(name) + " " + args.dump());
    if (name == failing) co_return std::unexpected(OpError::engine("scripted failure of " + std::string(name)));
    if (name == "asr.cloud_assist") {
      Value audio = Value::object();
      if (cloud_audio_choice) audio["choice"] = *cloud_audio_choice;
      co_return Value{{"enabled", true}, {"cloud_audio", audio}};
    }
    if (name == "asr.model") co_return Value{{"preference", "auto"}};
    co_return Value{{"applied", true}};
  }
};

OpResult status_of(const Value& cloud_assist, const Value& model) {
  return Value{{"cloud_assist", cloud_assist}, {"model", model}};
}

OpResult run_scripted(std::string name, Value args, bool with_status = true) {
  static auto rt = [] {
    runtime::RuntimeOptions options;
    options.name = "ops-eng-level";
    options.worker_threads = 1;
    return std::move(*runtime::Runtime::create(std::move(options)));
  }();
  Ports ports{&ScriptedAsr::handle, &ScriptedAsr::handle, with_status ? &status_of : nullptr};
  auto task = [](std::string n, Value a, Ports p) -> boost::asio::awaitable<OpResult> {
    OpResult result = co_await handle(a, nullptr, n, p);
    co_return result;
  };
  return std::move(*rt->block_on(task(std::move(name), std::move(args), ports)));
}

TEST(EngineLevel, PlacementAndQualityCallTheRecognitionHandlerInOrder) {
  const std::string status_calls = "asr.cloud_assist null|asr.model null";
  const struct {
    const char* name;
    const char* op;
    Value args;
    std::optional<Value> choice;  // the recorded cloud-audio choice
    std::string failing;
    std::string calls;  // joined by "|"
    bool succeeds;
  } cases[] = {
      {"auto, no choice recorded: the choice is left alone", "engine.set_placement", {{"placement", "auto"}},
       std::nullopt, "",
       R"(asr.set_cloud_assist {"enabled":true,"start_preference":"default"}|asr.cloud_assist null|)" + status_calls,
       true},
      {"cloud, no choice recorded: set to cloud", "engine.set_placement", {{"placement", "cloud"}}, std::nullopt, "",
       R"(asr.set_cloud_assist {"enabled":true,"start_preference":"cloud"}|asr.cloud_assist null|)"
       R"(asr.set_cloud_audio {"choice":"cloud"}|)" + status_calls,
       true},
      {"local over a cloud choice: set back to local", "engine.set_placement", {{"placement", "local"}},
       Value("cloud"), "",
       R"(asr.set_cloud_assist {"enabled":false,"start_preference":"local"}|asr.cloud_assist null|)"
       R"(asr.set_cloud_audio {"choice":"local"}|)" + status_calls,
       true},
      {"hybrid with local already chosen", "engine.set_placement", {{"placement", "hybrid"}}, Value("local"), "",
       R"(asr.set_cloud_assist {"enabled":true,"start_preference":"cloud"}|asr.cloud_assist null|)" + status_calls,
       true},
      {"hybrid over a non-text choice: counts as none, local is kept", "engine.set_placement",
       {{"placement", "hybrid"}}, Value(3), "",
       R"(asr.set_cloud_assist {"enabled":true,"start_preference":"cloud"}|asr.cloud_assist null|)" + status_calls,
       true},
      {"a failing step stops the rest", "engine.set_placement", {{"placement", "cloud"}}, std::nullopt,
       "asr.set_cloud_audio",
       R"(asr.set_cloud_assist {"enabled":true,"start_preference":"cloud"}|asr.cloud_assist null|)"
       R"(asr.set_cloud_audio {"choice":"cloud"})",
       false},
      {"standard quality", "engine.set_quality", {{"quality", "standard"}}, std::nullopt, "",
       R"(asr.set_model {"preference":"base"}|)" + status_calls, true},
      {"high quality, status fails", "engine.set_quality", {{"quality", "high"}}, std::nullopt, "asr.model",
       R"(asr.set_model {"preference":"auto"}|)" + status_calls, false},
      {"status", "engine.status", nullptr, std::nullopt, "", status_calls, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard l(ScriptedAsr::lock);
      ScriptedAsr::calls.clear();
      ScriptedAsr::cloud_audio_choice = c.choice;
      ScriptedAsr::failing = c.failing;
    }
    OpResult result = run_scripted(c.op, c.args);
    std::string joined;
    for (const auto& call : ScriptedAsr::calls) joined += (joined.empty() ? "" : "|") + call;
    EXPECT_EQ(joined, c.calls);
    if (c.succeeds) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ((*result)["model"], Value({{"preference", "auto"}}));
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), "scripted failure of " + c.failing);
    }
  }
  // Without the model status service the switches apply and then say what is missing.
  ScriptedAsr::failing.clear();
  auto without_status = run_scripted("engine.status", nullptr, /*with_status=*/false);
  ASSERT_FALSE(without_status.has_value());
  EXPECT_EQ(without_status.error().code(), OpErrorCode::NotReady);
  EXPECT_EQ(without_status.error().message(), not_installed("engine.status", "model status"));
}

}  // namespace
}  // namespace kavrel::ops::engine_level
