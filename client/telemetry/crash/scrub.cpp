#include "client/telemetry/crash/scrub.h"

#include "client/telemetry/crash/pattern.h"

#include <array>
#include <string>

namespace kavrel::client::crash::scrub {

namespace {

// Every textual form of an IPv6 address: eight groups, "::" standing for one
// or more zero groups anywhere (alone too), the last two groups written as an
// IPv4 address (::ffff:10.0.0.1), each with an optional zone ("%eth0"). A
// match starts where no word character, colon or dot comes before it (so a
// "std::" or "Foo::" scope is no address) and ends where no word character or
// further group follows; a form that starts with "::" must not follow ">" or
// ")" either, which keeps "Type<T>::add" a member. Groups of letters alone
// ("db::add", "Bad::feed") are taken for C++ scopes: an address's groups hold
// a decimal digit all but always (an interface id of sixteen random hex digits
// holds none about once in seven million). Shapes that are no address (a
// clock time 12:30:45, a MAC address, a hash) never match.
std::string ipv6_expression() {
  const std::string h16 = "[0-9A-Fa-f]{1,4}";
  const std::string zone = "(?:%[0-9A-Za-z._~\\-]+)?";
  // After hex groups: no further group, word character or dotted part.
  const std::string hex_end = zone + "(?![\\w:]|\\.\\w)";
  // After an embedded IPv4 address a colon may follow (a port).
  const std::string v4 = "(?:[0-9]{1,3}\\.){3}[0-9]{1,3}" + zone + "(?!\\w|\\.\\w)";
  const std::string ls32 = "(?:" + v4 + "|" + h16 + ":" + h16 + hex_end + ")";
  auto groups = [&](int n) { return "(?:" + h16 + ":){" + std::to_string(n) + "}"; };
  // One to `n` groups before a "::".
  auto left = [&](int n) { return "(?:" + h16 + ":){0," + std::to_string(n - 1) + "}" + h16; };
  std::string forms = groups(6) + ls32;
  const std::string right[] = {groups(5) + ls32, groups(4) + ls32, groups(3) + ls32, groups(2) + ls32,
                               groups(1) + ls32, ls32,           h16 + hex_end,    hex_end};
  for (int before = 1; before <= 7; ++before) forms += "|" + left(before) + "::" + right[before];
  // The forms with nothing before their "::".
  std::string leading;
  for (int i = 0; i < 8; ++i) leading += (i ? "|" : "") + std::string("::") + right[i];
  // A decimal digit among the groups, unless it is "::" alone.
  const std::string digit = "(?=[0-9A-Fa-f:]*[0-9]|::(?![\\w:]))";
  return "(?<![\\w:.])" + digit + "(?:(?:" + forms + ")|(?<![>)])(?:" + leading + "))";
}

constexpr std::size_t kIpv6Rule = 5;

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
      // 6. IPv6, before IPv4 so that an embedded IPv4 address goes with it.
      Pattern(ipv6_expression(), "<REDACTED_IP>"),
      // 7. IPv4.
      Pattern(R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)", "<REDACTED_IP>"),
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

bool address_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '.' ||
         c == '%' || c == '_' || c == '~' || c == '-';
}

// The IPv6 rule on ASCII text: a match (zone included) lies in one run of
// letters, digits, ":", ".", "%", "_", "~" and "-", and holds "::" or at least
// six colons (six groups and an IPv4 address). A run that has neither is
// skipped.
std::size_t ipv6_rule_start(std::string_view text, std::size_t from) {
  std::size_t i = from;
  const std::size_t n = text.size();
  while (i < n) {
    while (i < n && !address_char(text[i])) ++i;
    const std::size_t begin = i;
    std::size_t colons = 0;
    bool doubled = false;
    while (i < n && address_char(text[i])) {
      if (text[i] == ':') {
        doubled = doubled || (i > begin && text[i - 1] == ':');
        ++colons;
      }
      ++i;
    }
    if (i == begin) break;
    if (doubled || colons >= 6) return begin;
  }
  return std::string_view::npos;
}

}  // namespace

std::string scrub(std::string text) {
  // Every replacement is ASCII, so an ASCII text stays one from rule to rule.
  const bool ascii = is_ascii(text);
  const auto& all = rules();
  text = all[0].replace_all(std::move(text), ascii, ascii ? token_rule_start : nullptr);
  for (std::size_t i = 1; i < all.size(); ++i) {
    text = all[i].replace_all(std::move(text), ascii, ascii && i == kIpv6Rule ? ipv6_rule_start : nullptr);
  }
  return text;
}

}  // namespace kavrel::client::crash::scrub
