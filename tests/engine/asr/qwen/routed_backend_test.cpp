// The routed recognizer: one route choice per utterance, the move to the cloud after three slow
// readings, the fall-back to the local decoder when a cloud decode fails, the outage notice, the
// status line and snapshot. The cloud decode is scripted; the session is a real one that never
// connects, whose status the tests set.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/asr/cloud/return_gate.h"
#include "engine/asr/cloud/route_state.h"
#include "engine/asr/qwen/cloud/routed_backend.h"
#include "engine/asr/qwen/cloud/session.h"
#include "tests/engine/asr/qwen/scripted_backend.h"
#include "tests/support/common/user_token.h"

namespace kavrel::asr::qwen::cloud::router {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

class FixedEnv final : public RouteEnv {
 public:
  std::optional<std::uint64_t> vram;
  std::optional<float> load;
  bool enabled = true;
  std::optional<std::uint64_t> free_vram_mb() override { return vram; }
  std::optional<float> gpu_load_pct() override { return load; }
  bool cloud_enabled() override { return enabled; }
};

class NamedLocal final : public scripted::ScriptedBackend {
 public:
  std::optional<std::string> model_name() const override { return "Qwen3-ASR 0.6B"; }
};

struct Cloud {
  std::vector<DecodeResult> script;  // answers in order; the last repeats
  std::size_t calls = 0;
  DecodeResult next() {
    const std::size_t i = std::min(calls, script.size() - 1);
    ++calls;
    return script[i];
  }
};

DecodeResult cloud_text(std::string text) {
  QwenTranscript t;
  t.text = std::move(text);
  t.total_ms = 40;
  return t;
}

DecodeResult err(QwenError e) { return std::unexpected(std::move(e)); }

std::uint64_t word(std::uint32_t stream, bool is_final) { return stream | (is_final ? (1ULL << 32) : 0ULL); }

class RoutedBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    asr::cloud::set_route_settings({});
    asr::cloud::return_gate::reset_history();
    SessionConfig c;
    c.gateway_url = "ws://127.0.0.1:1/v1/stream";
    session_ = spawn_session_thread(c);
    // No connection attempt while the tests drive the status.
    session_->shared_status()->retry_at_ms.store(now_ms() + 3'600'000);
    route_ = std::make_shared<CloudRoute>(*session_, nullptr);
    local_ = std::make_shared<NamedLocal>();
    env_ = std::make_shared<FixedEnv>();
    hook_ = std::make_shared<const RouteHook>([this](const RouteEvent& e) { events_.push_back(e); });
  }
  void TearDown() override {
    backend_.reset();
    route_.reset();
    session_.reset();
    asr::cloud::set_route_settings({});
    EXPECT_TRUE(eventually([] { return live_session_threads() == 0; }));
  }
  RoutedBackend& make(bool cpu_only = false) {
    backend_ = std::make_shared<RoutedBackend>(
        local_, route_, env_, cpu_only, hook_,
        [this](std::span<const float>, std::span<const std::string>, std::uint32_t, bool) { return cloud_.next(); });
    return *backend_;
  }
  void set_connected(bool on) { session_->shared_status()->connected.store(on); }
  DecodeResult decode(std::uint32_t stream, bool is_final) {
    return backend_->decode_with(audio_, 16000, std::nullopt, {}, word(stream, is_final));
  }
  // Nine successful local finals: six recorded times, enough for a p95.
  void warm_local(std::uint64_t ms) {
    local_->total_ms = ms;
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(decode(1, true));
  }

  std::optional<SessionHandle> session_;
  std::shared_ptr<CloudRoute> route_;
  std::shared_ptr<NamedLocal> local_;
  std::shared_ptr<FixedEnv> env_;
  std::shared_ptr<const RouteHook> hook_;
  std::vector<RouteEvent> events_;
  Cloud cloud_;
  std::shared_ptr<RoutedBackend> backend_;
  std::vector<float> audio_ = std::vector<float>(16000, 0.0F);
};

TEST_F(RoutedBackendTest, ASlowLocalDecoderMovesUtterancesToTheCloudAfterThreeFreshDecisions) {
  RoutedBackend& b = make();
  EXPECT_EQ(b.status_line(), "route=local local=0 cloud=0 fail=0 sw=0 rtt=- model=Qwen3-ASR 0.6B");
  EXPECT_EQ(b.model_id(), "qwen3-asr-routed");
  warm_local(1500);
  ASSERT_EQ(b.local_p95_ms(), 1500.0F);
  set_connected(true);
  cloud_.script = {cloud_text("gg")};

  // Two utterances stay local (strikes one and two), each of several decodes deciding once.
  for (int utt = 0; utt < 2; ++utt) {
    ASSERT_TRUE(decode(2, false));
    ASSERT_TRUE(decode(2, false));
    ASSERT_TRUE(decode(2, true));
  }
  EXPECT_EQ(b.route(), QwenRoute::Local);
  EXPECT_EQ(cloud_.calls, 0U);
  // The third utterance moves to the cloud at its first decode; its interim and final follow.
  for (bool fin : {false, false, true}) {
    auto out = decode(2, fin);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->text, "gg");
  }
  EXPECT_EQ(cloud_.calls, 3U);
  EXPECT_EQ(b.route(), QwenRoute::Cloud);
  ASSERT_EQ(events_.size(), 1U);
  EXPECT_EQ(events_[0].kind, RouteEvent::Kind::Changed);
  EXPECT_TRUE(events_[0].to_cloud);
  EXPECT_TRUE(events_[0].first_time);
  EXPECT_EQ(events_[0].text, "local_slow");
  EXPECT_TRUE(asr::cloud::return_gate::strict_load());
  session_->shared_status()->overhead_tenths_ms.store(427);
  EXPECT_EQ(b.status_line(), "route=cloud local=15 cloud=3 fail=0 sw=1 rtt=43 model=Qwen3-ASR 0.6B");

  const CloudRouteStatus s = b.status_snapshot();
  EXPECT_EQ(s.route_override, "auto");
  EXPECT_EQ(s.route, "cloud");
  EXPECT_EQ(s.return_gate, "measuring");
  EXPECT_TRUE(s.cloud_connected);
  EXPECT_TRUE(s.cloud_in_backoff);
  EXPECT_EQ(s.rtt_ms, 42.7F);
  EXPECT_EQ(s.cloud_utts, 3U);
  EXPECT_FALSE(s.in_outage);
  EXPECT_FALSE(s.last_denial);
}

TEST_F(RoutedBackendTest, FailedCloudDecodesFallBackToTheLocalDecoder) {
  struct Row {
    const char* name;
    QwenError error;
    bool counted;  // a reported failure: counted, route back to local, the cloud kept out
  };
  const Row rows[] = {
      {"final timed out", QwenError::runtime("cloud decode timed out after 4000 ms"), true},
      {"node error", QwenError::runtime("node fell over"), true},
      {"local side", QwenError::local_side("encode: no encoder"), false},
      {"not ready", QwenError::not_ready("cloud session not connected"), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    events_.clear();
    cloud_ = Cloud{};
    asr::cloud::set_route_settings({});
    RoutedBackend& b = make();
    set_connected(true);
    // Forced onto the cloud, then back to automatic: the route stays on the cloud until a failure.
    asr::cloud::RouteSettings cloud_forced;
    cloud_forced.route_override = asr::cloud::RouteOverride::Cloud;
    asr::cloud::set_route_settings(cloud_forced);
    cloud_.script = {err(r.error)};
    const std::size_t local_before = local_->decodes();
    auto out = decode(3, true);
    ASSERT_TRUE(out) << "the utterance is decoded locally, never lost";
    EXPECT_EQ(out->text, "noise");
    EXPECT_EQ(local_->decodes(), local_before + 1);
    const CloudRouteStatus s = b.status_snapshot();
    EXPECT_EQ(s.cloud_failures, r.counted ? 1U : 0U);
    EXPECT_EQ(s.local_utts, 1U);
    EXPECT_EQ(b.route() == QwenRoute::Local, r.counted);
    const bool failed_event = !events_.empty() && events_.back().kind == RouteEvent::Kind::CloudFailed;
    EXPECT_EQ(failed_event, r.counted);
  }
}

TEST_F(RoutedBackendTest, AfterAReportedFailureTheCloudIsKeptOutForTheRetryDelay) {
  RoutedBackend& b = make(/*cpu_only=*/false);
  set_connected(true);
  b.with_hysteresis([](Hysteresis& h) {
    h.on_cloud = true;
    h.since = Clock::now() - 1000s;
  });
  cloud_.script = {err(QwenError::runtime("node fell over")), err(QwenError::runtime("node fell over")), cloud_text("back")};
  ASSERT_TRUE(decode(4, true));
  EXPECT_EQ(b.route(), QwenRoute::Local);
  // The next utterance is decided with the cloud in its retry delay: local, no cloud call.
  const std::size_t calls = cloud_.calls;
  ASSERT_TRUE(decode(4, true));
  EXPECT_EQ(cloud_.calls, calls);
  b.with_hysteresis([](Hysteresis& h) {
    ASSERT_TRUE(h.retry_at);
    EXPECT_GT(*h.retry_at, Clock::now() + 20s);
  });
}

TEST_F(RoutedBackendTest, AnInterimWaitsAtMostAFewHundredMillisecondsForADisconnectedSession) {
  RoutedBackend& b = make();
  asr::cloud::RouteSettings forced;
  forced.route_override = asr::cloud::RouteOverride::Cloud;
  asr::cloud::set_route_settings(forced);
  set_connected(true);
  cloud_.script = {cloud_text("on the cloud"), err(QwenError::not_ready("cloud session not connected"))};
  auto first = decode(5, false);  // the utterance's choice: the cloud
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "on the cloud");
  set_connected(false);
  const auto started = Clock::now();
  auto out = decode(5, false);  // follows the choice, waits for the session, then decodes locally
  const auto waited = Clock::now() - started;
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text, "noise");
  EXPECT_GE(waited, 300ms);
  EXPECT_EQ(b.status_snapshot().cloud_failures, 0U);
  EXPECT_EQ(b.route(), QwenRoute::Cloud);
}

TEST_F(RoutedBackendTest, TheOutageNoticeIsGivenOncePerOutageAndTheReturnIsAnnounced) {
  RoutedBackend& b = make(/*cpu_only=*/true);
  b.note_cloud_unavailable("quota", 60);
  b.note_cloud_unavailable("quota", 60);
  ASSERT_EQ(events_.size(), 1U);
  EXPECT_EQ(events_[0].kind, RouteEvent::Kind::CloudUnavailable);
  EXPECT_TRUE(events_[0].cpu_only);
  EXPECT_EQ(events_[0].retry_s, 60U);
  EXPECT_EQ(events_[0].text, "quota");
  EXPECT_TRUE(b.status_snapshot().in_outage);

  // A CPU-only machine goes to the cloud as soon as it is ready; the outage ends with it.
  set_connected(true);
  cloud_.script = {cloud_text("hi")};
  auto out = decode(6, true);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text, "hi");
  ASSERT_EQ(events_.size(), 3U);
  EXPECT_EQ(events_[1].kind, RouteEvent::Kind::CloudBack);
  EXPECT_EQ(events_[2].text, "cpu_only");
  EXPECT_FALSE(b.status_snapshot().in_outage);
  // A second outage within 600 s gives no second notice.
  b.note_cloud_unavailable("capacity", 30);
  EXPECT_EQ(events_.size(), 3U);

  // On a CPU-only machine a failed cloud decode is the caller's error: there is no local decoder.
  cloud_.script = {err(QwenError::runtime("cloud decode timed out after 4000 ms"))};
  auto failed = decode(6, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(b.status_snapshot().cloud_failures, 1U);
}

TEST_F(RoutedBackendTest, BiasingAndLanguagesReachBothDecoders) {
  RoutedBackend& b = make();
  EXPECT_TRUE(b.set_biasing("Kavrel, GG"));
  ASSERT_TRUE(route_->biasing());
  EXPECT_EQ(route_->biasing()->first, "Kavrel, GG");
  const std::vector<std::string> codes = {"en", "ja"};
  EXPECT_TRUE(b.set_language_candidates(codes));
  EXPECT_EQ(route_->default_hint_codes(), codes);
}

}  // namespace
}  // namespace kavrel::asr::qwen::cloud::router
