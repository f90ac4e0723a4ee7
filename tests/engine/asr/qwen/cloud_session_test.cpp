// The cloud session helpers: the model of a gateway URL, the wait for a connection, and the abortive
// close on a real WebSocket connection over 127.0.0.1.

#include "engine/asr/qwen/cloud_session.h"

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include "tests/support/common/temp_dir.h"
#include "tests/support/devcloud/test_ca.h"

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

TEST(CloudSessionModel, GatewayUrlToModel) {
  const struct {
    const char* url;
    bool large;
  } rows[] = {
      {"wss://asr.example.test/v1/stream-17b", true},
      {"wss://asr.example.test/gw/v1/audio-17b", true},  // a prefix before the route
      {"wss://asr.example.test/v1/stream-17b?model=0.6b#x", true},  // query and fragment take no part
      {"wss://asr.example.test/v1/stream-17b/", false},  // a trailing slash is another path
      {"wss://asr.example.test/v1/stream", false},
      {"wss://asr.example.test/v1/audio?path=/v1/audio-17b", false},
      {"wss://asr.example.test/x#/v1/stream-17b", false},
      {"not a url /v1/stream-17b", false},
      {"", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(&model_for_gateway_url(r.url), r.large ? &QWEN3_ASR_1_7B : &QWEN3_ASR_0_6B) << r.url;
  }
}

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

TEST(CloudSessionClose, TlsConnectionIsResetThroughItsTcpSocket) {
  auto dir = kavrel::testing::TempDir::create();
  ASSERT_TRUE(dir.has_value());
  auto ca = devcloud::testing::write_test_ca(dir->path());
  ASSERT_TRUE(ca.has_value()) << ca.error();
  namespace ssl = asio::ssl;
  for (const bool abortive : {true, false}) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::promise<void> accepted;
    auto server = std::async(std::launch::async, [&] {
      ssl::context ctx(ssl::context::tls_server);
      ctx.use_certificate_chain_file(ca->server_cert.string());
      ctx.use_private_key_file(ca->server_key.string(), ssl::context::pem);
      asio::io_context server_io;
      tcp::socket socket(server_io);
      acceptor.accept(socket);
      websocket::stream<ssl::stream<tcp::socket>> ws(std::move(socket), ctx);
      ws.next_layer().handshake(ssl::stream_base::server);
      ws.accept();
      accepted.set_value();
      beast::flat_buffer buffer;
      beast::error_code ec;
      ws.read(buffer, ec);
      return ec;
    });

    ssl::context ctx(ssl::context::tls_client);
    ctx.load_verify_file(ca->ca_cert.string());
    ctx.set_verify_mode(ssl::verify_peer);
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(io, ctx);
    beast::get_lowest_layer(ws).connect(acceptor.local_endpoint());
    ws.next_layer().handshake(ssl::stream_base::client);
    ws.handshake("127.0.0.1", "/v1/stream");
    accepted.get_future().wait();
    if (abortive) {
      close_abortively(ws);
    } else {
      beast::get_lowest_layer(ws).socket().close();
    }
    const beast::error_code ec = server.get();
    if (abortive) {
      EXPECT_EQ(ec, asio::error::connection_reset) << ec.message();
    } else {
      EXPECT_NE(ec, asio::error::connection_reset) << ec.message();  // a truncated stream, not a reset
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
