// HTTP behaviour of the in-process server, through real sockets on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "tests/devcloud/raw_socket.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace kavrel::devcloud::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Pair;

// gtest builds a new fixture object for each test, so scripted routes and the request log start
// fresh with every server and no test sees another's entries.
class HttpTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests can use `cloud_` without
  // checking that it holds a server.
  void SetUp() override {
    auto started = start_devcloud();
    ASSERT_TRUE(started) << started.error();
    cloud_.emplace(std::move(*started));
  }
  Server& server() { return cloud_->server(); }
  // The error string stands for a request that got no reply. An HTTP error status is still a
  // reply: a 404 comes back as a value, which is why the tests check the result first and the
  // status after.
  std::expected<HttpReply, std::string> fetch(std::string_view method, std::string_view target,
                                              const Headers& headers = {}, std::string_view body = {}) {
    return http_fetch(cloud_->base_url(), method, target, headers, body);
  }
  // Empty until SetUp has a started server to move in, because starting can fail.
  std::optional<DevcloudHandle> cloud_;
};

TEST_F(HttpTest, HealthAnswersOkAsJson) {
  auto reply = fetch("GET", "/api/health");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"status":"ok"})");
  EXPECT_EQ(reply->header("Content-Type"), "application/json");
}

TEST_F(HttpTest, UnroutedRequestsGetJsonErrors) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
    // nullopt demands that the header is absent, not merely empty: `header()` gives an optional,
    // and the two are compared as they are.
    std::optional<std::string> allow;
  };
  // A known path with the wrong method gives 405 and names the accepted method in Allow; an
  // unknown path gives 404 without it. The query takes no part in the match, so DELETE on
  // "/api/health?x=1" is a 405 and not a 404.
  const Case cases[] = {
      {"GET", "/api/nothing-here", 404, R"({"error":"not found"})", std::nullopt},
      {"GET", "/api/health/", 404, R"({"error":"not found"})", std::nullopt},  // a trailing slash is another path
      {"POST", "/api/health", 405, R"({"error":"method not allowed"})", "GET"},
      {"DELETE", "/api/health?x=1", 405, R"({"error":"method not allowed"})", "GET"},
      {"GET", "/ws/echo", 426, R"({"error":"upgrade required"})", std::nullopt},  // WebSocket route, plain GET
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto reply = fetch(c.method, c.target);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_EQ(reply->header("Content-Type"), "application/json");
    EXPECT_EQ(reply->header("Allow"), c.allow);
  }
}

TEST_F(HttpTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  auto client = HttpTestClient::connect(cloud_->base_url());
  ASSERT_TRUE(client) << client.error();
  for (int i = 0; i < 5; ++i) {
    // Rounds 0, 2 and 4 post a one-byte body to an unknown path; rounds 1 and 3 are plain GETs.
    // The server has to consume the "x" even though it answers 404, or that byte would become the
    // start of the next request on the same connection.
    auto reply = client->request(i % 2 ? "GET" : "POST", i % 2 ? "/api/health" : "/missing", {}, i % 2 ? "" : "x");
    ASSERT_TRUE(reply) << "request " << i << ": " << reply.error();
    EXPECT_EQ(reply->status, i % 2 ? 200 : 404);
    EXPECT_TRUE(reply->keep_alive);
  }
  // The three 404s are logged along with the two answered requests.
  EXPECT_EQ(server().requests().size(), 5u);
}

TEST_F(HttpTest, PipelinedRequestsAreAnsweredInOrder) {
  auto sock = RawSocket::connect(cloud_->port());
  ASSERT_TRUE(sock) << sock.error();
  // One send carries three requests. The server must use Content-Length to step over "abc", or it
  // would look for the third request in the wrong place. The three expected statuses differ, so a
  // swapped pair of answers would show.
  ASSERT_TRUE(sock->send(
      "GET /api/health HTTP/1.1\r\nHost: a\r\n\r\n"
      "POST /nope HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"
      "POST /api/health HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n"));
  // One receive may bring several answers. `read_response` cuts off the first and keeps the rest
  // buffered for the next round.
  for (int expected : {200, 404, 405}) {
    auto response = sock->read_response(kWait);
    ASSERT_TRUE(response) << "no answer with status " << expected;
    EXPECT_EQ(status_of(*response), expected);
  }
}

TEST_F(HttpTest, ConnectionCloseAndHttp10EndTheConnectionAfterTheAnswer) {
  // HTTP/1.1 keeps a connection open unless told otherwise, while HTTP/1.0 closes by default, so
  // the second request needs no Connection header.
  for (const char* request : {"GET /api/health HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
                              "GET /api/health HTTP/1.0\r\n\r\n"}) {
    SCOPED_TRACE(request);
    auto sock = RawSocket::connect(cloud_->port());
    ASSERT_TRUE(sock) << sock.error();
    ASSERT_TRUE(sock->send(request));
    // `End::closed` means an orderly end of stream was read. A server that kept the connection
    // open would give `timed_out` after kWait instead.
    const auto drained = sock->read_until_close(kWait);
    EXPECT_EQ(drained.end, RawSocket::End::closed);
    EXPECT_EQ(status_of(drained.data), 200);
    EXPECT_THAT(drained.data, ::testing::EndsWith(R"({"status":"ok"})"));
  }
}

TEST_F(HttpTest, ScriptedRouteAnswersAndTheLogKeepsWhatTheClientSent) {
  // The pattern covers the path alone: "/api/v1/things/42?full=1" matches with id = 42, and the
  // query is kept apart.
  server().route("POST", "/api/v1/things/{id}",
                 respond(201, {{"X-Canned", "yes"}, {"Content-Type", "application/json"}}, R"({"ok":true})"));
  auto reply = fetch("POST", "/api/v1/things/42?full=1", {{"X-Request-Id", "abc"}, {"Content-Type", "text/plain"}},
                     "payload bytes");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->header("X-Canned"), "yes");
  EXPECT_EQ(reply->body, R"({"ok":true})");

  // `auto` holds the log by value, so the reference `r` into it does not depend on the server's
  // own list.
  const auto log = server().requests();
  ASSERT_EQ(log.size(), 1u);
  const auto& r = log[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/v1/things/42?full=1");
  EXPECT_EQ(r.path, "/api/v1/things/42");
  EXPECT_EQ(r.query, "full=1");
  EXPECT_THAT(r.params, Contains(Pair("id", "42")));
  EXPECT_EQ(r.body, "payload bytes");
  EXPECT_EQ(r.header("x-request-id"), "abc");  // names compare without case
  EXPECT_EQ(r.header("Authorization"), std::nullopt);
  // Lookup ignores case, but the stored name keeps the spelling the client used.
  EXPECT_THAT(r.headers, Contains(Pair("X-Request-Id", "abc")));

  server().clear_requests();
  EXPECT_TRUE(server().requests().empty());
}

TEST_F(HttpTest, HandlersSeeTheRequestAndMayReplaceBuiltInRoutes) {
  // Builds the answer from the request itself: body "hello" and tag "t1" give "hello|t1". Without
  // the header the tag part would be "-".
  server().route("PUT", "/api/v1/echo", [](const Request& r) {
    return Response{200, {{"X-Method", r.method}}, r.body + "|" + r.header("X-Tag").value_or("-"), {}};
  });
  // Registering the same method and path again takes the place of the built-in health route, so
  // the later GET must see 503 and "down" instead of the JSON status.
  server().route("GET", "/api/health", respond(503, {}, "down"));
  auto echo = fetch("PUT", "/api/v1/echo", {{"X-Tag", "t1"}}, "hello");
  ASSERT_TRUE(echo) << echo.error();
  EXPECT_EQ(echo->body, "hello|t1");
  EXPECT_EQ(echo->header("X-Method"), "PUT");
  auto health = fetch("GET", "/api/health");
  ASSERT_TRUE(health) << health.error();
  EXPECT_EQ(health->status, 503);
  EXPECT_EQ(health->body, "down");
}

TEST_F(HttpTest, UnusableHandlerAnswersBecome500) {
  // The exception has to stop at the server. The client gets the fixed 500 body below, without the
  // text "boom".
  server().route("GET", "/throws", [](const Request&) -> Response { throw std::runtime_error("boom"); });
  // HTTP status codes have three digits, so 42 cannot be written as a valid status line.
  server().route("GET", "/bad-status", respond(42, {}, ""));
  // HTTP allows no body on a 204. Sent anyway, the bytes would be read as the start of the next
  // response on a kept connection.
  server().route("GET", "/body-on-204", respond(204, {}, "not allowed here"));
  // CR LF ends a header line, so written out unchanged this value would give the client a second
  // header named X-Injected.
  server().route("GET", "/header-injection", respond(200, {{"X-A", "1\r\nX-Injected: 1"}}, "ok"));
  for (const char* path : {"/throws", "/bad-status", "/body-on-204"}) {
    SCOPED_TRACE(path);
    auto reply = fetch("GET", path);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 500);
    EXPECT_EQ(reply->body, R"({"error":"internal error"})");
  }
  // A header that would split the response is dropped, the rest is served.
  auto reply = fetch("GET", "/header-injection");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header("X-Injected"), std::nullopt);
  EXPECT_EQ(reply->header("X-A"), std::nullopt);
  // The server is still fine.
  auto health = fetch("GET", "/api/health");
  ASSERT_TRUE(health) << health.error();
  EXPECT_EQ(health->status, 200);
}

TEST_F(HttpTest, ABlockedHandlerDoesNotHoldUpOtherRequests) {
  std::promise<void> release;
  // A shared future can be copied, so the handler holds its own copy and waiting on it does not
  // use up the result.
  auto released = release.get_future().share();
  server().route("GET", "/slow", [released](const Request&) {
    // The wait is bounded because a failed assertion below leaves the test before `set_value`. The
    // future from `std::async` then blocks in its destructor until the request ends, which would
    // hang with an unbounded wait.
    released.wait_for(kWait);
    return Response{200, {}, "finally", {}};
  });
  // The explicit async policy starts the request at once. A deferred task would not run before
  // `get()`, and the loop below would wait for a request that was not sent.
  auto slow = std::async(std::launch::async, [this] { return fetch("GET", "/slow"); });
  // Wait until the slow request is inside its handler.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (server().requests().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // Turns a loop that ran out of time into a failure, and counts before the health requests add
  // entries of their own.
  ASSERT_EQ(server().requests().size(), 1u);

  for (int i = 0; i < 3; ++i) {
    auto health = fetch("GET", "/api/health");
    ASSERT_TRUE(health) << health.error();
    EXPECT_EQ(health->status, 200);
  }
  // A zero wait just polls: `timeout` means the slow request has not finished, so the three health
  // answers overtook it.
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "the slow handler should still be blocked";
  // Must come before `get()`, which would otherwise sit until the handler's own wait runs out.
  release.set_value();
  auto reply = slow.get();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->body, "finally");
}

TEST_F(HttpTest, CannedDelayHoldsTheAnswerBack) {
  server().route("GET", "/late", respond(200, {}, "late", 300ms));
  const auto start = std::chrono::steady_clock::now();
  auto reply = fetch("GET", "/late");
  // The time spans the whole fetch, and just the lower bound is checked, since a busy machine may
  // add to it.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->body, "late");
  EXPECT_GE(elapsed, 300ms);
}

TEST_F(HttpTest, ExpectContinueGetsAnInterimAnswerBeforeTheBody) {
  // Answers with the number of body bytes received, so the five bytes sent later must come back as
  // "5".
  server().route("POST", "/upload", [](const Request& r) { return Response{200, {}, std::to_string(r.body.size()), {}}; });
  auto sock = RawSocket::connect(cloud_->port());
  ASSERT_TRUE(sock) << sock.error();
  // Sends the head alone. The body is held back until the interim answer arrives, as a client
  // using this header may do.
  ASSERT_TRUE(sock->send("POST /upload HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  auto interim = sock->read_response(kWait);
  ASSERT_TRUE(interim);
  // The interim answer has no body, so `read_response` ends it at the blank line and the final
  // answer is read by its own call.
  EXPECT_EQ(status_of(*interim), 100);
  ASSERT_TRUE(sock->send("12345"));
  auto final_answer = sock->read_response(kWait);
  ASSERT_TRUE(final_answer);
  EXPECT_EQ(status_of(*final_answer), 200);
  EXPECT_THAT(*final_answer, ::testing::EndsWith("\r\n\r\n5"));
}

TEST(HttpLimitsTest, RequestLogKeepsOnlyTheNewestEntries) {
  DevcloudOptions options;
  options.server.request_log_limit = 2;
  auto cloud = start_devcloud(std::move(options));
  ASSERT_TRUE(cloud) << cloud.error();
  // The assertion asks for a reply of some kind, not for a status; what matters is that three
  // requests reach a log with room for two. "/a" is dropped and the rest stay oldest first.
  for (const char* path : {"/a", "/b", "/c"}) ASSERT_TRUE(http_fetch(cloud->base_url(), "GET", path));
  const auto log = cloud->server().requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].path, "/b");
  EXPECT_EQ(log[1].path, "/c");
}

TEST(HttpLimitsTest, ConnectionsBeyondTheCapAreClosedAndTheSlotIsReusedLater) {
  DevcloudOptions options;
  options.server.max_connections = 3;
  auto cloud = start_devcloud(std::move(options));
  ASSERT_TRUE(cloud) << cloud.error();
  std::vector<HttpTestClient> held;
  for (int i = 0; i < 3; ++i) {
    auto c = HttpTestClient::connect(cloud->base_url());
    ASSERT_TRUE(c) << c.error();
    // A connect can succeed while the connection still waits in the kernel's listen queue. An
    // answer proves that the server itself has taken it.
    ASSERT_TRUE(c->request("GET", "/api/health"));  // surely accepted and counted
    held.push_back(std::move(*c));
  }
  auto extra = RawSocket::connect(cloud->port());
  ASSERT_TRUE(extra) << extra.error();
  // The result is ignored because the server may close the connection before the bytes are sent.
  extra->send("GET /api/health HTTP/1.1\r\nHost: a\r\n\r\n");
  const auto refused = extra->read_until_close(kWait);
  // Either a plain close or a reset will do: closing a socket that still has unread input can
  // reach the peer as a reset.
  EXPECT_NE(refused.end, RawSocket::End::timed_out);
  EXPECT_EQ(status_of(refused.data), 0) << "no answer past the cap";

  // The held connections still work, and once one goes its slot is free again.
  auto reply = held[0].request("GET", "/api/health");
  ASSERT_TRUE(reply) << reply.error();
  // Drops the last client, not `held[0]`, which was just used. The server notices the end in its
  // own time, hence the retries below.
  held.pop_back();
  bool served = false;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!served && std::chrono::steady_clock::now() < deadline) {
    auto r = http_fetch(cloud->base_url(), "GET", "/api/health");
    // A refused attempt may give no reply at all, so `r` is tested before its status and a failure
    // just means another try.
    served = r && r->status == 200;
    if (!served) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(served);
}

}  // namespace
}  // namespace kavrel::devcloud::testing
