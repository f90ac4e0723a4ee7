// Cloud decode requests: the language names and hints, the numbering, the encoder checks, and
// utterances recognised through the stand-in speech gateway on 127.0.0.1 within their deadlines.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "devcloud/asr_gateway.h"
#include "engine/asr/qwen/cloud/decode.h"
#include "engine/auth/service_token.h"
#include "tests/engine/asr/qwen/fake_encoder.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/fixed_service_token.h"
#include "tests/support/common/user_token.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace kavrel::asr::qwen::cloud {
namespace {

using namespace std::chrono_literals;
namespace gw = devcloud::asr_gateway;
using testing::eventually;

using fakes::FakeEncoder;

// Requests carry languages as positions in this list, not as names: "ja" travels as 17 and "en" as
// 15. Reordering the list would silently change what a hint means, so the test pins positions as
// well as the length.
TEST(CloudDecodeNames, TheHelloListsThirtyFiveLanguagesInTheirFixedOrder) {
  const auto names = cloud_language_name();
  ASSERT_EQ(names.size(), 35u);
  EXPECT_EQ(names[0], "Cantonese");
  EXPECT_EQ(names[14], "Romanian");
  EXPECT_EQ(names[15], "English");
  EXPECT_EQ(names[17], "Japanese");
  EXPECT_EQ(names[19], "Vietnamese");
  EXPECT_EQ(names[32], "Persian");
  EXPECT_EQ(names[33], "Korean");
  EXPECT_EQ(names[34], "Portuguese");
}

// Codes are turned into names, then into positions. Repeats and unknown codes are dropped rather
// than refused, and an empty input gives an empty hint.
TEST(CloudDecodeNames, HintsArePositionsOfFirstOccurrence) {
  const auto names = cloud_language_name();
  struct Row {
    std::vector<std::string> codes;
    std::vector<std::uint16_t> want;
  };
  // In the first row the second "en" adds nothing, leaving {15, 17}. In the third a full name is
  // accepted as it is, and "pt-BR" loses its region and becomes Portuguese, 34.
  const std::vector<Row> rows = {
      {{"en", "ja", "en"}, {15, 17}},
      {{"xx", "ja"}, {17}},
      {{"English", "pt-BR"}, {15, 34}},
      {{}, {}},
  };
  for (const auto& r : rows) EXPECT_EQ(language_hint(names, r.codes), r.want) << r.codes.size();
  // A name missing from the list never reaches the node.
  const std::vector<std::string> only_english = {"English"};
  // Positions refer to the list passed in: English is 0 here, not 15, and Japanese is dropped
  // because this list lacks it.
  EXPECT_EQ(language_hint(only_english, std::vector<std::string>{"ja", "en"}), (std::vector<std::uint16_t>{0}));
}

// An absent, empty or "None" verdict means no language. Codes are lowercased and known names
// become codes, while an unknown name such as "Klingon" passes through unchanged.
TEST(CloudDecodeNames, VerdictsBecomeLanguages) {
  struct Row {
    std::optional<std::string> verdict;
    std::optional<std::string> want;
  };
  const std::vector<Row> rows = {{std::nullopt, std::nullopt}, {"", std::nullopt},       {"None", std::nullopt},
                                 {"EN", "en"},                 {"Japanese", "ja"},       {"Klingon", "Klingon"}};
  for (const auto& r : rows) EXPECT_EQ(verdict_language(r.verdict), r.want) << r.verdict.value_or("<none>");
}

TEST(CloudDecodeNames, SequenceNumbersCountPerStreamAndRequestsNeverRepeat) {
  // The counters live as long as the process: each run takes streams no run used before.
  static std::uint32_t fresh = 900001;
  // Two fresh streams show that the counters are separate: the first reaches 2 while the second
  // still begins at 1.
  const std::uint32_t one = fresh++, two = fresh++;
  EXPECT_EQ(next_seq_no(one), 1u);
  EXPECT_EQ(next_seq_no(one), 2u);
  EXPECT_EQ(next_seq_no(two), 1u);
  // Request numbers are shared by the whole process, so the test can only rely on the step from
  // one to the next, not on a starting value.
  const auto a = next_request_id();
  EXPECT_GE(a, 1u);
  EXPECT_EQ(next_request_id(), a + 1);
}

// A route whose session never connects: the checks before any request.
class CloudDecodeOffline : public ::testing::Test {
 protected:
  // No test of this fixture sends a Connect command, so the session threads start but stay
  // unconnected.
  SessionConfig offline() {
    SessionConfig c;
    c.gateway_url = "ws://127.0.0.1:1/v1/stream";
    return c;
  }
  void TearDown() override { EXPECT_TRUE(eventually([] { return live_session_threads() == 0; })); }
};

TEST_F(CloudDecodeOffline, EncoderChecks) {
  const std::vector<float> audio(16000, 0.0f);
  {
    // An encoder that yields no rows is not an error: the outer result succeeds and the inner
    // optional is empty. Callers must check both before using the audio.
    CloudRoute route(spawn_session_thread(offline()), std::make_shared<FakeEncoder>(1024, 0));
    auto none = encode_utterance(route, audio);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
  }
  struct Row {
    std::uint32_t rows;
    bool ok;
  };
  // The frame limit lies between these rows: 400 audio tokens pass and 401 are refused. The
  // refusal is a local error raised without a connection.
  for (const Row& r : {Row{400, true}, Row{401, false}}) {
    CloudRoute route(spawn_session_thread(offline()), std::make_shared<FakeEncoder>(8, r.rows));
    auto got = encode_utterance(route, audio);
    EXPECT_EQ(got.has_value(), r.ok) << r.rows;
    if (!r.ok) {
      EXPECT_EQ(got.error().kind(), QwenError::Kind::LocalSide);
      EXPECT_EQ(got.error().message(), "utterance of 401 audio tokens exceeds the cloud frame limit");
    }
  }
  auto failing = std::make_shared<FakeEncoder>(8);
  failing->fail = true;
  CloudRoute route(spawn_session_thread(offline()), failing);
  auto err = encode_utterance(route, audio);
  ASSERT_FALSE(err);
  // The encoder's own error is kept in full behind an "encode: " prefix.
  EXPECT_EQ(err.error().message(), "encode: Qwen3-ASR runtime error: encoder fell over");
  // Too short to time: the encoder is not run.
  const int before = failing->calls.load();
  // At 15999 samples the clip is one short of the 16000 used above. The encoder is still set to
  // fail, so running it would give an error; success with 0 ms and an unchanged call count shows
  // it was skipped.
  auto timed = encode_utterance_timed(route, std::span(audio).first(15999));
  ASSERT_TRUE(timed);
  EXPECT_EQ(timed->total_ms, 0u);
  EXPECT_EQ(failing->calls.load(), before);
}

// The name is worked out from the route's current encoder at the time of the call: width 2048
// gives the 1.7B name, and swapping in width 1024 changes it without a new route.
TEST_F(CloudDecodeOffline, ModelNameFollowsTheEncoderWidthAndDisconnectedRoutesAreNotReady) {
  auto large = std::make_shared<FakeEncoder>(2048);
  CloudRoute route(spawn_session_thread(offline()), large);
  EXPECT_EQ(cloud_model_name(route), "qwen3-asr-1.7b");
  route.set_encoder(std::make_shared<FakeEncoder>(1024));
  EXPECT_EQ(cloud_model_name(route), "qwen3-asr-0.6b");
  const std::vector<float> audio(1600, 0.0f);
  auto got = decode_samples(route, audio, {}, 1, true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), QwenError::Kind::NotReady);
  EXPECT_EQ(got.error().fmt(), "Qwen3-ASR not ready: cloud session not connected");
}

class CloudDecodeRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dc = devcloud::testing::start_devcloud();
    ASSERT_TRUE(dc) << dc.error();
    devcloud_.emplace(std::move(*dc));
    gateway_ = gw::install(devcloud_->server());
    auth::register_service_token_provider(provider_);
    url_ = devcloud_->ws_base_url() + gw::kStreamPath;
  }
  void TearDown() override {
    // The route must let go of its session before the wait below, since the session's thread lives
    // as long as a route holds it.
    route_.reset();
    EXPECT_TRUE(eventually([] { return live_session_threads() == 0; }));
    auth::clear_service_token_providers();
  }
  // Connect is only a command to the session's thread, so the helper polls until the status shows
  // the connection. The returned reference points into `route_`; calling the helper again would
  // destroy that route and leave earlier references dangling.
  CloudRoute& connected_route(std::uint32_t width = 2048, std::uint32_t rows = 3, std::size_t extra = 0) {
    route_.emplace(session_for(url_, false, kStreamProtocol), std::make_shared<FakeEncoder>(width, rows, extra));
    route_->session().send(command::Connect{});
    EXPECT_TRUE(eventually([&] { return route_->session().status().connected.load(); }));
    return *route_;
  }
  std::expected<QwenTranscript, QwenError> decode(CloudRoute& route, bool final,
                                                  std::vector<std::string> hints = {}) {
    auto encoded = encode_utterance(route, std::vector<float>(16000, 0.1f));
    EXPECT_TRUE(encoded && *encoded);
    return decode_utterance(route, **encoded, hints, 4, final, std::chrono::steady_clock::now());
  }

  std::optional<devcloud::testing::DevcloudHandle> devcloud_;
  std::shared_ptr<gw::AsrGateway> gateway_;
  std::shared_ptr<testing::FixedProvider> provider_ = std::make_shared<testing::FixedProvider>("tok");
  std::string url_;
  std::optional<CloudRoute> route_;
};

TEST_F(CloudDecodeRequest, AFinalUtteranceIsRecognisedWithItsTimingsAndLanguage) {
  auto& route = connected_route(2048, 3, 5);
  // The decode below passes no hints of its own, so these default codes are what the request
  // carries.
  route.set_default_hint_codes({"ja"});
  ASSERT_TRUE(route.set_biasing_text("Ahri,Teemo"));
  // Setting the same text again reports no change and sends nothing, which is why the gateway sees
  // a single biasing_set message at the end.
  EXPECT_FALSE(route.set_biasing_text("Ahri,Teemo"));
  gateway_->push_transcript(gw::Transcript{"good game", "English", 0ms, std::nullopt});
  auto got = decode(route, true);
  ASSERT_TRUE(got) << got.error().fmt();
  EXPECT_EQ(got->text, "good game");
  EXPECT_EQ(got->language, "en");
  ASSERT_TRUE(got->stages);
  EXPECT_EQ(got->stages->encode_ms, 7u);
  EXPECT_EQ(got->stages->passes, 1);

  const auto requests = gateway_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].rows, 3u);  // the 5 loose floats are left out
  EXPECT_TRUE(requests[0].final());
  EXPECT_EQ(requests[0].languages, (std::vector<std::uint16_t>{17}));  // the route's default codes
  EXPECT_EQ(requests[0].biasing_hash, biasing_set_hash("Ahri,Teemo"));
  EXPECT_EQ(requests[0].stream_id, 4u);
  EXPECT_EQ(gateway_->texts("biasing_set").size(), 1u);
}

// The scripted answer takes 1500 ms, 300 ms beyond the interim deadline. The decode gives up,
// tells the gateway to cancel, and the session stays usable for the next utterance.
TEST_F(CloudDecodeRequest, AnInterimWithoutAnAnswerIsCancelledAfter1200Ms) {
  auto& route = connected_route();
  gateway_->push_transcript(gw::Transcript{"late", std::nullopt, 1500ms, std::nullopt});
  auto got = decode(route, false, {"en"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), QwenError::Kind::Runtime);
  EXPECT_EQ(got.error().message(), "cloud decode timed out after 1200 ms");
  EXPECT_TRUE(eventually([&] { return gateway_->texts("cancel").size() == 1; }));
  EXPECT_EQ(gateway_->requests()[0].languages, (std::vector<std::uint16_t>{15}));
  // The late answer reaches nobody; the next utterance gets its own.
  gateway_->push_transcript(gw::Transcript{"next", std::nullopt, 0ms, std::nullopt});
  auto next = decode(route, true);
  ASSERT_TRUE(next) << next.error().fmt();
  EXPECT_EQ(next->text, "next");
}

// The same "busy" reason is an error for a final but an empty transcript for an interim, while
// "drain" reports the route as not ready.
TEST_F(CloudDecodeRequest, DroppedUtterancesFollowTheirKind) {
  auto& route = connected_route();
  struct Row {
    std::string reason;
    bool final;
    std::optional<QwenError::Kind> kind;  // none: the empty transcript
    std::string message;
  };
  const std::vector<Row> rows = {
      {"drain", true, QwenError::Kind::NotReady, "cloud handing over"},
      {"busy", true, QwenError::Kind::Runtime, "cloud dropped final: busy"},
      {"busy", false, std::nullopt, ""},
  };
  for (const auto& r : rows) {
    gateway_->push_transcript(gw::Transcript{"", std::nullopt, 0ms, r.reason});
    auto got = decode(route, r.final);
    if (!r.kind) {
      ASSERT_TRUE(got) << got.error().fmt();
      EXPECT_EQ(*got, QwenTranscript{});
      continue;
    }
    ASSERT_FALSE(got) << r.reason;
    EXPECT_EQ(got.error().kind(), *r.kind);
    EXPECT_EQ(got.error().message(), r.message);
  }
}

// The answer would come long after the final's deadline: a decode that waited on past the loss would end
// "timed out" at its deadline, not with the closed session; and the session ended on the loss, not because
// the node, busy with the request, left its ping unanswered.
TEST_F(CloudDecodeRequest, AConnectionLostMidUtteranceFailsItAtOnce) {
  testing::CapturedLog log(log::Level::warn);
  auto& route = connected_route();
  gateway_->push_transcript(gw::Transcript{"never", std::nullopt, 10min, std::nullopt});
  // `decode` blocks this thread, so the cut needs its own. It waits for the request to arrive
  // first; dropping earlier would test a connection lost before the utterance was sent.
  std::thread cut([&] {
    EXPECT_TRUE(eventually([&] { return gateway_->requests().size() == 1; }));
    gateway_->drop();
  });
  auto got = decode(route, true);
  // The join comes before the assertions, because a fatal one returns from the test and destroying
  // a thread that is still joinable ends the process.
  cut.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "cloud: cloud session closed");
  EXPECT_FALSE(log.contains("did not answer")) << ::testing::PrintToString(log.snapshot());
}

// Sessions are shared by URL: `a` and `b` get the same one although their second arguments differ.
TEST_F(CloudDecodeRequest, RoutesOfOneUrlShareOneSessionUntilAllLetGo) {
  std::shared_ptr<SessionStatus> first;
  {
    auto a = session_for(url_, false, kStreamProtocol);
    auto b = session_for(url_, true, kStreamProtocol);
    EXPECT_EQ(a.shared_status(), b.shared_status());
    // Keeping the old status alive does not keep the session running, but it does stop its address
    // from being reused, so the pointer comparison at the end proves a new session.
    first = a.shared_status();
  }
  EXPECT_TRUE(eventually([] { return live_session_threads() == 0; }));
  auto c = session_for(url_, false, kStreamProtocol);
  EXPECT_NE(c.shared_status(), first);
}

}  // namespace
}  // namespace kavrel::asr::qwen::cloud
