/*
 * Checks how failures of the HTTP client become translation errors, first with real failures on
 * loopback, then with hand-built errors for each listed kind. send_failure posts to a URL under a
 * short time-out and passes the client's error on for classify_send_error. LoopbackPort supplies
 * an address that accepts and stays silent, or one that refuses once closed. Time-outs and failed
 * connections get kinds of their own, and the other listed kinds become RequestFailed with the
 * cause in the text.
 */
#include "engine/mt/send_error.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "network/http_client.h"

namespace kavrel::mt {
namespace {

using namespace std::chrono_literals;
using CK = CloudMtError::Kind;

// A TCP port on 127.0.0.1: listening (the kernel completes connections, nobody ever answers) or,
// after close(), refusing.
struct LoopbackPort {
  int fd = -1;
  std::uint16_t port = 0;
  LoopbackPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The address starts zeroed, so port 0 lets the kernel pick a free port, which getsockname
    // reads back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  void close() {
    if (fd >= 0) ::close(fd);
    // Marks the socket as closed, so the destructor does not close the descriptor a second time.
    fd = -1;
  }
  ~LoopbackPort() { close(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/api/v1/translate"; }
};

network::HttpError send_failure(const std::string& url) {
  // no_proxy keeps a proxy configured on the machine from answering in place of the loopback port.
  auto client = network::client_builder().no_proxy().timeout(300ms).build();
  EXPECT_TRUE(client.has_value());
  auto r = client->send({.method = "POST", .url = url, .headers = {}, .body = "{}"});
  EXPECT_FALSE(r.has_value());
  return r ? network::HttpError{} : r.error();
}

TEST(ClassifySendError, RealFailuresOfTheHttpClient) {
  LoopbackPort silent;
  EXPECT_EQ(classify_send_error(send_failure(silent.url())), CloudMtError::timeout(0));

  LoopbackPort gone;
  std::string refused = gone.url();
  gone.close();
  EXPECT_EQ(classify_send_error(send_failure(refused)).kind, CK::ServiceUnavailable);

  auto other = classify_send_error(send_failure("ftp://127.0.0.1/x"));
  EXPECT_EQ(other.kind, CK::RequestFailed);
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(other.text().rfind("HTTP request failed: ", 0), 0u) << other.text();
}

TEST(ClassifySendError, EveryKindOfTheHttpClient) {
  using HK = network::HttpErrorKind;
  struct Case {
    HK kind;
    CK expected;
  } cases[] = {
      {HK::Timeout, CK::Timeout},   {HK::Connect, CK::ServiceUnavailable}, {HK::Build, CK::RequestFailed},
      {HK::Url, CK::RequestFailed}, {HK::Redirect, CK::RequestFailed},     {HK::Transfer, CK::RequestFailed},
      {HK::TooLarge, CK::RequestFailed},
  };
  for (const auto& c : cases) {
    auto e = classify_send_error(network::HttpError{c.kind, "send: cause", std::nullopt});
    EXPECT_EQ(e.kind, c.expected) << static_cast<int>(c.kind);
    if (c.expected == CK::RequestFailed) {
      EXPECT_EQ(e.text(), "HTTP request failed: send: cause");
    }
    if (c.expected == CK::Timeout) {
      EXPECT_EQ(e.text(), "Timeout after 0 retries");
    }
  }
}

}  // namespace
}  // namespace kavrel::mt
