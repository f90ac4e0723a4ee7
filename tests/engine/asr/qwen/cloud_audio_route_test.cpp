// The loader's cloud-audio route against the stand-in speech gateway on 127.0.0.1: the start (large
// route first, the base route after it, refusals), the move onto the route on the player's choice
// and the hand-back when the route ends.
#include "engine/asr/qwen/cloud/audio_route.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/endpoints/endpoints.h"
#include "devcloud/asr_gateway.h"
#include "engine/asr/cloud/cloud_audio.h"
#include "engine/asr/cloud/route_state.h"
#include "engine/asr/qwen/cloud/audio_bridge.h"
#include "engine/asr/qwen/cloud/routed_backend.h"
#include "engine/asr/qwen/cloud/session.h"
#include "engine/asr/qwen/loader.h"
#include "engine/asr/qwen/model_select.h"
#include "engine/asr/qwen/qwen_runtime.h"
#include "engine/auth/service_token.h"
#include "tests/engine/asr/qwen/scripted_backend.h"
#include "tests/support/common/gpu_probe.h"
#include "tests/support/common/user_token.h"
#include "tests/support/devcloud/devcloud_fixture.h"
#include "tests/support/common/build_doors.h"

namespace kavrel::asr::qwen::cloud::cloud_audio {
namespace {

using namespace std::chrono_literals;
namespace gw = devcloud::asr_gateway;
namespace ac = asr::cloud;
namespace av = asr::cloud::availability;
using testing::eventually;

// Answers with one fixed token and never suspends, so no start in these tests waits on
// authentication.
class RouteToken final : public auth::ServiceTokenProvider {
 public:
  boost::asio::awaitable<std::optional<std::string>> service_token() const override { co_return "route-token"; }
};

// Each test starts with `local_` published. That gives `published()` three readable outcomes:
// still `local_` (nothing moved), a cloud bridge (moved), or null (handed back). Most of what
// SetUp installs is process-wide, so TearDown has to undo it for the next test.
class AudioRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
    auto dc = devcloud::testing::start_devcloud();
    ASSERT_TRUE(dc) << dc.error();
    devcloud_.emplace(std::move(*dc));
    gateway_ = gw::install(devcloud_->server());
    auth::register_service_token_provider(token_);
    // An empty result means the override was accepted; a value is the refusal.
    ASSERT_FALSE(host::set_endpoint_override(
        SdkEndpoints{devcloud_->base_url(), devcloud_->ws_base_url() + "/v1/stream"}));
    // State left by an earlier test is cleared first, and the choice, hooks and route are then put
    // on top. The hand-back table below repeats this order for its rows.
    ac::audio::reset_for_tests();
    av::reset_route_verdicts_for_tests();
    ac::set_route_settings({});
    // A scripted probe answer keeps the outcome independent of the GPU in the machine running the
    // tests.
    av::set_gpu_probe(kavrel::testing::gpu_probe({.validation_failed = true}));
    ac::audio::set_choice(ac::audio::CloudAudioChoice::Cloud, 1);
    model_select::set_preference(model_select::Preference::Auto);
    tier_hook::set_query_state([this] { return running_.load(); });
    // The background re-check sleeps a minute: recorded, never run.
    tier_hook::set_spawner([this](std::function<void()>) { ++rechecks_; });
    // The hook may be called from a bridge's thread, so `events_` is only touched under `m_`. It
    // captures `this`, and TearDown must remove it before the fixture's members go.
    router::install_route_hook(std::make_shared<const router::RouteHook>([this](const router::RouteEvent& e) {
      std::lock_guard lock(m_);
      events_.push_back(e);
    }));
    install_audio_route();
    local_ = std::make_shared<scripted::ScriptedBackend>();
    runtime_->publish_backend(local_);
  }
  // Runs after a skipped or failed SetUp too, so it must not touch `devcloud_`, which may be
  // empty. Dropping the backend lets a bridge end; the waits then come before the hooks and the
  // token provider are removed, because threads still winding down could call into them.
  void TearDown() override {
    runtime_->publish_backend(nullptr);
    runtime_.reset();
    EXPECT_TRUE(eventually([] { return live_bridges() == 0 && live_bridge_threads() == 0; }));
    EXPECT_TRUE(eventually([] { return live_session_threads() == 0; }));
    loader::install_cloud_audio_route({});
    router::install_route_hook(nullptr);
    tier_hook::set_spawner(nullptr);
    tier_hook::set_query_state(nullptr);
    av::set_gpu_probe(std::nullopt);
    av::reset_route_verdicts_for_tests();
    model_select::set_preference(model_select::Preference::Auto);
    ac::audio::reset_for_tests();
    (void)host::set_endpoint_override(std::nullopt);
    auth::clear_service_token_providers();
  }

  // The paths of the gateway's upgrades, in order.
  std::vector<std::string> opened() {
    std::vector<std::string> out;
    // Requests outside /v1/ are left out, so the tests can compare the whole list exactly.
    for (const auto& r : devcloud_->server().requests())
      if (r.path.starts_with("/v1/")) out.push_back(r.path);
    return out;
  }
  // The route events the host heard, less the notice requests (counted by `notices`).
  std::vector<router::RouteEvent> events() {
    std::lock_guard lock(m_);
    std::vector<router::RouteEvent> out;
    for (const auto& e : events_)
      if (e.kind != router::RouteEvent::Kind::Notice) out.push_back(e);
    return out;
  }
  // Counts from the start of the test unless `events_` is cleared, so a test that starts several
  // routes must compare differences.
  std::size_t notices() {
    std::lock_guard lock(m_);
    return static_cast<std::size_t>(std::ranges::count(events_, router::RouteEvent::Kind::Notice, &router::RouteEvent::kind));
  }
  std::shared_ptr<QwenBackend> published() { return runtime_->backend(); }

  std::optional<devcloud::testing::DevcloudHandle> devcloud_;
  std::shared_ptr<gw::AsrGateway> gateway_;
  std::shared_ptr<RouteToken> token_ = std::make_shared<RouteToken>();
  std::shared_ptr<QwenRuntimeState> runtime_ = std::make_shared<QwenRuntimeState>();
  std::shared_ptr<scripted::ScriptedBackend> local_;
  std::atomic<bool> running_{true};
  std::atomic<int> rechecks_{0};
  std::mutex m_;
  std::vector<router::RouteEvent> events_;
};

// One running session and an untried large route give exactly one upgrade and one notice. The
// second move request returns false without connecting, which the unchanged counts confirm.
TEST_F(AudioRoute, TheChoiceMovesRecognitionOntoTheLargeRouteAndWithdrawnConsentHandsItBack) {
  ASSERT_TRUE(loader::maybe_move_to_cloud_audio(runtime_, "choice"));
  auto bridge = published();
  ASSERT_TRUE(bridge);
  EXPECT_EQ(bridge->engine_id(), "qwen3-asr-cloud-audio");
  EXPECT_EQ(bridge->model_id(), "qwen3-asr-1.7b") << "while a session runs an untried large route is asked first";
  EXPECT_EQ(av::audio_route_verdict(), av::VerdictState::Available);
  EXPECT_EQ(opened(), std::vector<std::string>{"/v1/audio-17b"});
  EXPECT_EQ(notices(), 1u) << "the published route asks the host for the cloud-assist notice";
  EXPECT_FALSE(loader::maybe_move_to_cloud_audio(runtime_, "choice")) << "already there: nothing starts";
  EXPECT_EQ(opened().size(), 1u);
  EXPECT_EQ(notices(), 1u);

  ac::audio::set_choice(ac::audio::CloudAudioChoice::Local, 1);
  EXPECT_FALSE(loader::maybe_move_to_cloud_audio(runtime_, "choice"));
  EXPECT_TRUE(loader::cloud_audio_hand_back(*runtime_, "consent_withdrawn"));
  EXPECT_FALSE(published()) << "the tier decision picks what serves next";
  // The pair holds the reason for the hand-back and where recognition goes afterwards.
  EXPECT_EQ(last_hand_back(), (std::pair<std::string, std::string>{"consent_withdrawn", "local"}));
  EXPECT_FALSE(ac::audio::failure_hold()) << "a withdrawal is no failure of the route";
  EXPECT_EQ(rechecks_.load(), 0) << "and starts no re-check";
  EXPECT_TRUE(events().empty()) << "nor a notice";
}

// The rows share the stored route verdicts, so their order matters. The 404 row closes the large
// route for the run and must stay last; an Auto row after it would open only /v1/audio. The 401
// row does not close it, as the last row still tries /v1/audio-17b first.
TEST_F(AudioRoute, TheStartTakesTheRouteThePreferenceAndTheGatewayAllow) {
  struct Row {
    const char* what;
    bool running;
    model_select::Preference preference;
    std::vector<std::optional<int>> refusals;  // per upgrade, in order; none: accepted
    std::vector<std::string> opened;
    std::optional<std::string> model;  // none: the start fails
    std::string error;
  };
  const Row rows[] = {
      {"no session: the base route is published at once, connected only when audio comes", false,
       model_select::Preference::Auto, {}, {}, "qwen3-asr-0.6b", ""},
      {"preference base: only the base route", true, model_select::Preference::Base, {}, {"/v1/audio"},
       "qwen3-asr-0.6b", ""},
      {"large route refused for the account: no base route", true, model_select::Preference::Auto, {401},
       {"/v1/audio-17b"}, std::nullopt, "Qwen3-ASR not ready: cloud audio refused (auth)"},
      {"base route at capacity", true, model_select::Preference::Base, {503}, {"/v1/audio"}, std::nullopt,
       "Qwen3-ASR not ready: cloud audio refused (capacity)"},
      {"large route unsupported: the base route serves", true, model_select::Preference::Auto, {404},
       {"/v1/audio-17b", "/v1/audio"}, "qwen3-asr-0.6b", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Publishing `local_` again lets a refused row prove, by comparing pointers, that the start
    // left the backend alone.
    runtime_->publish_backend(local_);
    devcloud_->server().clear_requests();
    // The 401 and 503 rows leave a failure hold behind, which would otherwise carry over into the
    // next row.
    ac::audio::clear_failure_hold();
    running_ = r.running;
    model_select::set_preference(r.preference);
    // Each upgrade takes one script, and an upgrade that finds none is accepted. In the last row
    // the single 404 goes to /v1/audio-17b, so the following /v1/audio connects.
    for (const auto& refusal : r.refusals) {
      gw::ConnectionScript script;
      if (refusal) script.refusal = devcloud::json_response(*refusal, "{}");
      gateway_->push(std::move(script));
    }
    const std::size_t notices_before = notices();
    auto started = loader::start_cloud_audio(*runtime_, "Kavrel", runtime_->generation());
    // The upgrade may reach the gateway after the start has returned. Waiting for at least the
    // expected number, then comparing the full list, also catches a surplus upgrade that has
    // already arrived.
    EXPECT_TRUE(eventually([&] { return opened().size() >= r.opened.size(); }));
    EXPECT_EQ(opened(), r.opened);
    EXPECT_EQ(notices() - notices_before, r.model ? 1u : 0u) << "a notice only for a published route";
    if (r.model) {
      ASSERT_TRUE(started) << started.error().fmt();
      ASSERT_TRUE(published());
      EXPECT_EQ(published()->engine_id(), "qwen3-asr-cloud-audio");
      EXPECT_EQ(published()->model_id(), *r.model);
    } else {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().fmt(), r.error);
      EXPECT_EQ(published(), local_) << "a refused route leaves the backend as it was";
      ASSERT_TRUE(ac::audio::failure_hold());
    }
    // The row's bridge and session must be gone before the next row clears the request list, or a
    // late upgrade could show up there or use up its script.
    runtime_->publish_backend(nullptr);
    EXPECT_TRUE(eventually([] { return live_bridges() == 0; }));
    EXPECT_TRUE(eventually([] { return live_session_threads() == 0; }));
  }
  // Clearing the transient verdicts must leave the one from the 404 in place.
  av::clear_transient_verdicts();
  EXPECT_EQ(av::audio_route_verdict(), av::VerdictState::Unavailable) << "'unsupported' holds for the run";
}

TEST_F(AudioRoute, AStartOvertakenByATeardownPublishesNothingAndAsksForNoNotice) {
  model_select::set_preference(model_select::Preference::Base);
  // The generation is read before the bump, so the start below carries a number the runtime has
  // already moved past. It reports success yet publishes nothing.
  const std::uint64_t stale = runtime_->generation();
  (void)runtime_->bump_generation();
  ASSERT_TRUE(loader::start_cloud_audio(*runtime_, "", stale)) << "a superseded start is no failure";
  EXPECT_EQ(published(), local_);
  EXPECT_EQ(notices(), 0u);
}

// No script is queued for the second start, so the gateway would accept the large route if asked.
// Seeing only /v1/audio therefore shows that the stored verdict skipped it.
TEST_F(AudioRoute, AnUnsupportedLargeRouteStaysClosedAndTheNextStartSkipsIt) {
  gw::ConnectionScript refused;
  refused.refusal = devcloud::json_response(404, "{}");
  gateway_->push(std::move(refused));
  ASSERT_TRUE(loader::start_cloud_audio(*runtime_, "", runtime_->generation()));
  EXPECT_EQ(av::audio_route_verdict(), av::VerdictState::Unavailable);
  av::clear_transient_verdicts();
  runtime_->publish_backend(local_);
  devcloud_->server().clear_requests();
  ASSERT_TRUE(loader::start_cloud_audio(*runtime_, "", runtime_->generation()));
  EXPECT_EQ(opened(), std::vector<std::string>{"/v1/audio"});
}

TEST_F(AudioRoute, AHandBackOnTheBaseRouteKeepsTheRouteClosedAsItsReasonSays) {
  struct Row {
    const char* what;
    std::string reason;
    std::optional<std::string> hold;  // the failure hold left behind
    bool unsupported;
    int rechecks;
    bool notice;
  };
  const Row rows[] = {
      {"network", "network", "network", false, 1, true},
      {"auth", "auth", "auth", false, 1, true},
      {"unsupported", "unsupported", "unsupported", true, 1, true},
      {"consent withdrawn", "consent_withdrawn", std::nullopt, false, 0, false},
  };
  // With the base route in use there is no smaller cloud route to fall back to, so a hand-back
  // leaves the cloud. The next test covers the large route, which does have one.
  model_select::set_preference(model_select::Preference::Base);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Without the reset, the "unsupported" row would leave its mark and its hold for the
    // withdrawal row, which expects neither. The route and the choice are then set up again.
    ac::audio::reset_for_tests();
    install_audio_route();
    ac::audio::set_choice(ac::audio::CloudAudioChoice::Cloud, 1);
    rechecks_ = 0;
    {
      std::lock_guard lock(m_);
      events_.clear();
    }
    runtime_->publish_backend(local_);
    ASSERT_TRUE(loader::start_cloud_audio(*runtime_, "", runtime_->generation()));
    const auto bridge = published();
    ASSERT_EQ(bridge->engine_id(), "qwen3-asr-cloud-audio");
    // The last argument names the backend that asks. A call from one that is not published also
    // returns true, so only the check of `published()` tells whether anything was handed back.
    EXPECT_TRUE(hand_back(*runtime_, r.reason, local_.get())) << "another backend asking changes nothing";
    EXPECT_EQ(published(), bridge);

    EXPECT_TRUE(hand_back(*runtime_, r.reason, bridge.get()));
    EXPECT_FALSE(published());
    const auto hold = ac::audio::failure_hold();
    EXPECT_EQ(hold ? std::optional<std::string>(hold->reason) : std::nullopt, r.hold);
    EXPECT_EQ(ac::audio::unsupported(), r.unsupported);
    // The choice stays Cloud in all rows, so usability here depends on the hold alone: the
    // withdrawal reason leaves the gateway usable.
    EXPECT_EQ(ac::audio_gateway_usable(), !r.hold.has_value());
    EXPECT_EQ(rechecks_.load(), r.rechecks);
    const auto seen = events();
    ASSERT_EQ(seen.size(), r.notice ? 1u : 0u);
    if (r.notice) {
      EXPECT_EQ(seen[0].kind, router::RouteEvent::Kind::CloudUnavailable);
      EXPECT_EQ(seen[0].text, r.reason);
      EXPECT_EQ(seen[0].retry_s, hand_back_hold_s()) << "the hold the last hand-back of a bridge stored (60 before any)";
      EXPECT_FALSE(seen[0].cpu_only);
    }
  }
}

// The Auto preference puts the large route in service. When it ends as unsupported, the base route
// replaces it within the same call, so the host hears of no outage and only the large route's
// verdict closes.
TEST_F(AudioRoute, AFailedLargeRouteHandsOverToTheBaseRouteWithoutLeavingTheCloud) {
  ASSERT_TRUE(loader::start_cloud_audio(*runtime_, "", runtime_->generation()));
  const auto large = published();
  ASSERT_EQ(large->model_id(), "qwen3-asr-1.7b");
  EXPECT_TRUE(hand_back(*runtime_, "unsupported", large.get()));
  const auto base = published();
  ASSERT_TRUE(base);
  EXPECT_EQ(base->engine_id(), "qwen3-asr-cloud-audio");
  EXPECT_EQ(base->model_id(), "qwen3-asr-0.6b");
  EXPECT_EQ(av::audio_route_verdict(), av::VerdictState::Unavailable);
  EXPECT_FALSE(ac::audio::unsupported()) << "only the large route is refused";
  EXPECT_TRUE(events().empty());
}

// Nothing here calls the hand-back directly: changing the choice is enough for the bridge to
// notice and go through the loader.
TEST_F(AudioRoute, TheBridgeHandsBackThroughTheLoaderWhenConsentIsWithdrawn) {
  ASSERT_TRUE(loader::maybe_move_to_cloud_audio(runtime_, "choice"));
  ASSERT_TRUE(published()->is_cloud_audio());
  ac::audio::set_choice(ac::audio::CloudAudioChoice::Local, 1);
  EXPECT_TRUE(eventually([&] { return !published(); })) << "the watch hands recognition back";
  // Waited for separately, as the record may become visible later than the cleared backend.
  EXPECT_TRUE(eventually([] { return last_hand_back().has_value(); }));
  EXPECT_EQ(last_hand_back()->first, "consent_withdrawn");
}

}  // namespace
}  // namespace kavrel::asr::qwen::cloud::cloud_audio
