/*
 * Turns the translation side's error values into their display texts, and tells from such a text
 * what kind of failure it was. The text() methods and the names_ functions depend on each other:
 * an error may reach a caller only as text, wrapped in another layer's prefix, so the kind is
 * found by searching for a fixed phrase anywhere in it. Rewording a phrase on one side alone
 * breaks that recognition without a compile error. loggable() is the separate path for logs.
 */
#include "engine/mt/errors.h"

#include <fmt/format.h>

#include "core/log/redacted.h"

namespace kavrel::mt {

bool names_unsupported_pair(std::string_view error_text) {
  // The inference layer's text of a pair the model has no framing for.
  static constexpr std::string_view kModelRefusal = "Unsupported language: ";
  // The second search finds a refusal by the service because CloudMtError::text() writes the
  // refusal code into its text.
  return error_text.find(kModelRefusal) != std::string_view::npos ||
         error_text.find(kUnsupportedPairCode) != std::string_view::npos;
}

// The second phrase is also how LocalMtError::text() begins for ModelFileNotFound, and it is still
// found behind a prefix such as "Local MT error: ".
bool names_damaged_model(std::string_view error_text) {
  // The inference layer's and the on-device service's texts of a folder they refused.
  return error_text.find("Model load failed: ") != std::string_view::npos ||
         error_text.find("Model file not found: ") != std::string_view::npos;
}

bool names_repeated_translation(std::string_view error_text) {
  return error_text.find(text::kRepeatedItselfText) != std::string_view::npos;
}

bool names_unsure_translation(std::string_view error_text) {
  return error_text.find(kNotSureText) != std::string_view::npos;
}

// Both phrases are required, so the note about this computer does not count on its own.
bool names_unsure_translation_here(std::string_view error_text) {
  return names_unsure_translation(error_text) && error_text.find(kNotSureHereText) != std::string_view::npos;
}

std::string MtError::text() const {
  switch (kind) {
    case Kind::TranslationFailed: return "Translation failed: " + detail;
    case Kind::TokenBudgetExceeded: return "Token budget exceeded";
    case Kind::LocalMt: return "Local MT error: " + detail;
    case Kind::CloudMt: return "Cloud MT error: " + detail;
    case Kind::GpuUnavailable: return "GPU unavailable for translation - waiting for GPU resources";
    case Kind::LocalNotInitialized: return "Local MT not initialized";
    case Kind::QuotaExhausted: return "Quota exhausted: " + detail;
    case Kind::ServiceUnavailable: return "Service temporarily unavailable";
    case Kind::LocalFallbackUnavailable: return "Local fallback not available: " + detail;
    case Kind::RepeatedItself: return std::string(text::kRepeatedItselfText);
    // The detail follows with no separator, so an addition such as kNotSureHereText brings its own
    // leading space.
    case Kind::NotSure: return std::string(kNotSureText) + detail;
  }
  // Only a kind outside the enumerators gets here. With no default in the switch, the compiler can
  // warn about a new kind that has no text.
  return {};
}

std::string CloudMtError::text() const {
  switch (kind) {
    case Kind::RequestFailed: return "HTTP request failed: " + detail;
    case Kind::TokenBudgetExceeded: return "Token budget exceeded";
    case Kind::ApiError: return "Translation API error: " + detail;
    case Kind::InvalidResponse: return "Invalid response: " + detail;
    case Kind::Timeout: return fmt::format("Timeout after {} retries", number);
    // The marker lets a reader tell the kind without parsing the sentence: 30 gives "Rate limited,
    // retry after 30s [mt:rate_limited]".
    case Kind::RateLimited: return fmt::format("Rate limited, retry after {}s {}", number, kRateLimitedMarker);
    case Kind::QuotaExceeded: return fmt::format("Translation quota exhausted {}", kQuotaMarker);
    case Kind::ServiceUnavailable: return "Service unavailable";
    case Kind::NotAuthenticated: return "Not authenticated";
    // The code appears twice, once to be read and once in the marker, whose opening space is part
    // of kRefusedMarkerStart. Code X gives "Translation unavailable: X [mt:refused:X]".
    case Kind::Refused: return fmt::format("Translation unavailable: {}{}{}]", detail, kRefusedMarkerStart, detail);
  }
  return {};
}

std::string LocalMtError::text() const {
  switch (kind) {
    case Kind::ModelNotLoaded: return "Model not loaded: " + detail;
    case Kind::TranslationFailed: return "Translation failed: " + detail;
    case Kind::OnnxRuntime: return "ONNX Runtime error: " + detail;
    case Kind::ModelFileNotFound: return "Model file not found: " + detail;
    case Kind::Tokenization: return "Tokenization error: " + detail;
    case Kind::Inference: return "Inference error: " + detail;
  }
  return {};
}

std::string WebSocketError::text() const {
  switch (kind) {
    case Kind::ConnectionFailed: return "Connection failed: " + detail;
    case Kind::NotConnected: return "Not connected";
    case Kind::TokenExpired: return "Token expired";
    case Kind::NotAuthenticated: return "Not authenticated";
    // Here number is in milliseconds, while CloudMtError counts seconds, and no marker is added.
    case Kind::RateLimited: return fmt::format("Rate limited, retry after {}ms", number);
    case Kind::QuotaExceeded: return "Quota exceeded";
    case Kind::RequestTimeout: return "Request timeout";
    case Kind::ServerError: return "Server error: " + detail;
    // Uses both numbers, the length first: 1200 against a limit of 1000 gives "Text too long: 1200
    // > 1000".
    case Kind::TextTooLong: return fmt::format("Text too long: {} > {}", number, limit);
    case Kind::InvalidRequest: return "Invalid request: " + detail;
    case Kind::MessageError: return "Message error: " + detail;
    case Kind::ConnectionClosed: return "Connection closed: " + detail;
    case Kind::InternalError: return "Internal error: " + detail;
  }
  return {};
}

std::string AppleTranslationError::text() const {
  switch (kind) {
    case Kind::NotAvailable:
      return "Apple Translation is not available on this host (needs macOS 26+ Apple Silicon)";
    case Kind::PrepareFailed: return fmt::format("Apple Translation prepare failed for {}->{}", source, target);
    case Kind::NoResult: return fmt::format("Apple Translation returned no result for {}->{}", source, target);
    case Kind::InvalidUtf8: return "invalid UTF-8 from Apple Translation bridge";
    case Kind::EncodeRequest: return "could not encode request for Apple Translation bridge";
  }
  return {};
}

// The prefix for Failed is the same as in MtError and LocalMtError, so the text alone does not
// tell which of them failed.
std::string TranslateRequestError::text() const {
  switch (kind) {
    case Kind::Failed: return "Translation failed: " + detail;
    case Kind::ClientNotAvailable: return "Client not available";
    case Kind::Timeout: return "Timeout";
    case Kind::TooManyPending: return "Too many pending requests";
  }
  return {};
}

// Whatever is not AlreadyTarget is named NotDesktopLang, so a third kind would need its own case
// here.
std::string_view name_of(LangMismatchKind kind) noexcept {
  return kind == LangMismatchKind::AlreadyTarget ? "AlreadyTarget" : "NotDesktopLang";
}

std::string loggable(const CloudMtError& error) {
  using K = CloudMtError::Kind;
  if (error.kind == K::ApiError) {
    // "{status}: {what the service sent}": the status stays, the rest is redacted.
    const auto colon = error.detail.find(": ");
    if (colon == std::string::npos) return error.text();
    // The first ": " is the divider, and the 2 skips it. "503: busy: wait" keeps 503 and redacts
    // "busy: wait" as a whole.
    const std::string rest = error.detail.substr(colon + 2);
    return fmt::format("Translation API error: {}: {}", error.detail.substr(0, colon), log::Redacted(rest));
  }
  if (error.kind == K::InvalidResponse) {
    // A parse error may quote pieces of the answer: every quoted span is redacted.
    std::string out = "Invalid response: ";
    std::string_view d = error.detail;
    for (;;) {
      const auto open = d.find('"');
      if (open == std::string_view::npos) break;
      const auto close = d.find('"', open + 1);
      if (close == std::string_view::npos) break;
      // The text before the quote is kept, and the span between the quotes is replaced; the quote
      // marks themselves are not copied. With quotes at 3 and 7 the span is 7 - 3 - 1 = 3
      // characters long.
      out.append(d.substr(0, open));
      out.append(fmt::format("{}", log::Redacted(d.substr(open + 1, close - open - 1))));
      // Moves past the closing quote, so the next search starts with a new pair and each round
      // shortens what is left.
      d.remove_prefix(close + 1);
    }
    out.append(d);
    return out;
  }
  return error.text();
}

}  // namespace kavrel::mt
