// The cloud translation link and offline commands against the real engine
// library, pointed at the devcloud: the translation WebSocket session, its
// switches, the service's health and the engine's account of offline mode.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/app_state/app_state.h"
#include "client/commands/translation/cloud_link_commands.h"
#include "client/commands/dispatch/engine_context.h"
#include "client/commands/dispatch/handler.h"
#include "client/engine_client/engine_client.h"
#include "devcloud/sdk_session.h"
#include "devcloud/translation_ws.h"
#include "tests/client/commands/probe.h"
#include "tests/client/engine_client/fakes.h"
#include "tests/support/common/user_token.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace kavrel::commands::cloud_link_commands_test {

namespace ec = client::engine_client;
namespace eb = kavrel::engine_binding;
namespace dt = kavrel::devcloud::testing;
using json::Value;
using namespace std::chrono_literals;

// Hands every call to `inner` and keeps the arguments of each operation.
class LinkRecorder : public ec::EngineOps {
 public:
  // inner is shared, so the engine lives at least as long as the recorder. Tests put this between
  // the commands and the engine to see which arguments were really sent.
  explicit LinkRecorder(std::shared_ptr<ec::EngineOps> inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<ec::OpResult> call(std::string op, Value args) override {
    {
      // The lock covers just the append and is released before the co_await below. Held across a
      // suspension, it would block sent() for the whole engine call, and the coroutine might
      // resume on a thread that does not own it.
      std::lock_guard held(m_);
      // Recorded before forwarding, so an operation the engine refuses is still listed. The copies
      // are needed because op and args are moved into the inner call next.
      sent_.emplace_back(op, args);
    }
    auto calling = inner_->call(std::move(op), std::move(args));
    co_return co_await std::move(calling);
  }
  // Returns a copy, so the caller can walk it without the lock while further calls are being
  // recorded.
  std::vector<std::pair<std::string, Value>> sent() const {
    std::lock_guard held(m_);
    return sent_;
  }

 private:
  std::shared_ptr<ec::EngineOps> inner_;
  mutable std::mutex m_;
  std::vector<std::pair<std::string, Value>> sent_;
};

// Replies the real engine never gives, one per operation.
class ScriptedLinkEngine : public ec::EngineOps {
 public:
  boost::asio::awaitable<ec::OpResult> call(std::string op, Value) override {
    // Holding the lock to the end is fine here, since this coroutine has no co_await between
    // taking it and returning.
    std::lock_guard held(m);
    auto found = replies.find(op);
    // An operation without a script gives an engine error that names it, so a forgotten reply
    // shows up in the test output instead of hanging.
    if (found == replies.end()) co_return std::unexpected(ops::OpError::engine("unscripted " + op));
    co_return found->second;
  }
  std::mutex m;
  std::map<std::string, ec::OpResult> replies;
};

// Polls every 10 ms until pred holds or the limit passes. pred runs at least once, even with a
// limit of zero, and may have side effects: the callers here send a command on each round.
template <class Pred>
bool link_eventually(Pred pred, std::chrono::milliseconds limit = 30s) {
  // steady_clock does not jump when the system time is changed, so the limit stays a true
  // duration.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The devcloud, the library and one signed-in engine pointed at the devcloud.
struct LinkSuite {
  std::optional<dt::DevcloudHandle> cloud;
  std::shared_ptr<devcloud::ScriptedRoute> health;
  std::optional<eb::Sdk> sdk;
  std::unique_ptr<ec::testing::FakeSeams> seams;
  std::shared_ptr<ec::EngineClient> engine;
};

// One devcloud, library and engine serve all the tests, as starting them is the costly part. The
// command context, recorder and handler are made anew for each test, so recorded calls do not leak
// from one to the next.
class CloudLinkCommands : public ::testing::Test {
 protected:
  // Each step needs the ones before it. A failed ASSERT leaves this function early with suite_ set
  // but engine empty, which is the state SetUp looks for.
  static void SetUpTestSuite() {
    suite_ = new LinkSuite;
    auto started = dt::start_devcloud();
    ASSERT_TRUE(started) << started.error();
    suite_->cloud.emplace(std::move(*started));
    suite_->health = devcloud::health::install(suite_->cloud->server());
    auto sdk = eb::Sdk::load_from(KAVREL_SDK_LIBRARY);
    ASSERT_TRUE(sdk.has_value());
    suite_->sdk.emplace(std::move(*sdk));
    suite_->seams = std::make_unique<ec::testing::FakeSeams>();
    auto engine = make_engine();
    ASSERT_TRUE(engine.has_value()) << engine.error();
    suite_->engine = *engine;
  }
  // Takes things down in the reverse order of use: the engine goes before the library it points
  // into, and the devcloud it talks to goes last. The null check makes this harmless if nothing
  // was built.
  static void TearDownTestSuite() {
    if (!suite_) return;
    suite_->engine.reset();
    suite_->seams.reset();
    suite_->sdk.reset();
    suite_->cloud.reset();
    delete suite_;
    suite_ = nullptr;
  }

  // A new engine whose service is the devcloud, with a signed-in account.
  static std::expected<std::shared_ptr<ec::EngineClient>, std::string> make_engine() {
    // The account must be signed in through the seams before the engine is created from them, so
    // that it starts with a token.
    suite_->seams->tokens->sign_in("player-1", kavrel::testing::user_token("player-1"));
    eb::EngineOptions options;
    options.api_base = suite_->cloud->base_url();
    ec::ClientOptions client;
    // A plain pointer into the suite's optional: the library must stay loaded and in place until
    // every engine made here is gone.
    client.sdk = &*suite_->sdk;
    return ec::EngineClient::create(std::move(options), {}, suite_->seams->seams, std::move(client));
  }

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the bodies can use
    // suite_->engine without checking it.
    ASSERT_TRUE(suite_ && suite_->engine) << "no engine for this suite";
    // The endpoints are the process's: name the devcloud again for every test.
    Value endpoints = Value::object();
    endpoints["api_base"] = suite_->cloud->base_url();
    auto set = suite_->engine->invoke_blocking("sdk.set_endpoints", endpoints);
    ASSERT_TRUE(set.has_value());
    // The route is shared too, so a test that stopped while the service was answering 503 would
    // otherwise pass its outage on to the next one.
    suite_->health->set_default(devcloud::health::answer(200));
    use(suite_->engine);
  }
  void TearDown() override { engine::uninstall_engine_commands(); }

  // Points the installed commands at the given engine, with a fresh state and an empty recorder.
  // SetUp uses it for the shared engine, and a test may call it again to swap in another one.
  void use(std::shared_ptr<ec::EngineClient> engine) {
    state_ = std::make_shared<client::AppState>();
    state_->engine = engine;
    state_->runtime = suite_->seams->runtime;
    // The recorder wraps the same engine that state_ holds, so calls made through state_->engine
    // directly are not recorded.
    recorder_ = std::make_shared<LinkRecorder>(engine);
    engine::EngineCommandContext ctx;
    ctx.state = state_;
    ctx.engine = recorder_;
    engine::install_engine_commands(std::move(ctx));
  }

  // Goes straight to the engine instead of through the recorder, so this call does not appear in
  // sent(). The router then stays in the shared engine for later tests.
  void init_router() {
    auto made = suite_->engine->invoke_blocking("mt.init", Value::object());
    ASSERT_TRUE(made.has_value());
  }

  // Runs one command and checks that it was answered exactly once; a second answer to the same
  // request would fail the count.
  Answer call(const std::string& command, const std::string& payload = "{}") {
    testing::Probe probe;
    EXPECT_TRUE(handler_.invoke_handler(probe.json(command, payload)));
    Answer answer = probe.wait();
    EXPECT_EQ(probe.count(), 1U) << command;
    return answer;
  }
  Value reply_of(const std::string& command, const std::string& payload = "{}") {
    const Answer a = call(command, payload);
    EXPECT_EQ(a.kind, Answer::Kind::Resolved) << command << " " << payload << " -> " << a.json;
    // A rejection has already failed the expectation above. The placeholder string just lets the
    // test go on without parsing an error text as a reply.
    return a.kind == Answer::Kind::Resolved ? Value::parse(a.json) : Value("(rejected)");
  }
  std::string error_of(const std::string& command, const std::string& payload = "{}") {
    const Answer a = call(command, payload);
    EXPECT_EQ(a.kind, Answer::Kind::Rejected) << command << " " << payload << " -> " << a.json;
    // Errors travel as a JSON string, so parsing removes the quotes and escapes, and tests can
    // compare the plain message.
    return a.kind == Answer::Kind::Rejected ? Value::parse(a.json).get<std::string>() : std::string();
  }
  // The arguments each operation was sent, in order.
  std::vector<Value> sent(const std::string& op) const {
    std::vector<Value> out;
    for (auto& [name, args] : recorder_->sent())
      if (name == op) out.push_back(args);
    return out;
  }

  static LinkSuite* suite_;
  std::shared_ptr<client::AppState> state_;
  std::shared_ptr<LinkRecorder> recorder_;
  // Members are initialised before SetUp runs its check, so this has to cope with a suite that
  // failed to start: the runtime is then null instead of read through a missing suite_.
  Handler handler_{{.runtime = suite_ && suite_->seams ? suite_->seams->runtime.get() : nullptr,
                    .tray = nullptr,
                    .sync_resources_on_startup = nullptr}};
};

LinkSuite* CloudLinkCommands::suite_ = nullptr;

TEST_F(CloudLinkCommands, BeforeTheRouterExistsTheSwitchesAreRefused) {
  // A fresh engine: no "mt.init" has run in it.
  auto fresh = make_engine();
  ASSERT_TRUE(fresh.has_value()) << fresh.error();
  // The shared engine may already have a router from an earlier test, so this one needs its own
  // engine to see the state before "mt.init".
  use(*fresh);

  EXPECT_EQ(reply_of("websocket_status"),
            Value::parse(R"({"status":"disconnected","enabled":false,"connected":false,"circuitState":"closed"})"));
  EXPECT_EQ(call("websocket_session").json, "null");
  for (const char* command : {"websocket_connect", "websocket_disconnect", "websocket_reset_circuit"})
    EXPECT_EQ(error_of(command), "MT router not initialized") << command;
  EXPECT_EQ(error_of("websocket_set_enabled", R"({"enabled":false})"), "MT router not initialized");
  // The refusal is the engine's own: the argument passed the command's check and was sent on
  // unchanged.
  EXPECT_EQ(sent("mt.websocket_set_enabled"), std::vector<Value>{Value::parse(R"({"enabled":false})")});
  EXPECT_EQ(call("get_offline_status").json, R"({"isOffline":false,"level":"full","localMtReady":false,"asrReady":true})");
  engine::uninstall_engine_commands();
  // Gives up the local handle; state_ and recorder_ still share this engine until the fixture is
  // destroyed.
  fresh->reset();
}

TEST_F(CloudLinkCommands, WebSocketSessionComesAndGoesOnDemand) {
  init_router();
  EXPECT_EQ(call("websocket_connect").json, "null");
  // The connect command answers before the session is necessarily up, so the status is polled.
  // Each round is itself a recorded "mt.websocket_status" call.
  ASSERT_TRUE(link_eventually([&] { return reply_of("websocket_status")["status"] == "connected"; }));
  const Value status = reply_of("websocket_status");
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["circuitState"], "closed");
  EXPECT_EQ(reply_of("websocket_session")["sessionId"], "ws-session-1");
  bool upgraded = false;
  // Looks at the requests the server received, which proves that the session came from the
  // devcloud and not just from the engine's own account of it.
  for (const auto& r : suite_->cloud->server().requests()) upgraded |= r.path == devcloud::translation_ws::kPath;
  EXPECT_TRUE(upgraded);

  EXPECT_EQ(call("websocket_set_enabled", R"({"enabled":true})").json, "null");
  EXPECT_EQ(call("websocket_reset_circuit").json, "null");
  EXPECT_EQ(call("websocket_disconnect").json, "null");
  ASSERT_TRUE(link_eventually([&] { return reply_of("websocket_status")["status"] == "disconnected"; }));
  // Once the link is down the session is null again, with no stale id left from the last
  // connection.
  EXPECT_EQ(call("websocket_session").json, "null");
  for (const char* op : {"mt.websocket_connect", "mt.websocket_status", "mt.websocket_disconnect"}) {
    const auto args = sent(op);
    ASSERT_FALSE(args.empty()) << op;
    // Commands without arguments send an empty object, not null.
    EXPECT_EQ(args.front(), Value::object()) << op;
  }
}

TEST_F(CloudLinkCommands, EnabledArgumentIsCheckedBeforeTheEngineIsAsked) {
  init_router();
  struct Row {
    const char* command;
    const char* payload;
  };
  const Row rows[] = {
      {"websocket_set_enabled", "{}"},           {"websocket_set_enabled", R"({"enabled":null})"},
      {"websocket_set_enabled", R"({"enabled":"yes"})"}, {"toggle_force_offline", "{}"},
      {"toggle_force_offline", R"({"enabled":1})"},
  };
  // Covers a missing value, null and the wrong type. The number 1 is refused as well: only a JSON
  // boolean will do.
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.command) + " " + row.payload);
    const std::string text = error_of(row.command, row.payload);
    EXPECT_TRUE(text.starts_with("invalid args `enabled` for command `" + std::string(row.command) + "`: ")) << text;
  }
  // No bad row got as far as the engine. This must come before the valid call below, which is
  // recorded.
  EXPECT_TRUE(recorder_->sent().empty());
  EXPECT_EQ(call("websocket_set_enabled", R"({"enabled":false})").json, "null");
  EXPECT_EQ(sent("mt.websocket_set_enabled"), std::vector<Value>{Value::parse(R"({"enabled":false})")});
}

TEST_F(CloudLinkCommands, ForceOfflineIsTheEnginesHiddenSwitch) {
  // This engine build does not know the operation, so its error reaches the caller word for word.
  // The recorder still shows that the request was sent, and the status below stays false.
  EXPECT_EQ(error_of("toggle_force_offline", R"({"enabled":true})"), "unknown operation 'mt.set_force_offline'");
  EXPECT_EQ(sent("mt.set_force_offline"), std::vector<Value>{Value::parse(R"({"enabled":true})")});
  EXPECT_EQ(call("get_force_offline_status").json, "false");
}

TEST_F(CloudLinkCommands, HealthAndOfflineFollowTheService) {
  init_router();
  EXPECT_EQ(call("get_offline_status").json, R"({"isOffline":false,"level":"full","localMtReady":false,"asrReady":true})");
  // The command asks for a refresh, so the engine probes the service instead of repeating what it
  // last knew. The later steps of this test depend on that.
  EXPECT_EQ(sent("mt.offline_status"), std::vector<Value>{Value::parse(R"({"refresh":true})")});
  const Value up = reply_of("cloud_check_health");
  EXPECT_EQ(up["available"], true) << up.dump();
  EXPECT_EQ(up["status"], "ok");
  EXPECT_EQ(up["error"], nullptr);

  // The service answers its health probe with a failure.
  suite_->health->set_default(devcloud::health::answer(503));
  const Value down = reply_of("cloud_check_health");
  EXPECT_EQ(down["available"], false) << down.dump();
  EXPECT_EQ(down["status"], nullptr);
  EXPECT_EQ(down["message"], nullptr);
  EXPECT_TRUE(down["error"].is_string()) << down.dump();
  // All four keys are present even in an outage, with null where there is nothing to say, so a
  // reader need not test for missing keys.
  EXPECT_EQ(down.size(), 4U);
  const Value offline = reply_of("get_offline_status");
  // Losing the service leaves the level at transcription_only: recognition is still ready, but
  // there is no local translation to fall back on. The reason key appears just when there is a
  // reason.
  EXPECT_EQ(offline, Value::parse(R"({"isOffline":true,"level":"transcription_only","reason":"network_unavailable",)"
                                  R"("localMtReady":false,"asrReady":true})"));

  // Back up: the next refresh sees it (and leaves the engine online for later tests).
  suite_->health->set_default(devcloud::health::answer(200));
  EXPECT_EQ(reply_of("get_offline_status")["isOffline"], false);
}

// Offline replies the real engine does not send: the record's reading rules.
TEST_F(CloudLinkCommands, ScriptedOfflineRepliesAreReadStrictly) {
  auto scripted = std::make_shared<ScriptedLinkEngine>();
  engine::EngineCommandContext ctx;
  ctx.state = state_;
  ctx.engine = scripted;
  // Replaces the context that SetUp installed. The scripted engine is not wrapped by recorder_, so
  // sent() sees nothing of these calls.
  engine::install_engine_commands(std::move(ctx));

  struct Row {
    const char* reply;
    const char* answer;  // the resolved JSON, or the start of the rejection
    bool resolved;
  };
  // An object may have its keys in any order and extra ones are dropped; a null or absent reason
  // is left out of the answer. An array is read by position as isOffline, level, reason,
  // localMtReady, asrReady, so four entries are refused even though the reason may be absent from
  // an object.
  const Row rows[] = {
      {R"({"asrReady":true,"localMtReady":true,"reason":null,"level":"full","isOffline":false,"extra":[1]})",
       R"({"isOffline":false,"level":"full","localMtReady":true,"asrReady":true})", true},
      {R"({"isOffline":true,"level":"none","reason":"rate_limited","localMtReady":false,"asrReady":false})",
       R"({"isOffline":true,"level":"none","reason":"rate_limited","localMtReady":false,"asrReady":false})", true},
      {R"({"isOffline":true,"level":"transcription_only","localMtReady":false,"asrReady":true})",
       R"({"isOffline":true,"level":"transcription_only","localMtReady":false,"asrReady":true})", true},
      {R"([true,"full","user_forced",true,true])",
       R"({"isOffline":true,"level":"full","reason":"user_forced","localMtReady":true,"asrReady":true})", true},
      {R"([true,"full","user_forced",true])", "mt.offline_status: unexpected reply: invalid length 4", false},
      {R"({"isOffline":false,"level":"partial","localMtReady":false,"asrReady":true})",
       "mt.offline_status: unexpected reply: unknown variant `partial`", false},
      {R"({"isOffline":true,"level":"full","reason":"bored","localMtReady":false,"asrReady":true})",
       "mt.offline_status: unexpected reply: unknown variant `bored`", false},
      {R"({"isOffline":false,"level":"full","localMtReady":false})",
       "mt.offline_status: unexpected reply: missing field `asrReady`", false},
      {R"({"isOffline":"no","level":"full","localMtReady":false,"asrReady":true})",
       "mt.offline_status: unexpected reply: invalid type", false},
      {"null", "mt.offline_status: unexpected reply: ", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reply);
    {
      // The lock is released before the command is called, because the scripted engine takes the
      // same mutex to look up its reply.
      std::lock_guard held(scripted->m);
      scripted->replies["mt.offline_status"] = Value::parse(row.reply);
    }
    const Answer a = call("get_offline_status");
    if (row.resolved) {
      EXPECT_EQ(a.kind, Answer::Kind::Resolved);
      EXPECT_EQ(a.json, row.answer);
    } else {
      ASSERT_EQ(a.kind, Answer::Kind::Rejected) << a.json;
      // Only the start is compared, so the rows need not repeat whatever detail follows it, such
      // as the position or the list of known variants.
      EXPECT_TRUE(Value::parse(a.json).get<std::string>().starts_with(row.answer)) << a.json;
    }
  }

  {
    std::lock_guard held(scripted->m);
    scripted->replies["mt.force_offline"] = Value("yes");
    scripted->replies["mt.websocket_status"] = Value::parse(R"({"anything":[1,2]})");
  }
  EXPECT_TRUE(error_of("get_force_offline_status").starts_with("mt.force_offline: unexpected reply: invalid type"));
  // Unlike the offline record, the WebSocket status is passed on as the engine gave it, without
  // checking its fields.
  EXPECT_EQ(call("websocket_status").json, R"({"anything":[1,2]})");
}

}  // namespace kavrel::commands::cloud_link_commands_test
