// The speech gateway's JSON messages, written and read field by field.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/asr/qwen/cloud/messages.h"

namespace kavrel::asr::qwen::cloud {
namespace {

// Whole strings are compared, so a moved key, an added space or a null written for the absent
// model fails. With no model the key is left out altogether, while an empty name list still goes
// out as [].
TEST(CloudMessages, ClientMessagesAreCompactWithTheTagFirstAndTheFieldsInOrder) {
  struct Case {
    ClientMsg msg;
    std::string json;
  };
  // The raw literals hold the JSON escapes as they appear on the wire. The hash
  // 18446744073709551615 is 2^64 - 1, which must be written as an unsigned integer: a signed or
  // floating-point path would change its digits.
  const std::vector<Case> cases = {
      {{client::Hello{"", "0.1.11", {"Cantonese", "English"}, 1, std::nullopt}},
       R"({"t":"hello","lease":"","client":"0.1.11","lang_names":["Cantonese","English"],"units":1})"},
      {{client::Hello{"", "2.0", {}, 1, "qwen3-asr-1.7b"}},
       R"({"t":"hello","lease":"","client":"2.0","lang_names":[],"units":1,"model":"qwen3-asr-1.7b"})"},
      {{client::BiasingSet{18446744073709551615ull, "a \"b\"\n"}},
       R"({"t":"biasing_set","hash":18446744073709551615,"terms":"a \"b\"\n"})"},
      {{client::Cancel{7}}, R"({"t":"cancel","req_id":7})"},
      {{client::Ping{0}}, R"({"t":"ping","ts":0})"},
      // Text that is not UTF-8 still goes out, as valid JSON.
      {{client::BiasingSet{1, "x\xff"}}, "{\"t\":\"biasing_set\",\"hash\":1,\"terms\":\"x\xef\xbf\xbd\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.msg.to_json(), c.json);
}

TEST(CloudMessages, BiasingHashIsFnv1aAndNeverZeroOrOne) {
  EXPECT_EQ(biasing_set_hash(""), 0xcbf29ce484222325ULL);
  // One round of the 64-bit hash: the byte 0x61 is xored into the basis, then the product with the
  // prime is kept modulo 2^64. Multiplying before the xor gives a different value, so this pins
  // the order.
  EXPECT_EQ(biasing_set_hash("a"), 0xaf63dc4c8601ec8cULL);
}

TEST(CloudMessages, ServerMessagesOfEveryKindAreRead) {
  // The tag stands second here and an unknown nested field follows, so the reader must find the
  // tag at any position and skip what it does not know.
  auto ready = ServerMsg::deserialize(R"({"node":"n1","t":"ready","region":"eu","lease_exp":9,"extra":[1,{}]})");
  ASSERT_TRUE(ready) << ready.error().text();
  // std::get throws when another alternative is held, so this line also checks that the tag chose
  // the right type.
  const auto& r = std::get<server::Ready>(ready->value);
  EXPECT_EQ(r.node, "n1");
  EXPECT_EQ(r.model, std::nullopt);

  // The two adjacent literals form one JSON text. It gives conf as the integer 1, which must still
  // be read as a float, and passes as 255, the largest value its eight bits hold.
  auto result = ServerMsg::deserialize(
      R"({"t":"result","req_id":3,"stream_id":1,"seq_no":2,"is_final":true,"text":"hi","verdict":"English",)"
      R"("conf":1,"n_tokens":4,"passes":255,"ms":{"wait":1,"prefill":2,"gen":3,"total":6}})");
  ASSERT_TRUE(result) << result.error().text();
  const auto& res = std::get<server::Result>(result->value);
  EXPECT_EQ(res.req_id, 3u);
  EXPECT_EQ(res.text, "hi");
  EXPECT_EQ(res.verdict, "English");
  EXPECT_EQ(res.conf, 1.0f);
  EXPECT_EQ(res.passes, 255);
  EXPECT_EQ(res.ms.total, 6u);
  // A timing missing inside the nested object stays empty instead of becoming 0, so "not measured"
  // and "took no time" remain distinct.
  EXPECT_EQ(res.ms.enc, std::nullopt);

  auto dropped = ServerMsg::deserialize(R"({"t":"dropped","req_id":5,"reason":"drain"})");
  ASSERT_TRUE(dropped);
  EXPECT_EQ(std::get<server::Dropped>(dropped->value).reason, "drain");
  auto drain = ServerMsg::deserialize(R"({"t":"drain","reason":"deploy","reconnect_after_ms":5000})");
  ASSERT_TRUE(drain);
  EXPECT_EQ(std::get<server::Drain>(drain->value).reconnect_after_ms, 5000u);
  auto error = ServerMsg::deserialize(R"({"t":"error","code":"superseded","message":"newer session"})");
  ASSERT_TRUE(error);
  EXPECT_EQ(std::get<server::Error>(error->value).code, "superseded");
  auto pong = ServerMsg::deserialize(R"({"t":"pong","ts":11,"node_ts":12})");
  ASSERT_TRUE(pong);
  EXPECT_EQ(std::get<server::Pong>(pong->value).node_ts, 12u);
}

TEST(CloudMessages, ResultOptionalsMayBeAbsentOrNull) {
  // The text stops inside the open "ms" object. Each tail closes it, so a tail can add fields
  // within "ms" before the first brace or to the message itself after it.
  const std::string head = R"({"t":"result","req_id":1,"stream_id":1,"seq_no":1,"is_final":false,"text":"",)"
                           R"("n_tokens":0,"passes":1,"ms":{"wait":0,"prefill":0,"gen":0,"total":0)";
  for (const std::string& tail : {std::string("}}"), std::string("},\"verdict\":null,\"conf\":null}"),
                                  std::string(",\"enc\":null,\"enc_wait\":2}}")}) {
    auto msg = ServerMsg::deserialize(head + tail);
    ASSERT_TRUE(msg) << tail << ": " << msg.error().text();
    const auto& r = std::get<server::Result>(msg->value);
    EXPECT_EQ(r.verdict, std::nullopt);
    EXPECT_EQ(r.conf, std::nullopt);
  }
}

TEST(CloudMessages, MalformedServerMessagesAreRefused) {
  // Both pieces are valid in themselves, and the base ends in a comma. The result entries below
  // add the remaining fields with one thing wrong in each, so a refusal can be traced to that one
  // cause.
  const std::string ms = R"("ms":{"wait":0,"prefill":0,"gen":0,"total":0})";
  const std::string base = R"("t":"result","stream_id":1,"is_final":true,"text":"x",)";
  const std::vector<std::string> bad = {
      "{" + base + R"("req_id":1,"seq_no":1,"n_tokens":1,"passes":1})",                     // no "ms"
      "{" + base + R"("req_id":1,"seq_no":1,"passes":1,)" + ms + "}",                        // no "n_tokens"
      "{" + base + R"("req_id":1,"seq_no":1,"n_tokens":1,)" + ms + "}",                      // no "passes"
      "{" + base + R"("req_id":1,"seq_no":1,"n_tokens":1,"passes":256,)" + ms + "}",         // u8 overflow
      "{" + base + R"("req_id":1,"seq_no":-1,"n_tokens":1,"passes":1,)" + ms + "}",          // negative
      "{" + base + R"("req_id":1.5,"seq_no":1,"n_tokens":1,"passes":1,)" + ms + "}",         // fraction
      "{" + base + R"("req_id":1e3,"seq_no":1,"n_tokens":1,"passes":1,)" + ms + "}",         // exponent
      "{" + base + R"("req_id":1,"req_id":2,"seq_no":1,"n_tokens":1,"passes":1,)" + ms + "}",  // twice
      "{" + base + R"("req_id":1,"seq_no":1,"n_tokens":1,"passes":1,"ms":{"wait":0,"prefill":0,"gen":0}})",
      R"({"t":"hello","lease":"","client":"x","lang_names":[],"units":1})",  // a client tag
      R"({"node":"n","region":"r","lease_exp":1})",                           // no tag
      R"({"t":"ready","node":"n","region":"r"})",                             // no lease_exp
      R"({"t":"pong","ts":"1","node_ts":2})",                                 // wrong type
      R"([1,2])",
      "not json",
  };
  for (const auto& text : bad) EXPECT_FALSE(ServerMsg::deserialize(text)) << text;
}

TEST(CloudMessages, VariantOfKnowsTheSixTags) {
  // The index is the tag's place in the order ready, result, dropped, drain, error, pong, so
  // reordering the kinds changes these numbers.
  EXPECT_EQ(ServerMsg::variant_of("ready"), 0u);
  EXPECT_EQ(ServerMsg::variant_of("pong"), 5u);
  auto other = ServerMsg::variant_of("hello");
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().find("unknown variant `hello`"), std::string::npos);
}

TEST(CloudMessages, VariantOfNamesTheSixTagsAsTheReaderDoes) {
  const std::string expected =
      "unknown variant `hello`, expected one of `ready`, `result`, `dropped`, `drain`, `error`, `pong`";
  EXPECT_EQ(ServerMsg::variant_of("hello").error(), expected);
  // A tag refused while reading a message must give the same text as the direct lookup, here
  // carried in the error's message member.
  auto read = ServerMsg::deserialize(R"({"t":"hello"})");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, expected);
}

TEST(CloudMessages, EveryTextFieldThatIsNotUtf8GoesOutReplaced) {
  // These three bytes are U+FFFD, the replacement character, in UTF-8.
  const std::string bad = "\xef\xbf\xbd";
  // The fields cover different faults: 0xc3 opens a two-byte sequence that never ends, 0x80
  // continues one that never began, and 0xff and 0xfe cannot occur in UTF-8. Each becomes one
  // replacement character, and the valid "ok" beside them is unchanged.
  const ClientMsg hello{client::Hello{"l\xc3", "c\xff", {"ok", "n\x80"}, 2, "m\xfe"}};
  EXPECT_EQ(hello.to_json(), R"({"t":"hello","lease":"l)" + bad + R"(","client":"c)" + bad +
                                 R"(","lang_names":["ok","n)" + bad + R"("],"units":2,"model":"m)" + bad + R"("})");
}

}  // namespace
}  // namespace kavrel::asr::qwen::cloud
