// WebSocket routes of the in-process server, plain and over TLS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "tests/support/devcloud/devcloud_fixture.h"

namespace kavrel::devcloud::testing {
namespace {

using namespace std::chrono_literals;

// Every test runs twice, over plain and TLS connections, as the bool parameter that SetUp puts
// into the options decides; connect() passes the handle's client options so that the client fits
// the server. A test either uses /ws/echo, which needs no registration here, or registers a
// WsHandler on the running server before connecting to its path. Handlers report back through
// promises, and the test waits on the futures for a bounded time, so a callback that does not come
// fails the test instead of hanging it.
class WebSocketTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    DevcloudOptions options;
    options.tls = GetParam();
    // That is 2097152 bytes: the echo test's message of 1 MiB and 3 bytes fits, and the cap test
    // sends one byte more than the limit.
    options.server.body_limit = 2 * 1024 * 1024;  // also the largest WebSocket message
    auto started = start_devcloud(std::move(options));
    ASSERT_TRUE(started) << started.error();
    cloud_.emplace(std::move(*started));
  }
  std::expected<WsTestClient, std::string> connect(std::string_view path, const Headers& headers = {}) {
    return WsTestClient::connect(cloud_->ws_base_url() + std::string(path), cloud_->client_options(), headers);
  }
  std::optional<DevcloudHandle> cloud_;
};

TEST_P(WebSocketTest, EchoReturnsEachMessageWithItsKindAndInOrder) {
  auto ws = connect("/ws/echo");
  ASSERT_TRUE(ws) << ws.error();
  std::string big(1024 * 1024 + 3, '\0');
  // 31 is odd, so the pattern runs through all 256 byte values before it repeats, and bytes lost
  // or moved within the message show up in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  // The binary message needs its explicit length of 3: it starts with a zero byte, and without the
  // length the string would end there and be empty.
  const std::vector<WsMessage> messages = {
      {false, "hello"}, {true, std::string("\x00\xff\x01", 3)}, {false, ""}, {true, big}, {false, "last"}};
  // All five go out before the first reply is read, so the loop below also checks the order of
  // replies that were waiting together.
  for (const auto& m : messages) ASSERT_TRUE(ws->send(m));
  for (const auto& m : messages) {
    auto got = ws->receive();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->binary, m.binary);
    EXPECT_EQ(got->data, m.data);
  }
  EXPECT_TRUE(ws->close());
}

TEST_P(WebSocketTest, ScriptedRouteSeesTheUpgradeAndCanPushAndClose) {
  // The close handler holds this promise by reference, so it has to outlive the callback; the wait
  // on closed_code below sees to that. It can be set only once, so a second close callback would
  // throw.
  std::promise<std::uint16_t> closed;
  auto closed_code = closed.get_future();
  WsHandler stream;
  stream.on_open = [](const std::shared_ptr<WsConnection>& c) {
    c->send({false, "hello " + c->request().params.at("session") + " " + c->request().header("X-Token").value_or("-")});
  };
  stream.on_message = [](const std::shared_ptr<WsConnection>& c, WsMessage m) {
    if (m.data == "bye") {
      c->close(4001, "done");
    } else {
      c->send({true, "got " + m.data});
    }
  };
  stream.on_close = [&closed](const std::shared_ptr<WsConnection>&, std::uint16_t code) { closed.set_value(code); };
  cloud_->server().websocket("/v1/stream/{session}", stream);
  auto ws = connect("/v1/stream/s7", {{"X-Token", "t0k"}});
  ASSERT_TRUE(ws) << ws.error();
  auto greeting = ws->receive();
  ASSERT_TRUE(greeting) << greeting.error();
  EXPECT_EQ(greeting->data, "hello s7 t0k");
  ASSERT_TRUE(ws->send({false, "one"}));
  auto reply = ws->receive();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(reply->binary);
  EXPECT_EQ(reply->data, "got one");
  ASSERT_TRUE(ws->send({false, "bye"}));
  // No reply precedes the close, so receive() fails here, and the code sent by the handler can
  // then be read from close_code().
  EXPECT_FALSE(ws->receive());
  EXPECT_EQ(ws->close_code(), 4001);
  ASSERT_EQ(closed_code.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(closed_code.get(), 4001);

  const auto log = cloud_->server().requests();
  // Two messages were sent, yet there is one entry: the log holds the upgrade request, not the
  // frames that follow it.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/v1/stream/s7");
  EXPECT_EQ(log[0].header("X-Token"), "t0k");
  EXPECT_TRUE(log[0].header("Sec-WebSocket-Key").has_value());
}

TEST_P(WebSocketTest, ClientCloseCodeReachesTheHandler) {
  std::promise<std::uint16_t> closed;
  auto closed_code = closed.get_future();
  WsHandler watch;
  watch.on_close = [&closed](const auto&, std::uint16_t code) { closed.set_value(code); };
  cloud_->server().websocket("/ws/watch", watch);
  auto ws = connect("/ws/watch");
  ASSERT_TRUE(ws) << ws.error();
  // The opposite direction to the scripted test: here the client picks the code and the server's
  // handler has to be told it.
  ASSERT_TRUE(ws->close(4002));
  ASSERT_EQ(closed_code.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(closed_code.get(), 4002);
}

TEST_P(WebSocketTest, MessageOverTheCapClosesWithTooBig) {
  auto ws = connect("/ws/echo");
  ASSERT_TRUE(ws) << ws.error();
  ASSERT_TRUE(ws->send({true, std::string(2 * 1024 * 1024 + 1, 'x')}));
  EXPECT_FALSE(ws->receive());
  // 1009 is the protocol's code for a message too big to process. The health request afterwards
  // shows that the server itself goes on answering.
  EXPECT_EQ(ws->close_code(), 1009);
  auto health = http_fetch(cloud_->base_url(), "GET", "/api/health", {}, {}, cloud_->client_options());
  ASSERT_TRUE(health) << health.error();
  EXPECT_EQ(health->status, 200);
}

TEST_P(WebSocketTest, UpgradeOnAPathWithoutWebSocketRouteIsAnsweredAsHttp) {
  auto ws = connect("/api/nothing");
  ASSERT_FALSE(ws);
  EXPECT_THAT(ws.error(), ::testing::HasSubstr("WebSocket handshake"));
}

TEST_P(WebSocketTest, StopEndsOpenConnectionsAndLeavesHeldHandlesHarmless) {
  std::promise<std::shared_ptr<WsConnection>> opened;
  auto held = opened.get_future();
  WsHandler hold;
  // Keeps a shared pointer to the connection on the test's side, so the object is still there to
  // be called after the server has stopped.
  hold.on_open = [&opened](const auto& c) { opened.set_value(c); };
  cloud_->server().websocket("/ws/hold", hold);
  auto ws = connect("/ws/hold");
  ASSERT_TRUE(ws) << ws.error();
  // A plain connection that sends no request; the stop has to close this one as well.
  auto idle = HttpTestClient::connect(cloud_->base_url(), cloud_->client_options());
  ASSERT_TRUE(idle) << idle.error();
  ASSERT_EQ(held.wait_for(kWait), std::future_status::ready);
  auto conn = held.get();

  cloud_->stop();
  conn->send({false, "after stop"});  // must not touch the stopped server
  conn->close();
  EXPECT_FALSE(ws->receive());
  EXPECT_TRUE(idle->closed_by_peer(kWait));
}

// A handler holding its answer back (a slow peer scripted by a test) ends its hold when the
// server stops, so the stop does not wait the rest of it out.
TEST_P(WebSocketTest, StopDoesNotWaitOutAnAnswerHeldBack) {
  std::promise<void> holding;
  auto held = holding.get_future();
  WsHandler slow;
  slow.on_message = [&holding](const std::shared_ptr<WsConnection>& c, WsMessage m) {
    holding.set_value();
    // Twice as long as the 3 * kWait allowed for the stop below, so a stop that sat out the hold
    // would miss its limit.
    c->hold(6 * kWait);
    c->send({false, "late " + m.data});
  };
  cloud_->server().websocket("/ws/slow", slow);
  auto ws = connect("/ws/slow");
  ASSERT_TRUE(ws) << ws.error();
  ASSERT_TRUE(ws->send({false, "one"}));
  ASSERT_EQ(held.wait_for(kWait), std::future_status::ready);

  // The stop runs on its own thread so that the test can time it while the handler is still
  // holding.
  auto stopped = std::async(std::launch::async, [this] { cloud_->stop(); });
  EXPECT_EQ(stopped.wait_for(3 * kWait), std::future_status::ready) << "the stop waited for the held answer";
  EXPECT_FALSE(ws->receive()) << "nothing goes out after the stop";
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, WebSocketTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace kavrel::devcloud::testing
