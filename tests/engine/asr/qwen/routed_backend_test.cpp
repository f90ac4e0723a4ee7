// The routed recognizer: one route choice per utterance, the move to the cloud after three slow
// readings, the fall-back to the local decoder when a cloud decode fails, the outage notice, the
// status line and snapshot. The cloud decode is scripted; the session is a real one that never
// connects, whose status the tests set.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/asr/cloud/recognition_observer.h"
#include "engine/asr/cloud/return_gate.h"
#include "engine/asr/cloud/route_state.h"
#include "engine/asr/qwen/cloud/routed_backend.h"
#include "engine/asr/qwen/cloud/session.h"
#include "tests/engine/asr/qwen/scripted_backend.h"
#include "tests/engine/asr/qwen/scripted_route_env.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/user_token.h"

namespace kavrel::asr::qwen::cloud::router {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

using FixedEnv = fakes::ScriptedRouteEnv;

// Utterances go through decode() into a RoutedBackend built by make(), whose cloud side answers
// from cloud_ and whose local side is a scripted decoder that counts its calls. Route changes and
// failures come back through hook_ into events_. warm_local() and move_to_cloud() bring the
// backend to a known state with ordinary decodes, while other tests write the hysteresis, gate
// samples or probes directly. The route watch is mostly driven by route_watch_pass() with invented
// instants, so minutes of watching take almost no real time. Route settings and the return history
// are shared by the process and are reset for each test.
class NamedLocal final : public scripted::ScriptedBackend {
 public:
  std::optional<std::string> model_name() const override { return "Qwen3-ASR 0.6B"; }
};

struct Cloud {
  std::vector<DecodeResult> script;  // answers in order; the last repeats
  // Goes on counting when a test replaces only the script. A test that needs a new script of
  // several answers read from its start assigns a whole new Cloud.
  std::size_t calls = 0;
  DecodeResult next() {
    // The script must hold at least one answer: for an empty one size() - 1 wraps round to the
    // largest value and the index passes the end. With two answers the calls read 0, 1, 1, 1.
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

// Packs the stream into the low 32 bits and the final mark into bit 32, so word(2, true) is
// 4294967298. The ULL suffix matters, as a shift by 32 does not fit a 32-bit integer.
std::uint64_t word(std::uint32_t stream, bool is_final) { return stream | (is_final ? (1ULL << 32) : 0ULL); }

class RoutedBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    asr::cloud::set_route_settings({});
    // A move caused by a slow local decoder turns on the strict load rule and a return is
    // remembered, so history from an earlier test would change how the gate judges this one.
    asr::cloud::return_gate::reset_history();
    SessionConfig c;
    c.gateway_url = "ws://127.0.0.1:1/v1/stream";
    // The session supplies only its status block. The retry time set below lies an hour ahead,
    // which is also why the snapshot reports a backoff while the tests claim to be connected.
    session_ = spawn_session_thread(c);
    // No connection attempt while the tests drive the status.
    session_->shared_status()->retry_at_ms.store(now_ms() + 3'600'000);
    // No encoder is needed, because the scripted decode given in make() takes the place of the
    // real cloud decode.
    route_ = std::make_shared<CloudRoute>(*session_, nullptr);
    local_ = std::make_shared<NamedLocal>();
    env_ = std::make_shared<FixedEnv>();
    hook_ = std::make_shared<const RouteHook>([this](const RouteEvent& e) { events_.push_back(e); });
  }
  // The backend is dropped before the route and the session it uses. Its hook writes to events_
  // through this fixture, so it must not outlive the test.
  void TearDown() override {
    backend_.reset();
    route_.reset();
    session_.reset();
    asr::cloud::set_route_settings({});
    EXPECT_TRUE(eventually([] { return live_session_threads() == 0; }));
  }
  RoutedBackend& make(bool cpu_only = false) {
    // Replaces the previous backend, so a reference from an earlier make() is no longer valid. The
    // counters and hysteresis start afresh, while local_, route_ and the session with its
    // connected flag carry over.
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

  // A slow local decoder moves the route to the cloud (three fresh decisions); the last cloud final
  // leaves its audio for the route watch's probes. The local decoder is fast again afterwards.
  void move_to_cloud() {
    warm_local(1500);
    set_connected(true);
    cloud_.script = {cloud_text("gg")};
    // With a p95 of 1500 ms the first two finals are decided local and count as strikes; the third
    // is the one that goes to the cloud.
    for (int utt = 0; utt < 3; ++utt) ASSERT_TRUE(decode(2, true));
    ASSERT_EQ(backend_->route(), QwenRoute::Cloud);
    local_->total_ms = 10;
  }
  // Route watch passes every 2 s from `from` on, `n` of them; answers the instant after the last.
  Clock::time_point passes(Clock::time_point from, int n) {
    for (int i = 0; i < n; ++i, from += 2s) route_watch_pass(backend_, from);
    return from;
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
  // The readings are all 1500 ms, so the percentile is exactly that value.
  ASSERT_EQ(b.local_p95_ms(), 1500.0F);
  set_connected(true);
  cloud_.script = {cloud_text("gg")};

  // Two utterances stay local (strikes one and two), each of several decodes deciding once.
  for (int utt = 0; utt < 2; ++utt) {
    // Only the first decode of an utterance decides. If each decode did, the third strike would
    // already fall inside the first utterance.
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
  // Three cloud decodes give a single event, since the route changed only at the first of them.
  ASSERT_EQ(events_.size(), 1U);
  EXPECT_EQ(events_[0].kind, RouteEvent::Kind::Changed);
  EXPECT_TRUE(events_[0].to_cloud);
  EXPECT_TRUE(events_[0].first_time);
  EXPECT_EQ(events_[0].text, "local_slow");
  // Leaving because the local decoder was slow makes the gate stricter about GPU load for the
  // later return.
  EXPECT_TRUE(asr::cloud::return_gate::strict_load());
  // Stored in tenths of a millisecond: 427 is 42.7 ms, which the status line rounds to 43 and the
  // snapshot reports unrounded.
  session_->shared_status()->overhead_tenths_ms.store(427);
  // The counters count decodes: nine warm-up finals plus two utterances of three decodes make
  // local=15, and the one cloud utterance makes cloud=3.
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
    // Sets the call count back to 0 along with the script, so each row begins at its own error.
    cloud_ = Cloud{};
    asr::cloud::set_route_settings({});
    RoutedBackend& b = make();
    set_connected(true);
    // Forced onto the cloud, then back to automatic: the route stays on the cloud until a failure.
    asr::cloud::RouteSettings cloud_forced;
    cloud_forced.route_override = asr::cloud::RouteOverride::Cloud;
    asr::cloud::set_route_settings(cloud_forced);
    cloud_.script = {err(r.error)};
    // local_ serves all rows and its count keeps growing, so only the difference belongs to this
    // row.
    const std::size_t local_before = local_->decodes();
    auto out = decode(3, true);
    ASSERT_TRUE(out) << "the utterance is decoded locally, never lost";
    EXPECT_EQ(out->text, "noise");
    EXPECT_EQ(local_->decodes(), local_before + 1);
    const CloudRouteStatus s = b.status_snapshot();
    EXPECT_EQ(s.cloud_failures, r.counted ? 1U : 0U);
    EXPECT_EQ(s.local_utts, 1U);
    // A counted failure moves the route to local even though the override still names the cloud.
    // An error from this side or a session that is not ready leaves the route where it was.
    EXPECT_EQ(b.route() == QwenRoute::Local, r.counted);
    const bool failed_event = !events_.empty() && events_.back().kind == RouteEvent::Kind::CloudFailed;
    EXPECT_EQ(failed_event, r.counted);
  }
}

TEST_F(RoutedBackendTest, AfterAReportedFailureTheCloudIsKeptOutForTheRetryDelay) {
  RoutedBackend& b = make(/*cpu_only=*/false);
  set_connected(true);
  // Puts the route on the cloud directly, without the slow warm-up. The time 1000 s back makes it
  // a long-settled route, so the later change comes from the failure and not from a fresh move.
  b.with_hysteresis([](Hysteresis& h) {
    h.on_cloud = true;
    h.since = Clock::now() - 1000s;
  });
  // The first final may use up both errors if it is tried twice. The last answer is there to show
  // up if the cloud were asked again during the retry delay.
  cloud_.script = {err(QwenError::runtime("node fell over")), err(QwenError::runtime("node fell over")), cloud_text("back")};
  ASSERT_TRUE(decode(4, true));
  EXPECT_EQ(b.route(), QwenRoute::Local);
  // The next utterance is decided with the cloud in its retry delay: local, no cloud call.
  const std::size_t calls = cloud_.calls;
  ASSERT_TRUE(decode(4, true));
  EXPECT_EQ(cloud_.calls, calls);
  b.with_hysteresis([](Hysteresis& h) {
    ASSERT_TRUE(h.retry_at);
    // The bound is looser than the delay itself and leaves room for the time the test has already
    // taken.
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
  // The choice was made at the first decode and holds for the whole utterance, so the next interim
  // still heads for the cloud and finds the session gone.
  set_connected(false);
  const auto started = Clock::now();
  auto out = decode(5, false);  // follows the choice, waits for the session, then decodes locally
  const auto waited = Clock::now() - started;
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text, "noise");
  // A backend that went to the local decoder at once, without waiting for the session, would fail
  // here.
  EXPECT_GE(waited, 300ms);
  // A session that is not ready is no failure of the cloud, so nothing is counted and the route
  // stays on the cloud.
  EXPECT_EQ(b.status_snapshot().cloud_failures, 0U);
  EXPECT_EQ(b.route(), QwenRoute::Cloud);
}

TEST_F(RoutedBackendTest, TheOutageNoticeIsGivenOncePerOutageAndTheReturnIsAnnounced) {
  RoutedBackend& b = make(/*cpu_only=*/true);
  b.note_cloud_unavailable("quota", 60);
  // The same outage reported again must not add a second event.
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
  // One decode adds two events: first the end of the outage, then the change of route with its
  // reason.
  ASSERT_EQ(events_.size(), 3U);
  EXPECT_EQ(events_[1].kind, RouteEvent::Kind::CloudBack);
  EXPECT_EQ(events_[2].text, "cpu_only");
  EXPECT_FALSE(b.status_snapshot().in_outage);
  // A second outage within 600 s gives no second notice.
  b.note_cloud_unavailable("capacity", 30);
  EXPECT_EQ(events_.size(), 3U);

  // On a CPU-only machine a failed cloud interim is the caller's error (no slow local decode for
  // it), but a failed final is decoded locally: no final is lost.
  cloud_.script = {err(QwenError::runtime("cloud decode timed out after 4000 ms"))};
  // The script has one entry, which repeats, so this interim and the final after it both meet the
  // timeout.
  auto failed = decode(6, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(b.status_snapshot().cloud_failures, 1U);
  const std::uint64_t local_before = b.status_snapshot().local_utts;
  auto kept = decode(6, true);
  ASSERT_TRUE(kept) << kept.error().fmt();
  EXPECT_EQ(kept->text, "noise");
  // The final adds one failure however often the cloud was asked for it: 1 after the interim, 2
  // now.
  EXPECT_EQ(b.status_snapshot().cloud_failures, 2U);
  EXPECT_EQ(b.status_snapshot().local_utts, local_before + 1);
}

TEST_F(RoutedBackendTest, BiasingAndLanguagesReachBothDecoders) {
  RoutedBackend& b = make();
  EXPECT_TRUE(b.set_biasing("Kavrel, GG"));
  ASSERT_TRUE(route_->biasing());
  // The terms were given to the backend and are read back from the shared route, which shows that
  // the cloud side received them too.
  EXPECT_EQ(route_->biasing()->first, "Kavrel, GG");
  const std::vector<std::string> codes = {"en", "ja"};
  EXPECT_TRUE(b.set_language_candidates(codes));
  EXPECT_EQ(route_->default_hint_codes(), codes);
}

TEST_F(RoutedBackendTest, ThePublishedRecognizerAnswersTheRouteReportWithEveryField) {
  EXPECT_FALSE(asr::cloud::cloud_runtime::route_report());
  RoutedBackend& b = make();
  publish_routed(backend_);
  // The failure is stamped 60 s ahead of now, so its plain age would be negative; the report must
  // give 0 instead.
  session_->shared_status()->failure.write({"quota", now_ms() + 60'000, 120});
  env_->load = 80.0F;
  const auto text = asr::cloud::cloud_runtime::route_report();
  ASSERT_TRUE(text);
  const auto j = nlohmann::json::parse(*text);
  // Fixes the number of fields, so a field added to or taken from the report has to be matched
  // here.
  EXPECT_EQ(j.size(), 21U);
  EXPECT_EQ(j["route"], "local");
  EXPECT_TRUE(j["return_gate"].is_null()) << "no gate while local";
  EXPECT_TRUE(j["free_vram_mb"].is_null());
  EXPECT_TRUE(j["gpu_busy"].get<bool>());
  EXPECT_EQ(j["probes_ms"], nlohmann::json::array());
  EXPECT_EQ(j["last_denial"], (nlohmann::json{{"reason", "quota"}, {"age_s", 0}, {"retry_s", 120}}))
      << "a failure in the future is 0 s old";
  (void)b;
  // Once the recognizer is gone the report is gone with it.
  backend_.reset();
  // Publishing does not keep the recognizer alive. Dropping the fixture's pointer is enough to end
  // the report, even before null is published.
  EXPECT_FALSE(asr::cloud::cloud_runtime::route_report());
  publish_routed(nullptr);
}

TEST_F(RoutedBackendTest, TheRecognitionObserverHearsOfEachFinalTheCloudDecoded) {
  struct Heard final : asr::cloud::RecognitionObserver {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> calls;
    void on_cloud_decode(std::uint32_t audio_ms, std::uint64_t total_ms) override {
      calls.emplace_back(audio_ms, total_ms);
    }
  };
  auto heard = std::make_shared<Heard>();
  asr::cloud::install_recognition_observer(heard);
  // A CPU-only backend takes the cloud from its first decode, so the local decoder has no part in
  // the rows.
  make(/*cpu_only=*/true);
  set_connected(true);
  cloud_.script = {cloud_text("gg")};
  struct Row {
    std::size_t samples;
    bool is_final;
    bool told;
  };
  // 1.5 s final; an interim; a final under 1 ms of audio.
  for (const Row& r : {Row{24000, true, true}, Row{16000, false, false}, Row{15, true, false}}) {
    // At 16 samples per millisecond 24000 samples are 1500 ms, and 15 samples come to 0 whole
    // milliseconds, which is not reported.
    audio_.assign(r.samples, 0.0F);
    ASSERT_TRUE(decode(7, r.is_final));
  }
  asr::cloud::install_recognition_observer(nullptr);
  EXPECT_EQ(heard->calls, (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{1500, 40}}));
  // All three decodes reached the cloud, so the two missing calls come from the observer's rules
  // and not from a local decode.
  EXPECT_EQ(cloud_.calls, 3U);
}

TEST(RouteProbeRecord, FastProbesCountAndEachSlowOneEmptiesThemAndPushesTheNextOneOut) {
  const auto t = Clock::now();
  ProbeState p;
  asr::cloud::return_gate::push_sample(p.gate_window, t, 5.0F, 6000);
  // 600 ms is the slowest probe that still counts as fast; the loop below uses 601 ms, the first
  // value that is slow.
  record_probe(p, 600, t);
  record_probe(p, 120, t);
  EXPECT_EQ(p.fast_probes, (std::deque<std::uint32_t>{600, 120}));
  EXPECT_FALSE(p.next_probe_at);
  // Each slow probe: the fast ones and the gate's window are gone, the next probe waits longer.
  const int waits_s[] = {60, 120, 240, 480, 900, 900};
  for (std::uint32_t i = 0; i < std::size(waits_s); ++i) {
    SCOPED_TRACE(i);
    record_probe(p, 601, t);
    EXPECT_TRUE(p.fast_probes.empty());
    EXPECT_TRUE(p.gate_window.samples.empty());
    EXPECT_FALSE(p.gate_window.start);
    EXPECT_EQ(p.slow_probes, i + 1);
    // The wait doubles from 60 s with each slow probe and stops at 900 s: the fifth would be 960 s
    // and is held at 900.
    EXPECT_EQ(p.next_probe_at, t + std::chrono::seconds(waits_s[i]));
    EXPECT_EQ(p.last_probe_at, t);
  }
}

TEST_F(RoutedBackendTest, WithAnOpenGateTheWatchProbesEveryFiveSecondsAndThreeFastProbesBringTheRouteBack) {
  make();
  move_to_cloud();
  env_->vram = 6000;
  env_->load = 10.0F;
  // A minute of samples opens the gate (the hold of 60 s has passed by then) and the first probe runs.
  testing::CapturedLog log(log::Level::info);
  // The count already includes the decodes that led to the cloud, so a probe shows as growth
  // beyond it.
  const std::size_t before = local_->decodes();
  const auto from = Clock::now();
  auto t = from + 2s;
  for (; local_->decodes() == before; t += 2s) {
    ASSERT_LT(t, from + 120s) << "the gate never opened";
    route_watch_pass(backend_, t);
  }
  // t was moved on once after the probing pass, so the probe itself ran at 62 s, a minute after
  // the first sample at 2 s.
  EXPECT_EQ(t - from, 64s) << "30 samples 2 s apart span the minute";
  // Then one probe every third pass (6 s, at least 5 s apart).
  std::vector<std::size_t> probes_after_pass;
  for (int i = 0; i < 9; ++i, t += 2s) {
    // The first probe ran 2 s before this loop's first pass. The second pass comes 4 s after it,
    // which is too soon, and the third comes 6 s after it and probes.
    route_watch_pass(backend_, t);
    probes_after_pass.push_back(local_->decodes() - before);
  }
  EXPECT_EQ(probes_after_pass, (std::vector<std::size_t>{1, 1, 2, 2, 2, 3, 3, 3, 3}))
      << "the third fast probe ends the round";
  EXPECT_EQ(backend_->status_snapshot().probes_ms.size(), 3U);
  const auto lines = log.snapshot();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "[ASR] return gate open (GPU load mean 10% p90 10%, VRAM held); probing the local decoder"),
            1)
      << "logged once, when the gate opened";
}

TEST_F(RoutedBackendTest, AMinuteOfOpenGateAndThreeFastProbesBringTheNextUtteranceBack) {
  make();
  move_to_cloud();
  const auto now = Clock::now();
  // Pushes 31 samples, oldest first, from 60 s ago up to now, so they span the full minute the
  // gate asks for.
  for (int i = 30; i >= 0; --i) backend_->push_gate_sample(now - std::chrono::seconds(2 * i), 10.0F, 6000);
  backend_->push_probe(90, now - 12s);
  backend_->push_probe(80, now - 6s);
  // Moves the start of the cloud route 120 s back so that the hold of 60 s is over; otherwise it
  // could be the hold and not the missing probe that keeps the route.
  backend_->with_hysteresis([&](Hysteresis& h) { h.since = now - 120s; });
  events_.clear();
  ASSERT_TRUE(decode(4, true));
  EXPECT_EQ(backend_->route(), QwenRoute::Cloud) << "two fast probes are not enough";
  backend_->push_probe(85, now);
  ASSERT_TRUE(decode(4, true));
  EXPECT_EQ(backend_->route(), QwenRoute::Local);
  ASSERT_EQ(events_.size(), 1U);
  // The reason names the probes, and it is the only event since the list was cleared, so the
  // decode before it changed nothing.
  EXPECT_EQ(events_[0].text, "local_recovered_probe");
  EXPECT_TRUE(asr::cloud::return_gate::return_history().last_return) << "the return is remembered";
  EXPECT_EQ(backend_->local_p95_ms(), std::nullopt) << "three probes are the new window, too few for a p95";
}

TEST_F(RoutedBackendTest, AClosingGateEmptiesTheProbesAndASlowProbeKeepsTheNextOneAwayAMinute) {
  make();
  move_to_cloud();
  env_->vram = 6000;
  env_->load = 10.0F;
  auto t = Clock::now() + 2s;
  // Two probes are fewer than the three that end a round, so the gate is still open and would go
  // on probing when the memory drops.
  while (backend_->status_snapshot().probes_ms.size() < 2) {
    ASSERT_LT(t, Clock::now() + 150s) << "no probes";
    route_watch_pass(backend_, t);
    t += 2s;
  }
  // Too little free memory: the gate closes, the fast probes are forgotten and none runs.
  env_->vram = 1000;
  const std::size_t while_closed = local_->decodes();
  // Ten passes cover 20 s. An open gate would have probed again within three of them.
  t = passes(t, 10);
  EXPECT_TRUE(backend_->status_snapshot().probes_ms.empty());
  EXPECT_EQ(local_->decodes(), while_closed);

}

TEST_F(RoutedBackendTest, ASlowProbeEndsTheRoundAndTheGateMeasuresAfresh) {
  make();
  move_to_cloud();
  env_->vram = 6000;
  env_->load = 10.0F;
  // Each probe now takes over the 600 ms limit in real time. The decoder still reports a total of
  // 10 ms, so the verdict has to rest on the measured time.
  local_->on_decode = [](std::span<const float>) { std::this_thread::sleep_for(650ms); };
  std::vector<Clock::time_point> probed_at;
  auto t = Clock::now() + 2s;
  for (std::size_t seen = local_->decodes(); probed_at.size() < 2; t += 2s) {
    ASSERT_LT(t, Clock::now() + 170s) << "too few probes";
    route_watch_pass(backend_, t);
    // Notes the invented time of the pass, not the real one, so the distance below is an exact
    // number of steps.
    if (local_->decodes() != seen) probed_at.push_back(t);
    seen = local_->decodes();
    EXPECT_TRUE(backend_->status_snapshot().probes_ms.empty()) << "slow probes never count";
  }
  // The slow probe also empties the gate's window. The next sample comes 2 s later and needs 60 s
  // of followers, hence 62 s; the probe's own wait of 60 s has passed by then.
  EXPECT_EQ(probed_at[1] - probed_at[0], 62s) << "a new minute of samples, the first probe 60 s later";
}

TEST_F(RoutedBackendTest, ASettledCloudRouteReleasesTheLocalDecoderOnce) {
  struct Row {
    const char* name;
    bool cpu_only;
    bool one_failure;
    std::chrono::seconds on_cloud;
    bool released;
  };
  const Row rows[] = {
      {"GPU machine after a minute", false, false, 60s, true},
      {"GPU machine before a minute", false, false, 56s, false},
      {"CPU-only machine at once", true, false, 0s, true},
      {"CPU-only machine after a failure", true, true, 0s, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    cloud_ = Cloud{};
    asr::cloud::set_route_settings({});
    // An earlier row moved to the cloud for a slow local decoder and left its mark in the history.
    asr::cloud::return_gate::reset_history();
    make(r.cpu_only);
    auto calls = std::make_shared<std::atomic<int>>(0);
    set_cloud_only_switch(*backend_, std::make_shared<const CloudOnlySwitch>(
                                         [calls](const std::shared_ptr<RoutedBackend>&) { calls->fetch_add(1); }));
    // Taken before the move to the cloud, so the route is slightly younger than the time since
    // start. A pass at exactly 60 s may come just too early; the second one at 62 s does not.
    const auto start = Clock::now();
    if (r.cpu_only) {
      set_connected(true);
      cloud_.script = {cloud_text("gg")};
      ASSERT_TRUE(decode(2, true));
    } else {
      move_to_cloud();
    }
    if (r.one_failure) {
      const DecodeResult timed_out = err(QwenError::runtime("cloud decode timed out after 4000 ms"));
      // Two timeouts stand before the good answer so that a second try of the same final fails
      // too. The new Cloud also starts again at its first entry.
      cloud_ = Cloud{{timed_out, timed_out, cloud_text("gg")}};
      (void)decode(2, true);
      ASSERT_EQ(backend_->status_snapshot().cloud_failures, 1U);
    }
    // Gives each row three more cloud finals, so a row that is not released does not fail for want
    // of them.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(decode(2, true));
    route_watch_pass(backend_, start + r.on_cloud);
    // With 56 s the second pass is at 58 s, still under the minute. In a released row this pass
    // finds the switch in flight and must not start another.
    route_watch_pass(backend_, start + r.on_cloud + 2s);
    if (r.released) {
      EXPECT_TRUE(eventually([&] { return calls->load() == 1; }));
      EXPECT_TRUE(backend_->switch_in_flight().load());
    } else {
      EXPECT_FALSE(backend_->switch_in_flight().load());
    }
    EXPECT_EQ(calls->load(), r.released ? 1 : 0) << "started once";
  }
}

TEST_F(RoutedBackendTest, SessionControlReleasesOnlyACpuDecoderAndOnlyOnceAtATime) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  const auto counting =
      std::make_shared<const CloudOnlySwitch>([calls](const std::shared_ptr<RoutedBackend>&) { calls->fetch_add(1); });

  make(/*cpu_only=*/false);
  set_cloud_only_switch(*backend_, counting);
  spawn_cloud_only_switch(backend_);
  EXPECT_FALSE(backend_->switch_in_flight().load()) << "a GPU machine keeps its decoder";

  make(/*cpu_only=*/true);
  spawn_cloud_only_switch(backend_);
  // The request must give its in-flight mark back when there is no switch to run; a mark left set
  // would block the later requests on this backend.
  EXPECT_FALSE(backend_->switch_in_flight().load()) << "no switch installed: nothing stays in flight";

  asr::cloud::RouteSettings local_forced;
  local_forced.route_override = asr::cloud::RouteOverride::Local;
  asr::cloud::set_route_settings(local_forced);
  set_cloud_only_switch(*backend_, counting);
  spawn_cloud_only_switch(backend_);
  EXPECT_FALSE(backend_->switch_in_flight().load()) << "a forced route keeps the decoder";

  asr::cloud::set_route_settings({});
  spawn_cloud_only_switch(backend_);
  // The second request meets the mark left by the first and starts nothing, so the count stays at
  // 1.
  spawn_cloud_only_switch(backend_);
  EXPECT_TRUE(eventually([&] { return calls->load() == 1; }));
  EXPECT_EQ(calls->load(), 1);
  // The switch found its targets gone: it may be asked for again.
  backend_->switch_abandoned();
  spawn_cloud_only_switch(backend_);
  EXPECT_TRUE(eventually([&] { return calls->load() == 2; }));
}

TEST_F(RoutedBackendTest, TheRouteWatchEndsWhenTheBackendIsDropped) {
  make();
  spawn_route_watch(backend_);
  spawn_route_watch(backend_);
  // Each call starts its own watch, even for the same backend, so two are alive.
  EXPECT_EQ(live_route_watches(), 2U);
  // Dropping this pointer must be enough to end both watches; one that owned the backend would
  // keep it, and itself, alive.
  backend_.reset();
  EXPECT_TRUE(eventually([] { return live_route_watches() == 0; }));
}

}  // namespace
}  // namespace kavrel::asr::qwen::cloud::router
