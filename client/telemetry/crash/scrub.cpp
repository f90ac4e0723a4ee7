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

}  // namespace

std::string scrub(std::string text) {
  // Every replacement is ASCII, so an ASCII text stays one from rule to rule.
  const bool ascii = is_ascii(text);
  for (const auto& rule : rules()) text = rule.replace_all(std::move(text), ascii);
  return text;
}

}  // namespace kavrel::client::crash::scrub
