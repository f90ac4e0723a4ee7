// The cloud voice client against the devcloud's cloud voice on 127.0.0.1.
// Every wait of the client runs on a test clock: a time limit passes only when
// the test moves the time past it.
#include "engine/tts/cloud_voice/client.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/http/client_identity.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/endpoints/detail/testing.h"
#include "core/endpoints/endpoints.h"
#include "devcloud/voice_gateway.h"
#include "engine/auth/service_token.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/fixed_service_token.h"
#include "tests/support/common/step_time.h"
#include "tests/support/common/user_token.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace kavrel::tts::cloud_voice {
namespace {

using namespace std::chrono_literals;
namespace dv = devcloud::voice_gateway;
namespace dgw = devcloud::tts_gateway;
using testing::eventually;
using Reply = dgw::Reply;
using Ms = host::TimeSource::Duration;
using testing::FixedProvider;
using testing::StepTime;

// A distinctive value, so that a search of the log lines for it cannot match by accident.
constexpr const char* kToken = "tok-voice-SECRET-5e1";
constexpr const char* kAlto = "devcloud-alto";

// A message without "t" gives an empty tag, which matches none of the tags the tests look for.
// Text that is not JSON makes parse throw.
std::string tag_of(const std::string& text) { return nlohmann::json::parse(text).value("t", ""); }
std::uint64_t id_of(const std::string& text) { return nlohmann::json::parse(text).value("id", std::uint64_t{0}); }

// A say answered by `replies`; every other message gets the default answer.
dgw::Answer on_say(std::function<std::vector<Reply>(std::uint64_t id)> replies) {
  // The replies are captured by value because the returned answer is called long after on_say has
  // returned. The hello goes to the default answer, so the client still gets its "ready" and
  // reaches the say.
  return [replies](const std::string& text) {
    if (tag_of(text) == "say") return replies(id_of(text));
    return dv::default_answer(text);
  };
}
// A hello answered by `replies`.
dgw::Answer on_hello(std::vector<Reply> replies) {
  return [replies](const std::string& text) {
    if (tag_of(text) == "hello") return replies;
    return dv::default_answer(text);
  };
}
// The devcloud's "ready" with `edit` applied.
std::string ready_with(const std::function<void(nlohmann::ordered_json&)>& edit) {
  // Starting from a valid "ready" and changing one part means that a refusal can only come from
  // that part.
  auto m = nlohmann::ordered_json::parse(dv::ready());
  edit(m);
  return m.dump();
}

// Two samples by default, so a test can tell from the sample count how many frames were joined:
// two default frames give four samples.
Reply frame(std::uint64_t id, std::uint32_t seq, bool last, std::vector<std::int16_t> samples = {100, -200}) {
  return Reply::binary(dv::audio_frame(id, seq, last, samples));
}
Reply end(std::uint64_t id, std::string reason = "done", std::optional<std::string> code = std::nullopt,
          std::optional<std::uint32_t> retry_after_s = std::nullopt) {
  dv::EndFields fields;
  fields.reason = std::move(reason);
  fields.code = std::move(code);
  fields.retry_after_s = retry_after_s;
  return Reply::message(dv::end(id, fields));
}

// The scale is 32768, so -32768 becomes -1.0 and 32767 stays just below 1.0. A 16-bit integer
// divided by a power of two is exact in a float, which is why the tests may compare with plain
// equality.
std::vector<float> as_floats(const std::vector<std::int16_t>& samples) {
  std::vector<float> out;
  for (std::int16_t s : samples) out.push_back(static_cast<float>(s) / 32768.0F);
  return out;
}

// Each test gets its own devcloud, runtime, clock and client state. Scripts pushed to the gateway
// are used up one per connection attempt, in order, and later attempts get the default behaviour.
// Tests with a table of cases push one script, call fresh_state() and speak, so that the new state
// has to connect and meets that script.
class CloudVoiceClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dc = devcloud::testing::start_devcloud();
    ASSERT_TRUE(dc.has_value()) << dc.error();
    cloud.emplace(std::move(*dc));
    gateway = dv::install(cloud->server());
    runtime::RuntimeOptions options;
    options.name = "cloudvoice-test";
    options.worker_threads = 2;
    rt = runtime::Runtime::create(options).value();
    // The provider list outlives a single test, so it is emptied before this test's provider goes
    // in and again in TearDown.
    auth::clear_service_token_providers();
    auth::register_service_token_provider(provider);
    fresh_state();
  }
  void TearDown() override {
    state.reset();  // drops the connection while the runtime still runs
    auth::clear_service_token_providers();
    rt.reset();
  }

  // Replacing the state drops its connection and any rest, and starts the sentence ids at 1 again,
  // while clock, runtime and gateway carry on. The address is set here, so the client does not
  // derive it from the endpoints unless a test resets it.
  void fresh_state() {
    state.emplace();
    state->runtime = rt.get();
    state->time = time;
    state->voice_url = cloud->ws_base_url() + dv::kPath;
  }

  // The fixed seed 7 shows up in the say messages that the tests compare word for word. The
  // default cancel check is empty, which means the sentence is not cancelled.
  CloudVoiceOutcome speak(std::string_view text, std::string_view lang = "en", std::string_view preset = kAlto,
                          const CancelCheck& cancelled = {}) {
    return speak_sentence(*state, text, lang, preset, 7, cancelled);
  }
  // Speaks while a helper thread moves the clock on by one tick whenever the client waits for
  // its next tick and nothing else (a send or a connect keeps its own limit), once `ready` holds.
  CloudVoiceOutcome speak_while_time_runs(std::string_view text, const CancelCheck& cancelled = {},
                                          std::function<bool()> ready = [] { return true; }) {
    // The flag is atomic because the helper thread polls it while the caller is inside speak().
    // The helper holds references to locals, so it has to be joined before this method returns.
    std::atomic<bool> done{false};
    std::thread mover([&] {
      while (!done) {
        // The whole list of sleepers must equal one 40 ms wait. An empty list means the client is
        // busy, and a second entry is a longer limit that must not run out by accident; in both
        // cases the clock stands still and the helper looks again after a real millisecond.
        if (ready() && time->sleeping() == std::vector<Ms>{40ms}) time->advance(40ms);
        std::this_thread::sleep_for(1ms);
      }
    });
    auto outcome = speak(text, "en", kAlto, cancelled);
    done = true;
    mover.join();
    return outcome;
  }

  // Keeps the order of arrival and the connection number of each message, which the tests use to
  // tell which connection carried a sentence.
  std::vector<dgw::TtsGateway::Received> received(const std::string& tag) const {
    std::vector<dgw::TtsGateway::Received> out;
    for (auto& r : gateway->received())
      if (tag_of(r.text) == tag) out.push_back(r);
    return out;
  }

  std::optional<devcloud::testing::DevcloudHandle> cloud;
  std::shared_ptr<dgw::TtsGateway> gateway;
  std::unique_ptr<runtime::Runtime> rt;
  std::shared_ptr<StepTime> time = std::make_shared<StepTime>();
  std::shared_ptr<FixedProvider> provider = std::make_shared<FixedProvider>(std::string(kToken));
  // Holds a raw pointer to the runtime. Declared last, it is also destroyed first, which matches
  // the order TearDown follows.
  std::optional<CloudVoiceState> state;
};

// Returns a reference into the outcome, so a caller that keeps it must first store the outcome in
// a variable; with a temporary it is good only until the end of the statement. Any other outcome
// is recorded as a failure and an empty result returned, so the test goes on.
const Spoken& spoken_of(const CloudVoiceOutcome& outcome) {
  static const Spoken none;
  if (auto* s = std::get_if<Spoken>(&outcome)) return *s;
  ADD_FAILURE() << "not spoken: " << (std::holds_alternative<NotSpoken>(outcome) ? std::get<NotSpoken>(outcome).reason
                                                                                  : std::string("cancelled"));
  return none;
}
// Returns a copy, unlike spoken_of, so the result may be kept even when the outcome was a
// temporary.
NotSpoken missed_of(const CloudVoiceOutcome& outcome) {
  if (auto* n = std::get_if<NotSpoken>(&outcome)) return *n;
  ADD_FAILURE() << (std::holds_alternative<Spoken>(outcome) ? "spoken" : "cancelled");
  return {};
}

TEST_F(CloudVoiceClientTest, SpeaksSentencesOverOneSignedInConnectionUntilItIdlesPastFortyFiveSeconds) {
  testing::CapturedLog log(log::Level::debug);
  const auto first = speak("Hello there.");
  const Spoken& one = spoken_of(first);
  EXPECT_EQ(one.samples, as_floats(dv::tone("Hello there.")));
  EXPECT_EQ(one.rate, dv::kRate);
  EXPECT_EQ(one.synth_ms, 5u);
  EXPECT_EQ(one.queue_ms, 2u);
  EXPECT_EQ(state->node, "devcloud-voice-1");
  EXPECT_EQ(state->langs, dv::langs());
  EXPECT_EQ(state->voices, dv::voices());
  EXPECT_TRUE(log.contains("[TTS] cloud voice: connected to devcloud-voice-1 (3 languages, 2 presets)"));

  // The idle time counts from the last sentence, not from the connect. The third sentence comes 30
  // + 45 = 75 s after the first and still uses connection 1, because the second one renewed the
  // time.
  time->advance(30s);
  EXPECT_EQ(spoken_of(speak("Wie geht's?", "de", "devcloud-tenor")).samples, as_floats(dv::tone("Wie geht's?")));
  time->advance(45s);  // exactly 45 s still counts as fresh
  spoken_of(speak("Three."));
  EXPECT_EQ(gateway->connections(), 1u);
  // One second over the limit, so the old connection is replaced before the sentence is sent.
  time->advance(46s);
  spoken_of(speak("Four."));
  EXPECT_EQ(gateway->connections(), 2u);

  const std::string version = http::client_identity().version;
  const std::string hello = R"({"t":"hello","lease":"","client":")" + version + R"("})";
  std::vector<std::string> texts;
  std::vector<std::size_t> connection_of;
  for (const auto& r : gateway->received()) {
    texts.push_back(r.text);
    connection_of.push_back(r.connection);
  }
  // The new connection begins with its own hello, but the sentence ids go on counting: "Four." is
  // id 4 on connection 2. Ids belong to the client state, so late output of an older sentence
  // cannot be taken for a new one.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       hello,
                       R"({"t":"say","id":1,"text":"Hello there.","lang":"en","voice":"devcloud-alto","seed":7})",
                       R"({"t":"say","id":2,"text":"Wie geht's?","lang":"de","voice":"devcloud-tenor","seed":7})",
                       R"({"t":"say","id":3,"text":"Three.","lang":"en","voice":"devcloud-alto","seed":7})",
                       hello,
                       R"({"t":"say","id":4,"text":"Four.","lang":"en","voice":"devcloud-alto","seed":7})"}));
  EXPECT_EQ(connection_of, (std::vector<std::size_t>{1, 1, 1, 1, 2, 2}));
  // The server notices the close on its own thread, so the test has to wait for it.
  EXPECT_TRUE(eventually([&] { return gateway->closed() == 1; }));

  const auto upgrades = cloud->server().requests();
  ASSERT_EQ(upgrades.size(), 2u);
  EXPECT_EQ(upgrades[0].path, dv::kPath);
  EXPECT_EQ(upgrades[0].header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(upgrades[0].header("Sec-WebSocket-Protocol"), "kvoice/1");
  EXPECT_EQ(upgrades[0].header("X-Client-Version"), version);
  // Capture starts at debug level, so even the most talkative lines at that level must hold
  // neither the token nor the spoken text.
  for (const auto& line : log.snapshot()) {
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    EXPECT_EQ(line.find("Hello there"), std::string::npos) << line;
  }
}

TEST_F(CloudVoiceClientTest, SentencesTheNodeCannotSpeakFailAtOnceAndKeepTheConnection) {
  // Connects first, so that the node's languages, presets and text limit are known and the cases
  // below can be decided without sending anything.
  spoken_of(speak("Warm up."));
  std::string wide;
  for (int i = 0; i < 400; ++i) wide += "\xe8\xaa\x9e";  // 400 three-byte characters
  struct Case {
    std::string text, lang, preset, reason;
  };
  // Languages match exactly, including case: neither "en-us" nor "EN" passes for "en". Presets
  // fail in two ways: a badly formed name (a capital, a space, empty, 33 characters) is "not a
  // preset name", while a well-formed one missing from the node's list gets its own reason.
  const Case cases[] = {
      {"Hi.", "en-us", kAlto, "the node does not speak this language"},
      {"Hi.", "EN", kAlto, "the node does not speak this language"},
      {"Hi.", "en", "devcloud-bass", "the node does not have this preset"},
      {std::string(401, 'a'), "en", kAlto, "sentence over the text limit"},
      {"Hi.", "en", "Devcloud-alto", "not a preset name"},
      {"Hi.", "en", std::string(33, 'a'), "not a preset name"},
      {"Hi.", "en", "", "not a preset name"},
      {"Hi.", "en", "alto voice", "not a preset name"},
  };
  for (const Case& c : cases) {
    const NotSpoken missed = missed_of(speak(c.text, c.lang, c.preset));
    EXPECT_EQ(missed.reason, c.reason) << c.lang << " " << c.preset;
    EXPECT_EQ(missed.rest, 0s) << c.reason;
    EXPECT_NE(state->connection, nullptr) << c.reason;
  }
  // Just the warm-up reached the node.
  EXPECT_EQ(received("say").size(), 1u);
  // At the limit, counted in characters, not bytes; the base code of the refused regional form.
  EXPECT_EQ(spoken_of(speak(std::string(400, 'a'))).samples.size(), 400u * dv::kRate / 100);
  // 400 characters but 1200 bytes, so a limit counted in bytes would refuse it.
  spoken_of(speak(wide));
  spoken_of(speak("Hi.", "en"));
  EXPECT_EQ(gateway->connections(), 1u);
  // Warm-up 1, the two long texts 2 and 3, this one 4: the eight refused sentences used up no ids.
  EXPECT_EQ(id_of(received("say").back().text), 4u);
  // The application's default preset, which the node does not have, is spoken by its first voice.
  spoken_of(speak("Hi.", "en", "serena"));
  EXPECT_EQ(nlohmann::json::parse(received("say").back().text).value("voice", ""), dv::voices().front());
}

TEST_F(CloudVoiceClientTest, PresetNamesAreShortLowerCaseWords) {
  // The longest good name has 32 characters and the third bad one 33. Lower-case ASCII letters,
  // digits, "_" and "-" pass; the accented letter fails although it is lower case.
  for (std::string_view good : {"a", "serena", "voice_2-b", "0123456789abcdefghijklmnopqrstuv"})
    EXPECT_TRUE(is_preset_name(good)) << good;
  for (std::string_view bad : {"", "Serena", "0123456789abcdefghijklmnopqrstuvw", "a.b", "a/b", "s\xc3\xa9rena", "a b"})
    EXPECT_FALSE(is_preset_name(bad)) << bad;
}

TEST_F(CloudVoiceClientTest, TheDeadlineGrowsWithTheCharactersBetweenFourAndTenSeconds) {
  std::string forty_wide;
  for (int i = 0; i < 40; ++i) forty_wide += "\xe8\xaa\x9e";
  // The values fit 2000 ms plus 120 ms per character, held between 4000 and 10000 ms. 16
  // characters give 3920, raised to 4000; 17 give 4040; 66 give 9920; 67 give 10040, cut to 10000.
  // The 40 wide characters are 120 bytes yet get the same 6800 ms as 40 letters, so characters are
  // counted.
  const std::pair<std::string, Ms> cases[] = {
      {"", 4000ms},
      {std::string(16, 'a'), 4000ms},
      {std::string(17, 'a'), 4040ms},
      {std::string(40, 'a'), 6800ms},
      {forty_wide, 6800ms},
      {std::string(66, 'a'), 9920ms},
      {std::string(67, 'a'), 10000ms},
      {std::string(100, 'a'), 10000ms},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(sentence_deadline(text), expected) << text.size();
}

TEST_F(CloudVoiceClientTest, AFailedConnectOrReadyWaitGivesItsReasonAndRestAndKeepsNoConnection) {
  struct Case {
    const char* name;
    dgw::ConnectionScript script;
    std::string reason;
    std::chrono::seconds rest;
  };
  // Answers the upgrade request with a plain HTTP response, so no WebSocket opens and no hello is
  // sent.
  auto refused = [](int status, devcloud::Headers headers = {}) {
    devcloud::Response r;
    r.status = status;
    r.headers = std::move(headers);
    return dgw::ConnectionScript{r, {}};
  };
  // Accepts the upgrade and scripts what follows the hello, so these cases fail while the client
  // waits for "ready".
  auto hello_answer = [](std::vector<Reply> replies) { return dgw::ConnectionScript{std::nullopt, on_hello(replies)}; };
  const std::string bad_format = ready_with([](auto& m) { m["audio"]["format"] = "pcm_f32le"; });
  const std::string no_rate = ready_with([](auto& m) { m["audio"]["rate"] = 0; });
  std::vector<Case> cases;
  cases.push_back({"retry-after", refused(503, {{"Retry-After", "7"}}), "gateway answered 503", 7s});
  cases.push_back({"401", refused(401), "gateway answered 401", 60s});
  cases.push_back({"500 rests the voice's own default", refused(500), "gateway answered 500", 600s});
  cases.push_back({"error", hello_answer({Reply::message(dv::error("overloaded", "try later"))}),
                   "overloaded: try later", 60s});
  // A drain's own seconds become the rest, but not less than five: 2 gives 5 s and 20 gives 20 s.
  cases.push_back({"drain short", hello_answer({Reply::message(dv::drain("update", 2))}), "node draining", 5s});
  cases.push_back({"drain long", hello_answer({Reply::message(dv::drain("update", 20))}), "node draining", 20s});
  cases.push_back({"closed", hello_answer({Reply::close()}), "closed before ready", 15s});
  cases.push_back({"format", hello_answer({Reply::message(bad_format)}), "unsupported audio pcm_f32le at 24000 Hz",
                   600s});
  cases.push_back({"rate", hello_answer({Reply::message(no_rate)}), "unsupported audio pcm_s16le at 0 Hz", 600s});
  // A new state for each case keeps one failure's rest from reaching the next and forces a new
  // connect, which picks up the script just pushed.
  for (auto& c : cases) {
    gateway->push(c.script);
    fresh_state();
    const NotSpoken missed = missed_of(speak("Hi."));
    EXPECT_EQ(missed.reason, c.reason) << c.name;
    EXPECT_EQ(missed.rest, c.rest) << c.name;
    EXPECT_EQ(state->connection, nullptr) << c.name;
  }
  // None of these failures got as far as sending the sentence.
  EXPECT_TRUE(received("say").empty());

  // A frame the reader refuses before "ready".
  gateway->push(hello_answer({Reply::message(R"({"t":"ready","node":"n"})")}));
  fresh_state();
  const NotSpoken bad = missed_of(speak("Hi."));
  // Only the prefix is compared, because the rest of the reason is the reader's own wording.
  EXPECT_TRUE(bad.reason.starts_with("bad frame: ")) << bad.reason;
  EXPECT_EQ(bad.rest, 15s);

  // Without a provider there is no token to send, so the attempt fails before the gateway matters.
  auth::clear_service_token_providers();
  fresh_state();
  const NotSpoken unsigned_in = missed_of(speak("Hi."));
  EXPECT_EQ(unsigned_in.reason, "not signed in");
  EXPECT_EQ(unsigned_in.rest, 60s);
}

TEST_F(CloudVoiceClientTest, ReadyMayFollowOtherTrafficAndANodeCapUnlikeTheDevicesIsLogged) {
  testing::CapturedLog log(log::Level::debug);
  const std::string capped = ready_with([](auto& m) {
    m["node"] = "node-b";
    m["cap"]["max"] = 600;
  });
  // Audio, start and end for id 9 and a pong all arrive before "ready". The client has to skip
  // them rather than fail or take them for its own sentence.
  gateway->push({std::nullopt, on_hello({frame(9, 0, true), Reply::message(dv::start(9)), end(9),
                                         Reply::message(dv::pong(1, 2)), Reply::message(capped)})});
  spoken_of(speak("Hi."));
  EXPECT_EQ(state->node, "node-b");
  // The differing cap is reported but changes nothing else: the sentence above was still spoken.
  EXPECT_TRUE(log.contains("[TTS] cloud voice: node node-b caps a sentence with {per_weight 4, base 80, min 150, "
                           "max 600}, this device with {per_weight 4, base 80, min 150, max 900}"));
}

TEST_F(CloudVoiceClientTest, NoReadyWithinTenSecondsGivesUpOnTheConnection) {
  // An empty reply list: the hello arrives and is left unanswered.
  gateway->push({std::nullopt, on_hello({})});
  std::thread mover([&] {
    // Moves the clock only once the hello has arrived and the 10 s wait is the sole sleeper.
    // Moving it earlier could run out the limit of the connect or the send and give another
    // reason.
    EXPECT_TRUE(eventually([&] { return received("hello").size() == 1 && time->sleeping() == std::vector<Ms>{10s}; }));
    time->advance(10s);
  });
  const NotSpoken missed = missed_of(speak("Hi."));
  mover.join();
  EXPECT_EQ(missed.reason, "no ready from node");
  EXPECT_EQ(missed.rest, 15s);
  EXPECT_EQ(state->connection, nullptr);
}

TEST_F(CloudVoiceClientTest, HowASentenceEndsDecidesItsReasonRestAndConnection) {
  struct Case {
    const char* name;
    std::function<std::vector<Reply>(std::uint64_t)> replies;
    std::string reason;  // empty: cancelled
    std::chrono::seconds rest;
    bool kept;
  };
  // An end message for the sentence, whatever its reason, normally leaves the stream in step, so
  // the connection is kept. Broken audio, a gap, a missing last chunk, a node error or a close
  // drops it. A rest of 0 marks a miss that says nothing against the node. For "busy" the node's
  // wait is held between 5 and 600 s: 2 gives 5, 60 stays 60, 900 gives 600, and no value gives
  // 30.
  const std::vector<Case> cases = {
      {"done without last", [](auto id) { return std::vector{frame(id, 0, false), end(id)}; },
       "done without its last chunk", 30s, false},
      {"done without samples", [](auto id) { return std::vector{frame(id, 0, true, {}), end(id)}; },
       "done without its last chunk", 30s, false},
      {"gap", [](auto id) { return std::vector{frame(id, 0, false), frame(id, 1, false), frame(id, 3, true), end(id)}; },
       "gap in the audio", 30s, false},
      {"after last", [](auto id) { return std::vector{frame(id, 0, true), frame(id, 1, true), end(id)}; },
       "gap in the audio", 30s, false},
      {"bad audio", [](auto id) { return std::vector{frame(id, 0, false), Reply::binary(std::string("\x02\0", 2) + std::string(14, '\0'))}; },
       "audio frame version 2", 60s, false},
      {"short audio", [](auto) { return std::vector{Reply::binary("\x01\x00")}; },
       "audio frame shorter than its header", 60s, false},
      {"node error", [](auto) { return std::vector{Reply::message(dv::error("internal", "model crashed"))}; },
       "internal: model crashed", 30s, false},
      {"closed", [](auto id) { return std::vector{frame(id, 0, false), Reply::close()}; }, "closed by node", 15s, false},
      {"cap", [](auto id) { return std::vector{end(id, "cap")}; }, "cap", 0s, true},
      {"busy", [](auto id) { return std::vector{end(id, "busy")}; }, "busy", 30s, true},
      {"busy 2", [](auto id) { return std::vector{end(id, "busy", {}, 2)}; }, "busy", 5s, true},
      {"busy 60", [](auto id) { return std::vector{end(id, "busy", {}, 60)}; }, "busy", 60s, true},
      {"busy 900", [](auto id) { return std::vector{end(id, "busy", {}, 900)}; }, "busy", 600s, true},
      {"refused", [](auto id) { return std::vector{end(id, "refused", "too_long")}; }, "refused: too_long", 0s, true},
      {"refused bare", [](auto id) { return std::vector{end(id, "refused")}; }, "refused: ", 0s, true},
      {"engine error", [](auto id) { return std::vector{frame(id, 0, false), end(id, "error", "oom")}; },
       "engine error: oom", 30s, true},
      {"cancelled", [](auto id) { return std::vector{end(id, "cancelled")}; }, "", 0s, true},
  };
  for (const Case& c : cases) {
    gateway->push({std::nullopt, on_say(c.replies)});
    fresh_state();
    const auto outcome = speak("Hi.");
    // A cancelled sentence carries neither reason nor rest, so there is nothing more to compare.
    if (c.reason.empty()) {
      EXPECT_TRUE(std::holds_alternative<Cancelled>(outcome)) << c.name;
    } else {
      const NotSpoken missed = missed_of(outcome);
      EXPECT_EQ(missed.reason, c.reason) << c.name;
      EXPECT_EQ(missed.rest, c.rest) << c.name;
    }
    EXPECT_EQ(state->connection != nullptr, c.kept) << c.name;
    // The id is used up even when the sentence fails, so the next one cannot share it.
    EXPECT_EQ(state->next_id, 2u) << c.name;
  }

  // A text frame the reader refuses during the sentence.
  gateway->push({std::nullopt, on_say([](auto id) { return std::vector{Reply::message(R"({"t":"end","id":)" + std::to_string(id) + "}")}; })});
  fresh_state();
  const NotSpoken bad = missed_of(speak("Hi."));
  // The scripted end message has an id but no reason, and the reader refuses it.
  EXPECT_TRUE(bad.reason.starts_with("bad frame: ")) << bad.reason;
  EXPECT_EQ(bad.rest, 15s);
  EXPECT_EQ(state->connection, nullptr);
}

TEST_F(CloudVoiceClientTest, OtherSentencesTrafficIsSkippedAndTheFramesJoinInOrder) {
  // The frame for id + 5 is marked last and followed by its own end. If ids were not compared,
  // either could finish this sentence early or add samples to it. The pong and the second "ready"
  // between the two real frames must not break the sequence.
  gateway->push({std::nullopt, on_say([](std::uint64_t id) {
                   return std::vector{Reply::message(dv::start(id)), frame(id + 5, 0, true), end(id + 5),
                                      frame(id, 0, false, {1, 2}), Reply::message(dv::pong(1, 2)),
                                      Reply::message(dv::ready()), frame(id, 1, true, {-32768, 32767}), end(id)};
                 })});
  const auto outcome = speak("Hi.");
  const Spoken& spoken = spoken_of(outcome);
  // Four samples in frame order, with the two extremes showing the scale: exactly -1.0 at the
  // bottom and just under 1.0 at the top.
  EXPECT_EQ(spoken.samples, (std::vector<float>{1 / 32768.0F, 2 / 32768.0F, -1.0F, 32767 / 32768.0F}));
  EXPECT_NE(state->connection, nullptr);
}

TEST_F(CloudVoiceClientTest, ADrainDuringASentenceStillSpeaksItThenTheNextOpensANewConnection) {
  // The drain falls between the two frames, so the client has to remember it and go on reading
  // until the end.
  gateway->push({std::nullopt, on_say([](std::uint64_t id) {
                   return std::vector{frame(id, 0, false), Reply::message(dv::drain()), frame(id, 1, true), end(id)};
                 })});
  // Both frames of two samples arrived, so the drain cut nothing off.
  EXPECT_EQ(spoken_of(speak("Hi.")).samples.size(), 4u);
  EXPECT_EQ(state->connection, nullptr);
  EXPECT_TRUE(eventually([&] { return gateway->closed() == 1; }));
  spoken_of(speak("Again."));
  EXPECT_EQ(gateway->connections(), 2u);
  EXPECT_EQ(received("hello").size(), 2u);
}

// A drain that comes with a sentence that is not spoken leaves the connection open until the
// next sentence, which replaces it before use.
TEST_F(CloudVoiceClientTest, ADrainingConnectionLeftAfterAMissIsReplacedByTheNextSentence) {
  gateway->push({std::nullopt, on_say([](std::uint64_t id) {
                   return std::vector{Reply::message(dv::drain()), end(id, "cap")};
                 })});
  EXPECT_EQ(missed_of(speak("Hi.")).reason, "cap");
  EXPECT_NE(state->connection, nullptr);
  spoken_of(speak("Again."));
  EXPECT_EQ(gateway->connections(), 2u);
  // The flag belongs to the old connection. Left set, it would make the client replace the new one
  // as well.
  EXPECT_FALSE(state->draining);
}

TEST_F(CloudVoiceClientTest, ACancelRightAfterSayIsSentOnceAndTheSentencesLateOutputIsSkipped) {
  // The first say gets no answer; the second is answered by the first one's late audio first.
  gateway->push({std::nullopt, on_say([](std::uint64_t id) {
                   if (id == 1) return std::vector<Reply>{};
                   // The late frame carries two default samples and is marked last, so taking it
                   // for the second sentence would give the wrong audio and end it early.
                   return std::vector{frame(1, 0, true), end(1), frame(id, 0, true, {5}), end(id)};
                 })});
  const auto caller = std::this_thread::get_id();
  std::vector<std::thread::id> asked_on;
  // The check says yes the first time it is asked, just after the say went out and before any
  // audio.
  const auto outcome = speak("Stop me.", "en", kAlto, [&] {
    asked_on.push_back(std::this_thread::get_id());
    return true;
  });
  EXPECT_TRUE(std::holds_alternative<Cancelled>(outcome));
  // One entry, on the calling thread: the check is not repeated once it has cancelled, and it may
  // use the caller's data without locking.
  EXPECT_EQ(asked_on, std::vector<std::thread::id>{caller});
  ASSERT_TRUE(eventually([&] { return received("cancel").size() == 1; }));
  EXPECT_EQ(received("cancel")[0].text, R"({"t":"cancel","id":1})");
  EXPECT_NE(state->connection, nullptr);

  // Just the single sample 5 comes through, on the same connection, so the cancelled sentence did
  // no harm to the stream.
  EXPECT_EQ(spoken_of(speak("Next.")).samples, (std::vector<float>{5 / 32768.0F}));
  EXPECT_EQ(gateway->connections(), 1u);
  EXPECT_EQ(received("cancel").size(), 1u);
}

TEST_F(CloudVoiceClientTest, TheCheckIsAskedAtEveryTickUntilItCancels) {
  // One frame that is not the last, then silence, so that nothing but the check can end the
  // sentence this early.
  gateway->push({std::nullopt, on_say([](std::uint64_t id) { return std::vector{frame(id, 0, false)}; })});
  int asked = 0;
  // The first asks follow the say and the frame, the others come with the 40 ms ticks. Ten asks
  // stay far below the 5 s after which silent audio counts as stalled.
  const auto outcome = speak_while_time_runs("Long one.", [&] { return ++asked == 10; });
  EXPECT_TRUE(std::holds_alternative<Cancelled>(outcome));
  EXPECT_EQ(asked, 10);
  EXPECT_NE(state->connection, nullptr);
  ASSERT_TRUE(eventually([&] { return received("cancel").size() == 1; }));
}

TEST_F(CloudVoiceClientTest, NoAudioByTheDeadlineCancelsAndKeepsTheConnectionWhileAStallDropsIt) {
  // One connection serves all three sentences, told apart by id: 1 is answered in full, 2 gets a
  // start but no audio, 3 gets one frame and then nothing.
  gateway->push({std::nullopt, on_say([](std::uint64_t id) {
                   if (id == 1) return dv::default_answer(R"({"t":"say","id":1,"text":"a","lang":"en","voice":"devcloud-alto"})");
                   if (id == 2) return std::vector<Reply>{Reply::message(dv::start(id))};
                   return std::vector{frame(id, 0, false)};
                 })});
  spoken_of(speak("a"));  // connected before the clock runs
  // 2000 + 40 x 120 = 6800 ms.
  const std::string text(40, 'a');  // 6.8 s
  Ms began = time->monotonic();
  const NotSpoken late = missed_of(speak_while_time_runs(text));
  EXPECT_EQ(late.reason, "no audio by the deadline");
  EXPECT_EQ(late.rest, 60s);
  EXPECT_GE(time->monotonic() - began, 6800ms);
  // The clock moves in steps of 40 ms, so the client may notice the deadline a little late. The
  // window leaves room for two extra ticks.
  EXPECT_LT(time->monotonic() - began, 6900ms);
  // A sentence without audio is cancelled at the node and the connection stays usable; the cancel
  // names id 2.
  EXPECT_NE(state->connection, nullptr);
  ASSERT_TRUE(eventually([&] { return received("cancel").size() == 1; }));
  EXPECT_EQ(received("cancel")[0].text, R"({"t":"cancel","id":2})");

  // The clock runs once the first frame is in (the check is asked after "say" and after it).
  std::atomic<int> asked{0};
  // A plain variable is enough: the check writes it on the calling thread, which reads it only
  // after the sentence has ended. The counter is atomic because the helper thread reads it too.
  Ms first_frame{0};
  const NotSpoken stalled = missed_of(speak_while_time_runs(
      text,
      [&] {
        if (++asked == 2) first_frame = time->monotonic();
        return false;
      },
      [&] { return asked >= 2; }));
  EXPECT_EQ(stalled.reason, "audio stalled");
  EXPECT_EQ(stalled.rest, 30s);
  // Strictly more than 5 s: 125 ticks make exactly 5000 ms, which is not yet a stall, and the next
  // tick makes 5040.
  EXPECT_GT(time->monotonic() - first_frame, 5000ms);
  EXPECT_LT(time->monotonic() - first_frame, 5100ms);
  EXPECT_EQ(state->connection, nullptr);
  // Still just the cancel for id 2. The stalled sentence sends none, as its connection is dropped.
  EXPECT_EQ(received("cancel").size(), 1u);
}

TEST_F(CloudVoiceClientTest, AMissIsLoggedWithItsRestAndOnlyARestMovesRestUntil) {
  testing::CapturedLog log(log::Level::info);
  gateway->push({std::nullopt, on_say([](std::uint64_t id) { return std::vector{end(id, "busy", {}, 90)}; })});
  // Moves away from zero, so that a rest stored as a bare length of 90 s would differ from the
  // expected moment of 1090 s.
  time->advance(1000s);
  missed_of(speak("Hi.", "de"));
  ASSERT_TRUE(state->rest_until.has_value());
  EXPECT_EQ(*state->rest_until, Ms(1000s + 90s));
  EXPECT_TRUE(log.contains("[TTS] cloud voice: de sentence not spoken (busy); resting 90 s"));

  time->advance(5s);
  missed_of(speak("Hi.", "de", "No"));
  // The clock now stands at 1005 s. A miss with a rest of 0 must leave the earlier end at 1090 s
  // alone instead of pulling it forward to the present.
  EXPECT_EQ(*state->rest_until, Ms(1000s + 90s));
  EXPECT_TRUE(log.contains("[TTS] cloud voice: de sentence not spoken (not a preset name); resting 0 s"));

  gateway->push({std::nullopt, {}});
  fresh_state();
  // Counted after the state was replaced, so that lines from the earlier misses do not enter the
  // sum. A spoken sentence adds no line of its own at this level.
  const auto before = log.snapshot().size();
  spoken_of(speak("Hi."));
  EXPECT_EQ(log.snapshot().size(), before + 1);  // only the connect line
  EXPECT_FALSE(state->rest_until.has_value());
}

// Signed out, so that no attempt leaves this machine: the connect fails before any traffic.
TEST_F(CloudVoiceClientTest, TheVoiceUrlIsComputedOnFirstUseAndKeptWithoutAGatewayNothingIsTried) {
  auth::clear_service_token_providers();
  host::detail::reset_for_tests();
  const SdkEndpoints& production = SdkEndpoints::production();
  ASSERT_FALSE(host::set_endpoint_override(production));
  // Removes the address that fresh_state() filled in, so the client has to work it out from the
  // endpoints.
  state->voice_url.reset();
  EXPECT_EQ(missed_of(speak("Hi.")).reason, "not signed in");
  // The address is stored although the attempt failed, so a failed sign-in does not undo it.
  ASSERT_TRUE(state->voice_url.has_value());
  EXPECT_EQ(state->voice_url, voice_url_for(production.asr_gateway));
  // A later endpoint set without a gateway does not change this state's address.
  ASSERT_FALSE(host::set_endpoint_override(SdkEndpoints::for_api_base(cloud->base_url())));
  EXPECT_EQ(missed_of(speak("Hi.")).reason, "not signed in");
  EXPECT_EQ(state->voice_url, voice_url_for(production.asr_gateway));

  // The new state has no address once it is reset, and the endpoints now in force have no gateway
  // to take one from.
  fresh_state();
  state->voice_url.reset();
  const NotSpoken missed = missed_of(speak("Hi."));
  EXPECT_EQ(missed.reason, "no gateway");
  EXPECT_EQ(missed.rest, 600s);
  // Finding no gateway leaves the address unset, so the absence is not stored as if it were an
  // address.
  EXPECT_EQ(state->voice_url, std::nullopt);
  EXPECT_EQ(cloud->server().requests().size(), 0u);
  // The override is shared by the whole process and would otherwise carry over into later tests.
  host::detail::reset_for_tests();
}

// The run's own condition reads the endpoints at every call and waits out a rest on the state's clock.
TEST_F(CloudVoiceClientTest, TheRunTriesTheCloudOnlyWithAGatewayAndNoRestRunning) {
  host::detail::reset_for_tests();
  ASSERT_FALSE(host::set_endpoint_override(SdkEndpoints::production()));
  EXPECT_TRUE(may_try(*state));
  time->advance(100s);
  // The rest is a moment on the state's clock, here 100 + 30 = 130 s.
  state->rest_until = time->monotonic() + 30s;
  EXPECT_FALSE(may_try(*state));
  time->advance(29s);
  EXPECT_FALSE(may_try(*state));
  time->advance(1s);
  // At 129 s the answer was still no. At exactly 130 s the rest is over, so the end moment itself
  // already allows a try.
  EXPECT_TRUE(may_try(*state));
  ASSERT_FALSE(host::set_endpoint_override(SdkEndpoints::for_api_base(cloud->base_url())));
  EXPECT_FALSE(may_try(*state));  // although this state keeps its address
  host::detail::reset_for_tests();
}

// Opening ahead of the first sentence: a failure sets no rest, holds a nudge to open ahead for the
// rest it gave (not an opening asked for) and is logged once while its reason stays; an open
// connection is kept and the sentence goes on it; one idle too long is replaced ahead; nothing is
// tried while a rest runs.
TEST_F(CloudVoiceClientTest, OpeningAheadKeepsOneConnectionSetsNoRestAndLogsARepeatedFailureOnce) {
  testing::CapturedLog log(log::Level::info);
  host::detail::reset_for_tests();
  // These endpoints provide the gateway that opening ahead requires. The connections still go to
  // the devcloud, because the state already holds that address.
  ASSERT_FALSE(host::set_endpoint_override(SdkEndpoints::production()));
  devcloud::Response busy;
  busy.status = 503;
  busy.headers = {{"Retry-After", "7"}};
  gateway->push(dgw::ConnectionScript{busy, {}});
  gateway->push(dgw::ConnectionScript{busy, {}});
  // A nudge alone, before any opening was asked for or any sentence went to the node, opens nothing.
  EXPECT_EQ(open_ahead(*state, Ahead::nudge), "not asked for");
  EXPECT_EQ(cloud->server().requests().size(), 0u);
  EXPECT_EQ(open_ahead(*state), "gateway answered 503");
  // A failure to open ahead must not keep the first real sentence from trying the cloud.
  EXPECT_FALSE(state->rest_until.has_value());
  EXPECT_EQ(state->connection, nullptr);
  time->advance(6s);
  // Six of the seven seconds have passed. The nudge is turned away with the old reason and causes
  // no second request.
  EXPECT_EQ(open_ahead(*state, Ahead::nudge), "held after: gateway answered 503");
  EXPECT_EQ(gateway->refusals(), 1u);
  time->advance(1s);
  // At seven seconds the hold has ended, so the nudge tries again, meets the second scripted
  // refusal and starts a new hold.
  EXPECT_EQ(open_ahead(*state, Ahead::nudge), "gateway answered 503");
  EXPECT_EQ(gateway->refusals(), 2u);
  // The new hold has only just begun, yet a direct request goes through. Both refusals are used
  // up, so the connection opens.
  EXPECT_EQ(open_ahead(*state), std::nullopt) << "asked for, it does not wait for the hold";
  EXPECT_EQ(gateway->refusals(), 2u);
  const auto said = [&](std::string_view part) {
    const auto lines = log.snapshot();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  // Two attempts failed with the same reason, but only the first was logged.
  EXPECT_EQ(said("[TTS] cloud voice: not connected ahead of the first sentence (gateway answered 503)"), 1);

  // With a connection open and fresh, asking again succeeds without another upgrade or hello.
  EXPECT_EQ(open_ahead(*state), std::nullopt);
  EXPECT_EQ(open_ahead(*state), std::nullopt);
  EXPECT_NE(state->connection, nullptr);
  EXPECT_EQ(gateway->connections(), 1u);
  EXPECT_EQ(received("hello").size(), 1u);
  spoken_of(speak("Hi."));
  ASSERT_EQ(received("say").size(), 1u);
  // Accepted connections are numbered apart from refusals, so the first one that opened is number
  // 1.
  EXPECT_EQ(received("say")[0].connection, 1u);

  // One second past the 45 s idle limit, so the replacement happens here and the next sentence
  // finds connection 2 ready.
  time->advance(46s);
  EXPECT_EQ(open_ahead(*state), std::nullopt);
  EXPECT_EQ(gateway->connections(), 2u);
  spoken_of(speak("Again."));
  EXPECT_EQ(received("say").back().connection, 2u);

  state->rest_until = time->monotonic() + 30s;
  // Dropping the connection leaves the rest as the reason for turning the request away, rather
  // than an open connection answering it.
  state->connection.reset();
  EXPECT_TRUE(open_ahead(*state).has_value());
  EXPECT_EQ(gateway->connections(), 2u);
  EXPECT_EQ(cloud->server().requests().size(), 4u) << "two refused upgrades, two accepted";
  host::detail::reset_for_tests();
}

TEST_F(CloudVoiceClientTest, ATextTheWriterRefusesIsNotSentAndKeepsTheConnection) {
  spoken_of(speak("Warm up."));
  // The byte 0xff cannot occur in UTF-8, so the text cannot be written as JSON. It fails before
  // anything is sent, which is why the connection stays in step and no rest follows.
  const NotSpoken missed = missed_of(speak("bad \xff text"));
  EXPECT_TRUE(missed.reason.starts_with("send: ")) << missed.reason;
  EXPECT_EQ(missed.rest, 0s);
  EXPECT_NE(state->connection, nullptr);
  spoken_of(speak("Fine."));
  EXPECT_EQ(gateway->connections(), 1u);
}

}  // namespace
}  // namespace kavrel::tts::cloud_voice
