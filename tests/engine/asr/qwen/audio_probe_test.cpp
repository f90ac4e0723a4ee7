// The probe of the cloud-audio route against the stand-in speech gateway on 127.0.0.1.
#include "engine/asr/qwen/cloud/audio_probe.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <optional>
#include <string>

#include "core/endpoints/endpoints.h"
#include "devcloud/asr_gateway.h"
#include "engine/asr/cloud/cloud_audio.h"
#include "engine/asr/cloud/route_state.h"
#include "engine/asr/qwen/cloud/session.h"
#include "engine/auth/service_token.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/user_token.h"
#include "tests/support/devcloud/devcloud_fixture.h"
#include "tests/support/common/build_doors.h"

namespace kavrel::asr::qwen::cloud {
namespace {

using namespace std::chrono_literals;
namespace gw = devcloud::asr_gateway;
namespace audio = asr::cloud::audio;
using testing::eventually;

// Runs a probe of the audio gateway against an in-process server and checks what it leaves in the
// process-wide route state. SetUp builds a state in which a probe has work to do: cloud chosen, a
// session reported active and a failure hold in place. A test then scripts the gateway's next
// connection or changes that state, and reads the result, the hold and the server's requests.
// Because the state outlives a test, TearDown puts it back once the session threads have ended.
class FixedToken final : public auth::ServiceTokenProvider {
 public:
  boost::asio::awaitable<std::optional<std::string>> service_token() const override { co_return "probe-token"; }
};

class AudioProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
    auto dc = devcloud::testing::start_devcloud();
    // A failed assertion here leaves SetUp and skips the test body, yet TearDown still runs and
    // must cope with a half-built fixture.
    ASSERT_TRUE(dc) << dc.error();
    devcloud_.emplace(std::move(*dc));
    gateway_ = gw::install(devcloud_->server());
    auth::register_service_token_provider(token_);
    ASSERT_FALSE(host::set_endpoint_override(
        SdkEndpoints{devcloud_->base_url(), devcloud_->ws_base_url() + "/v1/stream"}));
    audio::reset_for_tests();
    asr::cloud::set_route_settings({});
    tier_hook::set_query_state([] { return true; });
    audio::set_choice(audio::CloudAudioChoice::Cloud, 1);
    audio::set_failure_hold("timeout");
  }
  void TearDown() override {
    // The threads must be gone before the state they may read is changed and before the server
    // member is destroyed.
    EXPECT_TRUE(eventually([] { return live_session_threads() == 0; }));
    tier_hook::set_query_state(nullptr);
    audio::reset_for_tests();
    (void)host::set_endpoint_override(std::nullopt);
    auth::clear_service_token_providers();
  }

  static ProbeTiming quick() { return ProbeTiming{3000ms, 10ms, 10ms, 10ms}; }

  std::optional<devcloud::testing::DevcloudHandle> devcloud_;
  std::shared_ptr<gw::AsrGateway> gateway_;
  std::shared_ptr<FixedToken> token_ = std::make_shared<FixedToken>();  // the registry keeps it weakly
};

TEST_F(AudioProbe, AnAnsweringGatewayClearsTheHold) {
  EXPECT_EQ(probe_audio_gateway(quick()), ProbeEnd::Back);
  EXPECT_FALSE(audio::failure_hold());
  EXPECT_FALSE(audio::unsupported());
  const auto upgrades = devcloud_->server().requests();
  // Calling back() on an empty vector is undefined, so the test stops here if no request arrived.
  ASSERT_FALSE(upgrades.empty());
  EXPECT_EQ(upgrades.back().header("Sec-WebSocket-Protocol"), "kasr-audio/1") << "the probe opened the audio stream";
}

TEST_F(AudioProbe, UnsupportedClosesTheRouteForTheProcess) {
  // A 404 ends the probe at once with Stopped, where the 503 of the next test lets it try again.
  gateway_->push(gw::ConnectionScript{devcloud::json_response(404, "{}"), {}, true, std::nullopt});
  EXPECT_EQ(probe_audio_gateway(quick()), ProbeEnd::Stopped);
  EXPECT_TRUE(audio::unsupported());
  ASSERT_TRUE(audio::failure_hold());
  // SetUp left the reason at "timeout", so this shows that the probe replaced it.
  EXPECT_EQ(audio::failure_hold()->reason, "unsupported");
  EXPECT_FALSE(asr::cloud::audio_gateway_usable());
}

TEST_F(AudioProbe, ARefusalKeepsTheHoldUntilTheGatewayAnswers) {
  // One refusal is scripted; the connection after it gets the gateway's default answer, which lets
  // the probe end with Back.
  gateway_->push(gw::ConnectionScript{devcloud::json_response(503, "{}"), {}, true, std::nullopt});
  EXPECT_EQ(probe_audio_gateway(quick()), ProbeEnd::Back) << "the second attempt connects";
  EXPECT_FALSE(audio::failure_hold());
}

TEST_F(AudioProbe, NothingIsProbedWhenTheRouteIsNotWantedOrNoSessionRuns) {
  struct Row {
    const char* what;
    std::function<void()> make;
  };
  const Row rows[] = {
      {"local choice", [] { audio::set_choice(audio::CloudAudioChoice::Local, 1); }},
      {"no session", [] { tier_hook::set_query_state([] { return false; }); }},
      {"no hold", [] { audio::clear_failure_hold(); }},
  };
  for (const Row& r : rows) {
    // All three conditions are restored before a row breaks one of them, so the rows do not depend
    // on their order.
    audio::set_choice(audio::CloudAudioChoice::Cloud, 1);
    tier_hook::set_query_state([] { return true; });
    audio::set_failure_hold("timeout");
    r.make();
    EXPECT_EQ(probe_audio_gateway(quick()), ProbeEnd::Stopped) << r.what;
  }
  EXPECT_TRUE(devcloud_->server().requests().empty());
}

TEST_F(AudioProbe, TheThreadRunsOnceAndWakesTheTierDecisionWhenBack) {
  std::atomic<int> woken{0};
  const auto work_before = tier_hook::tier_work();
  // Runs the work on the calling thread and counts afterwards: once woken reads 1 the work is over
  // and the tier count can be compared.
  tier_hook::set_spawner([&](std::function<void()> work) {
    work();
    ++woken;
  });
  // The hook takes one off the tier count, so the comparison with work_before holds only if the
  // wake-up added one.
  tier_hook::install([] { tier_hook::add_tier_work(-1); });
  kavrel::testing::CapturedLog log(log::Level::info);
  ASSERT_TRUE(spawn_probe(quick()));
  EXPECT_TRUE(eventually([&] { return log.contains("[ASR] cloud audio probe: Back"); }));
  EXPECT_TRUE(eventually([] { return !audio::probe_in_flight(); }));
  EXPECT_TRUE(eventually([&] { return woken.load() == 1; }));
  EXPECT_EQ(tier_hook::tier_work(), work_before);
  // Both settings are process-wide and the spawner refers to the local woken, so they must go
  // before the test returns.
  tier_hook::install(nullptr);
  tier_hook::set_spawner(nullptr);
}

}  // namespace
}  // namespace kavrel::asr::qwen::cloud
