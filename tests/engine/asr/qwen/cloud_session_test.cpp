// The cloud session helpers: the wait for a connection and the abortive close, on a real WebSocket
// connection over 127.0.0.1.

#include "engine/asr/qwen/cloud_session.h"

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

namespace kavrel::asr::qwen::cloud {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class FakeSession : public SessionState {
 public:
  bool connected() const override {
    ++polls;
    return connected_after >= 0 && polls > connected_after;
  }
  std::int64_t nudge_due_ms() const override { return due_ms; }
  bool send_command(std::uint8_t command) override {
    sent.push_back(command);
    return send_ok;
  }

  int connected_after = -1;  // polls answered "not connected" before "connected"; -1 never
  std::int64_t due_ms = 0;
  bool send_ok = true;
  mutable std::atomic<int> polls{0};
  std::vector<std::uint8_t> sent;
};

TEST(CloudSessionWait, ConnectedNudgedOrTimedOut) {
  {
    FakeSession s;
    s.connected_after = 0;
    EXPECT_TRUE(wait_connected(s, std::chrono::seconds(1)));
    EXPECT_TRUE(s.sent.empty());  // already connected: no nudge
    EXPECT_EQ(s.polls.load(), 2);  // and no pause: a pause only follows a "not connected" poll
  }
  {
    // Connects on the third poll; the nudge was due and its failed send is ignored.
    FakeSession s;
    s.connected_after = 2;
    s.due_ms = wall_ms() - 10;
    s.send_ok = false;
    EXPECT_TRUE(wait_connected(s, std::chrono::seconds(60)));
    EXPECT_EQ(s.sent, std::vector<std::uint8_t>{kNudgeCommand});
  }
  {
    // Never connects, and the nudge is not due yet.
    FakeSession s;
    s.due_ms = wall_ms() + 3'600'000;
    const auto timeout = std::chrono::milliseconds(120);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait_connected(s, timeout));
    EXPECT_GE(std::chrono::steady_clock::now() - start, timeout);
    EXPECT_GE(s.polls.load(), 3);  // polled at 0, 50 and 100 ms at least
    EXPECT_TRUE(s.sent.empty());
  }
}

// The server's view of the next read after the client dropped the connection.
std::future<beast::error_code> serve_one(tcp::acceptor& acceptor, std::promise<void>& accepted) {
  return std::async(std::launch::async, [&acceptor, &accepted] {
    asio::io_context io;
    tcp::socket socket(io);
    acceptor.accept(socket);
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.accept();
    accepted.set_value();
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws.read(buffer, ec);
    return ec;
  });
}

TEST(CloudSessionClose, ResetsTheConnectionInsteadOfClosingIt) {
  for (const bool abortive : {true, false}) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::promise<void> accepted;
    auto server = serve_one(acceptor, accepted);

    websocket::stream<beast::tcp_stream> ws(io);
    beast::get_lowest_layer(ws).connect(acceptor.local_endpoint());
    ws.handshake("127.0.0.1", "/v1/stream");
    accepted.get_future().wait();
    if (abortive) {
      close_abortively(ws);
      EXPECT_FALSE(beast::get_lowest_layer(ws).socket().is_open());
    } else {
      beast::get_lowest_layer(ws).socket().close();
    }
    const beast::error_code ec = server.get();
    if (abortive) {
      EXPECT_EQ(ec, asio::error::connection_reset) << ec.message();
    } else {
      EXPECT_EQ(ec, asio::error::eof) << ec.message();  // an orderly end: what the reset replaces
    }
  }
}

TEST(CloudSessionClose, ClosedSocketIsLeftAlone) {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  close_abortively(ws);  // never opened: nothing to set, nothing thrown
  EXPECT_FALSE(beast::get_lowest_layer(ws).socket().is_open());
}

}  // namespace
}  // namespace kavrel::asr::qwen::cloud
