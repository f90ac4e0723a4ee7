// TLS: clients that trust the test CA get through, every other client is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/devcloud/raw_socket.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace kavrel::devcloud::testing {
namespace {

using namespace std::chrono_literals;

// Runs the server with TLS on and checks which clients get an answer and which are turned away.
// SetUp starts a fresh server for each fixture test and keeps it in cloud_, from which the tests
// take the address and the client options that trust its CA. Tests that provoke a failed
// connection then fetch the health route normally, to show that the server still serves. The last
// test needs no running server: it hands unusable certificate files to Server::start and expects
// an error.
class TlsTest : public ::testing::Test {
 protected:
  // A fatal assertion here makes GoogleTest skip the test body, so the tests can dereference
  // cloud_ unchecked.
  void SetUp() override {
    DevcloudOptions options;
    options.tls = true;
    options.ca.dns_names = {"localhost", "api.service.test", "asr.service.test"};
    auto started = start_devcloud(std::move(options));
    ASSERT_TRUE(started) << started.error();
    cloud_.emplace(std::move(*started));
    ASSERT_TRUE(cloud_->ca_cert().has_value());
  }
  std::optional<DevcloudHandle> cloud_;
};

TEST_F(TlsTest, HealthOverHttpsWithTheTestCa) {
  EXPECT_THAT(cloud_->base_url(), ::testing::StartsWith("https://127.0.0.1:"));
  auto client = HttpTestClient::connect(cloud_->base_url(), cloud_->client_options());
  ASSERT_TRUE(client) << client.error();
  for (int i = 0; i < 3; ++i) {  // keep-alive over TLS too
    auto reply = client->request("GET", "/api/health");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, R"({"status":"ok"})");
  }
}

TEST_F(TlsTest, CertificateCoversTheRequestedNamesOnly) {
  struct Case {
    const char* name;
    bool accepted;
  };
  const Case cases[] = {
      {"127.0.0.1", true}, {"localhost", true}, {"api.service.test", true}, {"asr.service.test", true},
      {"other.service.test", false}, {"127.0.0.2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = cloud_->client_options();
    options.verify_name = c.name;
    auto reply = http_fetch(cloud_->base_url(), "GET", "/api/health", {}, {}, options);
    // Success means that a reply arrived, whatever its status. The conditional is needed because
    // error() may be called only on an expected without a value.
    EXPECT_EQ(reply.has_value(), c.accepted) << (reply ? "" : reply.error());
  }
}

TEST_F(TlsTest, ClientsThatDoNotTrustTheCaFailTheHandshake) {
  auto other_dir = TempDir::create();
  ASSERT_TRUE(other_dir) << other_dir.error();
  auto other_ca = write_test_ca(other_dir->path());  // same names, different authority
  ASSERT_TRUE(other_ca) << other_ca.error();

  ClientOptions wrong_ca;
  wrong_ca.ca_file = other_ca->ca_cert;
  ClientOptions system_store;  // the machine's trust store knows nothing of the test CA
  // Each client is tried over both HTTPS and WebSocket, making four refusals in all.
  for (const auto* options : {&wrong_ca, &system_store}) {
    auto client = HttpTestClient::connect(cloud_->base_url(), *options);
    ASSERT_FALSE(client);
    EXPECT_THAT(client.error(), ::testing::HasSubstr("TLS handshake"));
    auto ws = WsTestClient::connect(cloud_->ws_base_url() + "/ws/echo", *options);
    ASSERT_FALSE(ws);
    EXPECT_THAT(ws.error(), ::testing::HasSubstr("TLS handshake"));
  }
  // The server shrugs the failed handshakes off.
  auto reply = http_fetch(cloud_->base_url(), "GET", "/api/health", {}, {}, cloud_->client_options());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
}

TEST_F(TlsTest, PlainHttpOnTheTlsPortIsDropped) {
  auto sock = RawSocket::connect(cloud_->port());
  ASSERT_TRUE(sock) << sock.error();
  sock->send("GET /api/health HTTP/1.1\r\nHost: a\r\n\r\n");
  const auto drained = sock->read_until_close(10s);
  // Every ending but the timeout passes: the server must hang up within ten seconds, however it
  // does so.
  EXPECT_NE(drained.end, RawSocket::End::timed_out);
  EXPECT_EQ(status_of(drained.data), 0);
  auto reply = http_fetch(cloud_->base_url(), "GET", "/api/health", {}, {}, cloud_->client_options());
  ASSERT_TRUE(reply) << reply.error();
}

TEST(TlsSetupTest, UnusableCertificateFilesAreReported) {
  auto dir = TempDir::create();
  ASSERT_TRUE(dir) << dir.error();
  auto ca = write_test_ca(dir->path());
  ASSERT_TRUE(ca) << ca.error();
  auto other_dir = TempDir::create();
  ASSERT_TRUE(other_dir) << other_dir.error();
  // A second authority supplies a well-formed key that does not belong to the first certificate,
  // so that case fails on the mismatch alone.
  auto other = write_test_ca(other_dir->path());
  ASSERT_TRUE(other) << other.error();
  struct Case {
    const char* name;
    TlsFiles files;
  };
  // The first two rows keep one file good, so only the absent one can cause the failure.
  const Case cases[] = {
      {"missing certificate", {dir->path() / "absent.pem", ca->server_key}},
      {"missing key", {ca->server_cert, dir->path() / "absent.pem"}},
      {"key of another certificate", {ca->server_cert, other->server_key}},
      {"certificate given as key", {ca->server_cert, ca->server_cert}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.tls = c.files;
    auto server = Server::start(options);
    ASSERT_FALSE(server);
    // All four cases share this code, so the check does not tell one cause from another.
    EXPECT_EQ(server.error().code, ServerErrc::tls_setup_failed);
  }
}

}  // namespace
}  // namespace kavrel::devcloud::testing
