/*
 * Pins the exact results of the cloud text helpers, of the store that holds upgrade tickets, and
 * of the record that remembers a refusal. The helper tests run tables of input and expected output
 * and share no state. The store and the record each get a ManualTime that the test keeps a pointer
 * to, so ages move by advance() and not by waiting. There take() and check() can change what is
 * held, so the expectations in one test form a sequence and cannot be reordered.
 */
#include "engine/mt/cloud/cloud_text.h"

#include <string>

#include <gtest/gtest.h>

#include "engine/host/time_source.h"
#include "engine/mt/cloud/pending_upgrades.h"
#include "engine/mt/cloud/platform_refusal.h"

namespace kavrel::mt::cloud {
namespace {

using namespace std::chrono_literals;

TEST(CloudTextTest, RequestTextIsTrimmedAndShoutingIsCalmed) {
  struct Case {
    std::string in, out;
  };
  // Calming applies when the text has upper-case letters and no lower-case one: the first letter
  // stays and the rest are lowered, so "GG WP!" gives "Gg wp!". One lower-case letter is enough to
  // leave a text alone, as "hello WORLD" shows. The accented row needs case mapping beyond ASCII.
  const Case cases[] = {
      {"GG WP!", "Gg wp!"},       {"NO", "No"},       {"OK?", "Ok?"},         {"A", "A"},
      {"hello WORLD", "hello WORLD"}, {"Hello", "Hello"}, {"\u00C9T\u00C9", "\u00C9t\u00E9"},
      {" \u3000 12:30 !\n", "12:30 !"},  // no letters: only trimmed (ideographic space included)
      {"\u4E2D\u6587 OK", "\u4E2D\u6587 OK"},  // caseless letters are not upper case
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_request_text(c.in), c.out) << c.in;
}

TEST(CloudTextTest, TranslationCleanUpFoldsSpaceRunsAndKeepsTabsInside) {
  EXPECT_EQ(clean_translation("  Hallo   Welt \t"), "Hallo Welt");
  // A run of tabs inside the text survives, while the same character at the end of the first
  // example is trimmed. Folding is for spaces, not for white space in general.
  EXPECT_EQ(clean_translation("Hallo\t\tWelt"), "Hallo\t\tWelt");
  EXPECT_EQ(clean_translation(" \n\t "), "");
  EXPECT_EQ(clean_translation("a     b  c"), "a b c");
}

TEST(CloudTextTest, SourceHintsFoldToACodeOrNone) {
  EXPECT_EQ(normalize_hint(" EN "), "en");
  EXPECT_EQ(normalize_hint("zh-TW"), "zh-tw");
  // "auto" in any casing gives no hint, just as a blank hint does, so a caller has one value to
  // test for "source unknown".
  for (const char* none : {"", "   ", "auto", "Auto", "AUTO"}) EXPECT_EQ(normalize_hint(none), std::nullopt) << none;
}

TEST(CloudTextTest, ErrorBodyCodeAndWindowComeFromTheDetailsFirst) {
  struct Case {
    std::string body;
    std::optional<std::string> code, window;
  };
  // One object is chosen first, the details if they are an object and otherwise the top level, and
  // code and window are both read from it. The two levels are not merged: with "X" in the error
  // object and "Y" beside it the answer is "X".
  const Case cases[] = {
      {R"({"detail":{"code":"QUOTA_EXCEEDED","window":"daily"}})", "QUOTA_EXCEEDED", "daily"},
      {R"({"error":{"code":"X"},"code":"Y"})", "X", std::nullopt},
      {R"({"code":"QUOTA_EXCEEDED"})", "QUOTA_EXCEEDED", std::nullopt},
      // A non-string member in the details wins over the top level.
      {R"({"detail":{"code":5},"code":"QUOTA_EXCEEDED"})", std::nullopt, std::nullopt},
      // Details that are not an object fall back to the top level.
      {R"({"detail":"slow down","code":"RATE"})", "RATE", std::nullopt},
      {"not json", std::nullopt, std::nullopt},
      {"[1,2]", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_error_body(c.body);
    EXPECT_EQ(got.code, c.code) << c.body;
    EXPECT_EQ(got.window, c.window) << c.body;
  }
}

TEST(CloudTextTest, TokenEstimateTakesTheLargerOfWordsAndCjk) {
  // Three words at 1.3 tokens each make 3.9, rounded up to 4.
  EXPECT_EQ(estimate_tokens("one two three"), 4u);      // ceil(3.9)
  EXPECT_EQ(estimate_tokens("\u3042\u3044"), 5u);      // one word gives 2, two kana give 5
  EXPECT_EQ(estimate_tokens(""), 1u);
  // White space holds no words, yet the estimate does not drop below 1.
  EXPECT_EQ(estimate_tokens("  \n "), 1u);
  EXPECT_EQ(estimate_tokens("\uAC00 \uAC01 x"), 5u);   // 3 words: 4; 2 Hangul: 5
}

TEST(CloudTextTest, CharactersAreCountedAndCutOnBoundaries) {
  std::string text;
  // U+3042 takes three bytes in UTF-8, so the text is 12 bytes long but counts as 4 characters,
  // and cutting after 3 has to land on byte 9.
  for (int i = 0; i < 4; ++i) text += "\u3042";
  EXPECT_EQ(char_count(text), 4u);
  EXPECT_EQ(first_chars(text, 3), "\u3042\u3042\u3042");
  // The literal is split because a hex escape takes as many hex digits as follow it, and "c" and
  // "d" are hex digits.
  EXPECT_EQ(first_chars("ab\xFF" "cd", 3), "ab\xFF");  // a malformed byte is one character
  EXPECT_EQ(first_chars("abc", 10), "abc");
}

TEST(CloudTextTest, RetryAfterCountsOnlyWholeSeconds) {
  EXPECT_EQ(retry_after_seconds("12"), 12u);
  EXPECT_EQ(retry_after_seconds("+7"), 7u);
  EXPECT_EQ(retry_after_seconds(" 120\t"), 120u);
  // Refused are fractions, minus signs, a lone sign, spaces inside the number, the HTTP date form,
  // and a value too large for 64 bits. Spaces around a number are fine, as " 120\t" shows.
  for (const char* bad : {"1.5", "", "+", "-3", " - 3", "1 2", "+ 7", "Wed, 21 Oct 2015 07:28:00 GMT", "99999999999999999999"})
    EXPECT_EQ(retry_after_seconds(bad), std::nullopt) << bad;
  EXPECT_EQ(retry_after_seconds(std::nullopt), std::nullopt);
}

TEST(CloudTextTest, StatusTextNamesTheReasonOrSaysItIsUnknown) {
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(204), "204 No Content");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(PendingUpgradesTest, TicketsLiveThirtySecondsAndComeOutOldestFirst) {
  auto time = std::make_shared<host::ManualTime>(1'700'000'000);
  PendingUpgrades store(time);
  store.put("hello", "de", "t1");
  time->advance(10s);
  store.put("hello", "de", "t2");
  store.put("hello", "fr", "t3");
  time->advance(19s);  // t1 is 29 s old
  // Two tickets wait under the same text and target, and the older comes out first. At 29 s it is
  // still inside its life.
  EXPECT_EQ(store.take("hello", "de"), "t1");
  time->advance(1s);  // t2 is 20 s old, t3 too
  EXPECT_EQ(store.take("hello", "de"), "t2");
  EXPECT_EQ(store.take("hello", "de"), std::nullopt);
  // The clock now stands at 40 s and t3 was put at 10 s. An age of exactly 30 s already counts as
  // expired, so the limit itself is outside the life of a ticket.
  time->advance(10s);  // t3 is 30 s old: dropped
  EXPECT_EQ(store.take("hello", "fr"), std::nullopt);
  EXPECT_EQ(store.size(), 0u);
}

TEST(PendingUpgradesTest, AFullStoreDropsTheOldestTicketOfAllKeys) {
  auto time = std::make_shared<host::ManualTime>(1'700'000'000);
  PendingUpgrades store(time);
  store.put("first", "de", "oldest");
  // The loop starts at 1 because "first" already takes one place, so the store ends exactly full.
  // The clock stands still throughout, which keeps expiry out of this test.
  for (std::size_t i = 1; i < PendingUpgrades::kCapacity; ++i) store.put("t" + std::to_string(i), "de", "x");
  EXPECT_EQ(store.size(), PendingUpgrades::kCapacity);
  store.put("new", "de", "newest");
  EXPECT_EQ(store.size(), PendingUpgrades::kCapacity);
  // The new ticket has a key of its own, yet "first" had to go: room is made by age over the whole
  // store. That "t1" is still there shows that one ticket was dropped and no more.
  EXPECT_EQ(store.take("first", "de"), std::nullopt);
  EXPECT_EQ(store.take("t1", "de"), "x");
  EXPECT_EQ(store.take("new", "de"), "newest");
}

TEST(PlatformRefusalTest, RefusalCodeComesFromTheErrorObjectWithinLimits) {
  EXPECT_EQ(refusal_code(403, R"({"error":{"code":"key_revoked"}})"), "key_revoked");
  // A code of 65 characters is over the length limit, so the answer falls back to "http_" and the
  // status.
  EXPECT_EQ(refusal_code(403, R"({"error":{"code":")" + std::string(65, 'x') + R"("}})"), "http_403");
  EXPECT_EQ(refusal_code(403, R"({"error":{"code":"")" + std::string("}}")), "http_403");
  EXPECT_EQ(refusal_code(502, R"({"error":{"code":7}})"), "http_502");
  EXPECT_EQ(refusal_code(502, "<html>"), "http_502");
  // Unlike parse_error_body(), this reader does not fall back to a code at the top level.
  EXPECT_EQ(refusal_code(404, R"({"code":"top"})"), "http_404");
}

TEST(PlatformRefusalTest, ClassificationTable) {
  using D = RefusalDisposition;
  using K = CloudMtError::Kind;
  struct Case {
    int status;
    std::optional<std::uint64_t> retry_after;
    K kind;
    std::uint64_t number;
    D disposition;
    std::chrono::seconds duration;
  };
  // The number means different things by kind: the HTTP status for Refused, the seconds to wait
  // for RateLimited, 0 for ApiError. For 429 the wait defaults to 60 and is held within 1 to 3600,
  // so 0 becomes 1 and 7200 becomes 3600. A 404 lasts 3600 s even when the server asks for 5,
  // while 503 takes the server's 30 and otherwise 10.
  const Case cases[] = {
      {401, std::nullopt, K::Refused, 401, D::TokenRejected, 0s},
      {410, std::nullopt, K::Refused, 410, D::TokenRejected, 0s},
      {402, std::nullopt, K::Refused, 402, D::Account, 0s},
      {403, std::nullopt, K::Refused, 403, D::TokenBound, 0s},
      {404, 5, K::Refused, 404, D::TimeBound, 3600s},
      {429, std::nullopt, K::RateLimited, 60, D::TimeBound, 60s},
      {429, 0, K::RateLimited, 1, D::TimeBound, 1s},
      {429, 7200, K::RateLimited, 3600, D::TimeBound, 3600s},
      {503, std::nullopt, K::Refused, 503, D::TimeBound, 10s},
      {503, 30, K::Refused, 503, D::TimeBound, 30s},
      {500, std::nullopt, K::ApiError, 0, D::None, 0s},
  };
  for (const auto& c : cases) {
    const auto v = classify_refusal(c.status, "code_x", c.retry_after);
    EXPECT_EQ(v.error.kind, c.kind) << c.status;
    EXPECT_EQ(v.error.number, c.number) << c.status;
    EXPECT_EQ(v.disposition, c.disposition) << c.status;
    EXPECT_EQ(v.duration, c.duration) << c.status;
  }
  // An API error puts the status before the code in its detail; a refusal carries the code alone,
  // as its status is already in the number.
  EXPECT_EQ(classify_refusal(500, "http_500", std::nullopt).error.detail, "500: http_500");
  EXPECT_EQ(classify_refusal(403, "key_revoked", std::nullopt).error.detail, "key_revoked");
}

TEST(PlatformRefusalTest, RememberedRefusalsEndWithTimeTokenOrClear) {
  auto time = std::make_shared<host::ManualTime>(1'700'000'000);
  PlatformRefusal record(time);
  EXPECT_EQ(record.check("tok"), std::nullopt);

  record.record(429, "http_429", RefusalDisposition::TimeBound, 60s, "tok");
  time->advance(20s);
  // A time-bound refusal holds for other tokens too, and a rate limit reports what is left of it:
  // 60 s less the 20 s gone is 40.
  EXPECT_EQ(record.check("other"), CloudMtError::rate_limited(40));
  // At exactly 60 s the record has ended.
  time->advance(40s);
  EXPECT_EQ(record.check("tok"), std::nullopt);

  record.record(403, "key_revoked", RefusalDisposition::TokenBound, 0s, "tok");
  EXPECT_EQ(record.check("tok"), CloudMtError::refused("key_revoked", 403));
  // check() is not a pure query here. Asking with a different token forgets the refusal, so the
  // order of these two lines matters.
  EXPECT_EQ(record.check("tok2"), std::nullopt);  // another token drops the record...
  EXPECT_EQ(record.check("tok"), std::nullopt);   // ...for good

  record.record(503, "down", RefusalDisposition::TimeBound, 10s, "tok");
  // A rejected token must not overwrite the 503 recorded just before, which the next check still
  // finds.
  record.record(401, "bad", RefusalDisposition::TokenRejected, 0s, "tok");  // not remembered, record kept
  EXPECT_EQ(record.check("tok"), CloudMtError::refused("down", 503));
  record.clear();
  EXPECT_EQ(record.check("tok"), std::nullopt);
}

TEST(PlatformRefusalTest, FingerprintsDifferPerToken) {
  EXPECT_EQ(token_fingerprint("abc"), token_fingerprint("abc"));
  EXPECT_NE(token_fingerprint("abc"), token_fingerprint("abd"));
  EXPECT_NE(token_fingerprint(""), token_fingerprint(std::string(1, '\xFF')));
}

}  // namespace
}  // namespace kavrel::mt::cloud
