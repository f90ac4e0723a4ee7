#include "client/telemetry/crash/scrub.h"

#include "client/telemetry/crash/pattern.h"

#include <array>

namespace kavrel::client::crash::scrub {

namespace {

const std::array<Pattern, 7>& rules() {
  // Compiled on first use; a static local's initialisation is thread-safe.
  static const std::array<Pattern, 7> kRules{{
      // 1. Signed web tokens, API keys of the common "<prefix>_<key>" forms, bearer credentials.
      Pattern(R"((?i)\b(?:(?:[A-Za-z0-9_\-]{8,}\.[A-Za-z0-9_\-]{8,}\.[A-Za-z0-9_\-]{8,})|)"
              R"((?:sk|pk|rk|ghp|gho|ghs|ghu)_[A-Za-z0-9]{16,}|Bearer\s+[A-Za-z0-9_\-\.]+))",
              "<REDACTED_TOKEN>"),
      // 2. E-mail addresses.
      Pattern(R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})", "<REDACTED_EMAIL>"),
      // 3. C:\Users\NAME, c:/users/NAME, C:\\Users\\NAME.
      Pattern(R"((?i)([A-Z]:(?:\\{1,2}|/)Users(?:\\{1,2}|/))[^\\/:*?"<>|\r\n]+)", "${1}<user>"),
      // 4. \\server\Users\NAME.
      Pattern(R"((?i)(\\\\[^\\]+\\Users\\)[^\\/:*?"<>|\r\n]+)", "${1}<user>"),
      // 5. /home/NAME and /Users/NAME.
      Pattern(R"((?i)(/(?:home|Users)/)[^/\s]+)", "${1}<user>"),
      // 6. IPv4.
      Pattern(R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)", "<REDACTED_IP>"),
      // 7. IPv6 (and anything of its shape, such as a clock time).
      Pattern(R"(\b(?:[0-9a-fA-F]{1,4}:){2,7}[0-9a-fA-F]{0,4}\b)", "<REDACTED_IP>"),
  }};
  return kRules;
}

bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool ends_with_bearer(std::string_view run) {
  if (run.size() < 6) return false;
  static constexpr std::string_view kWord = "bearer";
  for (std::size_t i = 0; i < 6; ++i) {
    char c = run[run.size() - 6 + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kWord[i]) return false;
  }
  return true;
}

// Rule 1 on ASCII text: every match lies in one run of token characters
// (letters, digits, "_", "-", "."), or, for a bearer credential, starts in a
// run that ends in "bearer" before white space. A run (from `from` on) that
// has neither two dots in 26 characters, nor an underscore in 19, nor that
// ending cannot hold the start of a match, and is skipped.
std::size_t token_rule_start(std::string_view text, std::size_t from) {
  std::size_t i = from;
  const std::size_t n = text.size();
  while (i < n) {
    while (i < n && !token_char(text[i])) ++i;
    const std::size_t begin = i;
    std::size_t dots = 0;
    bool underscore = false;
    while (i < n && token_char(text[i])) {
      dots += text[i] == '.';
      underscore = underscore || text[i] == '_';
      ++i;
    }
    const std::size_t len = i - begin;
    if (len == 0) break;
    if ((dots >= 2 && len >= 26) || (underscore && len >= 19) ||
        (i < n && ascii_space(text[i]) && ends_with_bearer(text.substr(begin, len))))
      return begin;
  }
  return std::string_view::npos;
}

}  // namespace

std::string scrub(std::string text) {
  // Every replacement is ASCII, so an ASCII text stays one from rule to rule.
  const bool ascii = is_ascii(text);
  const auto& all = rules();
  text = all[0].replace_all(std::move(text), ascii, ascii ? token_rule_start : nullptr);
  for (std::size_t i = 1; i < all.size(); ++i) text = all[i].replace_all(std::move(text), ascii);
  return text;
}

}  // namespace kavrel::client::crash::scrub
