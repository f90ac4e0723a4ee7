// The route watch over a real cloud route: finals decoded by the stand-in speech gateway on
// 127.0.0.1 let the watch thread release a CPU-only machine's processor decoder; a final the
// gateway dropped keeps it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "devcloud/asr_gateway.h"
#include "engine/asr/cloud/route_state.h"
#include "engine/asr/qwen/cloud/decode.h"
#include "engine/asr/qwen/cloud/routed_backend.h"
#include "engine/asr/qwen/cloud/session.h"
#include "engine/auth/service_token.h"
#include "tests/engine/asr/qwen/fake_encoder.h"
#include "tests/engine/asr/qwen/scripted_backend.h"
#include "tests/engine/asr/qwen/scripted_route_env.h"
#include "tests/support/common/fixed_service_token.h"
#include "tests/support/common/user_token.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace kavrel::asr::qwen::cloud::router {
namespace {

using namespace std::chrono_literals;
namespace gw = devcloud::asr_gateway;
using kavrel::testing::eventually;

class RouteWatchGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    asr::cloud::set_route_settings({});
    auto dc = devcloud::testing::start_devcloud();
    ASSERT_TRUE(dc) << dc.error();
    devcloud_.emplace(std::move(*dc));
    gateway_ = gw::install(devcloud_->server());
    auth::register_service_token_provider(provider_);
    route_ = std::make_shared<CloudRoute>(session_for(devcloud_->ws_base_url() + gw::kStreamPath, true, kStreamProtocol),
                                          std::make_shared<fakes::FakeEncoder>(1024));
    route_->session().send(command::Connect{});
    // The connection is made on the session's own thread, so the tests may start only once it is
    // up; a CPU-only backend takes the cloud as soon as it is ready.
    ASSERT_TRUE(eventually([&] { return route_->session().status().connected.load(); }));
    backend_ = std::make_shared<RoutedBackend>(local_, route_, std::make_shared<fakes::ScriptedRouteEnv>(), /*cpu_only=*/true,
                                               nullptr);
    // The counter is captured as a shared pointer by value, so a switch that runs late still has a
    // valid object to count on.
    set_cloud_only_switch(*backend_, std::make_shared<const CloudOnlySwitch>(
                                         [released = released_](const std::shared_ptr<RoutedBackend>&) { ++*released; }));
  }
  void TearDown() override {
    // The backend goes first because dropping it ends its watch, then the route with its session.
    // The token provider is cleared only after the threads are waited for.
    backend_.reset();
    route_.reset();
    EXPECT_TRUE(eventually([] { return live_route_watches() == 0; }));
    EXPECT_TRUE(eventually([] { return live_session_threads() == 0; }));
    auth::clear_service_token_providers();
  }
  DecodeResult final_utterance(std::uint32_t stream) {
    // One second of audio at 16 kHz. The low 32 bits carry the stream and bit 32 marks a final, so
    // stream 5 becomes 4294967301.
    return backend_->decode_with(std::vector<float>(16000, 0.1F), 16000, std::nullopt, {},
                                 stream | (1ULL << 32));
  }

  std::optional<devcloud::testing::DevcloudHandle> devcloud_;
  std::shared_ptr<gw::AsrGateway> gateway_;
  std::shared_ptr<kavrel::testing::FixedProvider> provider_ = std::make_shared<kavrel::testing::FixedProvider>("tok");
  std::shared_ptr<CloudRoute> route_;
  std::shared_ptr<scripted::ScriptedBackend> local_ = std::make_shared<scripted::ScriptedBackend>();
  std::shared_ptr<RoutedBackend> backend_;
  std::shared_ptr<std::atomic<int>> released_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(RouteWatchGateway, ThreeCloudFinalsLetTheWatchReleaseTheProcessorDecoder) {
  spawn_route_watch(backend_);
  for (const char* text : {"good game", "push left", "well played"}) {
    gateway_->push_transcript(gw::Transcript{text, "English", 0ms, std::nullopt});
    auto got = final_utterance(5);
    ASSERT_TRUE(got) << got.error().fmt();
    EXPECT_EQ(got->text, text);
  }
  EXPECT_EQ(backend_->route(), QwenRoute::Cloud);
  EXPECT_EQ(local_->decodes(), 0U) << "every final was the cloud's";
  EXPECT_TRUE(eventually([&] { return released_->load() == 1; }));
  // The flag stays set because the counting switch neither replaces the backend nor abandons the
  // switch.
  EXPECT_TRUE(backend_->switch_in_flight().load());
}

TEST_F(RouteWatchGateway, AFinalTheGatewayDroppedKeepsTheProcessorDecoder) {
  // Two dropped answers are queued for one final, so a second try would fail as well. The line
  // after the decode requires exactly one counted failure.
  gateway_->push_transcript(gw::Transcript{"", std::nullopt, 0ms, "busy"});
  gateway_->push_transcript(gw::Transcript{"", std::nullopt, 0ms, "busy"});
  (void)final_utterance(6);
  ASSERT_EQ(backend_->status_snapshot().cloud_failures, 1U);
  // As many good finals as release the decoder in the test above, so the earlier failure is what
  // holds it here.
  for (int i = 0; i < 3; ++i) {
    gateway_->push_transcript(gw::Transcript{"gg", "English", 0ms, std::nullopt});
    ASSERT_TRUE(final_utterance(6));
  }
  const auto now = Clock::now();
  route_watch_pass(backend_, now);
  // No watch thread runs in this test; the passes are made by hand with chosen times. Two minutes
  // later the failure still counts against the release.
  route_watch_pass(backend_, now + 120s);
  EXPECT_FALSE(backend_->switch_in_flight().load());
  EXPECT_EQ(released_->load(), 0);
}

}  // namespace
}  // namespace kavrel::asr::qwen::cloud::router
