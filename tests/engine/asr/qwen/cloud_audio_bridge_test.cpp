// The cloud-audio bridge: what it uploads of each utterance and when, the decode through the
// stand-in speech gateway's audio stream on 127.0.0.1, biasing, the route's reasons to end and the
// hand-back that follows. Offline cases use a session that never reaches a gateway.
#include "engine/asr/qwen/cloud/audio_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/endpoints/endpoints.h"
#include "devcloud/asr_gateway.h"
#include "engine/asr/cloud/route_state.h"
#include "engine/asr/qwen/cloud/session.h"
#include "engine/auth/service_token.h"
#include "tests/support/common/user_token.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace kavrel::asr::qwen::cloud::cloud_audio {
namespace {

using namespace std::chrono_literals;
namespace gw = devcloud::asr_gateway;
using testing::eventually;

// Drives the cloud-audio bridge through its main duties: keeping an upload entry for a stream,
// decoding over the gateway connection, and deciding when to hand recognition back. Offline tests
// read entries and reasons straight from the bridge; gateway tests compare what was pushed with
// what the server recorded. A bridge has threads of its own that read the switches in Env and call
// the Hook, so both can be used across threads and tests poll for results. Teardown drops the
// bridges, waits for their threads, and then lets the token provider and the server go.
class FixedToken final : public auth::ServiceTokenProvider {
 public:
  boost::asio::awaitable<std::optional<std::string>> service_token() const override { co_return "bridge-token"; }
};

// The switches are atomic because the bridge's watch reads them from its own thread while a test
// flips them. The defaults describe a route that may run.
class Env final : public CloudAudioEnvironment {
 public:
  std::atomic<bool> active{true};
  std::atomic<bool> usable{true};
  std::atomic<bool> local{false};
  std::atomic<bool> consent{true};
  bool session_active() override { return active; }
  bool cloud_usable() override { return usable; }
  bool forces_local() override { return local; }
  bool consented() override { return consent; }
};

// A hook that records its calls and answers as told.
struct Hook {
  // Guards reasons, which the bridge's hand-back fills on another thread while the test polls it.
  std::mutex m;
  std::vector<std::string> reasons;
  std::atomic<bool> accept{true};
  std::shared_ptr<const HandBackHook> make() {
    // The lambda holds a bare pointer to this Hook, so the Hook must outlive the bridges that were
    // given it. The fixture ensures that by clearing its bridges and waiting for their threads in
    // TearDown.
    return std::make_shared<const HandBackHook>([this](std::string_view reason, const std::shared_ptr<CloudAudioBridge>&) {
      std::lock_guard lock(m);
      reasons.emplace_back(reason);
      // Returning false declines the hand-back, which drops the bridge's flag and starts its retry
      // hold.
      return accept.load();
    });
  }
  std::vector<std::string> seen() {
    // A copy is returned, so the caller can compare it without holding the lock.
    std::lock_guard lock(m);
    return reasons;
  }
};

// A tone, so that no two utterances share their first samples by accident.
std::vector<float> tone(std::size_t n, float hz = 220.0f, float phase = 0.0f) {
  std::vector<float> out(n);
  // 16000 samples make one second. The peak is 0.5, so the 0.25 that some tests add to a sample
  // stays within the range of -1 to 1.
  for (std::size_t i = 0; i < n; ++i) out[i] = 0.5f * std::sin(phase + 6.2831853f * hz * static_cast<float>(i) / 16000.0f);
  return out;
}

// The stream number sits in the low 32 bits and bit 32 marks a final: stream 3 as a final is
// 4294967296 + 3.
std::uint64_t word(std::uint32_t stream, bool is_final) { return stream | (is_final ? (1ULL << 32) : 0ULL); }

class BridgeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The fixture's references go first, since the thread counts below cannot be expected to reach
    // zero while it still holds a bridge.
    bridges_.clear();
    EXPECT_TRUE(eventually([] { return live_session_threads() == 0; }));
    EXPECT_TRUE(eventually([] { return live_bridge_threads() == 0; }));
    // Read once, without polling: with the bridge threads gone, nothing should still hold a
    // bridge.
    EXPECT_EQ(live_bridges(), 0u);
  }
  std::shared_ptr<CloudAudioBridge> bridge(const std::string& url) {
    // The fixture keeps a reference of its own, so a bridge lives until TearDown even when the
    // test drops its copy.
    bridges_.push_back(spawn_audio_watch(url, env_, hook_.make()));
    return bridges_.back();
  }
  std::shared_ptr<Env> env_ = std::make_shared<Env>();
  Hook hook_;
  std::vector<std::shared_ptr<CloudAudioBridge>> bridges_;
};

// ---- offline: the session never reaches a gateway ----

class OfflineBridge : public BridgeTest {
 protected:
  std::shared_ptr<CloudAudioBridge> offline() { return bridge("ws://127.0.0.1:1/v1/audio"); }
};

TEST_F(OfflineBridge, UploadEntriesFollowTheUtterance) {
  auto b = offline();
  const auto a = tone(8000);
  b->push_audio(0, a, {});
  const auto first = b->upload(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->pcm->size(), 8000u);
  EXPECT_EQ(first->seen, 8000u);
  // The opening samples are kept to tell whether a later buffer continues the same utterance or
  // starts another.
  EXPECT_EQ(first->prefix.size(), kPrefixSamples);

  struct Row {
    const char* what;
    std::vector<float> samples;
    PushInfo info;
    bool new_segment;
    std::size_t pcm;
    bool restart;
  };
  auto longer = tone(8000 + 2560);
  auto shifted = longer;
  shifted[0] += 0.25f;
  // The rows run in order on one entry, and each starts from what the row before it left: 8,000
  // samples, still 8,000, 10,560, then new segments of 4,000 and 6,000. The last row repeats the
  // 6,000 samples of the row before, so it is the same segment, and its start of 1,000 leaves
  // 6,000 - 1,000 = 5,000 with restart set.
  const Row rows[] = {
      {"fewer than 2,560 new samples change nothing", tone(8000 + 2559), {}, false, 8000, false},
      {"2,560 new samples are appended", longer, {}, false, 10560, false},
      {"a shorter buffer is a new utterance", tone(4000), {}, true, 4000, false},
      {"a changed first sample is a new utterance", [&] {
         auto s = tone(6000);
         s[0] += 0.25f;
         return s;
       }(), {}, true, 6000, false},
      {"a new upload start empties the audio and restarts", [&] {
         auto s = tone(6000);
         s[0] += 0.25f;
         return s;
       }(), PushInfo{false, 0, 1000}, false, 5000, true},
  };
  for (const Row& r : rows) {
    const auto before = b->upload(0);
    b->push_audio(0, r.samples, r.info);
    const auto after = b->upload(0);
    ASSERT_TRUE(after) << r.what;
    EXPECT_EQ(after->segment != before->segment, r.new_segment) << r.what;
    EXPECT_EQ(after->pcm->size(), r.pcm) << r.what;
    EXPECT_EQ(after->restart, r.restart) << r.what;
  }
  EXPECT_FALSE(b->upload(1)) << "streams keep their own entries";
}

TEST_F(OfflineBridge, AnUtteranceLongerThanTwentySecondsUploadsItsFirstTwentySeconds) {
  auto b = offline();
  // This is 25 s at 16000 samples a second; the limit of 20 s is 320,000 samples. The entry's seen
  // still counts all 400,000.
  const auto long_one = tone(400'000);
  b->push_audio(1, long_one, {});
  const auto entry = b->upload(1);
  ASSERT_TRUE(entry);
  ASSERT_EQ(entry->pcm->size(), kMaxUploadSamples);
  EXPECT_EQ(entry->seen, 400'000u);
  // Samples are scaled by 32767 and rounded to the nearest 16-bit value, not cut off.
  EXPECT_EQ((*entry->pcm)[1000], static_cast<std::int16_t>(std::lround(long_one[1000] * 32767.0f)));
  // 20,000 more samples are well past the 2,560 step, but a full entry takes none of them.
  b->push_audio(1, tone(420'000), {});
  EXPECT_EQ(b->upload(1)->pcm->size(), kMaxUploadSamples);
}

TEST_F(OfflineBridge, TheRouteEndsForTheFirstReasonThatApplies) {
  auto b = offline();
  // The checks pass their times in, counted from this one point, so seconds of outage are tested
  // without waiting for them.
  const auto now = SteadyClock::now();
  struct Row {
    const char* what;
    std::function<void()> make;
    std::optional<std::string> reason;
  };
  // The consent row also turns usable off, and the row after it also forces local, so the two pin
  // the order in which causes are checked. Without an active session even withdrawn consent gives
  // no reason.
  const Row rows[] = {
      {"no session: nothing to decide", [&] { env_->active = false; env_->consent = false; }, std::nullopt},
      {"consent first", [&] { env_->consent = false; env_->usable = false; }, "consent_withdrawn"},
      {"cloud assist off", [&] { env_->usable = false; env_->local = true; }, "cloud_disabled"},
      {"forced local", [&] { env_->local = true; }, "dev_force_local"},
      {"all fine", [] {}, std::nullopt},
  };
  for (const Row& r : rows) {
    // All four switches are put back first, since a row sets just the ones it needs.
    env_->active = true;
    env_->consent = true;
    env_->usable = true;
    env_->local = false;
    r.make();
    EXPECT_EQ(bridge_fallback_reason(*b, now), r.reason) << r.what;
  }

  b->note_disconnected(now);
  EXPECT_EQ(bridge_fallback_reason(*b, now + 1000ms), std::nullopt) << "disconnected for 1.0 s";
  EXPECT_EQ(bridge_fallback_reason(*b, now + 1300ms), "cloud_outage") << "disconnected for 1.3 s";
  // Failed decodes on their own (no disconnection noted): three within 4 s are not an outage yet.
  b->note_success();
  // The failures fall at 0, 2 and 4 s. All three are already counted at the first check, so what
  // turns the second one into an outage is the time since the first failure.
  for (auto at : {0ms, 2000ms, 4000ms}) b->note_failure(now + at);
  EXPECT_EQ(bridge_fallback_reason(*b, now + 4000ms), std::nullopt) << "three failures within 4 s";
  EXPECT_EQ(bridge_fallback_reason(*b, now + 5000ms), "cloud_outage") << "5 s after the first failure";
  b->note_success();
  EXPECT_EQ(bridge_fallback_reason(*b, now + 5000ms), std::nullopt) << "a success clears the window";
}

TEST_F(OfflineBridge, ADeclinedHandBackIsHeldThirtySecondsAndAnAcceptedOneStaysFlagged) {
  auto b = offline();
  hook_.accept = false;
  b->hand_back("cloud_outage");
  // Waiting for the flag to drop matters as well: while it is set, the next call could be turned
  // away for that reason and the retry hold would go untested.
  EXPECT_TRUE(eventually([&] { return hook_.seen().size() == 1 && !b->handing_back(); }));
  b->hand_back("cloud_outage");
  EXPECT_EQ(hook_.seen().size(), 1u) << "the retry hold keeps a second hand-back back";

  // A second bridge is needed because the first is still in its hold; the hold belongs to one
  // bridge and does not stop another.
  auto other = offline();
  hook_.accept = true;
  other->hand_back("consent_withdrawn");
  EXPECT_TRUE(eventually([&] { return hook_.seen().size() == 2; }));
  EXPECT_EQ(hook_.seen().back(), "consent_withdrawn");
  EXPECT_TRUE(eventually([] { return live_bridge_threads() <= 2; })) << "only the two watches remain";
  EXPECT_TRUE(other->handing_back()) << "an accepted hand-back is not asked again";
}

TEST_F(OfflineBridge, TheBackendAnswersAndDiagnostics) {
  auto b = offline();
  EXPECT_EQ(b->engine_id(), "qwen3-asr-cloud-audio");
  EXPECT_EQ(b->model_id(), "qwen3-asr-0.6b");
  EXPECT_TRUE(b->is_cloud_audio());
  EXPECT_TRUE(b->supports_interim());
  const auto samples = tone(1600);
  // The plain decode answers with an empty transcript and leaves the counters at zero, as the
  // diagnostics show. Audio goes to the gateway through decode_with.
  auto plain = b->decode(samples, 16000, std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, QwenTranscript{});
  EXPECT_EQ(b->diagnostics(), "route=cloud_audio cloud=0 fail=0 retries=0 for_s=0 model=qwen3-asr-0.6b");
  // The model follows from the path: with the "-17b" ending the bridge reports the 1.7b model.
  auto large = bridge("ws://127.0.0.1:1/v1/audio-17b");
  EXPECT_EQ(large->model_id(), "qwen3-asr-1.7b");

  // A decode with the session down: an interim fails at once, a final after its 1.5 s wait,
  // counted as a failed final; neither sends anything anywhere.
  auto interim = b->decode_with(samples, 16000, std::nullopt, {}, word(0, false));
  ASSERT_FALSE(interim);
  EXPECT_EQ(interim.error().message(), "cloud session not connected");
  auto final_one = b->decode_with(samples, 16000, std::nullopt, {}, word(0, true));
  ASSERT_FALSE(final_one);
  EXPECT_EQ(final_one.error().message(), "cloud session not connected");
  // Two decodes have failed by now, but a failed interim is not counted.
  EXPECT_EQ(b->counters().fail, 1u);

  // No service token is registered here: the session's refusal ("no_token") ends the route at
  // the watch's next look.
  EXPECT_TRUE(eventually([&] { return hook_.seen() == std::vector<std::string>{"no_token"}; }));
  // The session is down here too, yet the message is the one about consent, so consent is checked
  // before the connection.
  env_->consent = false;
  auto off = b->decode_with(samples, 16000, std::nullopt, {}, word(0, true));
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(), "cloud audio is off");
  EXPECT_EQ(hook_.seen().size(), 1u) << "an accepted hand-back is not started twice";
}

// ---- against the stand-in gateway ----

class GatewayBridge : public BridgeTest {
 protected:
  void SetUp() override {
    auto dc = devcloud::testing::start_devcloud();
    ASSERT_TRUE(dc) << dc.error();
    devcloud_.emplace(std::move(*dc));
    gateway_ = gw::install(devcloud_->server());
    // The provider must be registered before a bridge connects, or the session is refused with
    // "no_token". The fixture's token_ keeps it alive for the whole test.
    auth::register_service_token_provider(token_);
  }
  void TearDown() override {
    // The base teardown ends the session threads first, so no session can still be asking for a
    // token when the providers are cleared.
    BridgeTest::TearDown();
    auth::clear_service_token_providers();
  }
  std::shared_ptr<CloudAudioBridge> connected(const std::string& path = "/v1/audio") {
    auto b = bridge(devcloud_->ws_base_url() + path);
    // An empty result means ready, and a value is the reason for the refusal. EXPECT is used
    // because ASSERT cannot leave a function that returns a value.
    EXPECT_EQ(wait_session_ready(*b, 5000ms), std::nullopt);
    return b;
  }
  std::size_t uploaded(std::uint64_t segment) const {
    // Adds up what arrived for one segment: a lost block makes the sum too small and a repeated
    // one makes it too large.
    std::size_t n = 0;
    for (const auto& u : gateway_->uploads())
      if (u.segment == segment) n += u.samples;
    return n;
  }

  std::optional<devcloud::testing::DevcloudHandle> devcloud_;
  std::shared_ptr<gw::AsrGateway> gateway_;
  std::shared_ptr<FixedToken> token_ = std::make_shared<FixedToken>();
};

TEST_F(GatewayBridge, AnUtteranceIsUploadedWhileItGrowsAndDecodedOnTheAudioStream) {
  auto b = connected();
  const auto utterance = tone(24'000);
  const std::span<const float> all(utterance);
  b->push_audio(0, all.first(8000), {});
  // Half a second was pushed and the decode brings a full second, so the decode has to upload the
  // missing 8,000 samples itself. The final does the same for the last 8,000.
  auto interim = b->decode_with(all.first(16'000), 16000, std::nullopt, {}, word(0, false));
  ASSERT_TRUE(interim) << interim.error().fmt();
  // 16,000 samples are 1000 ms. The gateway's default answer names the length it received, so this
  // shows that the whole second had arrived.
  EXPECT_EQ(interim->text, "stand-in: 1000 ms of audio");
  // Queued only after the interim was answered, so that the final is the decode that gets it.
  gateway_->push_transcript(gw::Transcript{"hello there", "en", 0ms, std::nullopt});
  auto final_one = b->decode_with(all, 16000, std::nullopt, std::vector<std::string>{"en"}, word(0, true));
  ASSERT_TRUE(final_one) << final_one.error().fmt();
  EXPECT_EQ(final_one->text, "hello there");
  EXPECT_EQ(final_one->language, "en");

  const auto requests = gateway_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].final());
  EXPECT_TRUE(requests[1].final());
  EXPECT_TRUE(requests[1].audio);
  EXPECT_EQ(requests[0].audio_id, requests[1].audio_id) << "one utterance, one segment";
  EXPECT_EQ(requests[1].sample_count, 24'000u);
  EXPECT_EQ(requests[1].languages.size(), 1u);
  EXPECT_EQ(uploaded(requests[1].audio_id), 24'000u) << "every sample reached the node exactly once";
  EXPECT_FALSE(b->upload(0)) << "a final leaves nothing of its utterance behind";
  EXPECT_EQ(b->counters().cloud, 2u);
  EXPECT_EQ(devcloud_->server().requests().back().header("Sec-WebSocket-Protocol"), "kasr-audio/1");

  // The next utterance of the stream is a segment of its own.
  auto next = b->decode_with(tone(16'000, 330.0f), 16000, std::nullopt, {}, word(0, true));
  ASSERT_TRUE(next);
  // The stream number is the same as before; the earlier final closed its segment, so this audio
  // gets a new one.
  EXPECT_NE(gateway_->requests().back().audio_id, requests[1].audio_id);
}

// The stream pipeline feeds the utterance as it grows and announces each decode; the decode's own
// audio is that utterance prepared for recognition (other sample values, the final padded), and
// it is answered from the upload: one segment, every sample sent once.
TEST_F(GatewayBridge, AnAnnouncedDecodeIsAnsweredFromTheUploadOfTheGrowingUtterance) {
  auto b = connected();
  const auto utterance = tone(24'000);
  const std::span<const float> all(utterance);
  // Halving the values makes the decode's audio differ from the fed audio, so the two cannot be
  // matched by their samples and the announcement has to link them.
  auto prepared = [](std::span<const float> raw, std::size_t pad) {
    std::vector<float> out(raw.begin(), raw.end());
    for (float& v : out) v *= 0.5f;
    out.resize(out.size() + pad, 0.0f);
    return out;
  };
  // The utterance grows by 320 samples, 20 ms, at a time, as a live stream would deliver it.
  for (std::size_t n = 2'560; n <= 16'000; n += 320) b->observe_stream(0, all.first(n), {});
  // The same 16,000 samples are fed again, now flagged as a decode. This has to come before
  // decode_with, which is then answered from the fed audio.
  b->observe_stream(0, all.first(16'000), StreamFeed{true, false, 0});
  ASSERT_TRUE(b->decode_with(prepared(all.first(16'000), 0), 16000, std::nullopt, {}, word(0, false)));
  for (std::size_t n = 16'320; n <= 24'000; n += 320) b->observe_stream(0, all.first(n), {});
  b->observe_stream(0, all, StreamFeed{true, true, 0});
  // The decode is handed 24,000 + 6,400 = 30,400 samples, yet the request below reports 24,000:
  // the padding is not uploaded.
  ASSERT_TRUE(b->decode_with(prepared(all, 6'400), 16000, std::nullopt, {}, word(0, true)));

  const auto requests = gateway_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].audio_id, requests[1].audio_id) << "one utterance, one segment";
  EXPECT_EQ(requests[1].sample_count, 24'000u);
  EXPECT_EQ(uploaded(requests[1].audio_id), 24'000u) << "the utterance went up as it grew, each sample once";

  // Unannounced, audio of other values is another utterance.
  b->observe_stream(1, all.first(8'000), {});
  const std::uint64_t fed = b->upload(1)->segment;
  // No announcement came before this call, so the halved samples are taken as they are and open a
  // segment other than the fed one.
  ASSERT_TRUE(b->decode_with(prepared(all.first(8'000), 0), 16000, std::nullopt, {}, word(1, false)));
  EXPECT_NE(gateway_->requests().back().audio_id, fed);
}

TEST_F(GatewayBridge, PushesSendOnlyWhatIsWorthSendingAndNothingWithoutConsent) {
  auto b = connected();
  const auto utterance = tone(16'000);
  const std::span<const float> all(utterance);
  b->push_audio(3, all.first(4000), {});
  // The first upload must be on record before more is pushed; otherwise pushes could go out
  // together and the count of two below would not be certain.
  ASSERT_TRUE(eventually([&] { return gateway_->uploads().size() == 1; }));
  b->push_audio(3, all.first(6000), {});                  // 2,000 new samples: nothing
  b->push_audio(3, all.first(6100), PushInfo{true, 1, 0});  // a final push without a restart: the decode's
  b->push_audio(3, all.first(9000), {});                  // 2,900 past the last upload: sent
  ASSERT_TRUE(eventually([&] { return uploaded(b->upload(3)->segment) == 9000; }));
  // The two uploads are the first 4,000 samples and then the other 5,000 in one piece.
  EXPECT_EQ(gateway_->uploads().size(), 2u);

  env_->consent = false;
  // 7,000 new samples would be enough to send, so withdrawn consent is what holds them back.
  b->push_audio(3, all.first(16'000), {});
  auto refused = b->decode_with(all, 16000, std::nullopt, {}, word(3, true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "cloud audio is off");
  // A ping-free round trip: another connection's message would have arrived by now.
  b->set_biasing_terms("marker");
  // Biasing text still goes out after consent for audio is withdrawn, which is why it can serve as
  // the marker. Once it has arrived, the total of 9,000 below is final and not merely early.
  ASSERT_TRUE(eventually([&] { return gateway_->texts("biasing_set").size() == 1; }));
  EXPECT_EQ(uploaded(b->upload(3)->segment), 9000u) << "no audio after consent was withdrawn";
  EXPECT_TRUE(gateway_->requests().empty());
}

TEST_F(GatewayBridge, BiasingIsSentOncePerTextAndBlankTextSendsNothing) {
  auto b = connected();
  // Four calls lead to two messages. The repeat and the blank text return true without sending
  // anything, so true does not mean that a message went out.
  EXPECT_TRUE(b->set_biasing_terms("Kavrel, Ashenvale"));
  EXPECT_TRUE(b->set_biasing_terms("Kavrel, Ashenvale"));
  EXPECT_TRUE(b->set_biasing_terms("   "));
  EXPECT_TRUE(b->set_biasing_terms("Durotar"));
  ASSERT_TRUE(eventually([&] { return gateway_->texts("biasing_set").size() == 2; }));
  const auto sets = gateway_->texts("biasing_set");
  EXPECT_NE(sets[0].find("Ashenvale"), std::string::npos);
  EXPECT_NE(sets[1].find("Durotar"), std::string::npos);
}

TEST_F(GatewayBridge, AFinalTheNodeNeverAnswersFailsOnceItsBudgetIsSpent) {
  // A node that greets and then never answers a recognition frame.
  gw::ConnectionScript silent;
  // Text messages still get the default answer, so the session becomes ready and the failure
  // happens in the decode, not while connecting.
  silent.answer = [](const devcloud::WsMessage& m) -> std::vector<gw::Reply> {
    if (m.binary) return {};
    return gw::default_answer(m, std::nullopt);
  };
  // The script must be queued before connected(), because it applies to the next connection that
  // opens.
  gateway_->push(std::move(silent));
  auto b = connected();
  auto failed = b->decode_with(tone(8000), 16000, std::nullopt, {}, word(1, true));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "cloud decode timed out after 5000 ms");
  // Two attempts make one failure: fail counts the decode as a whole, and retries counts the
  // attempt after the first.
  EXPECT_EQ(b->counters().fail, 1u);
  EXPECT_EQ(b->counters().retries, 1u) << "5 s, a pause, 5 s: the 8 s budget is spent";
  EXPECT_TRUE(eventually([&] { return gateway_->texts("cancel").size() == 2; })) << "each timed-out attempt is cancelled";
}

TEST_F(GatewayBridge, ARefusedRouteAnswersItsReason) {
  gateway_->push(gw::ConnectionScript{devcloud::json_response(404, "{}"), {}, true, std::nullopt});
  // This calls bridge() and not connected(), which would report a test failure when the session is
  // refused.
  auto b = bridge(devcloud_->ws_base_url() + "/v1/audio");
  EXPECT_EQ(wait_session_ready(*b, 3000ms), "unsupported");
  // The refusal reason of the session comes back unchanged as the reason to end the route, and the
  // hook then receives the same word without the test calling hand_back.
  EXPECT_TRUE(eventually([&] { return bridge_fallback_reason(*b, SteadyClock::now()) == "unsupported"; }));
  EXPECT_TRUE(eventually([&] { return !hook_.seen().empty(); })) << "the watch hands recognition back";
  EXPECT_EQ(hook_.seen().front(), "unsupported");
}

}  // namespace
}  // namespace kavrel::asr::qwen::cloud::cloud_audio
