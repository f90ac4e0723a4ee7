// The cloud recognition session against the stand-in speech gateway on 127.0.0.1: the connection
// rules (token, refusals, handshake, back-off) and the connected exchange (requests, audio,
// results, drain, node errors, keep-alive, idleness), plus the bookkeeping rules on their own.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "devcloud/asr_gateway.h"
#include "engine/asr/qwen/cloud/exchange.h"
#include "engine/asr/qwen/cloud/session.h"
#include "engine/asr/qwen/wire.h"
#include "engine/auth/service_token.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/user_token.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace kavrel::asr::qwen::cloud {
namespace {

using namespace std::chrono_literals;
namespace gw = devcloud::asr_gateway;
using testing::eventually;

// ---- the rules on their own ----

TEST(GatewaySessionRules, ConnectErrorsBackOffDoublingUpTo30Seconds) {
  // n counts from 1, so it reads want[n - 1]: n = 1 gives 1000 ms, n = 5 gives 16000, and n = 6
  // would give 32000 but is capped at 30000.
  const std::vector<std::int64_t> want = {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000, 30000, 30000};
  for (std::uint32_t n = 1; n <= want.size(); ++n) EXPECT_EQ(connect_backoff(n).count(), want[n - 1]) << n;
  EXPECT_EQ(connect_backoff(0).count(), 500);  // the counter wrapped
}

// Here the count starts at 0: the wait is 10 s doubled per attempt, so a = 4 gives 160 and a = 5
// would give 320 but stops at 300.
TEST(GatewaySessionRules, SilentNodesBackOffFrom10To300Seconds) {
  const std::vector<std::int64_t> want = {10, 20, 40, 80, 160, 300, 300};
  for (std::uint32_t a = 0; a < want.size(); ++a) EXPECT_EQ(attempt_backoff(a).count(), want[a]) << a;
  // Doubling this many times would overflow an integer, so the cap has to hold however far the
  // counter has run.
  EXPECT_EQ(attempt_backoff(4'000'000'000u).count(), 300);
}

TEST(GatewaySessionRules, RefusalHoldsAndReasons) {
  struct Row {
    int status;
    std::optional<std::string_view> retry_after;
    std::string_view protocol;
    bool model;
    std::uint64_t hold;
    std::string_view reason;
  };
  // A readable Retry-After is clamped to 5..300 s: "2" becomes 5, "900" becomes 300, and a number
  // too long for 64 bits also lands on 300. A leading plus is accepted, but a space, a minus or a
  // word counts as no header. The default is then 60 s for a 401 and 30 s for the other statuses
  // listed.
  const std::vector<Row> rows = {
      {503, "soon", kStreamProtocol, false, 30, "capacity"},
      {429, "2", kStreamProtocol, false, 5, "quota"},
      {403, "900", kStreamProtocol, false, 300, "auth"},
      {401, std::nullopt, kStreamProtocol, false, 60, "auth"},
      {401, "+12", kStreamProtocol, false, 12, "auth"},
      {500, "99999999999999999999999", kStreamProtocol, false, 300, "gateway"},
      {502, " 7", kStreamProtocol, false, 30, "gateway"},
      {502, "-7", kStreamProtocol, false, 30, "gateway"},
      {404, std::nullopt, kStreamProtocol, false, 30, "gateway"},
      {404, std::nullopt, kAudioProtocol, false, 30, "unsupported"},
      {404, std::nullopt, kStreamProtocol, true, 30, "unsupported"},
  };
  // The reason depends on more than the status: a 404 is "unsupported" only when the audio
  // protocol or a named model was asked for, and a plain "gateway" failure otherwise.
  for (const auto& r : rows) {
    EXPECT_EQ(refusal_hold_seconds(r.status, r.retry_after), r.hold) << r.status << " " << r.retry_after.value_or("-");
    EXPECT_EQ(refusal_reason(r.status, r.protocol, r.model), r.reason) << r.status;
  }
}

// The value depends only on the index (sample 1500 is 500), so a shorter ramp is an exact prefix
// of a longer one. The upload tests need that to pass off a longer buffer as the same audio grown.
// The modulo also keeps values within 16 bits.
std::vector<std::int16_t> ramp(std::size_t n) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>(i % 1000);
  return out;
}

// The position of one upload frame, without its payload: the tests compare which samples were
// sent, not their values.
struct SentFrame {
  std::uint64_t segment;
  std::uint32_t first;
  std::size_t samples;
};
// Reads the frames back with the gateway's own parser, so a frame the node could not read fails
// the test. The check is EXPECT because ASSERT cannot be used in a function that returns a value;
// an unreadable frame is then left out of the list.
std::vector<SentFrame> summary(const std::vector<std::vector<std::uint8_t>>& frames) {
  std::vector<SentFrame> out;
  for (const auto& f : frames) {
    auto u = gw::parse_upload(std::string_view(reinterpret_cast<const char*>(f.data()), f.size()));
    EXPECT_TRUE(u);
    if (u) out.push_back({u->segment, u->first_sample, u->samples});
  }
  return out;
}

// EXPECT_EQ on two vectors of SentFrame compares them element by element through this operator.
bool operator==(const SentFrame& a, const SentFrame& b) {
  return a.segment == b.segment && a.first == b.first && a.samples == b.samples;
}

TEST(GatewaySessionRules, UploadsSendOnlyWhatTheNodeLacks) {
  UploadTracker t;
  const auto a = ramp(50000);
  std::span<const std::int16_t> all(a);
  // A long push is cut into frames of at most 32768 samples: 48000 becomes 32768 from sample 0 and
  // 15232 from sample 32768.
  EXPECT_EQ(summary(t.push_audio(1, 7, all.first(48000), false)),
            (std::vector<SentFrame>{{7, 0, 32768}, {7, 32768, 15232}}));
  // The same stream and segment with a longer buffer sends just the tail: 50000 - 48000 = 2000
  // samples, starting at 48000.
  EXPECT_EQ(summary(t.push_audio(1, 7, all, false)), (std::vector<SentFrame>{{7, 48000, 2000}}));
  // Another stream, fewer samples than sent, or a restart: the whole buffer again.
  EXPECT_EQ(summary(t.push_audio(2, 7, all.first(1000), false)), (std::vector<SentFrame>{{7, 0, 1000}}));
  // 500 is less than the 1000 already sent, so the buffer cannot be a continuation and goes up
  // again from sample 0.
  EXPECT_EQ(summary(t.push_audio(2, 7, all.first(500), false)), (std::vector<SentFrame>{{7, 0, 500}}));
  // The length matches what was sent, so the restart flag alone causes this resend; without the
  // flag, the same call below yields no frames.
  EXPECT_EQ(summary(t.push_audio(2, 7, all.first(500), true)), (std::vector<SentFrame>{{7, 0, 500}}));
  EXPECT_TRUE(t.push_audio(2, 7, all.first(500), false).empty());
}

TEST(GatewaySessionRules, AThirdSegmentIsPushedNeverAndDecodedByEvictingAFreeOne) {
  UploadTracker t;
  const auto a = ramp(100);
  (void)t.push_audio(1, 1, a, false);
  (void)t.push_audio(1, 2, a, false);
  // With two segments held, a push for a third sends nothing and evicts nothing; only the decode
  // further down makes room.
  EXPECT_TRUE(t.push_audio(1, 3, a, false).empty());
  ASSERT_EQ(t.uploads().size(), 2u);
  // Segment 1 has a request in flight: the decode of segment 3 evicts segment 2.
  t.track_request(10, 1, true);
  // Unlike a push, a decode cannot go without its audio, so it takes the place of the segment that
  // has no request tracked.
  EXPECT_EQ(summary(t.send_audio(1, 3, a, a.size())), (std::vector<SentFrame>{{3, 0, 100}}));
  ASSERT_EQ(t.uploads().size(), 2u);
  EXPECT_EQ(t.uploads()[0].segment, 1u);
  EXPECT_EQ(t.uploads()[1].segment, 3u);
  // Its result releases segment 1.
  t.finish_request(10);
  // Finishing the request removes the entry of segment 1 altogether, which frees its place for
  // another segment.
  ASSERT_EQ(t.uploads().size(), 1u);
  EXPECT_EQ(t.uploads()[0].segment, 3u);
}

TEST(GatewaySessionRules, KeepAlivePingsAfterSilenceAndGivesUpASecondLater) {
  using keepalive::Decision;
  keepalive::KeepAliveState s;
  // An hour past the clock's epoch keeps t0 distinct from a default-constructed time point, which
  // a fresh state could hold.
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  EXPECT_EQ(keepalive::poll(s, t0, false, 5).kind, Decision::Kind::Nothing);
  keepalive::heard(s, t0);
  EXPECT_EQ(keepalive::poll(s, t0 + 700ms, true, 5).kind, Decision::Kind::Nothing);  // waiting since t0
  // 800 ms after the last sign of life a ping is due, and it carries the timestamp passed to this
  // poll. The earlier poll at 700 ms was still too soon.
  auto ping = keepalive::poll(s, t0 + 800ms, true, 42);
  EXPECT_EQ(ping.kind, Decision::Kind::Ping);
  EXPECT_EQ(ping.ts_ms, 42u);
  // The second limit runs from the ping at 800 ms: 1700 ms is 900 ms later and still waits, 1800
  // ms is the full second and gives up.
  EXPECT_EQ(keepalive::poll(s, t0 + 1700ms, true, 5).kind, Decision::Kind::Nothing);
  EXPECT_EQ(keepalive::poll(s, t0 + 1800ms, true, 5).kind, Decision::Kind::GiveUp);
  // An answer starts the clock again.
  keepalive::heard(s, t0 + 1900ms);
  EXPECT_EQ(keepalive::poll(s, t0 + 2000ms, false, 5).kind, Decision::Kind::Nothing);
}

TEST(GatewaySessionRules, OverheadIsSmoothed) {
  // The sample is held time minus the node's work time, in tenths of a millisecond: (35.0 - 20) *
  // 10 = 150. With a previous value of 0 the sample is taken as it is, not blended.
  EXPECT_EQ(smoothed_overhead(0, 35.0, 20), 150u);
  EXPECT_EQ(smoothed_overhead(150, 35.0, 20), 150u);
  // 10.0 - 20 is below zero and counts as 0; the result moves a fifth of the way towards it, 150 *
  // 4 / 5 = 120.
  EXPECT_EQ(smoothed_overhead(150, 10.0, 20), 120u);  // a negative sample counts as 0
}

// ---- against the stand-in ----

class ScriptedProvider final : public auth::ServiceTokenProvider {
 public:
  boost::asio::awaitable<std::optional<std::string>> service_token() const override { co_return token; }
  boost::asio::awaitable<bool> refresh_service_token() override {
    // The counters are atomic because the session's thread raises them while the test's thread
    // reads them.
    ++refreshes;
    co_return refresh_ok;
  }
  void service_token_rejected() override { ++rejections; }

  // This and refresh_ok are plain fields, so a test changes them before the session starts or
  // between two finished attempts, not while one is running.
  std::optional<std::string> token = "secret-token";
  bool refresh_ok = true;
  std::atomic<int> refreshes{0};
  std::atomic<int> rejections{0};
};

class GatewaySession : public ::testing::Test {
 protected:
  // The order matters: the gateway is installed on the running server, and the provider must be
  // registered before a session asks for a token. If the server does not start, the ASSERT ends
  // the setup before the empty handle is used.
  void SetUp() override {
    auto dc = devcloud::testing::start_devcloud();
    ASSERT_TRUE(dc) << dc.error();
    devcloud_.emplace(std::move(*dc));
    gateway_ = gw::install(devcloud_->server());
    auth::register_service_token_provider(provider_);
  }
  // Handles go first, because dropping the last one ends a session's thread. Waiting for the
  // thread count to reach 0 keeps a live session from using the provider or server after they are
  // gone. Clearing the providers keeps this one from leaking into the next test.
  void TearDown() override {
    handles_.clear();
    EXPECT_TRUE(eventually([] { return live_session_threads() == 0; }));
    auth::clear_service_token_providers();
  }

  // The path decides the rest: an audio path selects the audio protocol, and a path ending in
  // "-17b" also names the large model. On other paths the model stays unset, which changes how a
  // 404 is classed.
  SessionConfig config(std::string path = gw::kStreamPath) {
    SessionConfig c;
    c.gateway_url = devcloud_->ws_base_url() + path;
    c.lang_names = {"English", "Japanese"};
    c.client = "9.9.9";
    c.protocol = path.starts_with(gw::kAudioPath) ? std::string(kAudioProtocol) : std::string(kStreamProtocol);
    if (path.ends_with("-17b")) c.model = gw::kLargeModel;
    return c;
  }
  // The reference points into a vector, so the next start() may invalidate it; the looping tests
  // take a new one each round. Earlier sessions stay alive in handles_ until teardown.
  SessionHandle& start(SessionConfig c) {
    handles_.push_back(spawn_session_thread(std::move(c)));
    return handles_.back();
  }
  // Sends Connect and waits for the attempt's outcome: connected, or a retry time set.
  bool connect(SessionHandle& h) {
    // Read before the Connect is sent, so that a very quick failure still shows as a change. A
    // Connect is ignored while the retry time lies ahead, so tests that connect again store 0
    // there first; otherwise this would wait out its full bound.
    const auto before = h.status().retry_at_ms.load();
    h.send(command::Connect{});
    return eventually([&] { return h.status().connected.load() || h.status().retry_at_ms.load() != before; }) &&
           h.status().connected.load();
  }
  // The float count must be rows times the width of 4 passed at the end. The single language, 15,
  // is what the decode test expects to find at the gateway.
  static std::vector<std::uint8_t> frame(std::uint64_t req_id, bool final = true, std::size_t rows = 3) {
    const std::vector<float> values(rows * 4, 0.25f);
    const std::vector<std::int16_t> langs = {15};
    return wire::encode_embedding_frame(final, req_id, 1, req_id, 0, langs, values, 4);
  }
  // The sender moves into the command, so the reply can come only from the session's side. The
  // explicit move on return is needed because rx is a structured binding, which a plain return
  // would try to copy.
  static ReplyReceiver decode(SessionHandle& h, std::uint64_t req_id) {
    auto [tx, rx] = runtime::oneshot<SessionReply>();
    h.send(command::Decode{frame(req_id), req_id, std::move(tx)});
    return std::move(rx);
  }
  // An empty result means the channel gave no reply, which failed_text() turns into "<no reply>"
  // rather than a crash.
  static std::optional<SessionReply> wait(ReplyReceiver& rx) {
    auto got = rx.recv_blocking(devcloud::testing::kWait);
    if (!got) return std::nullopt;
    return std::move(*got);
  }
  // Folds the outcomes into one string, so that a single comparison tells them apart: a Failed
  // gives its own text, a Dropped gives, for example, "dropped: drain", and a real result gives
  // "<result>".
  static std::string failed_text(const std::optional<SessionReply>& r) {
    if (!r) return "<no reply>";
    if (auto* f = std::get_if<SessionReply::Failed>(&r->value)) return f->text;
    if (auto* d = std::get_if<SessionReply::Dropped>(&r->value)) return "dropped: " + d->reason;
    return "<result>";
  }
  // Rounds to the nearest second to absorb the time since the hold was set: a 5 s hold read 20 ms
  // later is (4980 + 500) / 1000 = 5. A reading more than half a second late would come out one
  // lower. A time already past gives 0 instead of a subtraction below zero.
  static std::uint64_t seconds_ahead(const SessionHandle& h) {
    const auto at = h.status().retry_at_ms.load();
    const auto now = now_ms();
    return at > now ? (at - now + 500) / 1000 : 0;
  }

  // Members are destroyed in reverse order, so the handles go before the provider, the gateway and
  // the server they depend on. The optional is there because the server exists only after SetUp.
  std::optional<devcloud::testing::DevcloudHandle> devcloud_;
  std::shared_ptr<gw::AsrGateway> gateway_;
  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>();
  std::vector<SessionHandle> handles_;
};

TEST_F(GatewaySession, ConnectsWithTheHelloAndHeadersAndDecodes) {
  auto& h = start(config());
  h.send(command::SetBiasing{77, "Zerg,Protoss"});
  ASSERT_TRUE(connect(h));
  EXPECT_EQ(h.node_name(), "devcloud-asr-1");
  EXPECT_EQ(h.failure(), std::nullopt);

  // The server records the upgrade as an ordinary HTTP request, which is where the token, protocol
  // and unit headers can be checked.
  const auto upgrades = devcloud_->server().requests();
  ASSERT_FALSE(upgrades.empty());
  const auto& up = upgrades.back();
  EXPECT_EQ(up.header("Authorization"), "Bearer secret-token");
  EXPECT_EQ(up.header("Sec-WebSocket-Protocol"), "kasr/1");
  EXPECT_EQ(up.header("X-Asr-Units"), "1");
  EXPECT_EQ(up.header("X-Client-Version"), "9.9.9");

  // The node says it worked 1 ms of the 30 ms it held the answer: the rest counts as overhead.
  gateway_->push_transcript(gw::Transcript{"gg", std::nullopt, 30ms, std::nullopt});
  auto rx = decode(h, 5);
  auto reply = wait(rx);
  ASSERT_TRUE(reply);
  auto* result = std::get_if<SessionReply::Result>(&reply->value);
  ASSERT_TRUE(result) << failed_text(reply);
  const auto& r = std::get<server::Result>(result->message.value);
  EXPECT_EQ(r.req_id, 5u);
  EXPECT_EQ(r.text, "gg");
  // 30 ms held minus 1 ms worked is 29 ms, or 290 tenths. As the first sample it is stored
  // unblended, and transport time can only add to it, hence a lower bound.
  EXPECT_GE(h.status().overhead_tenths_ms.load(), 290u);

  const auto hellos = gateway_->texts("hello");
  ASSERT_EQ(hellos.size(), 1u);
  // The comparison is on the exact text, so field order, spacing and the empty lease are part of
  // what is checked.
  EXPECT_EQ(hellos[0], R"({"t":"hello","lease":"","client":"9.9.9","lang_names":["English","Japanese"],"units":1})");
  // The stored biasing pair follows the ready.
  EXPECT_EQ(gateway_->texts("biasing_set"),
            (std::vector<std::string>{R"({"t":"biasing_set","hash":77,"terms":"Zerg,Protoss"})"}));
  ASSERT_EQ(gateway_->requests().size(), 1u);
  EXPECT_EQ(gateway_->requests()[0].languages, (std::vector<std::uint16_t>{15}));
}

TEST_F(GatewaySession, RequestsWhileDisconnectedFailAtOnceAndEarlyConnectsAreDropped) {
  auto& h = start(config());
  auto rx = decode(h, 1);
  EXPECT_EQ(failed_text(wait(rx)), "cloud not connected");
  // A retry time a minute ahead makes the session drop the next Connect without trying the
  // network.
  h.shared_status()->retry_at_ms.store(now_ms() + 60'000);
  h.send(command::Connect{});
  auto rx2 = decode(h, 2);  // answered after the Connect was looked at
  EXPECT_EQ(failed_text(wait(rx2)), "cloud not connected");
  // Both counts are needed: the first shows that no session was opened, the second that not even
  // an upgrade request was sent.
  EXPECT_EQ(gateway_->connections(), 0u);
  EXPECT_EQ(devcloud_->server().requests().size(), 0u);
  h.shared_status()->retry_at_ms.store(0);
  EXPECT_TRUE(connect(h));
}

TEST_F(GatewaySession, WithoutATokenNothingIsOpened) {
  // Must come before start(): the session has to find no token on its first attempt.
  provider_->token.reset();
  auto& h = start(config());
  EXPECT_FALSE(connect(h));
  auto f = h.failure();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->reason, "no_token");
  EXPECT_EQ(f->hold_s, 60u);
  EXPECT_EQ(seconds_ahead(h), 60u);
  EXPECT_EQ(devcloud_->server().requests().size(), 0u);
}

TEST_F(GatewaySession, RefusedUpgradesHoldByStatusAndRetryAfter) {
  struct Row {
    std::string path;
    int status;
    std::optional<std::string> retry_after;
    std::string reason;
    std::uint64_t hold;
  };
  const std::vector<Row> rows = {
      {gw::kStreamPath, 503, "soon", "capacity", 30},  {gw::kStreamPath, 429, "2", "quota", 5},
      {gw::kStreamPath, 403, "900", "auth", 300},      {gw::kStreamPath, 404, std::nullopt, "gateway", 30},
      {gw::kAudioPath, 404, std::nullopt, "unsupported", 30},
      {gw::kStreamLargePath, 404, std::nullopt, "unsupported", 30},
  };
  for (const auto& r : rows) {
    devcloud::Response refusal = devcloud::json_response(r.status, "{}");
    if (r.retry_after) refusal.headers.emplace_back("Retry-After", *r.retry_after);
    // The script's fields are, in order: an HTTP refusal, a function answering messages, whether
    // the node greets, and the model its ready names. A refusal ends the attempt at the upgrade,
    // which is why connections() is still 0 after the loop.
    gateway_->push(gw::ConnectionScript{refusal, {}, true, std::nullopt});
    // A new session per row keeps the hold left by one refusal from blocking the next row's
    // Connect.
    auto& h = start(config(r.path));
    EXPECT_FALSE(connect(h)) << r.status;
    auto f = h.failure();
    ASSERT_TRUE(f) << r.status;
    EXPECT_EQ(f->reason, r.reason) << r.status;
    EXPECT_EQ(f->hold_s, r.hold) << r.status;
    EXPECT_EQ(seconds_ahead(h), r.hold) << r.status;
  }
  EXPECT_EQ(gateway_->connections(), 0u);
}

TEST_F(GatewaySession, A401RefreshesTheTokenThreeTimesThenWaits) {
  auto& h = start(config());
  for (int i = 1; i <= 4; ++i) {
    gateway_->push(gw::ConnectionScript{devcloud::json_response(401, "{}"), {}, true, std::nullopt});
    h.shared_status()->retry_at_ms.store(0);
    EXPECT_FALSE(connect(h));
    // The first three 401s hold for 5 s, since a refreshed token may work at once; the fourth in a
    // row holds for 60 s.
    EXPECT_EQ(h.failure()->hold_s, i < 4 ? 5u : 60u) << i;
  }
  // The fourth 401 also asked for a refresh, although its hold is the long one. No rejection is
  // reported as long as the refreshes succeed.
  EXPECT_EQ(provider_->refreshes.load(), 4);
  EXPECT_EQ(provider_->rejections.load(), 0);
  // A refresh that brings no token reports the token as refused.
  provider_->refresh_ok = false;
  gateway_->push(gw::ConnectionScript{devcloud::json_response(401, "{}"), {}, true, std::nullopt});
  h.shared_status()->retry_at_ms.store(0);
  EXPECT_FALSE(connect(h));
  EXPECT_EQ(provider_->rejections.load(), 1);
  EXPECT_EQ(h.failure()->hold_s, 60u);
}

TEST_F(GatewaySession, HandshakeFailuresBackOffAndRefusalsAreRecorded) {
  // The node closes instead of greeting: no failure recorded, 10 s then 20 s.
  auto close_at_hello = [](const devcloud::WsMessage&) { return std::vector<gw::Reply>{gw::Reply::close()}; };
  auto& h = start(config());
  // These are attempt_backoff(0) and attempt_backoff(1). The same session is used for both rounds,
  // since the count of failed attempts lives in it.
  for (std::uint64_t want : {10u, 20u}) {
    gateway_->push(gw::ConnectionScript{std::nullopt, close_at_hello, true, std::nullopt});
    h.shared_status()->retry_at_ms.store(0);
    EXPECT_FALSE(connect(h));
    EXPECT_EQ(seconds_ahead(h), want);
  }
  EXPECT_EQ(h.failure(), std::nullopt);

  // An error answer, and a ready for another model, refuse the session for 30 s.
  auto error_at_hello = [](const devcloud::WsMessage&) {
    return std::vector<gw::Reply>{gw::Reply::message(gw::error("busy", "no capacity"))};
  };
  gateway_->push(gw::ConnectionScript{std::nullopt, error_at_hello, true, std::nullopt});
  h.shared_status()->retry_at_ms.store(0);
  EXPECT_FALSE(connect(h));
  EXPECT_EQ(h.failure()->reason, "node_refused");
  // An explicit refusal has a fixed hold: the growing wait would have been 40 s after the two
  // closes above.
  EXPECT_EQ(seconds_ahead(h), 30u);

  testing::CapturedLog log(log::Level::warn);
  // No refusal and a normal greeting, but the ready names the large model while this route's path
  // stands for the small one.
  gateway_->push(gw::ConnectionScript{std::nullopt, {}, true, std::string(gw::kLargeModel)});
  h.shared_status()->retry_at_ms.store(0);
  EXPECT_FALSE(connect(h));
  EXPECT_EQ(h.failure()->reason, "node_refused");
  EXPECT_TRUE(log.contains("answered for qwen3-asr-1.7b, this route is qwen3-asr-0.6b; closing"));

  // A ready without a model on a route without one is accepted, and clears the record.
  h.shared_status()->retry_at_ms.store(0);
  EXPECT_TRUE(connect(h));
  EXPECT_EQ(h.failure(), std::nullopt);
}

TEST_F(GatewaySession, AConnectErrorBacksOffAndNamesTheHostOnly) {
  testing::CapturedLog log(log::Level::warn);
  auto c = config();
  // The query holds a marker word, so the loop over the log below can show that the URL is not
  // written out in full.
  c.gateway_url = "ws://127.0.0.1:1/v1/stream?key=hidden";
  auto& h = start(c);
  EXPECT_FALSE(connect(h));
  EXPECT_EQ(h.failure()->reason, "network");
  // The first connect error gives connect_backoff(1), which is 1000 ms.
  EXPECT_EQ(h.failure()->hold_s, 1u);
  EXPECT_TRUE(log.contains("[ASR] cloud connect to 127.0.0.1 failed ("));
  for (const auto& line : log.snapshot()) {
    EXPECT_EQ(line.find("hidden"), std::string::npos) << line;
    EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
  }
}

TEST_F(GatewaySession, ADrainHandsPendingRequestsBackAndHoldsTheReconnect) {
  gateway_->push(gw::ConnectionScript{std::nullopt,
                                      [](const devcloud::WsMessage& m) {
                                        // Text messages get the usual answers, so the handshake
                                        // succeeds; the drain comes only in reply to the binary
                                        // request, while that request is still pending.
                                        if (!m.binary) return gw::default_answer(m, std::nullopt);
                                        return std::vector<gw::Reply>{gw::Reply::message(gw::drain("deploy", 5000))};
                                      },
                                      true, std::nullopt});
  auto& h = start(config());
  ASSERT_TRUE(connect(h));
  auto rx = decode(h, 9);
  EXPECT_EQ(failed_text(wait(rx)), "dropped: drain");
  EXPECT_TRUE(eventually([&] { return !h.status().connected.load(); }));
  // The drain's 5000 ms becomes the reconnect hold of 5 s.
  EXPECT_EQ(seconds_ahead(h), 5u);
  EXPECT_EQ(h.node_name(), std::nullopt);
}

TEST_F(GatewaySession, NodeErrorsLeaveAndHoldByCode) {
  struct Row {
    std::function<void(gw::AsrGateway&)> act;
    std::uint64_t hold;
  };
  // A close frame whose reason is "superseded" must hold as long as the error message with that
  // code, 60 s, while "overloaded" holds for 30 s.
  const std::vector<Row> rows = {
      {[](gw::AsrGateway& g) { g.send(gw::error("overloaded", "try later")); }, 30},
      {[](gw::AsrGateway& g) { g.send(gw::error("superseded", "newer session")); }, 60},
      {[](gw::AsrGateway& g) { g.close(1000, "superseded"); }, 60},
  };
  for (const auto& r : rows) {
    auto& h = start(config());
    ASSERT_TRUE(connect(h));
    // handles_.size() grows with each row, which makes the request ids differ. Waiting for the
    // reply leaves no request pending when the node then sends its error or closes.
    auto rx = decode(h, 100 + handles_.size());
    (void)wait(rx);
    r.act(*gateway_);
    EXPECT_TRUE(eventually([&] { return !h.status().connected.load(); }));
    ASSERT_TRUE(h.failure());
    EXPECT_EQ(h.failure()->reason, "node_error");
    EXPECT_EQ(h.failure()->hold_s, r.hold);
    EXPECT_EQ(seconds_ahead(h), r.hold);
  }
}

TEST_F(GatewaySession, GarbageLateAndForeignResultsAreSkipped) {
  auto& h = start(config());
  ASSERT_TRUE(connect(h));
  // Four messages the session must survive: invalid JSON, a result with most fields absent, a
  // result for an id nobody asked for, and a second ready. They are sent ahead of the decode on
  // the same connection, so its answer arrives after they were read.
  gateway_->send("not json");
  gateway_->send(R"({"t":"result","req_id":1})");
  gw::ResultFields foreign;
  foreign.req_id = 424242;
  gateway_->send(gw::result(foreign));
  gateway_->send(gw::ready());
  auto rx = decode(h, 3);
  auto reply = wait(rx);
  ASSERT_TRUE(reply && std::holds_alternative<SessionReply::Result>(reply->value)) << failed_text(reply);
  EXPECT_TRUE(h.status().connected.load());
}

TEST_F(GatewaySession, ResultsOutOfOrderEachReachTheirOwnRequestOnce) {
  // The node holds the first request, then answers the second before the first, with binary
  // garbage and a repeat of the first answer around them.
  auto held = std::make_shared<std::optional<gw::RecognitionFrame>>();
  // The held request sits behind a shared pointer because the lambda may be copied into the script
  // and its call operator is const; copies still see one state.
  const auto answer = [held](const devcloud::WsMessage& m) {
    if (!m.binary) return gw::default_answer(m, std::nullopt);
    auto request = gw::parse_request(m.data);
    if (!request) return std::vector<gw::Reply>{};
    if (!*held) {
      *held = *request;
      return std::vector<gw::Reply>{};
    }
    gw::ResultFields first{(*held)->req_id, 1, 1, true, "first", std::nullopt, std::nullopt, 1};
    gw::ResultFields second{request->req_id, 1, 2, true, "second", std::nullopt, std::nullopt, 1};
    return std::vector<gw::Reply>{gw::Reply::binary("\x01garbage"), gw::Reply::message(gw::result(second)),
                                  gw::Reply::message(gw::result(first)), gw::Reply::message(gw::result(first))};
  };
  gateway_->push(gw::ConnectionScript{std::nullopt, answer, true, std::nullopt});
  auto& h = start(config());
  ASSERT_TRUE(connect(h));
  auto rx1 = decode(h, 21);
  // Request 21 must have reached the node before 22 is sent, since the node holds whichever comes
  // first.
  ASSERT_TRUE(eventually([&] { return gateway_->requests().size() == 1; }));
  auto rx2 = decode(h, 22);
  auto text_of = [](const std::optional<SessionReply>& r) -> std::string {
    if (!r || !std::holds_alternative<SessionReply::Result>(r->value)) return failed_text(r);
    return std::get<server::Result>(std::get<SessionReply::Result>(r->value).message.value).text;
  };
  // The second answer arrives first and must go to rx2 by its request id, not by arrival order.
  // The repeated first answer finds its request already finished and is skipped.
  EXPECT_EQ(text_of(wait(rx2)), "second");
  EXPECT_EQ(text_of(wait(rx1)), "first");
  EXPECT_TRUE(h.status().connected.load());
}

TEST_F(GatewaySession, ANodeThatNeverGreetsIsGivenUpAtTheReadyDeadline) {
  gateway_->push(gw::ConnectionScript{std::nullopt, {}, false, std::nullopt});
  auto& h = start(config());
  // connect() is not used here, since it stops after a single eventually(), and this wait may need
  // two.
  h.send(command::Connect{});
  // The ready wait is 10 s; the test's own bound is twice that.
  bool gave_up = false;
  for (int i = 0; i < 2 && !gave_up; ++i)
    gave_up = eventually([&] { return h.status().retry_at_ms.load() != 0; });
  ASSERT_TRUE(gave_up);
  EXPECT_FALSE(h.status().connected.load());
  EXPECT_EQ(seconds_ahead(h), 10u);
  EXPECT_EQ(h.failure(), std::nullopt);
  // The hello did go out, so the deadline that ran out was the one for the ready.
  EXPECT_EQ(gateway_->texts("hello").size(), 1u);
}

TEST_F(GatewaySession, ASilentNodeIsDroppedByTheKeepAliveAndTheNextWaitGrows) {
  testing::CapturedLog log(log::Level::warn);
  // The hello is answered, so the session connects; requests and pings after it get no reply.
  const auto silent = [](const devcloud::WsMessage& m) {
    if (!m.binary && m.data.find("\"hello\"") != std::string::npos) return gw::default_answer(m, std::nullopt);
    return std::vector<gw::Reply>{};
  };
  gateway_->push(gw::ConnectionScript{std::nullopt, silent, true, std::nullopt});
  auto& h = start(config());
  ASSERT_TRUE(connect(h));
  auto rx = decode(h, 1);
  // With a request waiting, the ping goes out after 800 ms of silence and the session gives up
  // 1000 ms later, which is the 1800 ms in the log line below. The pending request then fails
  // instead of hanging.
  EXPECT_EQ(failed_text(wait(rx)), "cloud session closed");
  EXPECT_TRUE(log.contains("[ASR] cloud node did not answer for 1800 ms; dropping the session"));
  EXPECT_TRUE(log.contains("died without an answer (1 in a row); next connect in 10 s"));
  EXPECT_EQ(h.failure()->reason, "network");
  EXPECT_EQ(h.failure()->hold_s, 10u);
  EXPECT_EQ(gateway_->texts("ping").size(), 1u);
}

TEST_F(GatewaySession, AnIdleConnectionClosesAndTheNextRequestIsRefused) {
  auto c = config();
  c.idle_timeout = 0ms;
  auto& h = start(c);
  // connect() is avoided because the connected state may be too brief for its polling to see; the
  // gateway's open and close counts cannot be missed.
  h.send(command::Connect{});
  // Ready, then closed at the first watchdog tick, which comes at once.
  EXPECT_TRUE(eventually([&] { return gateway_->connections() == 1 && gateway_->closed() == 1; }));
  EXPECT_TRUE(eventually([&] { return !h.status().connected.load(); }));
  EXPECT_EQ(gateway_->texts("hello").size(), 1u);
  auto rx = decode(h, 1);
  EXPECT_EQ(failed_text(wait(rx)), "cloud not connected");
  EXPECT_EQ(h.failure(), std::nullopt);  // a graceful end records nothing
}

TEST_F(GatewaySession, AudioGoesUpAheadOfItsRequestAndOnlyOnce) {
  auto& h = start(config(gw::kAudioPath));
  ASSERT_TRUE(connect(h));
  auto samples = std::make_shared<const std::vector<std::int16_t>>(ramp(48000));
  // These 48000 samples go up as two frames before a request exists, so the decode below has only
  // the last 2000 to add.
  h.push_audio(samples, 2, 11, false);
  auto more = std::make_shared<const std::vector<std::int16_t>>(ramp(50000));
  wire::CloudAudioRequest req;
  req.request_number = 8;
  req.stream_id = 2;
  req.audio_id = 11;
  req.sample_count = 50000;
  req.final = 1;
  auto [tx, rx] = runtime::oneshot<SessionReply>();
  // The stream, segment and request numbers given here (2, 11, 8) must match those encoded in the
  // frame, as the session tracks by the former and the node answers by the latter.
  h.send(command::DecodeAudio{std::move(tx), more, 2, 11, 8, true, wire::encode_cloud_audio_frame(req)});
  auto reply = wait(rx);
  // The node's text proves that it holds the whole segment: 50000 samples at 16 per millisecond
  // are 3125 ms.
  ASSERT_TRUE(reply && std::holds_alternative<SessionReply::Result>(reply->value)) << failed_text(reply);
  EXPECT_EQ(std::get<server::Result>(std::get<SessionReply::Result>(reply->value).message.value).text,
            "stand-in: 3125 ms of audio");
  const auto ups = gateway_->uploads();
  ASSERT_EQ(ups.size(), 3u);
  EXPECT_EQ(ups[2].first_sample, 48000u);
  EXPECT_EQ(ups[2].samples, 2000u);
  // The request came after its audio.
  const auto all = gateway_->received();
  ASSERT_FALSE(all.empty());
  EXPECT_TRUE(gw::parse_request(all.back().data));
}

TEST_F(GatewaySession, TheSessionEndsWithItsLastHandle) {
  auto& h = start(config());
  ASSERT_TRUE(connect(h));
  // The weak handle does not keep the session alive; the strong one that upgrade() yields in the
  // next check is a temporary and is gone before the handles are cleared.
  WeakSessionHandle weak = h.downgrade();
  ASSERT_TRUE(weak.upgrade());
  // This drops the only strong handle, so h dangles from here on and the checks below use the weak
  // handle and the gateway instead.
  handles_.clear();
  EXPECT_TRUE(eventually([] { return live_session_threads() == 0; }));
  EXPECT_FALSE(weak.upgrade());
  EXPECT_TRUE(eventually([&] { return gateway_->closed() == 1; }));
}

}  // namespace
}  // namespace kavrel::asr::qwen::cloud
