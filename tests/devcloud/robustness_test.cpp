// Bad input never takes the server down: each abuse ends in a refusal or a dropped
// connection, and /api/health keeps answering afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "tests/devcloud/raw_socket.h"
#include "tests/support/common/inheriting_child.h"
#include "tests/support/common/listening_socket.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace kavrel::devcloud::testing {
namespace {

using namespace std::chrono_literals;

class RobustnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = start_devcloud();
    ASSERT_TRUE(started) << started.error();
    cloud_.emplace(std::move(*started));
    // A second server whose read timeout is short, for the stalled client; the
    // default one keeps its long timeout so slow machines don't turn big requests
    // into timeouts.
    DevcloudOptions quick;
    quick.server.read_timeout = 300ms;
    auto started_quick = start_devcloud(std::move(quick));
    ASSERT_TRUE(started_quick) << started_quick.error();
    quick_.emplace(std::move(*started_quick));
  }

  static void expect_healthy(const DevcloudHandle& cloud) {
    auto reply = http_fetch(cloud.base_url(), "GET", "/api/health");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200);
  }

  std::optional<DevcloudHandle> cloud_;
  std::optional<DevcloudHandle> quick_;
};

std::string chunked_body_over(std::size_t total) {
  std::string out;
  const std::string chunk(64 * 1024, 'z');
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  for (std::size_t sent = 0; sent <= total; sent += chunk.size()) out += size_line + chunk + "\r\n";
  return out + "0\r\n\r\n";
}

struct AbuseCase {
  const char* name;
  std::string bytes;
  bool end_stream;   // half-close after sending
  int status;        // expected answer; 0: dropped without one
  bool quick = false;  // sent to the server with the short read timeout
};

TEST_F(RobustnessTest, BadInputIsRefusedOrDroppedAndTheServerKeepsServing) {
  const std::string big_header(20 * 1024, 'h');
  const AbuseCase cases[] = {
      {"truncated request line", "GET /api/hea", true, 0},
      {"garbage bytes", std::string("\x00\x01\x02\xff\xfe garbage \x7f\r\n\r\n", 20), false, 400},
      {"binary noise without line ends", std::string(4096, '\xAB'), false, 400},
      {"non-UTF-8 path", "GET /\xff\xfe\xc3\x28/x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", false, 404},
      {"header block over the cap", "GET /api/health HTTP/1.1\r\nHost: a\r\nX-Big: " + big_header + "\r\n\r\n", false, 431},
      {"100 000-byte URL", "GET /" + std::string(100000, 'u') + " HTTP/1.1\r\nHost: a\r\n\r\n", false, 414},
      {"declared body over the cap",
       "POST /api/health HTTP/1.1\r\nHost: a\r\nContent-Length: 9000000\r\n\r\n" + std::string(1000, 'b'), false, 413},
      {"chunked body over the cap",
       "POST /api/health HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body_over(8 * 1024 * 1024),
       false, 413},
      {"two different Content-Length values",
       "POST /api/health HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", false, 400},
      {"Content-Length that is not a number", "POST /api/health HTTP/1.1\r\nHost: a\r\nContent-Length: 1e3\r\n\r\n", false,
       400},
      {"chunk size that overflows", "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffff\r\n",
       false, 400},
      {"body cut short", "POST /api/health HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nonly this", true, 0},
      {"one byte, then nothing (read timeout)", "G", false, 0, true},
      {"TLS hello on the plain port", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11), false, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& cloud = c.quick ? *quick_ : *cloud_;
    auto sock = RawSocket::connect(cloud.port());
    ASSERT_TRUE(sock) << sock.error();
    sock->send(c.bytes);  // the server may close before taking every byte
    if (c.end_stream) sock->shutdown_send();
    const auto drained = sock->read_until_close(kWait);
    EXPECT_NE(drained.end, RawSocket::End::timed_out) << "the server kept the connection";
    EXPECT_EQ(status_of(drained.data), c.status) << drained.data.substr(0, 200);
    if (c.status != 0) {
      EXPECT_THAT(drained.data, ::testing::HasSubstr(R"({"error":")"));
    }
    expect_healthy(cloud);
  }
}

TEST_F(RobustnessTest, TwoHundredConcurrentConnections) {
  constexpr int kConnections = 200;
  std::vector<RawSocket> socks;
  for (int i = 0; i < kConnections; ++i) {
    auto s = RawSocket::connect(cloud_->port());
    ASSERT_TRUE(s) << "connection " << i << ": " << s.error();
    socks.push_back(std::move(*s));
  }
  // Every connection gets its request in before any answer is read.
  for (auto& s : socks) ASSERT_TRUE(s.send("GET /api/health HTTP/1.1\r\nHost: a\r\n\r\n"));
  int answered = 0;
  for (auto& s : socks) {
    auto response = s.read_response(kWait);
    if (response && status_of(*response) == 200) ++answered;
  }
  EXPECT_EQ(answered, kConnections);
  socks.clear();
  expect_healthy(*cloud_);

  // And the same number opened and dropped at once, some mid-request.
  for (int i = 0; i < kConnections; ++i) {
    auto s = RawSocket::connect(cloud_->port());
    ASSERT_TRUE(s) << s.error();
    if (i % 2) s->send("GET /api/hea");
    socks.push_back(std::move(*s));
  }
  socks.clear();
  expect_healthy(*cloud_);
}

// A program this process starts while the server runs (an in-process stand-in's host starts
// games and applications) inherits none of the server's sockets. One that held a connection
// kept it open after the server closed it: the client saw no end, and a request it sent on
// that connection was never answered.
TEST_F(RobustnessTest, AProgramStartedMeanwhileHoldsNoneOfTheServersSockets) {
  auto sock = RawSocket::connect(quick_->port());
  ASSERT_TRUE(sock) << sock.error();
  ASSERT_TRUE(sock->send("GET /api/health HTTP/1.1\r\nHost: a\r\n\r\n"));
  const auto answer = sock->read_response(kWait);
  ASSERT_TRUE(answer);
  ASSERT_EQ(status_of(*answer), 200);
  const int listening = kavrel::testing::listening_socket_on(quick_->port());
  ASSERT_GE(listening, 0) << "no socket of this process listens on " << quick_->port();
  struct stat listener{};
  ASSERT_EQ(::fstat(listening, &listener), 0);

  // A program started meanwhile, as the application or the host starts one.
  const kavrel::testing::InheritingChild child;
  ASSERT_GT(child.pid(), 0);

  // The idle connection is closed by the server (its read timeout is short) and the client sees it end.
  const auto drained = sock->read_until_close(kWait);
  EXPECT_NE(drained.end, RawSocket::End::timed_out) << "the connection stayed open in the program started";
  // Nor does the program hold the listening socket.
  const std::string held = "socket:[" + std::to_string(listener.st_ino) + "]";
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(child.pid()) + "/fd")) {
    std::error_code ec;
    EXPECT_NE(std::filesystem::read_symlink(entry.path(), ec).string(), held) << "the program holds the listening socket";
  }
  expect_healthy(*quick_);
}

}  // namespace
}  // namespace kavrel::devcloud::testing
