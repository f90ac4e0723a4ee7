#pragma once
// The translation side's error values. Each carries a fixed display text; the
// texts travel to the host inside operation errors and translation events, and
// some carry bracketed markers ("[mt:quota_exceeded]", "[mt:rate_limited]",
// " [mt:refused:{code}]") so the kind of failure can be told from the text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/text/repeated_phrase.h"

namespace kavrel::mt {

inline constexpr std::string_view kQuotaMarker = "[mt:quota_exceeded]";
inline constexpr std::string_view kRateLimitedMarker = "[mt:rate_limited]";
inline constexpr std::string_view kRefusedMarkerStart = " [mt:refused:";

// The processing mode of a final that no installed or cloud model could
// translate: the host shows the text as untranslated, saying so, instead of a
// translation.
inline constexpr std::string_view kUnsupportedPairMode = "unsupported_pair";
// The code of the service's refusal of a language pair it has no model for.
inline constexpr std::string_view kUnsupportedPairCode = "UNSUPPORTED_LANGUAGE_PAIR";

// Whether a translation error's text says that no model here translates the
// pair: the on-device translator's refusal ("Unsupported language: ...") or the
// service's refusal with kUnsupportedPairCode.
bool names_unsupported_pair(std::string_view error_text);

// Whether a translation error's text says that the on-device translator's
// model could not be loaded from its folder (files missing, damaged or
// inconsistent): the player can get it again.
bool names_damaged_model(std::string_view error_text);

// Whether a translation error's text says that the translation was refused for repeating a phrase
// over and over where its source does not (text::kRepeatedItselfText).
bool names_repeated_translation(std::string_view error_text);

// The words every layer says a translation not stood behind with (its confidence under
// text::kSureEnough): the line shows what was heard, typed or read, marked as not sure.
inline constexpr std::string_view kNotSureText = "The translator is not sure of this translation";

// What NotSure's text adds when this computer translated the line because the service did not
// answer in time: the service's own answer may yet be surer.
inline constexpr std::string_view kNotSureHereText = " (translated on this computer: the service did not answer)";

// Whether a translation error's text says that the translation was not stood behind (kNotSureText).
bool names_unsure_translation(std::string_view error_text);
// Whether it says so of a translation made here because the service did not answer (kNotSureHereText).
bool names_unsure_translation_here(std::string_view error_text);

// The router's error.
struct MtError {
  enum class Kind : std::uint8_t {
    TranslationFailed,
    TokenBudgetExceeded,
    LocalMt,
    CloudMt,
    GpuUnavailable,
    LocalNotInitialized,
    QuotaExhausted,
    ServiceUnavailable,
    LocalFallbackUnavailable,
    // The translation repeats a phrase three times or more in a row, more often than its source:
    // a decoding that ran away, not a meaning.
    RepeatedItself,
    // The translator does not stand behind the translation (its confidence is under
    // text::kSureEnough, or it says words of profanity or sex its source does not).
    NotSure,
  };
  Kind kind;
  std::string detail;  // the payload of the cases that carry text

  MtError(Kind k, std::string d = {}) : kind(k), detail(std::move(d)) {}

  std::string text() const;
  friend bool operator==(const MtError&, const MtError&) = default;
};

// The cloud translation client's error.
struct CloudMtError {
  enum class Kind : std::uint8_t {
    RequestFailed,
    TokenBudgetExceeded,
    ApiError,
    InvalidResponse,
    Timeout,
    RateLimited,
    QuotaExceeded,
    ServiceUnavailable,
    NotAuthenticated,
    Refused,
  };
  Kind kind;
  // RequestFailed, ApiError, InvalidResponse: the message. Refused: the refusal code.
  std::string detail;
  // Timeout: retries made. RateLimited: seconds to wait. Refused: the HTTP status.
  std::uint64_t number = 0;
  // QuotaExceeded: the allowance window and code the service named (not displayed).
  std::optional<std::string> window;
  std::optional<std::string> code;

  CloudMtError(Kind k, std::string d = {}, std::uint64_t n = 0, std::optional<std::string> w = std::nullopt,
               std::optional<std::string> c = std::nullopt)
      : kind(k), detail(std::move(d)), number(n), window(std::move(w)), code(std::move(c)) {}

  static CloudMtError request_failed(std::string message) { return CloudMtError(Kind::RequestFailed, std::move(message)); }
  static CloudMtError timeout(std::uint32_t retries) { return CloudMtError(Kind::Timeout, {}, retries); }
  static CloudMtError rate_limited(std::uint64_t seconds) { return CloudMtError(Kind::RateLimited, {}, seconds); }
  static CloudMtError quota_exceeded(std::optional<std::string> window = std::nullopt,
                                     std::optional<std::string> code = std::nullopt) {
    return CloudMtError(Kind::QuotaExceeded, {}, 0, std::move(window), std::move(code));
  }
  static CloudMtError refused(std::string code, std::uint16_t status) { return CloudMtError(Kind::Refused, std::move(code), status); }

  std::string text() const;
  friend bool operator==(const CloudMtError&, const CloudMtError&) = default;
};

// `error` as the logs show it: any text the service sent is redacted.
std::string loggable(const CloudMtError& error);

// The on-device model's error.
struct LocalMtError {
  enum class Kind : std::uint8_t {
    ModelNotLoaded,
    TranslationFailed,
    OnnxRuntime,
    ModelFileNotFound,
    Tokenization,
    Inference,  // detail: the inference layer's own error text
  };
  Kind kind;
  std::string detail;

  LocalMtError(Kind k, std::string d = {}) : kind(k), detail(std::move(d)) {}

  std::string text() const;
  friend bool operator==(const LocalMtError&, const LocalMtError&) = default;
};

// The translation WebSocket session's error.
struct WebSocketError {
  enum class Kind : std::uint8_t {
    ConnectionFailed,
    NotConnected,
    TokenExpired,
    NotAuthenticated,
    RateLimited,
    QuotaExceeded,
    RequestTimeout,
    ServerError,
    TextTooLong,
    InvalidRequest,
    MessageError,
    ConnectionClosed,
    InternalError,
  };
  Kind kind;
  std::string detail;
  // RateLimited: milliseconds to wait. TextTooLong: the text's length.
  std::uint64_t number = 0;
  // TextTooLong: the length limit.
  std::uint64_t limit = 0;

  WebSocketError(Kind k, std::string d = {}, std::uint64_t n = 0, std::uint64_t l = 0)
      : kind(k), detail(std::move(d)), number(n), limit(l) {}

  std::string text() const;
  friend bool operator==(const WebSocketError&, const WebSocketError&) = default;
};

// The error of a call into the on-device translation bridge.
struct AppleTranslationError {
  enum class Kind : std::uint8_t { NotAvailable, PrepareFailed, NoResult, InvalidUtf8, EncodeRequest };
  Kind kind;
  // PrepareFailed, NoResult: the language pair.
  std::string source;
  std::string target;

  AppleTranslationError(Kind k, std::string s = {}, std::string t = {})
      : kind(k), source(std::move(s)), target(std::move(t)) {}

  std::string text() const;
  friend bool operator==(const AppleTranslationError&, const AppleTranslationError&) = default;
};

// The error of a voice-out translation request.
struct TranslateRequestError {
  enum class Kind : std::uint8_t { Failed, ClientNotAvailable, Timeout, TooManyPending };
  Kind kind;
  std::string detail;  // Failed: the message

  TranslateRequestError(Kind k, std::string d = {}) : kind(k), detail(std::move(d)) {}

  std::string text() const;
  friend bool operator==(const TranslateRequestError&, const TranslateRequestError&) = default;
};

// Why a voice-out prompt about the spoken language was shown, printed by name.
enum class LangMismatchKind : std::uint8_t { AlreadyTarget, NotDesktopLang };
std::string_view name_of(LangMismatchKind kind) noexcept;

}  // namespace kavrel::mt
