// The devcloud's cloud voice on 127.0.0.1, spoken to over a real WebSocket and
// read with the engine's own wire: "ready", a sentence's frames and "end", and the
// refusals.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/runtime.h"
#include "devcloud/voice_gateway.h"
#include "network/ws/transport.h"
#include "engine/tts/cloud_voice/protocol.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace kavrel::tts::cloud_voice {
namespace {

namespace dv = devcloud::voice_gateway;
using network::ws::Frame;

// What one connection saw: the upgrade's outcome and every frame up to the wanted count.
struct Seen {
  // On a failed open this holds the error text and `frames` stays empty. A default-made Seen
  // counts as opened, because a default std::expected<void> is a success, so a test that wants
  // frames has to check `frames` as well.
  std::expected<void, std::string> opened;
  std::optional<network::ws::UpgradeRefusal> refusal;
  std::vector<Frame> frames;
};

// Starts a runtime and a server for each test. A fatal failure in SetUp keeps the test body from
// running, which is why talk() can use both members unchecked. Members are destroyed in reverse
// order, so `cloud_` goes before `runtime_`.
class DevcloudVoice : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = runtime::Runtime::create();
    ASSERT_TRUE(rt);
    runtime_ = std::move(*rt);
    auto dc = devcloud::testing::start_devcloud();
    ASSERT_TRUE(dc) << dc.error();
    cloud_.emplace(std::move(*dc));
  }

  // Opens the voice route (of the stand-in on `port`, this fixture's own by default), sends
  // `messages` in order and reads until `until` says it has enough (or the connection ends).
  Seen talk(std::vector<std::string> messages, std::function<bool(const std::vector<Frame>&)> until,
            std::optional<std::string> token = "tok-voice-7", std::uint16_t port = 0) {
    network::ws::HandshakeTarget target;
    target.host = "127.0.0.1";
    target.port = port != 0 ? port : cloud_->port();
    target.target = dv::kPath;
    if (token) target.headers.emplace_back("Authorization", "Bearer " + *token);
    target.headers.emplace_back("Sec-WebSocket-Protocol", std::string(kVoiceProtocol));
    auto transport = network::ws::Transport::create(runtime_->executor(), false);
    // The coroutine takes all it needs as parameters, which are kept in its own frame. Captures
    // would live in the lambda object instead and would have to outlive every suspension.
    auto task = [](std::shared_ptr<network::ws::Transport> t, network::ws::HandshakeTarget target,
                   std::vector<std::string> messages,
                   std::function<bool(const std::vector<Frame>&)> until) -> boost::asio::awaitable<Seen> {
      Seen seen;
      seen.opened = co_await t->open(std::move(target));
      if (!seen.opened) {
        seen.refusal = t->refusal();
        co_return seen;
      }
      for (auto& m : messages) {
        auto sent = co_await t->write_text(std::move(m));
        // A failed write leaves `opened` a success and `frames` empty, so the caller sees it as
        // missing frames.
        if (!sent) co_return seen;
      }
      // All messages are written before the first read, and `until` is asked before each read:
      // once it is satisfied, no further frame is waited for.
      while (!until(seen.frames)) {
        Frame f = co_await t->read();
        // Any kind other than Text and Binary ends the connection's frames. It is still stored, so
        // the last entry of `frames` may carry no message.
        const bool over = f.kind != Frame::Kind::Text && f.kind != Frame::Kind::Binary;
        seen.frames.push_back(std::move(f));
        if (over) break;
      }
      t->abort();
      co_return seen;
    };
    // The outer result tells whether the task ran at all; the connection's own outcome is inside
    // the Seen.
    auto seen = runtime_->block_on(task(transport, std::move(target), std::move(messages), std::move(until)));
    EXPECT_TRUE(seen);
    return seen ? std::move(*seen) : Seen{};
  }

  static std::string hello() { return *encode(Hello{"", "0.1.11"}); }
  // Counts text frames only, so audio frames in between do not end the reading. One spoken
  // sentence takes texts(3): "ready", "start" and "end".
  static std::function<bool(const std::vector<Frame>&)> texts(std::size_t n) {
    return [n](const std::vector<Frame>& frames) {
      return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), [](const Frame& f) {
               return f.kind == Frame::Kind::Text;
             })) >= n;
    };
  }

  std::unique_ptr<runtime::Runtime> runtime_;
  std::optional<devcloud::testing::DevcloudHandle> cloud_;
};

// The sentence's samples, checked frame by frame, and the "end" that follows them.
struct Sentence {
  std::vector<float> samples;
  std::optional<End> end;
  bool started = false;
};

// Expects the frames after "ready". Sequence numbers must run 0, 1, 2 and so on, and nothing
// binary may follow the frame marked last. A frame that does not decode is skipped without
// advancing `next_seq`, so the frame after it is reported too.
Sentence read_sentence(const std::vector<Frame>& frames, std::uint64_t id) {
  Sentence out;
  std::uint32_t next_seq = 0;
  bool last_seen = false;
  for (const Frame& f : frames) {
    if (f.kind == Frame::Kind::Binary) {
      auto frame = wire::decode_voice_frame(f.data);
      // ASSERT_TRUE needs a function that returns void, so the check is an EXPECT followed by a
      // skip.
      EXPECT_TRUE(frame) << frame.error();
      if (!frame) continue;
      EXPECT_EQ(frame->id, id);
      EXPECT_EQ(frame->seq, next_seq++);
      EXPECT_FALSE(last_seen) << "a frame after the last one";
      last_seen = frame->last;
      out.samples.insert(out.samples.end(), frame->samples.begin(), frame->samples.end());
      continue;
    }
    if (f.kind != Frame::Kind::Text) continue;
    auto message = VoiceServerMsg::deserialize(f.data);
    EXPECT_TRUE(message) << f.data;
    if (!message) continue;
    if (std::holds_alternative<Start>(message->value)) out.started = true;
    if (auto* end = std::get_if<End>(&message->value)) {
      EXPECT_EQ(end->id, id);
      // Only "done" promises a complete sentence; an "end" with another reason may come with no
      // last frame, or no audio at all.
      EXPECT_TRUE(last_seen || end->reason != VoiceEndReason::Done) << "done without a last frame";
      out.end = *end;
    }
  }
  return out;
}

// Upward zero crossings per second: the tone's pitch.
double pitch(const std::vector<float>& samples, double rate) {
  // A tone crosses upward once per cycle: 100 crossings in 12,000 samples at 24,000 samples a
  // second are 200 Hz. With no samples the result is NaN, which EXPECT_NEAR rejects.
  std::size_t crossings = 0;
  for (std::size_t i = 1; i < samples.size(); ++i)
    if (samples[i - 1] < 0 && samples[i] >= 0) ++crossings;
  return static_cast<double>(crossings) * rate / static_cast<double>(samples.size());
}

TEST_F(DevcloudVoice, AnswersHelloWithAReadyTheEngineAccepts) {
  Seen seen = talk({hello()}, texts(1));
  ASSERT_TRUE(seen.opened) << seen.opened.error();
  // Exactly one frame means that the "ready" came first, with no audio or other frame before it.
  ASSERT_EQ(seen.frames.size(), 1U);
  auto message = VoiceServerMsg::deserialize(seen.frames[0].data);
  ASSERT_TRUE(message) << message.error().text();
  const auto& ready = std::get<Ready>(message->value);
  EXPECT_EQ(ready.audio.format, "pcm_s16le");
  EXPECT_EQ(ready.audio.rate, dv::kRate);
  EXPECT_EQ(ready.voices, dv::voices());
  EXPECT_EQ(ready.langs, dv::langs());
  EXPECT_EQ(ready.cap, kDeviceFrameCap);
}

TEST_F(DevcloudVoice, SpeaksEachSentenceAsATonePitchedByItsText) {
  const std::string texts_said[] = {"Good game, well played.", "Push mid now!"};
  // If both texts had the same tone, the pitch check could not tell a voice that follows its text
  // from one that ignores it.
  ASSERT_NE(dv::tone_hz(texts_said[0]), dv::tone_hz(texts_said[1]));
  std::uint64_t id = 1;
  for (const std::string& text : texts_said) {
    Seen seen = talk({hello(), *encode(Say{id, text, "en", "devcloud-alto", 7U})}, texts(3));
    ASSERT_TRUE(seen.opened) << seen.opened.error();
    ASSERT_FALSE(seen.frames.empty());
    Sentence sentence = read_sentence(std::vector<Frame>(seen.frames.begin() + 1, seen.frames.end()), id);
    EXPECT_TRUE(sentence.started);
    ASSERT_TRUE(sentence.end);
    EXPECT_EQ(sentence.end->reason, VoiceEndReason::Done);
    // 10 ms per character.
    EXPECT_EQ(sentence.samples.size(), text.size() * dv::kRate / 100) << text;
    // Whole crossings are counted, so a short sentence gives a coarse pitch: the 13 characters of
    // the second text last 130 ms, where one crossing more or less shifts the result by about 7.7
    // Hz.
    EXPECT_NEAR(pitch(sentence.samples, dv::kRate), dv::tone_hz(text), 12.0) << text;
    ++id;
  }
}

// A stand-in started with a slower pace, in this process or as the program with "--voice-pace",
// speaks each sentence that many milliseconds per character, and says so in its "end".
TEST_F(DevcloudVoice, SpeaksAtThePaceItWasStartedWith) {
  const std::string text = "Hold the bridge.";
  devcloud::testing::DevcloudOptions in_process;
  in_process.server.voice_ms_per_point = 50;
  auto local = devcloud::testing::start_devcloud(in_process);
  ASSERT_TRUE(local) << local.error();
  devcloud::testing::DevcloudProcessOptions program;
  program.extra_args = {"--voice-pace", "70"};
  auto child = devcloud::testing::spawn_devcloud(program);
  ASSERT_TRUE(child) << child.error();
  // The two paces differ from each other and from the 10 ms of the test above, so a server that
  // ignored its option would give the wrong length. The 16 characters last 800 ms at 50 and 1,120
  // ms at 70.
  const struct {
    const char* name;
    std::uint16_t port;
    std::uint32_t ms_per_point;
  } cases[] = {{"in this process", local->port(), 50}, {"the program", child->port(), 70}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen = talk({hello(), *encode(Say{3, text, "en", "devcloud-alto", 7U})}, texts(3), "tok-voice-7", c.port);
    ASSERT_TRUE(seen.opened) << seen.opened.error();
    ASSERT_FALSE(seen.frames.empty());
    Sentence sentence = read_sentence(std::vector<Frame>(seen.frames.begin() + 1, seen.frames.end()), 3);
    ASSERT_TRUE(sentence.end);
    EXPECT_EQ(sentence.end->reason, VoiceEndReason::Done);
    EXPECT_EQ(sentence.samples.size(), text.size() * c.ms_per_point * dv::kRate / 1000);
    EXPECT_EQ(sentence.end->audio_ms, text.size() * c.ms_per_point);
    EXPECT_NEAR(pitch(sentence.samples, dv::kRate), dv::tone_hz(text), 12.0);
  }
  auto code = child->stop();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0) << child->output();
}

TEST_F(DevcloudVoice, RefusesUnknownVoicesAndBadMessagesAndUnsignedUpgrades) {
  // All three bad requests share one connection, which must outlive each refusal. Four texts are
  // expected: "ready", an "end" for 4, an "end" for 5 and an "error". The last request gives its
  // id as a string, so it cannot be read as a "say" and no "end" answers it.
  Seen seen = talk({hello(), *encode(Say{4, "hi", "en", "nobody", 1U}), *encode(Say{5, "hi", "xx", "devcloud-alto", 1U}),
                    R"({"t":"say","id":"6"})"},
                   texts(4));
  ASSERT_TRUE(seen.opened) << seen.opened.error();
  ASSERT_EQ(seen.frames.size(), 4U);
  const std::pair<std::uint64_t, const char*> refused[] = {{4, "unknown_voice"}, {5, "unknown_lang"}};
  for (std::size_t i = 0; i < 2; ++i) {
    auto message = VoiceServerMsg::deserialize(seen.frames[1 + i].data);
    ASSERT_TRUE(message) << seen.frames[1 + i].data;
    const auto& end = std::get<End>(message->value);
    EXPECT_EQ(end.id, refused[i].first);
    EXPECT_EQ(end.reason, VoiceEndReason::Refused);
    EXPECT_EQ(end.code, refused[i].second);
  }
  auto bad = VoiceServerMsg::deserialize(seen.frames[3].data);
  ASSERT_TRUE(bad);
  EXPECT_EQ(std::get<Error>(bad->value).code, "bad_request");

  // Without a token the Authorization header is left out while the subprotocol is still offered,
  // so the 401 comes from the missing sign-in alone. The refusal arrives at the upgrade, before
  // any message is sent.
  Seen unsigned_in = talk({hello()}, texts(1), std::nullopt);
  ASSERT_FALSE(unsigned_in.opened);
  ASSERT_TRUE(unsigned_in.refusal);
  EXPECT_EQ(unsigned_in.refusal->status, 401);
}

}  // namespace
}  // namespace kavrel::tts::cloud_voice
