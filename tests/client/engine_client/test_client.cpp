// The engine client against the real engine library (its testing build where
// a test needs test-only operations: host calls, chosen events, slow calls,
// the stored host state).

#include <gtest/gtest.h>

#include <thread>

#include "client/engine_client/engine_client.h"
#include "client/engine_client/settings_snapshot.h"
#include "tests/client/engine_client/fakes.h"
#include "core/log/filter.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::client::engine_client {
namespace {

using testing::FakeSeams;
using testing::Webview;
using json::Value;
using kavrel::ops::OpErrorCode;
namespace eb = engine_binding;

const eb::Sdk& real() {
  static const eb::Sdk sdk = *eb::Sdk::load_from(KAVREL_SDK_LIBRARY);
  return sdk;
}
const eb::Sdk& testing_build() {
  static const eb::Sdk sdk = *eb::Sdk::load_from(KAVREL_SDK_TESTING_LIBRARY);
  return sdk;
}

struct ClientTest : ::testing::Test {
  FakeSeams f{/*clip_buffer=*/false, /*with_outlet=*/true};
  std::shared_ptr<EngineClient> client;

  void TearDown() override { client.reset(); }

  void make(const eb::Sdk& sdk, HostSettings settings = {}, ClientOptions options = {}) {
    options.sdk = &sdk;
    auto created = EngineClient::create(eb::EngineOptions{}, settings, f.seams, std::move(options));
    ASSERT_TRUE(created) << created.error();
    client = *created;
  }
  // Runs an asynchronous call on the application's runtime and waits for it.
  OpResult run(std::string op, Value args, std::optional<std::chrono::milliseconds> bound = std::nullopt) {
    auto c = client;
    auto task = bound ? c->invoke(std::move(op), std::move(args), *bound) : c->invoke(std::move(op), std::move(args));
    return f.runtime->spawn(std::move(task)).join().value();
  }
  Value stored_host_state() { return client->engine().invoke("test.host_state", Value::object()).value(); }
};

TEST_F(ClientTest, CreatesWithBothHostSettingsAndSaysSo) {
  kavrel::testing::CapturedLog log(log::Level::info);
  make(testing_build(), HostSettings{true, true});
  auto options = client->engine().invoke("test.engine_options", Value::object());
  ASSERT_TRUE(options);
  EXPECT_EQ((*options)["voice_output_host"], true);
  EXPECT_EQ((*options)["frame_source_host"], true);
  EXPECT_TRUE(log.contains("[ENGINE] screen-translation frames captured by: Host"));
  EXPECT_TRUE(log.contains("[ENGINE] synthesized speech played by: Host"));
  EXPECT_EQ(client->host_settings(), (HostSettings{true, true}));
}

TEST_F(ClientTest, AsynchronousCallsAreNumberedAndGetTheirOwnReplies) {
  make(real());
  auto version = run("sdk.version", Value::object());
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_NE(version->dump().find("0.1.11"), std::string::npos);
  EXPECT_EQ(client->pending()->next.load(), 1u);  // the first call carried 0
  auto unknown = run("no.such_op", Value::object());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code(), OpErrorCode::UnknownOp);
  EXPECT_EQ(unknown.error().message().find("no.such_op: "), std::string::npos);  // the engine's own message
  EXPECT_EQ(client->pending()->next.load(), 2u);
  std::lock_guard lock(client->pending()->m);
  EXPECT_TRUE(client->pending()->slots.empty());
}

TEST_F(ClientTest, RepliesArrivingInTheOppositeOrderReachTheirOwnCallers) {
  make(testing_build());
  auto slow = f.runtime->spawn(client->invoke("test.sleep", Value{{"ms", 300}}));
  auto fast = f.runtime->spawn(client->invoke("sdk.version", Value::object()));
  auto fast_result = fast.join().value();
  auto slow_result = slow.join().value();
  ASSERT_TRUE(fast_result);
  ASSERT_TRUE(slow_result);
  EXPECT_NE(fast_result->dump().find("0.1.11"), std::string::npos);
  EXPECT_TRUE(slow_result->is_null());
}

// A hung engine call gives its caller up after the bound.
TEST_F(ClientTest, CallsAreBounded) {
  make(testing_build());
  auto late = run("test.sleep", Value{{"ms", 3000}}, std::chrono::milliseconds(50));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "test.sleep: no reply within 50 ms");
  {
    std::lock_guard lock(client->pending()->m);
    EXPECT_TRUE(client->pending()->slots.empty());
  }
  auto blocking = client->invoke_blocking_within("test.sleep", Value{{"ms", 3000}}, std::chrono::milliseconds(50));
  ASSERT_FALSE(blocking);
  EXPECT_EQ(blocking.error().message(), "test.sleep: no reply within 50 ms");
  auto answered = client->invoke_blocking_within("sdk.version", Value::object(), std::chrono::seconds(20));
  EXPECT_TRUE(answered);
}

TEST_F(ClientTest, BlockingCallsFromTheRuntimeAndFromPlainThreads) {
  make(real());
  auto here = client->invoke_blocking("sdk.version", Value::object());
  EXPECT_TRUE(here);
  auto c = client;
  auto on_worker = f.runtime->spawn([c] { return c->invoke_blocking("no.such_op", Value::object()); }).join().value();
  ASSERT_FALSE(on_worker);
  EXPECT_EQ(on_worker.error().code(), OpErrorCode::UnknownOp);
}

TEST(RunBlocking, UsesANewThreadOnlyInsideTheRuntime) {
  auto rt = std::shared_ptr<runtime::Runtime>(*runtime::Runtime::create(testing::app_runtime_options("rb-rt", 1)));
  auto thread_of = [](std::thread::id& out) {
    return [&out]() -> OpResult {
      out = std::this_thread::get_id();
      return Value(1);
    };
  };
  std::thread::id ran;
  run_blocking(rt.get(), "op", thread_of(ran), std::nullopt);
  EXPECT_EQ(ran, std::this_thread::get_id());
  std::thread::id worker, inner;
  rt->spawn([&] {
      worker = std::this_thread::get_id();
      run_blocking(rt.get(), "op", thread_of(inner), std::nullopt);
    }).join().value();
  EXPECT_NE(inner, worker);
  EXPECT_NE(inner, std::thread::id());
  auto panicked = rt->spawn([&] {
                      return run_blocking(rt.get(), "op.x", []() -> OpResult { throw std::runtime_error("x"); },
                                          std::nullopt);
                    }).join().value();
  EXPECT_EQ(panicked.error().message(), "op.x: the call panicked");
}

TEST_F(ClientTest, EngineEventsReachTheWebviewAndHostCallsTheServices) {
  make(testing_build());
  Webview webview;
  f.seams->attach(webview.emitter());
  ASSERT_TRUE(client->invoke_blocking("test.emit", Value{{"name", "translation-result"}, {"payload", {{"t", 1}}}}));
  ASSERT_TRUE(webview.wait_for("translation-result"));
  EXPECT_TRUE(f.journal.wait_for("collector:translation"));
  for (auto& [name, payload] : webview.snapshot()) EXPECT_NE(name, "sdk-op-result");

  f.tokens->token = "refreshed-token";
  auto refreshed = client->invoke_blocking("test.host_call", Value{{"name", "tokens.refresh"}, {"thread", true}});
  ASSERT_TRUE(refreshed) << refreshed.error().message();
  EXPECT_EQ((*refreshed)["answered"], true);
  EXPECT_EQ((*refreshed)["value"], (Value{{"access_token", "refreshed-token"}}));
}

TEST(ReduceAfterRefusal, TurnsOffOneSettingOrGivesUp) {
  const HostSettings both{true, true};
  const HostSettings frames_only{true, false};
  const HostSettings none{false, false};
  struct Case {
    const char* what;
    std::string refusal;
    HostSettings current;
    std::optional<HostSettings> next;
  };
  const std::string prefix = "engine create: InvalidArgument: config_json: ";
  const Case cases[] = {
      {"names voice_output", prefix + "unknown field `voice_output`, expected one of ...", both, frames_only},
      {"names frame_source", prefix + "unknown field `frame_source`", both, HostSettings{false, true}},
      {"names another field", prefix + "unknown field `owned_slots`", both, std::nullopt},
      {"names a setting already off", prefix + "unknown field `frame_source`", HostSettings{false, true},
       std::nullopt},
      {"no field named: voice first", prefix + "expected value at line 1", both, frames_only},
      {"no field named: then frames", prefix + "expected value", frames_only, none},
      {"no field named: both off", prefix + "expected value", none, std::nullopt},
      {"no closing backtick", prefix + "unknown field `voice_output", both, frames_only},
      {"marker after a letter", "engine create: xconfig_json: unknown field `voice_output`", both, std::nullopt},
      {"marker at the start", "config_json: unknown field `voice_output`", both, frames_only},
      {"no marker", "engine create: library ABI 2 does not match this wrapper's ABI 1", both, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(reduce_after_refusal(c.refusal, c.current), c.next) << c.what;
  EXPECT_EQ(both.text(), "HostSettings { frame_source: true, voice_output: true }");
}

TEST(LogSink, WritesEngineRecordsUpToInfo) {
  kavrel::testing::CapturedLog log(log::Level::trace);
  log_sink(eb::LogLevel::Warn, "asr::pipeline", "[ASR] slow decoder");
  log_sink(eb::LogLevel::Debug, "asr::pipeline", "[ASR] detail");
  log_sink(eb::LogLevel::Trace, "asr::pipeline", "[ASR] more detail");
  auto lines = log.snapshot();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[ASR] slow decoder"), std::string::npos);
  EXPECT_NE(lines[0].find("target=kavrel_sdk sdk=asr::pipeline"), std::string::npos) << lines[0];
}

// ---- host-state sync --------------------------------------------------------

TEST_F(ClientTest, FirstSyncTellsTheEngineNobodyIsSignedIn) {
  kavrel::testing::CapturedLog log(log::Level::info);
  make(testing_build());  // creation runs the first sync
  EXPECT_TRUE(log.contains("[COLLECT] samples are built from utterance records"));
  Value state = stored_host_state();
  EXPECT_EQ(state["signed_in"], false);
  EXPECT_EQ(state["training_samples"], false);
  // Nothing changed: nothing is sent.
  SyncOutcome again = client->sync_host();
  EXPECT_FALSE(again.records_sent || again.token_pushed || again.state_pushed);
}

TEST_F(ClientTest, TokenAndStateArePushedWhenTheyChange) {
  make(testing_build());
  f.tokens->sign_in("user-1", "tok-1");
  SyncOutcome signed_in = client->sync_host();
  EXPECT_TRUE(signed_in.token_pushed);
  EXPECT_TRUE(signed_in.state_pushed);
  EXPECT_EQ(stored_host_state()["signed_in"], true);

  f.tokens->token = "tok-2";  // a refresh: only the token changed
  SyncOutcome refreshed = client->sync_host();
  EXPECT_TRUE(refreshed.token_pushed);
  EXPECT_FALSE(refreshed.state_pushed);

  f.tokens->sign_out();
  SyncOutcome signed_out = client->sync_host();
  EXPECT_TRUE(signed_out.token_pushed);
  EXPECT_TRUE(signed_out.state_pushed);
  EXPECT_EQ(stored_host_state()["signed_in"], false);
}

TEST_F(ClientTest, ThePeriodicSyncPicksUpASignIn) {
  make(testing_build());
  spawn_host_sync(client);
  f.tokens->sign_in("user-1", "tok-1");
  bool seen = false;
  for (int i = 0; i < 400 && !seen; ++i) {
    seen = stored_host_state()["signed_in"] == true;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen);
}

// The engine's answers to "session.set_records" are scripted here: the real
// engine gives repeated "not_ready" or "unknown_op" only in states a test
// cannot reach.
struct RecordsTest : ClientTest {
  RecordsTest() { log::set_filter(*log::parse_filter("debug")); }
  ~RecordsTest() override { log::set_filter(*log::parse_filter("info")); }
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::vector<Value> calls;
  std::function<OpResult()> answer = [] { return OpResult(Value()); };

  void make_scripted() {
    ClientOptions options;
    options.now = [this] { return now; };
    options.records_call = [this](const Value& args) {
      calls.push_back(args);
      return answer();
    };
    make(testing_build(), {}, std::move(options));
  }
  void enable_collection() {
    f.tokens->sign_in("user-1", "tok");
    f.clips->signals()->consent = true;
  }
};

TEST_F(RecordsTest, NotReadyBacksOffTwoFourEightSeconds) {
  answer = [] { return OpResult(std::unexpected(kavrel::ops::OpError::not_ready("pipeline busy"))); };
  kavrel::testing::CapturedLog log(log::Level::debug);
  make_scripted();  // first attempt at creation; retry due in 2 s
  ASSERT_EQ(calls.size(), 1u);
  for (auto [advance, expect_call] : std::vector<std::pair<int, bool>>{
           {1, false}, {1, true}, {3, false}, {1, true}, {7, false}, {1, true}}) {
    now += std::chrono::seconds(advance);
    const auto before = calls.size();
    client->sync_host();
    EXPECT_EQ(calls.size(), before + (expect_call ? 1 : 0)) << "after +" << advance << " s";
  }
  int warnings = 0, repeats = 0;
  for (auto& line : log.snapshot()) {
    if (line.find("[COLLECT] session.set_records failed: pipeline busy") != std::string::npos) ++warnings;
    if (line.find("[COLLECT] session.set_records failed again: pipeline busy") != std::string::npos) ++repeats;
  }
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(repeats, 3);
  // A change of the wanted settings is tried at once.
  enable_collection();
  const auto before = calls.size();
  client->sync_host();
  ASSERT_EQ(calls.size(), before + 1);
  EXPECT_EQ(calls.back(), (Value{{"records", "diagnostics"}, {"utterance_audio", "off"},
                                 {"utterance_audio_max_ms", 15000}}));
}

TEST_F(RecordsTest, AnEngineWithoutRecordsIsAskedOnce) {
  answer = [] { return OpResult(std::unexpected(kavrel::ops::OpError::unknown_op("session.set_records"))); };
  make_scripted();
  enable_collection();
  f.outlet->wanted->store(true);
  client->sync_host();
  client->sync_host();
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_FALSE(f.seams->collector->records_active.load());
  Value state = stored_host_state();
  EXPECT_EQ(state["training_samples"], true);  // follows the outlet's flag
}

TEST_F(RecordsTest, RecordsModeTurnsTheEnginesOwnCollectionOff) {
  make_scripted();
  enable_collection();
  f.outlet->wanted->store(true);
  client->sync_host();
  EXPECT_TRUE(f.seams->collector->records_active.load());
  EXPECT_EQ(stored_host_state()["training_samples"], false);
  EXPECT_EQ(stored_host_state()["signed_in"], true);
}

// ---- settings snapshot and speech-model helpers ------------------------------

TEST(SettingsSnapshot, CopiesTheSectionsWithTheirDefaults) {
  auto snapshot = settings_snapshot::config_snapshot(records::Settings{}, records::ModelSettings{});
  Value v = json::to_value(snapshot);
  EXPECT_EQ(v["models"], (Value{{"asr_mode", "standard"}, {"asr_backend", "sherpa-local"},
                                {"asr_model_id", "sherpa/streaming_zipformer_en_int8"},
                                {"mt_model_id", "madlad400-int4-awq"}}));
  EXPECT_EQ(hotword::translation_lang("EN"), "en");
}

TEST(AsrModel, PreferencesAndStates) {
  EXPECT_EQ(asr_model::set_model_args("large")->second, (Value{{"preference", "large"}}));
  EXPECT_EQ(asr_model::set_model_args("Large").error(), "unknown speech model preference: Large");
  EXPECT_EQ(asr_model::startup_mirror_args(asr_model::Preference::Auto), std::nullopt);
  EXPECT_EQ(asr_model::startup_mirror_args(asr_model::Preference::Base), (Value{{"preference", "base"}}));

  EXPECT_EQ(asr_model::asr_model_state(Value{{"active", {{"model", "m"}}}}), std::nullopt);
  auto base = asr_model::asr_model_state(Value{{"preference", "base"}});
  ASSERT_TRUE(base);
  EXPECT_EQ(base->preference, asr_model::Preference::Base);
  EXPECT_FALSE(base->active_model || base->large_local_ready || base->large_reason);
  auto full = asr_model::asr_model_state(
      Value{{"active", {{"model", ""}, {"placement", "gpu"}}},
            {"large", {{"local_ready", true}, {"encoder_ready", "yes"}, {"reason", "downloading"}}}});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->preference, asr_model::Preference::Auto);
  EXPECT_EQ(full->active_model, std::nullopt);
  EXPECT_EQ(full->active_placement, "gpu");
  EXPECT_TRUE(full->large_local_ready);
  EXPECT_FALSE(full->large_encoder_ready);
  EXPECT_EQ(full->large_reason, "downloading");

  EXPECT_TRUE(std::holds_alternative<asr_model::LacksOp>(
      asr_model::classify(std::unexpected(kavrel::ops::OpError::unknown_op("asr.set_model")))));
  auto failed = asr_model::classify(std::unexpected(kavrel::ops::OpError::engine("nope")));
  EXPECT_EQ(std::get<asr_model::Failed>(failed).message, "nope");
}

TEST_F(ClientTest, StartupMirrorSendsNothingToSetModelOutsideDebugMode) {
  make(real());
  kavrel::testing::CapturedLog log(log::Level::debug);
  auto c = client;
  f.runtime->spawn(asr_model::mirror_at_startup(c, asr_model::Preference::Large, /*debug_mode=*/false))
      .join()
      .value();
  EXPECT_FALSE(asr_model::ENGINE_LACKS_OP.load());
  EXPECT_FALSE(log.contains("speech model preference not mirrored"));
}

}  // namespace
}  // namespace kavrel::client::engine_client
