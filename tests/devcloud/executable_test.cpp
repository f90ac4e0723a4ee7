// The kavrel-devcloud executable, run as a child process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "tests/support/devcloud/devcloud_fixture.h"

namespace kavrel::devcloud::testing {
namespace {

using ::testing::HasSubstr;

// The child is stopped before its log is read, so the lines checked below come from a process that
// has already exited with code 0.
TEST(ExecutableTest, ServesHealthAndStopsCleanlyOnSigterm) {
  auto child = spawn_devcloud();
  ASSERT_TRUE(child) << child.error();
  auto reply = http_fetch(child->base_url(), "GET", "/api/health");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  // Compared byte for byte, so even an added space in the JSON fails here.
  EXPECT_EQ(reply->body, R"({"status":"ok"})");
  auto code = child->stop();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0) << child->output();
  const auto output = child->output();
  // The newline after the port ends the number: without it, an expected port 4000 would also match
  // a logged 40001.
  EXPECT_THAT(output, HasSubstr("[DEVCLOUD] listening on http://127.0.0.1:" + std::to_string(child->port()) + "\n"));
  EXPECT_THAT(output, HasSubstr("[DEVCLOUD] GET /api/health 200"));
}

TEST(ExecutableTest, StopsCleanlyOnSigintWithAConnectionOpen) {
  auto child = spawn_devcloud();
  ASSERT_TRUE(child) << child.error();
  auto client = HttpTestClient::connect(child->base_url());
  ASSERT_TRUE(client) << client.error();
  // An answered request proves the server has accepted this connection, so the signal arrives
  // while it is really open, not still waiting to be accepted.
  ASSERT_TRUE(client->request("GET", "/api/health"));
  auto code = child->stop(std::chrono::seconds(60), SIGINT);
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0) << child->output();
  // The client still holds its end here, so the close has to come from the server's side.
  EXPECT_TRUE(client->closed_by_peer(std::chrono::seconds(10)));
}

TEST(ExecutableTest, ServesHttpsAndWssWithTheGivenCertificate) {
  DevcloudProcessOptions options;
  options.tls = true;
  auto child = spawn_devcloud(options);
  ASSERT_TRUE(child) << child.error();
  auto reply = http_fetch(child->base_url(), "GET", "/api/health", {}, {}, child->client_options());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  // Built by hand because this needs the wss scheme; the port is the one that just answered HTTPS,
  // so one listener must serve both.
  auto ws = WsTestClient::connect("wss://127.0.0.1:" + std::to_string(child->port()) + "/ws/echo",
                                  child->client_options());
  ASSERT_TRUE(ws) << ws.error();
  ASSERT_TRUE(ws->send({false, "ping"}));
  auto echo = ws->receive();
  ASSERT_TRUE(echo) << echo.error();
  EXPECT_EQ(echo->data, "ping");
  auto code = child->stop();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0) << child->output();
  EXPECT_THAT(child->output(), HasSubstr("[DEVCLOUD] listening on https://127.0.0.1:"));
}

TEST(ExecutableTest, AnswersFromTheDataFolder) {
  auto dir = TempDir::create();
  ASSERT_TRUE(dir) << dir.error();
  // The temporary stream closes at the end of this statement, so the whole file is on disk before
  // the child starts. The first route leaves out its status and is expected to answer 200; the
  // second sets 202.
  std::ofstream(dir->path() / "routes.json") << R"([
    {"method": "GET", "path": "/api/v1/profile", "body": {"name": "tester"}},
    {"method": "POST", "path": "/api/v1/telemetry", "status": 202, "body": ""}
  ])";
  DevcloudProcessOptions options;
  options.extra_args = {"--data", dir->path().string()};
  auto child = spawn_devcloud(options);
  ASSERT_TRUE(child) << child.error();
  auto profile = http_fetch(child->base_url(), "GET", "/api/v1/profile");
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(profile->status, 200);
  // The file has a space after the colon and the reply has none: the body is the parsed JSON
  // written out again, not the file's own text.
  EXPECT_EQ(profile->body, R"({"name":"tester"})");
  EXPECT_EQ(profile->header("Content-Type"), "application/json");
  auto telemetry = http_fetch(child->base_url(), "POST", "/api/v1/telemetry", {}, "{}");
  ASSERT_TRUE(telemetry) << telemetry.error();
  EXPECT_EQ(telemetry->status, 202);
  auto code = child->stop();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0);
}

// Exit code 2 marks a command line that is wrong in itself, such as an unknown flag or a missing
// value; 1 marks a well-formed one whose host or files are refused.
TEST(ExecutableTest, RefusesBadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* message;
  };
  // Port 65536 is one past the largest allowed. The lone --tls-cert names a file that does not
  // exist, yet the expected message is about the missing partner flag.
  const Case cases[] = {
      {{"--host", "192.0.2.10"}, 1, "only loopback addresses are accepted, not 192.0.2.10"},
      {{"--host", "0.0.0.0"}, 1, "only loopback addresses are accepted"},
      {{"--host", "example.test"}, 1, "is not an IP address"},
      {{"--port", "65536"}, 2, "--port must be a number from 0 to 65535"},
      {{"--port"}, 2, "--port needs a value"},
      {{"--tls-cert", "/nonexistent/cert.pem"}, 2, "--tls-cert and --tls-key go together"},
      {{"--tls-cert", "/nonexistent/c.pem", "--tls-key", "/nonexistent/k.pem"}, 1, "TLS set-up failed"},
      {{"--data", "/nonexistent/data"}, 1, "cannot load the answer files"},
      {{"--verbose"}, 2, "unknown argument \"--verbose\""},
  };
  for (const auto& c : cases) {
    // front() needs at least one argument in every row. Rows that share a flag, like the three for
    // --host, get the same trace.
    SCOPED_TRACE(c.args.front());
    auto result = run_devcloud(c.args);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->exit_code, c.exit_code);
    EXPECT_THAT(result->output, HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace kavrel::devcloud::testing
