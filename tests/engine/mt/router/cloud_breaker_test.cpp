// The router's HTTP circuit breaker over the real cloud client, against the
// local stand-in answering 503, on scripted time.

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/runtime/runtime.h"
#include "devcloud/translate_routes.h"
#include "engine/host/time_source.h"
#include "engine/mt/cloud/cloud_mt.h"
#include "engine/mt/quota_hold.h"
#include "engine/mt/router/router.h"
#include "tests/support/common/two_workers.h"
#include "tests/support/devcloud/devcloud_fixture.h"
#include "tests/support/mt/stand_in_client.h"

namespace kavrel::mt {
namespace {

using namespace std::chrono_literals;
namespace dt = devcloud::translate_routes;

class CloudBreaker : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = devcloud::testing::start_devcloud();
    ASSERT_TRUE(started) << started.error();
    devcloud.emplace(std::move(*started));
    rt = kavrel::test::two_workers("cloud-breaker-test");

    auto made = test::stand_in_client(devcloud->base_url() + dt::kTranslatePath, devcloud->base_url() + "/api/health",
                                      *rt, cloud_time);
    ASSERT_TRUE(made) << made.error();

    RouterDeps deps;
    deps.cloud = *made;
    deps.time = router_time;
    deps.blocking = rt.get();
    router = std::make_unique<MtRouter>(HybridConfig{}, std::move(deps));
    router->set_mode(MtMode::CloudFirst);
  }

  // One routed translation; the cloud client's back-off waits pass on its own clock.
  std::expected<TranslationResult, MtError> translate() {
    TranslationRequest r;
    r.text = "hello";
    r.source = "en";
    r.target = "es";
    auto handle = rt->spawn(router->translate(std::move(r)));
    const auto deadline = std::chrono::steady_clock::now() + devcloud::testing::kWait;
    while (!handle.wait_for(2ms)) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the translation did not end";
        break;
      }
      for (auto wait : cloud_time->sleeping()) cloud_time->advance(wait);
    }
    auto got = handle.join();
    EXPECT_TRUE(got.has_value());
    return std::move(*got);
  }
  Circuit circuit() const { return router->http_breaker().snapshot().circuit; }
  // Waits (a generous bound) until the watch of the service has ended its `n`th probe.
  bool probe_ended(std::uint64_t n) const {
    const auto& health = router->health();
    for (auto end = std::chrono::steady_clock::now() + devcloud::testing::kWait; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(2ms)) {
      for (auto wait : cloud_time->sleeping()) cloud_time->advance(wait);
      if (health->probes() >= n && !health->probing()) return true;
    }
    return false;
  }

  std::optional<devcloud::testing::DevcloudHandle> devcloud;
  std::unique_ptr<runtime::Runtime> rt;
  std::shared_ptr<host::ManualTime> router_time = std::make_shared<host::ManualTime>(1'700'000'000);
  std::shared_ptr<host::ManualTime> cloud_time = std::make_shared<host::ManualTime>(1'700'000'000);
  std::unique_ptr<MtRouter> router;
};

TEST_F(CloudBreaker, FiveUnavailableAnswersOpenItAndASuccessAfterThirtySecondsClosesIt) {
  auto replies = dt::Replies::install(devcloud->server(), "POST", dt::kTranslatePath);
  // The first translation makes four requests (the client's retries); once the service is known
  // not to answer, each makes one, and the watch's first copy of the line one more.
  for (int i = 0; i < 9; ++i) replies->push(dt::plain(503, "busy"));

  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(circuit(), Circuit::Closed);
    auto got = translate();
    // No on-device model: the line waits for the service, as one it could not reach.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), MtError(MtError::Kind::CloudMt, "Service unavailable"));
  }
  EXPECT_EQ(replies->served(), 8u);
  EXPECT_EQ(circuit(), Circuit::Open);
  EXPECT_FALSE(router->health()->answering());

  // Open: no line reaches the service, before and up to 30 s after the last failure; the watch's
  // copy of the line does, unanswered.
  EXPECT_FALSE(translate());
  router_time->advance(29'999ms);
  ASSERT_TRUE(probe_ended(1));
  auto blocked = translate();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), MtError(MtError::Kind::CloudMt, "Service unavailable"));
  EXPECT_EQ(replies->served(), 9u);

  // Then one request goes out again; enough successes close it.
  router_time->advance(1ms);
  auto first = translate();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->text, dt::stand_in_translation("hello", "es"));
  EXPECT_EQ(replies->served(), 10u);
  EXPECT_EQ(circuit(), Circuit::HalfOpen);
  EXPECT_TRUE(router->health()->answering());
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(translate());
  EXPECT_EQ(circuit(), Circuit::Closed);
  EXPECT_EQ(replies->served(), 12u);
}

TEST_F(CloudBreaker, AFailureWhileHalfOpenOpensItAgain) {
  auto replies = dt::Replies::install(devcloud->server(), "POST", dt::kTranslatePath);
  for (int i = 0; i < 24; ++i) replies->push(dt::plain(503, "busy"));
  for (int i = 0; i < 5; ++i) (void)translate();
  ASSERT_EQ(circuit(), Circuit::Open);
  router_time->advance(30s);
  ASSERT_TRUE(probe_ended(1));
  EXPECT_EQ(replies->served(), 9u);
  EXPECT_FALSE(translate());
  EXPECT_EQ(replies->served(), 10u);
  EXPECT_EQ(circuit(), Circuit::Open);
  EXPECT_FALSE(translate());
  EXPECT_EQ(replies->served(), 10u);
}

TEST_F(CloudBreaker, APairTheServiceHasNoModelForLeavesItClosed) {
  auto replies = dt::Replies::install(devcloud->server(), "POST", dt::kTranslatePath);
  const std::string no_model =
      std::string(R"({"detail":{"code":")") + dt::kUnsupportedPairCode + R"(","message":"no model translates en into es"}})";
  for (int i = 0; i < 8; ++i) replies->push(dt::plain(422, no_model));
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    auto got = translate();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, MtError::Kind::LocalFallbackUnavailable);
    EXPECT_EQ(circuit(), Circuit::Closed);
  }
  EXPECT_EQ(replies->served(), 8u);
  // The next sentence still goes to the service, and it translates.
  auto next = translate();
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(replies->served(), 9u);
}

}  // namespace
}  // namespace kavrel::mt
