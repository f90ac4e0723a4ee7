// The translation WebSocket client against the in-process devcloud on
// 127.0.0.1. Every wait the client owns runs on a test clock; the test moves it.
#include "engine/mt/ws/mt_websocket.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime/runtime.h"
#include "devcloud/translation_ws.h"
#include "engine/host/time_source.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/step_time.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace kavrel::mt::ws {
namespace {

using namespace std::chrono_literals;
namespace dws = devcloud::translation_ws;
using devcloud::testing::kWait;
using K = WebSocketError::Kind;

// A token with bytes that must be escaped in a query, and a marker that must never reach a log.
constexpr const char* kToken = "tok en+/=SECRET-7f3a";
// The space becomes %20, + becomes %2B, / becomes %2F and = becomes %3D, while the hyphen may
// stand in a query as it is. The marker is the same in both forms, so one search finds either.
constexpr const char* kTokenEncoded = "tok%20en%2B%2F%3DSECRET-7f3a";

// Collects host events that arrive on runtime threads while the test thread polls them, hence the
// lock. events() returns a copy, so a caller can go through it while more arrive. names() builds
// on events() and takes no lock itself: the mutex is not recursive, and locking it twice on one
// thread would be an error.
class RecordingSink final : public host::EventSink {
 public:
  void emit(std::string_view name, const json::Value& payload) override {
    std::lock_guard lock(m_);
    events_.emplace_back(std::string(name), payload);
  }
  std::vector<std::pair<std::string, json::Value>> events() const {
    std::lock_guard lock(m_);
    return events_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.first);
    return out;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::pair<std::string, json::Value>> events_;
};

// Polls on the real clock, independent of the stepped time the client waits on. The last call
// after the deadline counts a condition that came true during the final sleep.
template <class Pred>
bool eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

class MtWebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dc = devcloud::testing::start_devcloud();
    ASSERT_TRUE(dc.has_value()) << dc.error();
    cloud.emplace(std::move(*dc));
    service = dws::install(cloud->server());
    runtime::RuntimeOptions options;
    options.name = "ws-test";
    options.worker_threads = 3;
    rt = runtime::Runtime::create(options).value();
  }
  void TearDown() override {
    if (client) run(client->disconnect());
    client.reset();
    rt.reset();
  }

  // The tests step the clock by these values: 5000 ms for a request and 30 s for the heartbeat.
  // Changing one here means changing the steps there. Each call returns a new config, but the sink
  // and the clock are shared with the fixture.
  MtWebSocketConfig config() {
    MtWebSocketConfig c;
    c.base_url = cloud->ws_base_url() + dws::kPath;
    c.request_timeout_ms = 5000;
    c.heartbeat_interval_s = 30;
    c.token_source = []() -> boost::asio::awaitable<std::optional<std::string>> { co_return std::string(kToken); };
    c.client_version = "9.8.7";
    c.event_sink = sink;
    c.time = time;
    return c;
  }
  // Replaces the fixture's client, so the helpers and TearDown act on the latest one made.
  std::shared_ptr<MtWebSocket> make(MtWebSocketConfig c) { return client = MtWebSocket::create(std::move(c), *rt); }

  // Unwraps the outer result of block_on, so callers see just what the task itself returned. The
  // void overload below has nothing to return and asserts that the task ran.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return rt->block_on(std::move(task)).value();
  }
  void run(boost::asio::awaitable<void> task) { ASSERT_TRUE(rt->block_on(std::move(task)).has_value()); }

  // Starts a translation in the background.
  runtime::JoinHandle<std::expected<WsTranslationResult, WebSocketError>> start_translate(
      std::string text, runtime::CancellationToken token = {}) {
    // The copied pointer keeps this client alive for the background task and ties the task to it,
    // even if make() puts another one in the fixture meanwhile.
    auto c = client;
    return rt->spawn([c, text, token]() {
      return c->translate(WsTranslateRequest{text, std::nullopt, "de", 2, {}, {}, {}}, token);
    });
  }
  // Waits until the service got `n` messages and returns the last one.
  nlohmann::json nth_received(std::size_t n) {
    // Counting starts at 1, so n = 2 reads all[1]. Indexing, rather than taking the last element,
    // keeps the answer the same when another message arrives after the wait.
    EXPECT_TRUE(eventually([&] { return service->received().size() >= n; }));
    auto all = service->received();
    return all.size() >= n ? nlohmann::json::parse(all[n - 1]) : nlohmann::json();
  }
  // Advances the manual time once a sleep of `length` waits on it.
  void advance_when_sleeping(std::chrono::milliseconds length, std::chrono::milliseconds by) {
    // The sleeper must be there before the clock moves. A wait that began after the step would
    // count from the later time and not end. The step may be shorter than the sleep, which the
    // heartbeat test uses to stop short of the deadline.
    ASSERT_TRUE(eventually([&] {
      auto s = time->sleeping();
      return std::find(s.begin(), s.end(), length) != s.end();
    }));
    time->advance(by);
  }
  // A session whose service greets but never answers a client message.
  void connect_to_silent_service() {
    dws::ConnectionScript silent;
    // An empty list of messages means no reply. The greeting keeps its default, so the session
    // opens normally and only the requests stay unanswered.
    silent.answer = [](const std::string&) { return std::vector<devcloud::WsMessage>{}; };
    // The script must be queued before the client connects, since it is taken up by the next
    // connection.
    service->push(silent);
    make(config());
    connect_ok();
  }
  void connect_ok() {
    auto r = run(client->connect());
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }

  std::optional<devcloud::testing::DevcloudHandle> cloud;
  std::shared_ptr<dws::TranslationWs> service;
  std::unique_ptr<runtime::Runtime> rt;
  // A wait that ended (an idle deadline ended by a frame) leaves the sleepers at once, so a sleep
  // of the same length found there is the one that now runs.
  std::shared_ptr<kavrel::testing::StepTime> time = std::make_shared<kavrel::testing::StepTime>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<MtWebSocket> client;
};

TEST_F(MtWebSocketTest, ConnectsWithAnEncodedTokenThatNoLogShows) {
  // Trace level captures the most detailed lines too, so the search for the token covers them.
  testing::CapturedLog log(log::Level::trace);
  make(config());
  connect_ok();
  EXPECT_EQ(client->state_name(), "connected");
  EXPECT_TRUE(client->is_connected());

  auto upgrades = cloud->server().requests();
  ASSERT_EQ(upgrades.size(), 1u);
  // The query carries the encoded token, while the Authorization header below carries it as it is,
  // since a header value needs no percent-encoding.
  EXPECT_EQ(upgrades[0].target, std::string(dws::kPath) + "?token=" + kTokenEncoded);
  EXPECT_EQ(upgrades[0].header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(upgrades[0].header("X-Client-Version"), "9.8.7");

  auto info = client->session_info();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->session_id, "ws-session-1");
  EXPECT_EQ(info->tokens_remaining, 9000u);
  // The reader announces the session to the host after it woke the connect.
  ASSERT_TRUE(eventually([&] { return !sink->names().empty(); }));
  ASSERT_EQ(sink->names(), std::vector<std::string>{"websocket-session"});
  EXPECT_EQ(sink->events()[0].second["tier"], "free");

  // Connected already: no second connection.
  ASSERT_TRUE(run(client->connect()).has_value());
  EXPECT_EQ(service->connections(), 1u);

  auto lines = log.snapshot();
  // The logged address is the base URL without the query. Finding this line also shows that the
  // capture works; with an empty log the search for the token below would pass without proving
  // anything.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "WebSocket: Connecting to " + config().base_url), lines.end());
  for (const auto& line : lines) EXPECT_EQ(line.find("SECRET-7f3a"), std::string::npos) << line;
}

TEST_F(MtWebSocketTest, RefusesBeforeTheHandshake) {
  // Builds a monitor that reports offline in one of two ways: by the forced switch, which needs no
  // check, or by a real check against a loopback port where nothing is expected to listen, without
  // retries.
  auto offline_monitor = [&](bool force) {
    host::NetworkMonitorConfig nc;
    nc.health_url = "http://127.0.0.1:1/api/health";
    nc.retries = 0;
    nc.timeout = 2000ms;
    nc.runtime = rt.get();
    auto monitor = host::NetworkMonitor::create(nc).value();
    if (force) monitor->set_force_offline(true);
    else (void)run(monitor->check());
    return monitor;
  };
  struct Case {
    std::string name;
    // Each case alters a fresh copy of the working config, so the change it makes is the only
    // reason for the refusal.
    std::function<void(MtWebSocketConfig&)> change;
    WebSocketError expected;
  };
  const Case cases[] = {
      {"force offline", [&](auto& c) { c.network = offline_monitor(true); },
       WebSocketError(K::ConnectionFailed, "Network unavailable: force offline mode enabled")},
      {"offline", [&](auto& c) { c.network = offline_monitor(false); },
       WebSocketError(K::ConnectionFailed, "Network unavailable: offline")},
      {"API key sign-in", [](auto& c) {
         c.api_key_sign_in = [] { return true; };
         c.token_source = []() -> boost::asio::awaitable<std::optional<std::string>> {
           // Reached only if the client awaits the token source. With an API key sign-in the
           // connect must be refused before a token is asked for.
           ADD_FAILURE() << "the token source was asked";
           co_return std::string("x");
         };
       }, WebSocketError(K::NotAuthenticated)},
      {"no token", [](auto& c) {
         c.token_source = []() -> boost::asio::awaitable<std::optional<std::string>> { co_return std::nullopt; };
       }, WebSocketError(K::NotAuthenticated)},
      {"not a WebSocket URL", [&](auto& c) { c.base_url = cloud->base_url() + dws::kPath; },
       WebSocketError(K::ConnectionFailed, "bad URL: the scheme is not ws or wss")},
  };
  for (const auto& c : cases) {
    auto cfg = config();
    c.change(cfg);
    // These clients stay out of the fixture's member. None of them gets a session, so TearDown has
    // nothing to disconnect.
    auto ws = MtWebSocket::create(cfg, *rt);
    auto r = run(ws->connect());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name;
    EXPECT_EQ(ws->state_name(), "disconnected") << c.name;
    EXPECT_FALSE(ws->session_info().has_value()) << c.name;
  }
  // No case got as far as the service, so the errors come from the client's own checks and not
  // from a failed handshake.
  EXPECT_EQ(service->connections(), 0u);
}

TEST_F(MtWebSocketTest, HandshakeFailuresLeaveTheTokenOutOfTheError) {
  const std::string closed_port = "ws://127.0.0.1:1/api/v1/translate/ws";
  // Two failures at different depths: the first address refuses the TCP connection, the second
  // accepts it but has no route for the upgrade. The token is part of the URL in both, so an error
  // text that quoted the URL would show it.
  for (const std::string& base : {closed_port, cloud->ws_base_url() + "/no/such/route"}) {
    auto cfg = config();
    cfg.base_url = base;
    auto ws = MtWebSocket::create(cfg, *rt);
    auto r = run(ws->connect());
    ASSERT_FALSE(r.has_value()) << base;
    EXPECT_EQ(r.error().kind, K::ConnectionFailed) << base;
    EXPECT_EQ(r.error().text().find("SECRET"), std::string::npos) << r.error().text();
    EXPECT_EQ(ws->state_name(), "disconnected");
  }
}

TEST_F(MtWebSocketTest, ServiceThatNeverAnswersTheHandshakeTimesOut) {
  // A listening socket that accepts and stays silent.
  boost::asio::io_context io;
  // Port 0 lets the kernel choose. Nothing calls accept or runs the io_context: the kernel
  // completes the TCP connection from its backlog, and the client is left waiting for the
  // handshake reply.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto cfg = config();
  cfg.base_url = "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/ws";
  make(cfg);
  // Spawned rather than run in place, because this thread has to move the clock while the connect
  // waits. Blocking here would leave nobody to end the wait.
  auto pending = rt->spawn(client->connect());
  advance_when_sleeping(10'000ms, 10'000ms);
  auto r = pending.join().value();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), WebSocketError(K::ConnectionFailed, "Connection timeout - server may not have WebSocket endpoint"));
  EXPECT_EQ(client->state_name(), "disconnected");
}

TEST_F(MtWebSocketTest, CloseRightAfterTheHandshakeFailsTheConnect) {
  dws::ConnectionScript script;
  // Without a greeting no session_init arrives, so the close is the first thing the client hears
  // after the handshake.
  script.greeting.clear();
  script.close_after_greeting = {{4000, "go away"}};
  service->push(script);
  make(config());
  auto r = run(client->connect());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), WebSocketError(K::ConnectionFailed, "Connection closed before session initialization"));
  EXPECT_EQ(client->state_name(), "disconnected");
}

TEST_F(MtWebSocketTest, LateSessionInitStillConnects) {
  dws::ConnectionScript script;
  script.greeting.clear();
  service->push(script);
  make(config());
  auto pending = rt->spawn(client->connect());
  // The wait for session_init shows up as a sleep of 5000 ms. The step ends it exactly at its
  // deadline.
  advance_when_sleeping(5000ms, 5000ms);
  auto r = pending.join().value();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), WebSocketError(K::ConnectionFailed, "Timeout waiting for session_init"));
  // The failed connect leaves the socket open, so the state stays at connecting and not
  // disconnected. That is what lets the late session_init below complete the session without a
  // second connection.
  EXPECT_EQ(client->state_name(), "connecting");

  // The stand-in opens its side of the connection on a handler thread of its own.
  ASSERT_TRUE(eventually([&] { return service->connections() == 1; }));
  service->send(dws::session_init());
  EXPECT_TRUE(eventually([&] { return client->is_connected(); }));
  EXPECT_TRUE(client->session_info().has_value());
}

TEST_F(MtWebSocketTest, ServerMessagesBecomeHostEventsAndSessionUpdates) {
  testing::CapturedLog log(log::Level::info);
  dws::SessionInit init;
  init.verification_json = R"({"required":true,"tokens_if_verified":50000})";
  dws::ConnectionScript script;
  script.greeting = {devcloud::WsMessage{false, dws::session_init(init)}};
  service->push(script);
  make(config());
  connect_ok();

  service->send(dws::notification("n1", "info", "Maintenance", "Back soon"));
  service->send(dws::usage_update(100, 800, 1000, 90.4, true));
  // The last argument decides whether an event is raised: the update before this one carries true
  // and gives a usage-warning, this one carries false and only changes the session's numbers.
  service->send(dws::usage_update(150, 700, 900, 95.0, false));
  service->send_binary("\x01\x02");
  service->send("{not json at all: PRIVATE-TEXT");
  service->send(R"({"type":"translation","request_id":"x","translation":"PRIVATE-TEXT"})");
  service->send(dws::pong(1, 2));
  service->send(dws::usage_warning("high", 600, 1000, 91.27, "running low"));
  service->send(dws::quota_exceeded("free", 10, 1000, "2027-01-01T00:00:00Z"));
  // Five events are due: the session itself, the notification, the first usage update, the usage
  // warning and the exceeded quota. The quiet update, the binary frame, the broken JSON, the
  // unmatched translation and the pong raise none. The quota message was sent last, so its event
  // shows the earlier messages were handled.
  ASSERT_TRUE(eventually([&] { return sink->events().size() == 5; }));

  auto events = sink->events();
  EXPECT_EQ(sink->names(), (std::vector<std::string>{"websocket-session", "server-notification", "usage-warning",
                                                      "usage-warning", "quota-exceeded"}));
  EXPECT_EQ(events[0].second["verification"]["tokens_if_verified"], 50000);
  EXPECT_EQ(events[1].second["id"], "n1");
  // The first update gave 90.4, shown in the event as a whole number.
  EXPECT_EQ(events[2].second["message"], "Usage at 90%");
  EXPECT_EQ(events[3].second["level"], "high");
  EXPECT_EQ(events[4].second["reset_at"], "2027-01-01T00:00:00Z");

  // usage_update set the limit, usage_warning the remainder, quota_exceeded zeroed it.
  auto info = client->session_info();
  ASSERT_TRUE(info.has_value());
  // The 900 comes from the second usage_update. The 1000 in the two messages after it does not
  // replace it.
  EXPECT_EQ(info->tokens_limit, 900u);
  EXPECT_EQ(info->tokens_remaining, 0u);
  EXPECT_TRUE(client->is_connected());

  auto lines = log.snapshot();
  auto has = [&](std::string_view part) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(has("WebSocket: Email verification required - quota reduced (would be 50000 if verified)"));
  EXPECT_TRUE(has("WebSocket: Failed to parse message: "));
  // The warning's 91.27 is rounded to one decimal in the log.
  EXPECT_TRUE(has("(91.3%)"));
  // The marker was in both the broken JSON and the translation no request waited for. The parse
  // failure is logged, but without the message it failed on.
  EXPECT_FALSE(has("PRIVATE-TEXT"));
  EXPECT_FALSE(has("Back soon"));
}

TEST_F(MtWebSocketTest, TranslatesAndMatchesAnswersToRequests) {
  std::vector<WsRoundTrip> trips;
  std::mutex trips_lock;
  auto cfg = config();
  // The callback may run on a runtime thread while the test reads the list, so both sides take the
  // lock.
  cfg.on_round_trip = [&](const WsRoundTrip& t) {
    std::lock_guard lock(trips_lock);
    trips.push_back(t);
  };
  make(cfg);
  connect_ok();

  auto r = start_translate("hello world").join().value();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->translation, dws::stand_in_translation("de", "hello world"));
  // The session began with 9000 tokens and the answer reports 8990. The client hands that figure
  // to the caller and also stores it in its session info.
  EXPECT_EQ(r->tokens_remaining, 8990u);
  EXPECT_EQ(client->session_info()->tokens_remaining, 8990u);
  {
    std::lock_guard lock(trips_lock);
    ASSERT_EQ(trips.size(), 1u);
    EXPECT_EQ(trips[0].server_latency_ms, 12u);
  }
  // The first message received is the translate request, so opening the session sends no message
  // of its own.
  auto sent = nth_received(1);
  EXPECT_EQ(sent["type"], "translate");
  EXPECT_EQ(sent["text"], "hello world");

  ASSERT_TRUE(run(client->query_usage()).has_value());
  EXPECT_EQ(nth_received(2)["type"], "usage_query");
}

TEST_F(MtWebSocketTest, ServerRefusalsReachTheWaitingRequest) {
  struct Case {
    std::string reply_code;  // empty: a "cancelled" message
    std::optional<std::string> details;
    WebSocketError expected;
  };
  // Each row shows what survives of the reply. The rate limit keeps the 2500 from its details, the
  // expired token keeps only its kind, the bad language keeps the service's message, and a
  // cancelled message becomes a ServerError that quotes the reason.
  const Case cases[] = {
      {"rate_limited", R"({"retry_after_ms":2500})", WebSocketError(K::RateLimited, {}, 2500)},
      {"token_expired", std::nullopt, WebSocketError(K::TokenExpired)},
      {"invalid_language", std::nullopt, WebSocketError(K::InvalidRequest, "no such language")},
      {"", std::nullopt, WebSocketError(K::ServerError, "Request cancelled: overloaded")},
  };
  for (const auto& c : cases) {
    dws::ConnectionScript script;
    script.answer = [c](const std::string& text) {
      // The reply must repeat the id of the request it answers, because that is how the client
      // finds the waiting translation.
      const std::string id = nlohmann::json::parse(text)["request_id"];
      const std::string reply =
          c.reply_code.empty() ? dws::cancelled(id, "overloaded") : dws::error(c.reply_code, "no such language", id, c.details);
      return std::vector<devcloud::WsMessage>{{false, reply}};
    };
    service->push(script);
    make(config());
    connect_ok();
    auto r = start_translate("x").join().value();
    ASSERT_FALSE(r.has_value()) << c.reply_code;
    EXPECT_EQ(r.error(), c.expected) << c.reply_code;
    // Ends this session before the next script is queued, so that script goes to the next client
    // and not to a reconnect of this one.
    run(client->disconnect());
  }
}

TEST_F(MtWebSocketTest, UnansweredRequestTimesOutAtTheNextFrameAndItsLateAnswerIsDropped) {
  connect_to_silent_service();

  auto pending = start_translate("x");
  // Waiting for the request to arrive also fixes its start: it was sent before the clock moves, so
  // its age is exactly the sum of the steps below.
  const std::string id = nth_received(1)["request_id"];

  // Exactly the time-out old: not yet failed.
  time->advance(5000ms);
  service->send(dws::notification("n1", "info", "t", "m"));
  // The second event, after the session's own, shows that the client has read this frame. Only
  // then does an unfinished request mean that 5000 ms is not yet too old.
  ASSERT_TRUE(eventually([&] { return sink->events().size() == 2; }));
  EXPECT_FALSE(pending.is_finished());

  // The age is now 5001 ms, one past the limit. Moving the clock does not fail the request by
  // itself; the pong sent next does, because ages are checked when a frame arrives.
  time->advance(1ms);
  service->send(dws::pong(1, 2));
  auto r = pending.join().value();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), WebSocketError(K::RequestTimeout));

  service->send(dws::translation(id, "late", 1234));
  // The answer's text has no taker, but its token count is still stored. Seeing 1234 shows the
  // late frame was read, and the next line that it did not end the session.
  EXPECT_TRUE(eventually([&] { return client->session_info()->tokens_remaining == 1234; }));
  EXPECT_TRUE(client->is_connected());
}

TEST_F(MtWebSocketTest, WithdrawnRequestSendsCancelAndDropsTheLateAnswer) {
  connect_to_silent_service();

  runtime::CancellationToken token;
  auto pending = start_translate("secret words", token);
  // The request must be on its way before it is withdrawn, so that the service has something to
  // cancel and the cancel is message 2.
  const std::string id = nth_received(1)["request_id"];
  token.cancel();
  auto r = pending.join().value();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), WebSocketError(K::ServerError, "Request cancelled: withdrawn by the client"));
  auto cancel = nth_received(2);
  EXPECT_EQ(cancel["type"], "cancel");
  // The cancel names the same id as the request, so the service can tell which one was withdrawn.
  EXPECT_EQ(cancel["request_id"], id);

  service->send(dws::translation(id, "too late", 4321));
  // As with a timed-out request, the token count of the late answer is kept while its text is
  // dropped.
  EXPECT_TRUE(eventually([&] { return client->session_info()->tokens_remaining == 4321; }));
  EXPECT_TRUE(client->is_connected());
}

TEST_F(MtWebSocketTest, ServerCloseFailsPendingRequestsAndReconnectsAfterAPause) {
  testing::CapturedLog log(log::Level::info);
  connect_to_silent_service();

  std::vector<runtime::JoinHandle<std::expected<WsTranslationResult, WebSocketError>>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(start_translate("t" + std::to_string(i)));
  // All three requests must have reached the service before it closes; one still unsent would not
  // be pending on this connection.
  nth_received(3);
  service->close(1000, "bye");
  for (auto& w : waiting) {
    auto r = w.join().value();
    ASSERT_FALSE(r.has_value());
    // The request's error has a fixed text. The service's own reason, "bye", appears only in the
    // log line checked below.
    EXPECT_EQ(r.error().text(), "Connection closed: Connection closed");
  }
  EXPECT_TRUE(eventually([&] { return client->state() != ConnectionState::Connected; }));
  auto lines = log.snapshot();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "WebSocket: Connection closed: bye"), lines.end());

  // The reconnect loop waits one pause, then opens a new session.
  advance_when_sleeping(1000ms, 1000ms);
  EXPECT_TRUE(eventually([&] { return client->is_connected(); }));
  // The silent script served the first connection only, so the second one got the default greeting
  // and opened a session. That success also sets the attempt count back to 0.
  EXPECT_EQ(service->connections(), 2u);
  EXPECT_EQ(client->reconnect_attempts(), 0u);
}

TEST_F(MtWebSocketTest, DroppedConnectionRetriesWithGrowingPauses) {
  make(config());
  connect_ok();
  // Every later connection is cut right after the handshake.
  for (int i = 0; i < 3; ++i) {
    dws::ConnectionScript cut;
    cut.greeting.clear();
    cut.drop_after_greeting = true;
    service->push(cut);
  }
  service->drop();
  EXPECT_TRUE(eventually([&] { return client->state() == ConnectionState::Reconnecting; }));
  // The pause doubles with each failure: 1000, 2000, 4000, then 8000 ms. A handshake alone does
  // not reset it, since the cut connections never deliver a session_init.
  advance_when_sleeping(1000ms, 1000ms);
  advance_when_sleeping(2000ms, 2000ms);
  advance_when_sleeping(4000ms, 4000ms);
  // The fourth connection gets the default greeting.
  advance_when_sleeping(8000ms, 8000ms);
  EXPECT_TRUE(eventually([&] { return client->is_connected(); }));
  // One first connection, three that were cut and one that stayed.
  EXPECT_EQ(service->connections(), 5u);
}

// While the service does not answer (the engine's one memory of it says so), the session never
// stops reconnecting: more attempts than a limit would allow, at most five seconds apart, and at
// once when the service is known to answer again; the session that opens tells the memory so.
TEST_F(MtWebSocketTest, WhileTheServiceDoesNotAnswerTheSessionReconnectsWithoutEnd) {
  testing::CapturedLog log(log::Level::info);
  // Shares the stepped clock with the client, so the two agree on the time.
  auto health = std::make_shared<ServiceHealth>(time);
  auto cfg = config();
  cfg.health = health;
  make(cfg);
  connect_ok();
  constexpr int kCut = 6;
  for (int i = 0; i < kCut; ++i) {
    dws::ConnectionScript cut;
    cut.greeting.clear();
    cut.drop_after_greeting = true;
    service->push(cut);
  }
  // The memory is told before the connection drops, so the reconnect loop finds the service marked
  // as not answering from its first pause.
  health->unreachable();
  service->drop();
  EXPECT_TRUE(eventually([&] { return client->state() == ConnectionState::Reconnecting; }));
  // The pauses go by a little at a time, looking whether the service answers again.
  for (const auto pause : {1000ms, 2000ms, 4000ms, 5000ms, 5000ms, 5000ms}) {
    // Each pause is slept in slices of 250 ms, so 1000 ms takes four steps and 5000 ms takes
    // twenty. A single long step would only end the slice that is running.
    for (auto gone = 0ms; gone < pause; gone += 250ms) advance_when_sleeping(250ms, 250ms);
  }
  EXPECT_TRUE(eventually([&] { return service->connections() == 1u + kCut; }));
  // The last cut connection has reached the service; the client hears it cut a moment later.
  EXPECT_TRUE(eventually([&] { return client->state() == ConnectionState::Reconnecting; }));
  EXPECT_FALSE(log.contains("Giving up reconnecting"));
  // The service answers again (its watch heard it): the next attempt goes at once.
  ASSERT_TRUE(eventually([&] {
    // The client must already be inside its seventh pause when the service is marked as answering,
    // or the pause would not be the thing cut short.
    auto asleep = time->sleeping();
    return std::find(asleep.begin(), asleep.end(), 250ms) != asleep.end();
  }));
  health->answered();
  // A single slice is enough: on waking, the client sees the change and skips what is left of the
  // 5000 ms.
  time->advance(250ms);
  EXPECT_TRUE(eventually([&] { return client->is_connected(); }));
  EXPECT_EQ(service->connections(), 2u + kCut);
  // Six attempts ended in cut connections, so this is the seventh. The log gives the full pause
  // planned, though it ended early.
  EXPECT_TRUE(log.contains("WebSocket: Reconnecting in 5000 ms (attempt 7)"));
  EXPECT_TRUE(log.contains("WebSocket: The service answers again, reconnecting now"));
  EXPECT_TRUE(health->answering());

  // An opened session is the service answering: it tells the memory.
  health->unreachable();
  // Connecting while connected returns without opening anything, so the old session has to end
  // before a new one can tell the memory.
  run(client->disconnect());
  ASSERT_TRUE(run(client->connect()).has_value());
  EXPECT_TRUE(health->answering());
}

TEST_F(MtWebSocketTest, HeartbeatPingOnlyAfterAQuietInterval) {
  make(config());
  connect_ok();
  for (int i = 0; i < 3; ++i) {
    // Stops 10000 ms short of the heartbeat, and the frame sent next starts the quiet interval
    // again. Three rounds add up to 60000 ms, twice the interval, without a ping.
    advance_when_sleeping(30'000ms, 20'000ms);
    service->send(dws::notification("n" + std::to_string(i), "info", "t", "m"));
    // The session's own event comes first, so round i expects i + 2 events. Waiting for it makes
    // sure the frame was read before the clock moves again.
    ASSERT_TRUE(eventually([&] { return sink->events().size() == static_cast<std::size_t>(i + 2); }));
  }
  EXPECT_EQ(service->pings_received(), 0u);
  // No frame breaks the interval this time, so it runs its full 30 seconds and one ping goes out.
  advance_when_sleeping(30'000ms, 30'000ms);
  EXPECT_TRUE(eventually([&] { return service->pings_received() == 1; }));
  EXPECT_TRUE(client->is_connected());
}

TEST_F(MtWebSocketTest, DisconnectIsQuietAndDoesNotReconnect) {
  testing::CapturedLog log(log::Level::info);
  make(config());
  connect_ok();
  run(client->disconnect());
  EXPECT_EQ(client->state_name(), "disconnected");
  EXPECT_FALSE(client->session_info().has_value());
  // The close frame reaches the service a moment after disconnect returns. Exactly one code shows
  // the session was closed properly and not just dropped.
  EXPECT_TRUE(eventually([&] { return service->close_codes().size() == 1; }));
  // Far beyond the 1000 ms first pause, so a reconnect loop that had been started would come due.
  time->advance(60'000ms);
  std::this_thread::sleep_for(20ms);  // room for a reconnect that must not happen
  EXPECT_EQ(service->connections(), 1u);
  for (const auto& line : log.snapshot()) {
    EXPECT_EQ(line.find("Unexpected disconnect"), std::string::npos);
    EXPECT_EQ(line.find("Sender task exiting"), std::string::npos);
  }
  // Disconnecting rules out an automatic reconnect only. An explicit one still opens a new
  // session.
  ASSERT_TRUE(run(client->reconnect()).has_value());
  EXPECT_EQ(service->connections(), 2u);
}

TEST(MtWebSocketTlsTest, TrustsTheGivenAnchorOnly) {
  devcloud::testing::DevcloudOptions options;
  options.tls = true;
  auto cloud = devcloud::testing::start_devcloud(options);
  ASSERT_TRUE(cloud.has_value()) << cloud.error();
  runtime::RuntimeOptions rt_options;
  rt_options.name = "ws-tls";
  auto rt = runtime::Runtime::create(rt_options).value();
  // Both rounds use the same TLS server and differ only in the given CA file, so the result
  // depends on trust alone.
  for (bool trust : {true, false}) {
    MtWebSocketConfig c;
    c.base_url = cloud->ws_base_url() + dws::kPath;
    c.token_source = []() -> boost::asio::awaitable<std::optional<std::string>> { co_return std::string("t"); };
    // This clock is never moved, so the client's own time-outs cannot be what ends the untrusted
    // connect.
    c.time = std::make_shared<host::ManualTime>(0);
    if (trust) c.ca_file = cloud->ca_cert();
    auto ws = MtWebSocket::create(c, *rt);
    auto r = rt->block_on(ws->connect()).value();
    EXPECT_EQ(r.has_value(), trust) << (r ? "" : r.error().text());
    (void)rt->block_on(ws->disconnect());
  }
}

}  // namespace
}  // namespace kavrel::mt::ws
