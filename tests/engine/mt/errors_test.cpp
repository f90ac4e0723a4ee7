/*
 * Pins the wording of the translation error types: each table pairs an error with the text that
 * text() must give, and the loop below it compares them. Errors nest by text, as an outer error
 * takes the finished text of an inner one as its detail, so a marker or phrase written at the
 * inner level can still be found in the outermost string. The last test relies on this, passing
 * nested texts to names_unsupported_pair() to tell an unsupported language pair from other
 * failures. Changing a word here changes what readers of these strings can recognise.
 */
#include "engine/mt/errors.h"

#include <gtest/gtest.h>

namespace kavrel::mt {
namespace {

using CK = CloudMtError::Kind;
using MK = MtError::Kind;
using WK = WebSocketError::Kind;

// The texts travel to the host and are matched on there (markers included), so every case is pinned.
TEST(MtErrorTexts, RouterErrors) {
  // Kinds that carry a detail print it after a fixed prefix; the others print a fixed sentence. In
  // the quota row the detail is the full text of a cloud error, so "[mt:quota_exceeded]" is still
  // at the end after wrapping.
  struct Case {
    MtError error;
    const char* text;
  } cases[] = {
      {{MK::TranslationFailed, "boom"}, "Translation failed: boom"},
      {{MK::TokenBudgetExceeded}, "Token budget exceeded"},
      {{MK::LocalMt, "x"}, "Local MT error: x"},
      {{MK::CloudMt, "y"}, "Cloud MT error: y"},
      {{MK::GpuUnavailable}, "GPU unavailable for translation - waiting for GPU resources"},
      {{MK::LocalNotInitialized}, "Local MT not initialized"},
      {{MK::QuotaExhausted, CloudMtError::quota_exceeded().text()},
       "Quota exhausted: Translation quota exhausted [mt:quota_exceeded]"},
      {{MK::ServiceUnavailable}, "Service temporarily unavailable"},
      {{MK::LocalFallbackUnavailable, "Local MT not initialized"},
       "Local fallback not available: Local MT not initialized"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(MtErrorTexts, CloudErrors) {
  // Three kinds end in a bracketed marker: rate limits, exhausted quota and refusals. The refusal
  // repeats its code inside the marker, so "busy" can be read back from "[mt:refused:busy]", while
  // its status 403 does not appear in the text.
  struct Case {
    CloudMtError error;
    const char* text;
  } cases[] = {
      {CloudMtError::request_failed("reset"), "HTTP request failed: reset"},
      {{CK::TokenBudgetExceeded}, "Token budget exceeded"},
      {{CK::ApiError, "HTTP 500"}, "Translation API error: HTTP 500"},
      {{CK::InvalidResponse, "not json"}, "Invalid response: not json"},
      {CloudMtError::timeout(0), "Timeout after 0 retries"},
      {CloudMtError::timeout(3), "Timeout after 3 retries"},
      {CloudMtError::rate_limited(17), "Rate limited, retry after 17s [mt:rate_limited]"},
      // The window and code are kept for the caller but never shown.
      {CloudMtError::quota_exceeded("daily", "quota_daily"), "Translation quota exhausted [mt:quota_exceeded]"},
      {{CK::ServiceUnavailable}, "Service unavailable"},
      {{CK::NotAuthenticated}, "Not authenticated"},
      {CloudMtError::refused("busy", 403), "Translation unavailable: busy [mt:refused:busy]"},
  };
  // The comparison is exact, so a change in punctuation or spacing fails as surely as a change of
  // wording.
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(MtErrorTexts, LocalBridgeAndVoiceOutErrors) {
  using LK = LocalMtError::Kind;
  using AK = AppleTranslationError::Kind;
  using TK = TranslateRequestError::Kind;
  // Three error types and an enum share this table, so each row stores the finished string; the
  // errors have no common type that a member could hold.
  struct Case {
    std::string text;
    const char* expected;
  } cases[] = {
      {LocalMtError{LK::ModelNotLoaded, "m"}.text(), "Model not loaded: m"},
      {LocalMtError{LK::TranslationFailed, "t"}.text(), "Translation failed: t"},
      {LocalMtError{LK::OnnxRuntime, "o"}.text(), "ONNX Runtime error: o"},
      {LocalMtError{LK::ModelFileNotFound, "/m.onnx"}.text(), "Model file not found: /m.onnx"},
      {LocalMtError{LK::Tokenization, "k"}.text(), "Tokenization error: k"},
      {LocalMtError{LK::Inference, "decode failed"}.text(), "Inference error: decode failed"},
      {AppleTranslationError{AK::NotAvailable}.text(),
       "Apple Translation is not available on this host (needs macOS 26+ Apple Silicon)"},
      {AppleTranslationError{AK::PrepareFailed, "en", "ja"}.text(), "Apple Translation prepare failed for en->ja"},
      {AppleTranslationError{AK::NoResult, "de", "fr"}.text(), "Apple Translation returned no result for de->fr"},
      {AppleTranslationError{AK::InvalidUtf8}.text(), "invalid UTF-8 from Apple Translation bridge"},
      {AppleTranslationError{AK::EncodeRequest}.text(), "could not encode request for Apple Translation bridge"},
      {TranslateRequestError{TK::Failed, "f"}.text(), "Translation failed: f"},
      {TranslateRequestError{TK::ClientNotAvailable}.text(), "Client not available"},
      {TranslateRequestError{TK::Timeout}.text(), "Timeout"},
      {TranslateRequestError{TK::TooManyPending}.text(), "Too many pending requests"},
      {std::string(name_of(LangMismatchKind::AlreadyTarget)), "AlreadyTarget"},
      {std::string(name_of(LangMismatchKind::NotDesktopLang)), "NotDesktopLang"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(MtErrorTexts, WebSocketErrors) {
  // The members after the kind are a detail and two numbers, and {} skips an unused detail. The
  // rate limit is in milliseconds here, 2500 giving "2500ms", where CloudMtError counts seconds.
  // For a text that is too long the first number is the length found and the second the limit, as
  // in "600 > 500".
  struct Case {
    WebSocketError error;
    const char* text;
  } cases[] = {
      {{WK::ConnectionFailed, "refused"}, "Connection failed: refused"},
      {{WK::NotConnected}, "Not connected"},
      {{WK::TokenExpired}, "Token expired"},
      {{WK::NotAuthenticated}, "Not authenticated"},
      {{WK::RateLimited, {}, 2500}, "Rate limited, retry after 2500ms"},
      {{WK::QuotaExceeded}, "Quota exceeded"},
      {{WK::RequestTimeout}, "Request timeout"},
      {{WK::ServerError, "e"}, "Server error: e"},
      {{WK::TextTooLong, {}, 600, 500}, "Text too long: 600 > 500"},
      {{WK::InvalidRequest, "r"}, "Invalid request: r"},
      {{WK::MessageError, "m"}, "Message error: m"},
      {{WK::ConnectionClosed, "1006"}, "Connection closed: 1006"},
      {{WK::InternalError, "i"}, "Internal error: i"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

// What the pipeline reads to show a final as "not translated here" instead of as a failure.
TEST(MtErrorTexts, AnUnsupportedPairIsToldFromTheErrorText) {
  // Detection works on the final string. The two true rows carry different wordings, "Unsupported
  // language" from the local model and UNSUPPORTED_LANGUAGE_PAIR inside a quoted server body, the
  // latter under three levels of prefix. The false rows include a failed fallback, a timeout and a
  // model that is not loaded, which must go on counting as failures.
  const std::pair<std::string, bool> cases[] = {
      {MtError(MtError::Kind::LocalMt, "Inference error: Unsupported language: en -> ja").text(), true},
      {"Translation failed: " + MtError(MtError::Kind::CloudMt,
                                        CloudMtError(CloudMtError::Kind::ApiError,
                                                     "422 Unprocessable Entity: {\"detail\":{\"code\":"
                                                     "\"UNSUPPORTED_LANGUAGE_PAIR\"}}").text()).text(),
       true},
      {MtError(MtError::Kind::LocalFallbackUnavailable, "Local MT not initialized").text(), false},
      {MtError(MtError::Kind::CloudMt, CloudMtError(CloudMtError::Kind::Timeout, "", 3).text()).text(), false},
      {MtError(MtError::Kind::LocalMt, "Inference error: Model not loaded").text(), false},
  };
  for (const auto& [text, unsupported] : cases) {
    // Adds the text under test to a failure message, since the comparison itself would print just
    // two booleans.
    SCOPED_TRACE(text);
    EXPECT_EQ(names_unsupported_pair(text), unsupported);
  }
}

}  // namespace
}  // namespace kavrel::mt
