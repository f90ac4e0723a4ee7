/*
 * Pins the JSON wire text of the translation socket's messages in both directions, and the
 * payloads built from them for the host. Client messages are compared as whole strings or by key
 * order, so an extra or moved key fails. Server texts go through parse_server_message, which
 * yields a variant of message structs or an error, and tables of raw texts separate what is read
 * from what is refused. Error codes then go through error_for_code, and host events are compared
 * by their dumped text. The tests share no state.
 */
#include "engine/mt/ws/protocol.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kavrel::mt::ws {
namespace {

// The keys of a JSON object text in the order they were written.
std::vector<std::string> key_order(const std::string& text) {
  std::vector<std::string> keys;
  // ordered_json keeps keys as written. Plain nlohmann::json sorts them by name, which would hide
  // a change of order.
  const auto object = nlohmann::ordered_json::parse(text);
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

TEST(ClientMessageTest, TranslateWithoutOptionsHasOnlyTheFixedKeys) {
  // The unset options must leave their keys out altogether, not appear as null. The quotes inside
  // the text check that strings are escaped.
  auto text = to_json(TranslateMessage{"r1", "hi \"you\"", std::nullopt, "de", 3, {}, {}, {}});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"type":"translate","request_id":"r1","text":"hi \"you\"","target_lang":"de","estimated_tokens":3})");
}

TEST(ClientMessageTest, TranslateWithEveryOptionKeepsTheKeyOrder) {
  TranslateMessage m{"r2", "gg", "en", "ja", 4,
                     TranslationContext{false, "s-1", TranslationDomain{"gaming", "fps"}},
                     Hotwords{{"gg", "good game"}}, R"({"asr_confidence":0.5})"};
  auto text = to_json(m);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(key_order(*text), (std::vector<std::string>{"type", "request_id", "text", "source_lang", "target_lang",
                                                         "estimated_tokens", "context", "hotwords",
                                                         "collection_metadata"}));
  // Parsed as ordered_json again so that the nested dumps also show written order; plain json
  // would move "domain" ahead of "is_final".
  auto v = nlohmann::ordered_json::parse(*text);
  EXPECT_EQ(v["context"].dump(), R"({"is_final":false,"stream_id":"s-1","domain":{"category":"gaming","context":"fps"}})");
  EXPECT_EQ(v["hotwords"].dump(), R"({"gg":"good game"})");
  // The metadata is handed over as JSON text and must be embedded as an object. If it were written
  // as a string, this dump would show an outer pair of quotes and escaped inner ones.
  EXPECT_EQ(v["collection_metadata"].dump(), R"({"asr_confidence":0.5})");

  // Inside the context only "is_final" is always written.
  auto bare = to_json(TranslateMessage{"r3", "x", {}, "de", 0, TranslationContext{true, {}, {}}, {}, {}});
  EXPECT_EQ(nlohmann::json::parse(*bare)["context"].dump(), R"({"is_final":true})");
}

TEST(ClientMessageTest, OtherKinds) {
  EXPECT_EQ(to_json(CancelMessage{"r1"}).value(), R"({"type":"cancel","request_id":"r1"})");
  // 18446744073709551615 is 2^64-1, the largest unsigned 64-bit value. Passing it through a signed
  // integer or a double on the way out would change the digits.
  EXPECT_EQ(to_json(PingMessage{18446744073709551615ull}).value(), R"({"type":"ping","timestamp":18446744073709551615})");
  EXPECT_EQ(to_json(UsageQueryMessage{}).value(), R"({"type":"usage_query"})");
}

TEST(ServerMessageTest, ReadsEachKindWithItsAbsenceRules) {
  // "type" comes last here, so the kind cannot be assumed known while earlier keys are read. The
  // unlisted "extra" key and the whitespace after the object are accepted.
  auto pong = parse_server_message(R"({"timestamp":1,"extra":[1],"server_time":2,"type":"pong"}  )" "\n");
  ASSERT_TRUE(pong.has_value()) << pong.error();
  EXPECT_EQ(std::get<PongMessage>(*pong).server_time, 2u);

  // 4294967295 is the largest value that fits 32 unsigned bits; the refusal table below holds the
  // same message with 4294967296. The integer 1 must be read into the float confidence, and a null
  // source_lang_detected counts as absent.
  auto tr = parse_server_message(
      R"({"type":"translation","request_id":"a","translation":"b","tokens_used":4294967295,"tokens_remaining":5,)"
      R"("latency_ms":6,"confidence":1,"source_lang_detected":null})");
  ASSERT_TRUE(tr.has_value()) << tr.error();
  const auto& t = std::get<TranslationMessage>(*tr);
  EXPECT_EQ(t.tokens_used, 4294967295u);
  EXPECT_EQ(t.confidence, 1.0f);
  EXPECT_FALSE(t.source_lang_detected.has_value());

  auto note = parse_server_message(R"({"type":"notification","notification_id":"n","level":"info","title":"t","message":"m"})");
  ASSERT_TRUE(note.has_value()) << note.error();
  // A missing "dismissible" reads as false, yet an explicit null for it is refused in the next
  // test, so absent and null are not interchangeable for this key.
  EXPECT_FALSE(std::get<NotificationMessage>(*note).dismissible);

  auto init = parse_server_message(
      R"({"type":"session_init","session_id":"s","tier":"pro","tokens_remaining":1,"tokens_limit":2,)"
      R"("max_text_length":3,"verification":{"required":true},"features":[true,false]})");
  ASSERT_TRUE(init.has_value()) << init.error();
  // The missing server_time becomes 0, and the verification object with only "required" gets an
  // empty message and 0 tokens. Features may come as an array read by position: [true,false] sets
  // the first two flags and leaves the third false.
  const auto& i = std::get<SessionInitMessage>(*init);
  EXPECT_EQ(i.server_time, 0u);
  EXPECT_EQ(i.verification, (WSVerificationInfo{true, "", 0}));
  EXPECT_EQ(i.features, (SessionFeatures{true, false, false}));

  auto err = parse_server_message(R"({"type":"error","code":"c","message":"m","details":{"a":[1,2]}})");
  ASSERT_TRUE(err.has_value()) << err.error();
  // Details stay as JSON text instead of being read into fields; error_for_code looks inside them
  // later.
  EXPECT_EQ(std::get<ErrorMessage>(*err).details, R"({"a":[1,2]})");
}

TEST(ServerMessageTest, RefusesUnreadableMessages) {
  // The rows without a note fail for a number one past the 32-bit range, for a null where only a
  // missing key is allowed, and for a features array of four elements when there are three flags.
  const char* cases[] = {
      R"({"type":"pong","timestamp":1})",                                         // required key missing
      R"({"type":"pong","timestamp":1,"server_time":2,"timestamp":3})",           // key given twice
      R"({"type":"pong","timestamp":-1,"server_time":2})",                        // negative unsigned
      R"({"type":"pong","timestamp":1.5,"server_time":2})",                       // fraction for unsigned
      R"({"type":"pong","timestamp":"1","server_time":2})",                       // wrong type
      R"({"type":"Pong","timestamp":1,"server_time":2})",                         // unknown kind
      R"({"timestamp":1,"server_time":2})",                                       // no kind
      R"({"type":"pong","timestamp":1,"server_time":2} x)",                       // trailing text
      R"([1,2])",                                                                 // not an object
      R"({"type":"translation","request_id":"a","translation":"b","tokens_used":4294967296,"tokens_remaining":5,"latency_ms":6})",
      R"({"type":"notification","notification_id":"n","level":"i","title":"t","message":"m","dismissible":null})",
      R"({"type":"session_init","session_id":"s","tier":"t","tokens_remaining":1,"tokens_limit":2,"max_text_length":3,"features":[true,true,true,true]})",
  };
  // The streamed text names the failing row, since the loop has no other trace.
  for (const char* text : cases) EXPECT_FALSE(parse_server_message(text).has_value()) << text;
}

TEST(ServerMessageTest, MoreAbsenceAndRefusalRules) {
  // Read: unlisted keys repeated, a number written either way, optional keys absent or null.
  const char* read[] = {
      R"({"type":"pong","x":1,"x":"again","timestamp":1,"server_time":2})",
      R"( {"type":"usage_update","tokens_used":1,"tokens_remaining":2,"tokens_limit":3,"usage_percent":87,"warning":false} )",
      R"({"type":"usage_update","tokens_used":1,"tokens_remaining":2,"tokens_limit":3,"usage_percent":87.0,"warning":false})",
      R"({"type":"session_init","session_id":"s","tier":"t","tokens_remaining":1,"tokens_limit":2,"max_text_length":3,"verification":null})",
      R"({"type":"session_init","session_id":"s","tier":"t","tokens_remaining":1,"tokens_limit":2,"max_text_length":3,"verification":{}})",
      R"({"type":"cancelled","request_id":"r","reason":"user"})",
      R"({"type":"error","code":"c","message":"m","request_id":null,"details":null})",
      R"({"type":"error","code":"c","message":"m","details":{"a":1,"a":2},"x":[{"k":1,"k":2}]})",
  };
  for (const char* text : read) EXPECT_TRUE(parse_server_message(text).has_value()) << text;
  // Rows 1 and 2 are the usage updates that differ in 87 against 87.0, and both must give the same
  // percentage. These lookups go by index, so inserting a row above them means renumbering.
  auto a = parse_server_message(read[1]);
  auto b = parse_server_message(read[2]);
  EXPECT_EQ(std::get<UsageUpdateMessage>(*a).usage_percent, std::get<UsageUpdateMessage>(*b).usage_percent);
  // Row 4 has an empty verification object, which must produce a present value with default fields
  // rather than an unset optional.
  EXPECT_EQ(std::get<SessionInitMessage>(*parse_server_message(read[4])).verification,
            (WSVerificationInfo{false, "", 0}));

  // The 200 nested arrays are well-formed and sit under an unlisted key, so without a depth limit
  // this message would be read. The refusal shows that the limit covers skipped values too.
  const std::string deep = std::string(R"({"type":"pong","timestamp":1,"server_time":2,"x":)") +
                           std::string(200, '[') + std::string(200, ']') + "}";
  // Several rows mirror accepted ones. A null server_time is refused although a missing one reads
  // as 0, and a repeated key is refused when it is a listed one, including inside "verification",
  // while repeats of unlisted keys or inside "details" are read. "ping" is a client kind and is
  // not accepted from the server.
  const std::string refused[] = {
      R"({"type":"quota_exceeded","tier":"t","tokens_used":1,"tokens_limit":2})",  // reset_at is required here
      R"({"type":"pong","type":"pong","timestamp":1,"server_time":2})",
      R"({"type":7,"timestamp":1,"server_time":2})",
      R"({"type":"ping","timestamp":1})",
      R"({"type":"pong","timestamp":1,"server_time":2}{"type":"pong","timestamp":1,"server_time":2})",
      R"({"type":"session_init","session_id":"s","tier":"t","tokens_remaining":1,"tokens_limit":2,"max_text_length":3,"server_time":null})",
      R"({"type":"session_init","session_id":"s","tier":"t","tokens_remaining":1,"tokens_limit":2,"max_text_length":3,"verification":{"required":true,"required":false}})",
      deep,
  };
  // Only the first 80 characters are printed, which keeps the deeply nested row from filling the
  // output with brackets.
  for (const std::string& text : refused) EXPECT_FALSE(parse_server_message(text).has_value()) << text.substr(0, 80);
}

// Checks the code table of error_for_code, including the retry delay it takes from the details
// text.
TEST(ServerMessageTest, ErrorCodesMapToTheirErrors) {
  using K = WebSocketError::Kind;
  struct Case {
    std::string code;
    std::optional<std::string> details;
    WebSocketError expected;
  };
  // A retry delay counts only when details is an object holding a non-negative integer: 2500 is
  // kept, while missing details, -5, 2.5, "2500" in quotes and the array [2500] all give 1000.
  // Codes match by exact case, so "Rate_Limited" lands with the unknown codes as ServerError. In
  // this table the server's message is expected only for InvalidRequest and ServerError.
  const Case cases[] = {
      {"rate_limited", R"({"retry_after_ms":2500})", WebSocketError(K::RateLimited, {}, 2500)},
      {"rate_limited", std::nullopt, WebSocketError(K::RateLimited, {}, 1000)},
      {"rate_limited", R"({"retry_after_ms":-5})", WebSocketError(K::RateLimited, {}, 1000)},
      {"rate_limited", R"({"retry_after_ms":2.5})", WebSocketError(K::RateLimited, {}, 1000)},
      {"rate_limited", R"({"retry_after_ms":"2500"})", WebSocketError(K::RateLimited, {}, 1000)},
      {"rate_limited", R"([2500])", WebSocketError(K::RateLimited, {}, 1000)},
      {"token_expired", std::nullopt, WebSocketError(K::TokenExpired)},
      {"token_invalid", std::nullopt, WebSocketError(K::TokenExpired)},
      {"text_too_long", std::nullopt, WebSocketError(K::TextTooLong, {}, 0, 0)},
      {"quota_exceeded", std::nullopt, WebSocketError(K::QuotaExceeded)},
      {"invalid_request", std::nullopt, WebSocketError(K::InvalidRequest, "the message")},
      {"invalid_language", std::nullopt, WebSocketError(K::InvalidRequest, "the message")},
      {"Rate_Limited", std::nullopt, WebSocketError(K::ServerError, "the message")},
      {"overloaded", std::nullopt, WebSocketError(K::ServerError, "the message")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_for_code(ErrorMessage{c.code, "the message", "r", c.details}), c.expected) << c.code;
  EXPECT_EQ(error_for_code(ErrorMessage{"rate_limited", "", {}, R"({"retry_after_ms":2500})"}).text(),
            "Rate limited, retry after 2500ms");
}

TEST(HostEventTest, PayloadsHaveTheirKeysAndValues) {
  SessionInfo plain{"s", "free", std::nullopt, 1, 2, 3, {}};
  // These payloads dump their keys in name order, not in field order. An unset verification is
  // still written, as null, so the host finds the key either way.
  EXPECT_EQ(session_event(plain).dump(),
            R"({"features":{"batch_enabled":false,"priority_queue":false,"streaming_translation":false},)"
            R"("max_text_length":3,"session_id":"s","tier":"free","tokens_limit":2,"tokens_remaining":1,"verification":null})");
  SessionInfo verify = plain;
  verify.verification = WSVerificationInfo{true, "", 0};
  EXPECT_EQ(session_event(verify)["verification"].dump(), R"({"message":"","required":true,"tokens_if_verified":0})");

  EXPECT_EQ(notification_event(NotificationMessage{"n1", "info", "T", "M", false, std::nullopt}).dump(),
            R"({"dismissible":false,"expires_at":null,"id":"n1","level":"info","message":"M","title":"T"})");

  // The percentage must print as the short decimal 84.6; widening the float directly to double
  // would print about 84.599998. The message text rounds it to a whole number, giving 85%.
  EXPECT_EQ(usage_update_warning_event(UsageUpdateMessage{1, 2, 3, 84.6f, true, {}}).dump(),
            R"({"level":"warning","message":"Usage at 85%","usage_percent":84.6})");
  EXPECT_EQ(usage_warning_event(UsageWarningMessage{"high", 1, 2, 91.27f, "nearly out"}).dump(),
            R"({"level":"high","message":"nearly out","usage_percent":91.27})");
  // JSON has no way to write infinity, so the key stays and its value becomes null.
  EXPECT_TRUE(usage_warning_event(UsageWarningMessage{"high", 1, 2, std::numeric_limits<float>::infinity(), "x"})
                  ["usage_percent"].is_null());

  EXPECT_EQ(quota_exceeded_event(QuotaExceededMessage{"free", 10, 10, "2027-01-01T00:00:00Z"}).dump(),
            R"({"reset_at":"2027-01-01T00:00:00Z","tier":"free","tokens_limit":10,"tokens_used":10})");
}

}  // namespace
}  // namespace kavrel::mt::ws
