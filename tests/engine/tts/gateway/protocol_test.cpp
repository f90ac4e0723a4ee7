// The synthesis gateway's wire: its address, the upgrade headers, the wait
// after a refused upgrade, and every message read and written.
#include "engine/tts/gateway/protocol.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/endpoints/detail/testing.h"
#include "core/endpoints/endpoints.h"

namespace kavrel::tts::gateway {
namespace {

// Checks the client side of the synthesis gateway by comparing exact strings, numbers and errors,
// without opening a connection. The tests follow a session in order: an address is derived from
// the speech gateway's, upgrade headers are built, and a refusal becomes a RetryWait. After that,
// client messages go out through encode, and server frames come in through
// TtsServerMsg::deserialize, which gives either a variant holding one message type or an error
// with text. The endpoint test changes process-wide state, so it resets that state before and
// after itself.
TEST(TtsGatewayUrl, IsTheSpeechGatewayWithItsStreamTailReplaced) {
  struct Case {
    std::string speech;
    // Nullopt means that no synthesis address can be derived, which callers must tell apart from
    // an empty string.
    std::optional<std::string> tts;
  };
  // Outer white space is trimmed first, including the non-ASCII space U+3000, and then the text
  // must end in exactly "/v1/stream" with something before it. So "x/v1/stream" passes, as the
  // scheme is not checked, while a bare "/v1/stream", a trailing slash or "/v1/streams" gives
  // nullopt.
  const Case cases[] = {
      {"wss://asr.example.test/v1/stream", "wss://asr.example.test/v1/tts"},
      {"wss://asr.example.test/v1/stream   ", "wss://asr.example.test/v1/tts"},
      {"\u3000 wss://asr.example.test/base/v1/stream\t\n", "wss://asr.example.test/base/v1/tts"},
      {"x/v1/stream", "x/v1/tts"},
      {"/v1/stream", std::nullopt},
      {"  /v1/stream  ", std::nullopt},
      {"wss://asr.example.test/v1/stream/", std::nullopt},
      {"wss://asr.example.test/v1/streams", std::nullopt},
      {"wss://asr.example.test/v1/audio", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(tts_url_for(c.speech), c.tts) << c.speech;
}

TEST(TtsGatewayUrl, FollowsTheCurrentEndpointSet) {
  // The override is shared by the whole process, so one left by an earlier test would decide the
  // results here.
  host::detail::reset_for_tests();
  const SdkEndpoints& production = SdkEndpoints::production();
  // With an empty address both sides of the comparison below would be nullopt and agree without
  // proving anything, and the dereference after it would have no value to read.
  ASSERT_FALSE(production.asr_gateway.empty());
  ASSERT_FALSE(host::set_endpoint_override(production));
  EXPECT_EQ(tts_url(), tts_url_for(production.asr_gateway));
  EXPECT_TRUE(tts_url()->ends_with("/v1/tts"));
  // A loopback API base has no speech gateway, so no synthesis gateway either.
  ASSERT_FALSE(host::set_endpoint_override(SdkEndpoints::for_api_base("http://127.0.0.1:4100")));
  // Nothing is reset between the two overrides, so this also shows that tts_url works from the set
  // in force at the call and does not keep its first answer.
  EXPECT_EQ(tts_url(), std::nullopt);
  host::detail::reset_for_tests();
}

TEST(TtsGatewayHeaders, CarryTheTokenProtocolAndVersionAndLeaveOutUnsendableValues) {
  // The comparison covers the order of the headers as well as their contents.
  EXPECT_EQ(upgrade_headers("tok", "ktts/1", "0.1.11"),
            (HeaderList{{"Authorization", "Bearer tok"}, {"Sec-WebSocket-Protocol", "ktts/1"},
                        {"X-Client-Version", "0.1.11"}}));
  // A tab and bytes from 0x80 up pass; other control bytes and DEL drop only their own header.
  EXPECT_EQ(upgrade_headers("t\tk", "ktts/1", "1.0 \xc3\xa9"),
            (HeaderList{{"Authorization", "Bearer t\tk"}, {"Sec-WebSocket-Protocol", "ktts/1"},
                        {"X-Client-Version", "1.0 \xc3\xa9"}}));
  // CR LF would end the header line early, so the whole Authorization header is left out instead
  // of being cut at the bad byte. The DEL does the same to X-Client-Version, and the subprotocol
  // header alone remains.
  EXPECT_EQ(upgrade_headers("tok\r\nX-Evil: 1", "ktts/1", "1\x7f"), (HeaderList{{"Sec-WebSocket-Protocol", "ktts/1"}}));
}

TEST(TtsGatewayRefusal, WaitsRetryAfterThenSixtySecondsFor401ThenTheDefault) {
  struct Case {
    int status;
    std::optional<std::string> retry_after;
    std::uint64_t wait;
  };
  // A usable value is decimal digits with at most one leading plus, and it must fit in 64 bits:
  // 18446744073709551615 is kept, and one more falls back. Spaces, a minus sign, an empty value
  // and the HTTP date form fall back too. The fallback is 60 for a 401 and the caller's default,
  // here 30, for the other statuses listed. A readable value wins even on a 401, and zero counts
  // as readable.
  const Case cases[] = {
      {503, "+120", 120},
      {503, "120", 120},
      {401, "7", 7},
      {401, "0", 0},
      {503, "18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {503, "18446744073709551616", 30},
      {503, "99999999999999999999999", 30},
      {503, "120 ", 30},
      {503, " 120", 30},
      {503, "-5", 30},
      {503, "+", 30},
      {503, "++5", 30},
      {503, "", 30},
      {503, "Wed, 21 Oct 2026 07:28:00 GMT", 30},
      {401, "Wed, 21 Oct 2026 07:28:00 GMT", 60},
      {401, std::nullopt, 60},
      {403, std::nullopt, 30},
      {503, std::nullopt, 30},
  };
  for (const Case& c : cases) {
    HeaderList headers{{"Content-Type", "application/json"}};
    // The name is in lower case and comes after another header, so the lookup has to search by
    // name and accept this spelling.
    if (c.retry_after) headers.emplace_back("retry-after", *c.retry_after);
    EXPECT_EQ(refusal_wait(c.status, headers, 30), RetryWait::of_seconds(c.wait))
        << c.status << " " << c.retry_after.value_or("<none>");
  }
  EXPECT_EQ(refusal_message(503), "gateway answered 503");
}

TEST(TtsGatewayRefusal, AWaitOfAnySizeSaturatesInsteadOfOverflowing) {
  using Clock = std::chrono::steady_clock;
  // This many seconds cannot be held in the clock's signed tick count, so a plain conversion or
  // addition would overflow. Both results must stop at the type's maximum instead.
  const RetryWait huge = RetryWait::of_seconds(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(huge.duration(), Clock::duration::max());
  EXPECT_EQ(huge.after(Clock::now()), Clock::time_point::max());
  // The seconds fit on their own and only the added nanoseconds overflow. With a nanosecond tick
  // the limit is 9223372036854775807, so 9223372036 s fits, but with 999999999 ns more it is
  // 9223372036999999999. A check of the seconds alone would miss this.
  const RetryWait edge{static_cast<std::uint64_t>(Clock::duration::max().count() / 1'000'000'000), 999'999'999};
  EXPECT_EQ(edge.duration(), Clock::duration::max());
  const Clock::time_point now = Clock::now();
  EXPECT_EQ(RetryWait::of_seconds(120).after(now), now + std::chrono::seconds(120));
  EXPECT_EQ((RetryWait{2, 500'000'000}.duration()), std::chrono::milliseconds(2500));
  // A default RetryWait is zero, meaning retry at once.
  EXPECT_EQ(RetryWait{}.after(now), now);
}

TEST(TtsGatewayClientMsg, IsCompactJsonWithTheTagFirstAndNoAbsentLang) {
  // An empty lease is still written as a field; only an absent optional, such as lang below, is
  // left out.
  EXPECT_EQ(encode(Hello{"", "0.1.11"}), R"({"t":"hello","lease":"","client":"0.1.11"})");
  EXPECT_EQ(encode(Say{1, "Hello there.", 42, std::nullopt}), R"({"t":"say","id":1,"text":"Hello there.","seed":42})");
  // The largest 64-bit id and 32-bit seed must come out digit for digit, which a detour through a
  // double would not give for the id. Quotes inside the text are escaped.
  EXPECT_EQ(encode(Say{18446744073709551615ull, "\"x\"", 4294967295u, "en"}),
            R"({"t":"say","id":18446744073709551615,"text":"\"x\"","seed":4294967295,"lang":"en"})");
  EXPECT_EQ(encode(Cancel{7}), R"({"t":"cancel","id":7})");
  EXPECT_EQ(encode(Ping{5}), R"({"t":"ping","ts":5})");
  // The byte 0xff cannot occur in UTF-8, so the text has no valid JSON form and encode gives no
  // value instead of a damaged message.
  EXPECT_FALSE(encode(Say{1, "\xff", 0, std::nullopt}).has_value());
}

TEST(TtsGatewayServerMsg, ReadsEveryMessageWithItsDefaults) {
  // The unknown feature "x" is kept from causing an error, so a node can announce features this
  // client does not know.
  auto ready = TtsServerMsg::deserialize(
      R"({"t":"ready","node":"n1","region":"eu","lease_exp":9,"max_text_chars":400,"features":["anchor","x"]})");
  ASSERT_TRUE(ready.has_value()) << ready.error().text();
  ASSERT_TRUE(std::holds_alternative<Ready>(ready->value));
  EXPECT_EQ(std::get<Ready>(ready->value).node, "n1");
  EXPECT_TRUE(std::get<Ready>(ready->value).anchors());

  // The tag comes last here, so the reader cannot count on seeing "t" before the fields that
  // depend on it. The absent features list reads as empty.
  auto bare = TtsServerMsg::deserialize(R"({"node":"n2","region":"eu","lease_exp":1,"max_text_chars":2,"t":"ready"})");
  ASSERT_TRUE(bare.has_value()) << bare.error().text();
  EXPECT_TRUE(std::get<Ready>(bare->value).features.empty());
  EXPECT_FALSE(std::get<Ready>(bare->value).anchors());
  // A feature matches by its whole name and exact case, so neither "anchored" nor "Anchor" turns
  // anchors() on.
  auto near = TtsServerMsg::deserialize(
      R"({"t":"ready","node":"n","region":"r","lease_exp":1,"max_text_chars":2,"features":["anchored","Anchor"]})");
  ASSERT_TRUE(near.has_value());
  EXPECT_FALSE(std::get<Ready>(near->value).anchors());

  // White space around the frame is accepted. Token values are checked only for fitting a signed
  // 32-bit integer, so -1 gets through and any narrower range is left to the code that uses them.
  auto tokens = TtsServerMsg::deserialize(R"( {"t":"tokens","id":3,"tokens":[0,6560,6561,-1,2147483647]} )");
  ASSERT_TRUE(tokens.has_value()) << tokens.error().text();
  EXPECT_EQ(std::get<Tokens>(tokens->value).tokens, (std::vector<std::int32_t>{0, 6560, 6561, -1, 2147483647}));

  // The optional "anchored" flag is absent and must read as false; the frame after it differs only
  // by carrying the flag.
  auto done = TtsServerMsg::deserialize(
      R"({"t":"done","id":3,"n":5,"text_tokens":4,"ms":{"queue":7,"first":8,"total":9}})");
  ASSERT_TRUE(done.has_value()) << done.error().text();
  const Done& d = std::get<Done>(done->value);
  EXPECT_EQ(d.text_tokens, 4u);
  EXPECT_EQ(d.ms.queue, 7u);
  EXPECT_EQ(d.ms.total, 9u);
  EXPECT_FALSE(d.anchored);
  auto anchored = TtsServerMsg::deserialize(
      R"({"t":"done","id":3,"n":5,"text_tokens":4,"ms":{"queue":7,"first":8,"total":9},"anchored":true})");
  ASSERT_TRUE(anchored.has_value());
  EXPECT_TRUE(std::get<Done>(anchored->value).anchored);

  auto dropped = TtsServerMsg::deserialize(R"({"t":"dropped","id":2,"reason":"busy"})");
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(std::get<Dropped>(dropped->value).reason, "busy");
  auto drain = TtsServerMsg::deserialize(R"({"t":"drain","reason":"deploy","reconnect_after_ms":500})");
  ASSERT_TRUE(drain.has_value());
  EXPECT_EQ(std::get<Drain>(drain->value).reconnect_after_ms, 500u);
  auto error = TtsServerMsg::deserialize(R"({"t":"error","code":"overloaded","message":"try later"})");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(std::get<Error>(error->value).code, "overloaded");
  // An unknown field is skipped together with its nested value.
  auto pong = TtsServerMsg::deserialize(R"({"t":"pong","ts":1,"node_ts":2,"extra":{"a":[1]}})");
  ASSERT_TRUE(pong.has_value()) << pong.error().text();
  EXPECT_EQ(std::get<Pong>(pong->value).node_ts, 2u);
}

TEST(TtsGatewayServerMsg, RefusesMalformedFramesWithTheReadersMessage) {
  struct Case {
    const char* text;
    const char* message;  // a part of the reader's message
  };
  // The number rows sit one past the limit: 2147483648 is 2^31 and 4294967296 is 2^32. A repeated
  // field is refused rather than letting the last one win, and a second object after the first is
  // refused as trailing text.
  const Case cases[] = {
      {R"({"t":"done","id":3})", "missing field `n`"},
      {R"({"t":"done","id":3,"n":5,"text_tokens":4,"ms":{"queue":7,"first":8}})", "missing field `total`"},
      {R"({"t":"hello","lease":"","client":"x"})",
       "unknown variant `hello`, expected one of `ready`, `tokens`, `done`, `dropped`, `drain`, `error`, `pong`"},
      {R"({"t":"pong","ts":1,"node_ts":2}{"t":"pong","ts":1,"node_ts":2})", "trailing"},
      {R"({"t":"tokens","id":1,"tokens":[2147483648]})", "expected i32"},
      {R"({"t":"tokens","id":-1,"tokens":[]})", "expected u64"},
      {R"({"t":"done","id":3,"n":5,"text_tokens":4,"ms":{"queue":4294967296,"first":8,"total":9}})", "expected u32"},
      {R"({"t":"dropped","id":2,"reason":5})", "expected a string"},
      {R"({"t":"dropped","id":2,"id":3,"reason":"busy"})", "duplicate field `id`"},
      {R"({"id":2,"reason":"busy"})", "missing field `t`"},
      {R"([1,2])", ""},
      {R"("ready")", ""},
      {"", ""},
      {R"({"t":"pong","ts":1,"node_ts":2)", ""},
  };
  for (const Case& c : cases) {
    auto read = TtsServerMsg::deserialize(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    // An empty expected text is found at position 0 of any string, so those rows check only that
    // the frame is refused, not how the error is worded.
    EXPECT_NE(read.error().text().find(c.message), std::string::npos) << c.text << " -> " << read.error().text();
  }
}

TEST(TtsGatewayServerMsg, VisitVariantMatchesTheSevenTagsInOrder) {
  const char* tags[] = {"ready", "tokens", "done", "dropped", "drain", "error", "pong"};
  // The returned index is the tag's place in this list, so reordering the tags changes what
  // visit_variant answers.
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(TtsServerMsg::visit_variant(tags[i]), i);
  auto unknown = TtsServerMsg::visit_variant("say");
  ASSERT_FALSE(unknown.has_value());
  // The same words as the reader names for an unknown tag.
  auto read = TtsServerMsg::deserialize(R"({"t":"say"})");
  ASSERT_FALSE(read.has_value());
  // A substring search is used because the reader's text may hold more than the bare variant
  // message.
  EXPECT_NE(read.error().text().find(unknown.error()), std::string::npos) << read.error().text();
}

TEST(TtsGatewayServerMsg, VisitVariantNamesTheSevenTags) {
  EXPECT_EQ(TtsServerMsg::visit_variant("say").error(),
            "unknown variant `say`, expected one of `ready`, `tokens`, `done`, `dropped`, `drain`, `error`, `pong`");
}

}  // namespace
}  // namespace kavrel::tts::gateway
