// The cloud voice's wire: its address, every message read and written, and the
// binary audio frame.
#include "engine/tts/cloud_voice/protocol.h"

#include <string>

#include <gtest/gtest.h>

#include "core/endpoints/detail/testing.h"
#include "core/endpoints/endpoints.h"
#include "devcloud/voice_gateway.h"

namespace kavrel::tts::cloud_voice {
namespace {

TEST(CloudVoiceUrl, IsTheSpeechGatewayWithItsStreamTailReplaced) {
  struct Case {
    std::string speech;
    std::optional<std::string> voice;
  };
  // White space around the address is dropped, the wide space U+3000 included. What remains must
  // end in exactly "/v1/stream" with at least one character before it; that front part is kept as
  // it is and not checked to be a URL, as "x" shows. A query or a trailing slash gives no voice
  // address.
  const Case cases[] = {
      {"wss://asr.example.test/v1/stream", "wss://asr.example.test/v1/voice"},
      {"  wss://asr.example.test/v1/stream \t", "wss://asr.example.test/v1/voice"},
      {"\u3000ws://127.0.0.1:4100/base/v1/stream\n", "ws://127.0.0.1:4100/base/v1/voice"},
      {"x/v1/stream", "x/v1/voice"},
      {"/v1/stream", std::nullopt},
      {" /v1/stream ", std::nullopt},
      {"wss://asr.example.test/v1/stream?x=1", std::nullopt},
      {"wss://asr.example.test/v1/stream/", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(voice_url_for(c.speech), c.voice) << c.speech;
}

TEST(CloudVoiceUrl, FollowsTheCurrentEndpointSet) {
  // The override is state shared by the whole process, so it is cleared both before and after;
  // otherwise this test and later ones would depend on the order they run in.
  host::detail::reset_for_tests();
  const SdkEndpoints& production = SdkEndpoints::production();
  ASSERT_FALSE(host::set_endpoint_override(production));
  EXPECT_EQ(voice_url(), voice_url_for(production.asr_gateway));
  // The comparison above would also hold if both sides were empty, so the address is required to
  // exist.
  ASSERT_TRUE(voice_url().has_value());
  EXPECT_TRUE(voice_url()->ends_with("/v1/voice"));
  ASSERT_FALSE(host::set_endpoint_override(SdkEndpoints::for_api_base("http://127.0.0.1:4100")));
  // This endpoint set has no voice address, and the result must be empty rather than the
  // production address read a moment ago.
  EXPECT_EQ(voice_url(), std::nullopt);
  host::detail::reset_for_tests();
}

TEST(CloudVoiceClientMsg, IsWrittenTagFirstInItsFixedKeyOrder) {
  struct Case {
    VoiceClientMsg message;
    std::string text;
  };
  // The texts are compared whole, so a changed key order fails. An empty lease is still written,
  // while an absent seed leaves its key out instead of writing null. The largest 64-bit id must
  // keep all its digits; passed through a double it would become 18446744073709551616.
  const Case cases[] = {
      {Hello{"", "0.1.11"}, R"({"t":"hello","lease":"","client":"0.1.11"})"},
      {Say{7, "Hi \"there\"", "en", "nova", 42U},
       R"({"t":"say","id":7,"text":"Hi \"there\"","lang":"en","voice":"nova","seed":42})"},
      {Say{18446744073709551615ULL, "x", "de", "v", std::nullopt},
       R"({"t":"say","id":18446744073709551615,"text":"x","lang":"de","voice":"v"})"},
      {Cancel{3}, R"({"t":"cancel","id":3})"},
      {Flush{}, R"({"t":"flush"})"},
      {Ping{99}, R"({"t":"ping","ts":99})"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode(c.message), c.text) << c.text;
  // The byte 0xFF never occurs in valid UTF-8, so the message has no JSON form and encode returns
  // nothing.
  EXPECT_FALSE(encode(Say{1, "\xff", "en", "v", 1U}).has_value());
}

// Carries a key the reader does not know, "x" inside "audio", which must be skipped. Other tests
// cut or replace exact pieces of this text, so a change in its spelling has to be made there too.
constexpr std::string_view kReady =
    R"({"t":"ready","node":"n1","region":"eu","lease_exp":5,"proto":"kvoice/1","features":["a"],)"
    R"("langs":["en","de"],"voices":["nova"],"audio":{"rate":24000,"format":"pcm_s16le","frame_samples":480,"x":1},)"
    R"("max_text_chars":400,"max_inflight":2,"cap":{"per_weight":4,"base":80.5,"min":150,"max":900}})";

TEST(CloudVoiceServerMsg, ReadsAReadyWithItsNestedRecords) {
  auto message = VoiceServerMsg::deserialize(kReady);
  ASSERT_TRUE(message) << message.error().text();
  const auto& ready = std::get<Ready>(message->value);
  EXPECT_EQ(ready.node, "n1");
  EXPECT_EQ(ready.features, std::vector<std::string>{"a"});
  EXPECT_EQ(ready.langs, (std::vector<std::string>{"en", "de"}));
  EXPECT_EQ(ready.voices, std::vector<std::string>{"nova"});
  EXPECT_EQ(ready.audio.rate, 24000U);
  EXPECT_EQ(ready.audio.format, "pcm_s16le");
  EXPECT_EQ(ready.max_inflight, 2U);
  EXPECT_EQ(ready.cap, (FrameCap{4.0F, 80.5F, 150, 900}));
  // The cap differs from the device's own, so a reader that ignored the field and kept a default
  // would be noticed.
  EXPECT_NE(ready.cap, kDeviceFrameCap);
}

// Removes the first occurrence of `part`, which must be present: otherwise find gives npos and
// erase throws. The caller includes one neighbouring comma in `part` so that the rest stays valid
// JSON.
std::string without(std::string_view text, std::string_view part) {
  std::string out(text);
  out.erase(out.find(part), part.size());
  return out;
}

TEST(CloudVoiceServerMsg, ReadsEachKindWithItsOptionalFields) {
  // No "features": an empty list.
  auto ready = VoiceServerMsg::deserialize(without(kReady, R"("features":["a"],)"));
  ASSERT_TRUE(ready) << ready.error().text();
  EXPECT_TRUE(std::get<Ready>(ready->value).features.empty());

  // The tag may stand anywhere in the object, and the "t" nested in the unknown "extra" must not
  // be taken for it.
  auto pong = VoiceServerMsg::deserialize(R"({"ts":1,"extra":[1,{"t":2}],"t":"pong","node_ts":2})");
  ASSERT_TRUE(pong) << pong.error().text();
  EXPECT_EQ(std::get<Pong>(pong->value).node_ts, 2U);

  // White space around the object is allowed, and an unknown key in "ms" is skipped. A null "code"
  // and a missing "retry_after_s" both read as nullopt.
  auto end = VoiceServerMsg::deserialize(
      " {\"t\":\"end\",\"id\":4,\"reason\":\"refused\",\"code\":null,\"audio_ms\":0,\"frames\":0,\"chunks\":0,"
      "\"ms\":{\"queue\":1,\"synth\":2,\"total\":3,\"other\":4}}\r\n\t ");
  ASSERT_TRUE(end) << end.error().text();
  const auto& e = std::get<End>(end->value);
  EXPECT_EQ(e.reason, VoiceEndReason::Refused);
  EXPECT_EQ(e.code, std::nullopt);
  EXPECT_EQ(e.retry_after_s, std::nullopt);
  EXPECT_EQ(e.ms.synth, 2U);

  auto busy = VoiceServerMsg::deserialize(
      R"({"t":"end","id":4,"reason":"busy","code":"full","audio_ms":0,"frames":0,"chunks":0,)"
      R"("ms":{"queue":0,"synth":0,"total":0},"retry_after_s":9})");
  ASSERT_TRUE(busy) << busy.error().text();
  EXPECT_EQ(std::get<End>(busy->value).code, "full");
  EXPECT_EQ(std::get<End>(busy->value).retry_after_s, 9U);

  struct Tagged {
    // The expected `index` is the alternative's position in the message variant, so reordering
    // that variant means changing these numbers.
    std::string text;
    std::size_t index;
  };
  const Tagged tagged[] = {
      {R"({"t":"start","id":1,"queue_ms":5})", 1},
      {R"({"t":"drain","reason":"update","retry_after_s":30})", 3},
      {R"({"t":"error","code":"auth","message":"no"})", 4},
  };
  for (const Tagged& t : tagged) {
    auto read = VoiceServerMsg::deserialize(t.text);
    ASSERT_TRUE(read) << t.text << ": " << read.error().text();
    EXPECT_EQ(read->value.index(), t.index) << t.text;
  }
}

TEST(CloudVoiceServerMsg, RefusesBadFrames) {
  // A valid rest of an "end", so that the cases using it fail only for the one value they get
  // wrong.
  const std::string end_tail = R"(,"audio_ms":0,"frames":0,"chunks":0,"ms":{"queue":0,"synth":0,"total":0}})";
  // Each entry departs from a readable message, mostly in one place. The "pong" repeats its tag
  // after all its fields, so the reader must go on checking up to the closing brace. The last
  // three take a required field from the top level, from "audio" and from "cap".
  const std::string bad[] = {
      R"({"id":1,"queue_ms":5})",                            // no tag
      R"({"t":"start","t":"start","id":1,"queue_ms":5})",    // a second tag
      R"({"t":"tokens","id":1})",                            // unknown tag
      R"({"t":"Ready"})",                                    // tags are lower-case
      R"({"t":"start","id":1})",                             // missing field
      R"({"t":"start","id":1,"id":2,"queue_ms":5})",         // field given twice
      R"({"t":"start","id":"1","queue_ms":5})",              // wrong type
      R"({"t":"start","id":-1,"queue_ms":5})",               // negative
      R"({"t":"start","id":1,"queue_ms":4294967296})",       // above 32 bits
      R"({"t":"start","id":18446744073709551616,"queue_ms":5})",  // above 64 bits
      R"({"t":"start","id":1.5,"queue_ms":5})",              // not an integer
      R"({"t":"start","id":1,"queue_ms":5} x)",              // text after the object
      R"({"t":"start","id":1,"queue_ms":5}{})",              // a second object
      R"({"t":"start","id":1,"queue_ms":5)",                 // cut short
      R"({"t":"end","id":1,"reason":"stopped")" + end_tail,  // unknown reason
      R"({"t":"end","id":1,"reason":"done","retry_after_s":"3")" + end_tail,
      R"({"t":"pong","ts":1,"node_ts":2,"t":"pong"})",
      "[]",
      R"(["start",1,5])",  // the array form of a record is no object
      "",
      without(kReady, R"("langs":["en","de"],)"),
      without(kReady, R"(,"frame_samples":480)"),
      without(kReady, R"(,"max":900)"),
  };
  for (const std::string& text : bad) EXPECT_FALSE(VoiceServerMsg::deserialize(text).has_value()) << text;
  // "features" may be absent but not null.
  std::string null_features(kReady);
  // The 5 is the length of ["a"], so the key stays and only its value becomes null.
  null_features.replace(null_features.find(R"(["a"])"), 5, "null");
  EXPECT_FALSE(VoiceServerMsg::deserialize(null_features).has_value());
}

TEST(CloudVoiceServerMsg, AFrameThatIsNoObjectIsRefusedAtItsFirstByte) {
  struct Case {
    std::string text;
    std::string message;
    std::size_t line;
    std::size_t column;
  };
  const Case cases[] = {
      {"[]", "invalid type: expected an object", 1, 1},
      {" \r\n\t[\"start\",1,5]", "invalid type: expected an object", 2, 2},
      {R"("ready")", "invalid type: expected an object", 1, 1},
      {"  x", "invalid type: expected an object", 1, 3},  // not even a JSON value
      {"", "EOF while parsing a value", 1, 1},
      {" \n ", "EOF while parsing a value", 2, 2},
  };
  for (const Case& c : cases) {
    auto read = VoiceServerMsg::deserialize(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().message, c.message) << c.text;
    EXPECT_EQ(read.error().line, c.line) << c.text;
    EXPECT_EQ(read.error().column, c.column) << c.text;
  }
}

}  // namespace
}  // namespace kavrel::tts::cloud_voice

namespace kavrel::wire {
namespace {

// The devcloud's frame with its first four bytes replaced and `cut` bytes taken off the end.
std::string frame_bytes(unsigned version, unsigned flags, std::uint32_t seq, std::uint64_t id,
                        std::vector<std::int16_t> samples, std::size_t cut = 0) {
  // The frame is built with the last mark off; `flags` then replaces that byte whole. `cut` must
  // not exceed the frame's size, or the subtraction wraps around.
  std::string out = devcloud::voice_gateway::audio_frame(id, seq, false, samples);
  out[0] = static_cast<char>(version);
  out[1] = static_cast<char>(flags);
  // Bytes 2 and 3 get arbitrary non-zero values. Frames carrying them must still decode, so the
  // decoder may not insist on zeros there.
  out[2] = '\xAA';
  out[3] = '\xBB';
  out.resize(out.size() - cut);
  return out;
}

TEST(VoiceFrame, DecodesTheHeaderAndSamples) {
  // Every byte of the id and of the sequence number is different, so a wrong byte order or offset
  // shows. Samples are divided by 32768, so -32768 becomes -1 and 32767 stays just below 1; these
  // values are exact in float, which allows plain equality.
  auto frame = decode_voice_frame(frame_bytes(1, 0xFF, 0x01020304, 0x1122334455667788ULL, {-32768, 32767, 0, 1}));
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(frame->id, 0x1122334455667788ULL);
  EXPECT_EQ(frame->seq, 0x01020304U);
  EXPECT_TRUE(frame->last);
  EXPECT_EQ(frame->samples, (std::vector<float>{-1.0F, 32767.0F / 32768.0F, 0.0F, 1.0F / 32768.0F}));

  auto empty = decode_voice_frame(frame_bytes(1, 0xFE, 0, 9, {}));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_FALSE(empty->last);  // only bit 0 marks the last frame
  EXPECT_TRUE(empty->samples.empty());
}

TEST(VoiceFrame, RefusesMalformedFrames) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  // The order of the checks is part of the contract: length first, then version. Version 255 with
  // a byte missing is therefore reported as too short. One sample less one byte leaves half a
  // sample after a full header, which is the payload error.
  const Case cases[] = {
      {"", "audio frame shorter than its header"},
      {frame_bytes(1, 0, 0, 0, {}, 1), "audio frame shorter than its header"},
      {frame_bytes(1, 0, 0, 0, {5}, 1), "audio frame payload is not whole s16 samples"},
      {frame_bytes(2, 0, 0, 0, {}), "audio frame version 2"},
      {frame_bytes(0, 0, 0, 0, {5}), "audio frame version 0"},
      {frame_bytes(255, 0, 0, 0, {}, 1), "audio frame shorter than its header"},
  };
  for (const Case& c : cases) {
    auto frame = decode_voice_frame(c.bytes);
    ASSERT_FALSE(frame.has_value()) << c.error;
    EXPECT_EQ(frame.error(), c.error);
  }
}

}  // namespace
}  // namespace kavrel::wire
