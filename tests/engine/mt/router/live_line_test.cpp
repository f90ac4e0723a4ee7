// A live line through the router and the real cloud client, against the stand-in on 127.0.0.1
// that takes each translation request and never answers it (then answers again), and against a
// port nobody listens on: this computer's translator (scripted) takes the line over.

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/runtime/runtime.h"
#include "devcloud/translate_routes.h"
#include "engine/host/time_source.h"
#include "engine/mt/cloud/cloud_mt.h"
#include "engine/mt/quota_hold.h"
#include "engine/mt/router/router.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/two_workers.h"
#include "tests/support/devcloud/devcloud_fixture.h"
#include "tests/support/mt/scripted_translators.h"
#include "tests/support/mt/stand_in_client.h"

namespace kavrel::mt {
namespace {

using namespace std::chrono_literals;
namespace dt = devcloud::translate_routes;

// A port on 127.0.0.1 that refuses connections: bound once for a free number, then closed.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class LiveLine : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = devcloud::testing::start_devcloud();
    ASSERT_TRUE(started) << started.error();
    devcloud.emplace(std::move(*started));
    rt = kavrel::test::two_workers("live-line-test");
  }

  // The router over a cloud client of `translate_url` on the system clock (its time-outs and
  // waits are real), the breaker on the test's clock; `request_timeout` is the client's own.
  void build(const std::string& translate_url, std::chrono::milliseconds request_timeout, bool with_model = true) {
    auto made = test::stand_in_client(translate_url, devcloud->base_url() + "/api/health", *rt, host::system_time(),
                                      request_timeout);
    ASSERT_TRUE(made) << made.error();
    RouterDeps deps;
    deps.cloud = *made;
    deps.time = router_time;
    deps.blocking = rt.get();
    router = std::make_unique<MtRouter>(HybridConfig{}, std::move(deps));
    router->set_mode(MtMode::CloudFirst);
    if (with_model) router->set_local(local);
  }
  std::string service_url() { return devcloud->base_url() + dt::kTranslatePath; }

  // The stand-in takes every translation request and answers none of them in a test's time.
  void hang() { devcloud->server().route("POST", dt::kTranslatePath, devcloud::respond(200, {}, R"({"translated_text":"late"})", 10min)); }
  void answer_again() {
    devcloud->server().route("POST", dt::kTranslatePath,
                             devcloud::respond(200, {}, R"({"translated_text":"from the service"})"));
  }
  std::size_t translate_requests() {
    std::size_t n = 0;
    for (const auto& r : devcloud->server().requests()) n += r.path == dt::kTranslatePath ? 1 : 0;
    return n;
  }

  std::expected<TranslationResult, MtError> translate(bool live = true) {
    TranslationRequest r;
    r.text = "hello";
    r.source = "en";
    r.target = "es";
    r.live = live;
    auto handle = rt->spawn(router->translate(std::move(r)));
    EXPECT_TRUE(handle.wait_for(devcloud::testing::kWait)) << "the translation did not end";
    auto got = handle.join();
    EXPECT_TRUE(got.has_value());
    return std::move(*got);
  }
  Circuit circuit() const { return router->http_breaker().snapshot().circuit; }

  std::optional<devcloud::testing::DevcloudHandle> devcloud;
  std::unique_ptr<runtime::Runtime> rt;
  std::shared_ptr<host::ManualTime> router_time = std::make_shared<host::ManualTime>(1'700'000'000);
  std::shared_ptr<test::ScriptedLocal> local = std::make_shared<test::ScriptedLocal>();
  std::unique_ptr<MtRouter> router;
};

TEST_F(LiveLine, AHungServiceGivesLiveLinesToThisComputerUntilItAnswersAgain) {
  // The client's own time-out is far beyond the test's wait: only the live line's time ends an attempt.
  ASSERT_NO_FATAL_FAILURE(build(service_url(), 60s));
  hang();
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(circuit(), Circuit::Closed);
    auto got = translate();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->text, "local(es):hello");
    EXPECT_EQ(got->processing_mode, "local");
    EXPECT_EQ(got->fallback_reason, FallbackReason::Timeout);
    EXPECT_FALSE(got->cloud);
  }
  // Five time-outs opened the breaker: the next line is not sent at all.
  EXPECT_EQ(circuit(), Circuit::Open);
  const std::size_t asked = translate_requests();
  EXPECT_GE(asked, 5u);
  auto open = translate();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->fallback_reason, FallbackReason::CircuitOpen);
  EXPECT_EQ(translate_requests(), asked);

  // The service answers again; 30 s after the last failure a line reaches it and it serves.
  answer_again();
  router_time->advance(30s);
  auto back = translate();
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->text, "from the service");
  EXPECT_TRUE(back->cloud);
  EXPECT_EQ(back->fallback_reason, std::nullopt);
  EXPECT_EQ(circuit(), Circuit::HalfOpen);
}

TEST_F(LiveLine, ALoneSlowAnswerStaysTheServicesWhereThisComputerCannotServeTheLine) {
  // The request that is not a live line, and the live line whose pair no model here
  // translates: the client's own time-out and retries, and no local translation.
  const struct {
    const char* name;
    bool live;
    bool serves_pair;
  } rows[] = {{"not live", false, true}, {"pair not translated here", true, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(build(service_url(), 200ms));
    hang();
    local->serves_pair = row.serves_pair;
    const std::size_t before = translate_requests();
    auto got = translate(row.live);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "Cloud MT error: Request timed out: Timeout after 3 retries");
    EXPECT_EQ(translate_requests() - before, 4u);
    EXPECT_EQ(local->calls(), 0);
  }
}

TEST_F(LiveLine, ARefusedConnectionIsNotRetriedWhileThisComputerTranslatesThePair) {
  const std::string nobody = "http://127.0.0.1:" + std::to_string(closed_port()) + dt::kTranslatePath;
  const struct {
    const char* name;
    bool with_model;
    std::size_t attempts;
  } rows[] = {{"with a model", true, 1}, {"without one", false, 4}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(build(nobody, 5s, row.with_model));
    testing::CapturedLog log(log::Level::info);
    auto got = translate();
    std::size_t attempts = 0;
    for (const auto& line : log.snapshot()) attempts += line.find("Cloud MT request failed (attempt") != std::string::npos;
    EXPECT_EQ(attempts, row.attempts);
    if (row.with_model) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->fallback_reason, FallbackReason::ServiceUnavailable);
      EXPECT_FALSE(log.contains("Cloud MT retry attempt"));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, MtError::Kind::LocalFallbackUnavailable);
    }
  }
}

}  // namespace
}  // namespace kavrel::mt
