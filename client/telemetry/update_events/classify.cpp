/*
 * Turns an update failure into a short code, and strips a message of user folders, in two
 * independent halves. classify walks the error's chain of links from the front until one decides,
 * and falls back to the words of the error text. scrub_message replaces temporary and home folders
 * with placeholders, passes the text through the crash scrubber and cuts it to length. The
 * compiled folder patterns are all that is kept between calls.
 */
#include "client/telemetry/update_events/classify.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "client/telemetry/crash/pattern.h"
#include "client/telemetry/crash/scrub.h"
#include "core/text/utf8.h"

namespace kavrel::client::update_events {

namespace classify {

namespace {

using Kind = ErrorLink::Kind;
using Chain = std::vector<ErrorLink>;

// 404 gives http_4xx and 503 http_5xx; a status outside both ranges, such as 302, gives
// http_error.
std::string_view by_status(int status) {
  if (status >= 400 && status <= 499) return "http_4xx";
  if (status >= 500 && status <= 599) return "http_5xx";
  return "http_error";
}

bool causes_hold(const Chain& chain, std::size_t at, bool (*test)(const ErrorLink&)) {
  for (std::size_t i = at + 1; i < chain.size(); ++i)
    if (test(chain[i])) return true;
  return false;
}

bool is_dns(const ErrorLink& l) { return l.kind == Kind::Dns; }
bool is_timeout(const ErrorLink& l) {
  return (l.kind == Kind::Http && l.http_timeout) || (l.kind == Kind::Io && l.io_kind == IoKind::TimedOut);
}

std::string_view io_rules(const Chain& chain, std::size_t at) {
  const ErrorLink& l = chain[at];
  if (causes_hold(chain, at, is_dns)) return "dns";
  // The errno is read before io_kind, and a used-up quota counts as a full disk.
  if (l.raw_errno && (*l.raw_errno == ENOSPC || *l.raw_errno == EDQUOT)) return "disk_full";
  if (l.io_kind == IoKind::PermissionDenied) return "permission_denied";
  if (l.io_kind == IoKind::TimedOut) return "timeout";
  return "io";
}

std::string_view http_rules(const Chain& chain, std::size_t at) {
  const ErrorLink& l = chain[at];
  if (causes_hold(chain, at, is_dns)) return "dns";
  // A timeout wins over a status, and may come from a later link, HTTP or I/O. With neither a
  // timeout nor a status the code is network.
  if (l.http_timeout || causes_hold(chain, at, is_timeout)) return "timeout";
  if (!l.http_status) return "network";
  return by_status(*l.http_status);
}

// The code of an updater failure, or none to go on with the next member.
std::optional<std::string_view> updater_rules(const Chain& chain, std::size_t at) {
  const ErrorLink& l = chain[at];
  switch (l.failure) {
    case UpdaterFailure::Io: return io_rules(chain, at);
    case UpdaterFailure::Semver:
    case UpdaterFailure::ManifestNotJson:
    case UpdaterFailure::PlatformMissing:
    case UpdaterFailure::NoFallbackPlatform:
    case UpdaterFailure::UnsupportedFormat: return "manifest_invalid";
    case UpdaterFailure::NoValidManifest: return "http_error";
    // Unlike http_rules, this looks at the link's own timeout flag and not at its causes.
    case UpdaterFailure::HttpRequest:
      if (l.http_timeout) return "timeout";
      if (!l.http_status) return "network";
      return by_status(*l.http_status);
    // classify_message can answer "unknown", which is still a code, so a Message link ends the
    // walk.
    case UpdaterFailure::Message: return classify_message(l.message);
    case UpdaterFailure::SignatureInvalid:
    case UpdaterFailure::SignatureBase64:
    case UpdaterFailure::SignatureText: return "signature_invalid";
    // No code here lets classify move on to the next link, where an Http or Io cause may still
    // decide.
    case UpdaterFailure::NoEndpoint:
    case UpdaterFailure::UnsupportedArch:
    case UpdaterFailure::UnsupportedOs:
    case UpdaterFailure::ExtractPath:
    case UpdaterFailure::UrlParse:
    case UpdaterFailure::Other: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::string_view classify(const UpdateError& error) {
  const Chain& chain = error.chain();
  // A DNS failure at any depth decides before the walk, so an Http link in front of it does not
  // turn it into network.
  for (const auto& l : chain)
    if (is_dns(l)) return "dns";
  for (std::size_t i = 0; i < chain.size(); ++i) {
    switch (chain[i].kind) {
      case Kind::Updater:
        if (auto code = updater_rules(chain, i)) return *code;
        break;
      case Kind::Http: return http_rules(chain, i);
      case Kind::Io: return io_rules(chain, i);
      case Kind::Json: return "manifest_invalid";
      case Kind::Dns:
      case Kind::Context: break;
    }
  }
  return classify_message(error.text());
}

std::string_view classify_message(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // "status: 404 not found" gives 404 and so http_4xx. With no digits, or a value above 65535, the
  // words below decide instead.
  if (const auto at = lower.find("status: "); at != std::string::npos) {
    std::size_t i = at + 8;
    std::uint32_t value = 0;
    std::size_t digits = 0;
    bool in_range = true;
    while (i < lower.size() && lower[i] >= '0' && lower[i] <= '9') {
      value = value * 10 + static_cast<std::uint32_t>(lower[i] - '0');
      if (value > 65535) in_range = false;
      if (!in_range) value = 65536;  // stays out of range however long the run
      ++digits;
      ++i;
    }
    if (digits > 0 && in_range) return by_status(static_cast<int>(value));
  }
  const auto has = [&lower](std::string_view word) { return lower.find(word) != std::string::npos; };
  // The order decides when several words occur: "connection timed out" is a timeout, not network.
  // A text that mentions dns gives network here, unlike a Dns link.
  if (has("timed out") || has("timeout")) return "timeout";
  if (has("signature")) return "signature_invalid";
  if (has("access is denied") || has("permission denied")) return "permission_denied";
  if (has("not enough space") || has("no space left")) return "disk_full";
  if (has("dns") || has("connect")) return "network";
  return "unknown";
}

}  // namespace classify

namespace scrub {

namespace {

using crash::Pattern;

std::optional<std::string> temp_dir_text() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return std::nullopt;
  return dir.string();
}

std::optional<std::string> home_dir_text() {
  // An empty HOME counts as unset. The password entry's strings live in buf, so the folder is
  // copied out before returning.
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  std::array<char, 4096> buf{};
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
    return std::string(found->pw_dir);
  return std::nullopt;
}

// Replaces the folder `dir` (without its trailing separators; at least 4 bytes)
// wherever it appears, in any letter case.
std::string replace_folder(std::string text, std::optional<std::string> dir, const std::string& placeholder) {
  if (!dir) return text;
  std::string folder = text::lossy_utf8(*dir);
  while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  // "/" has become empty by now, and replacing a very short folder would hit unrelated text;
  // "/tmp", at exactly 4 bytes, is still replaced.
  if (folder.size() < 4) return text;
  return Pattern::literal_caseless(folder, placeholder).replace_all(std::move(text));
}

// Order matters: the fourth pattern matches what the first two leave behind.
// C:\Users\x\AppData\Local\Temp\a.log becomes %USERPROFILE%\AppData\Local\Temp\a.log and then
// %TEMP%\a.log. The patterns are built once, on the first call.
const std::array<Pattern, 5>& folder_rules() {
  static const std::array<Pattern, 5> kRules{{
      Pattern(R"((?i)\\\\[^\\\s]+\\Users\\[^\\/:*?"<>|\r\n]+)", "%USERPROFILE%"),
      Pattern(R"((?i)\b[A-Z]:[\\/]+Users[\\/]+[^\\/:*?"<>|\r\n]+)", "%USERPROFILE%"),
      Pattern(R"((/(?:Users|home)/)[^/\s]+)", "%USERPROFILE%"),
      Pattern(R"((?i)%USERPROFILE%[\\/]+AppData[\\/]+Local[\\/]+Temp)", "%TEMP%"),
      Pattern(R"((?:/private)?/var/folders/[^/\s]+/[^/\s]+/T)", "%TEMP%"),
  }};
  return kRules;
}

}  // namespace

std::string scrub_message(std::string text) {
  // Temp goes before home because it may lie inside it: with home /home/x and temp /home/x/tmp,
  // replacing home first would leave no /home/x/tmp to find.
  text = replace_folder(std::move(text), temp_dir_text(), "%TEMP%");
  text = replace_folder(std::move(text), home_dir_text(), "%USERPROFILE%");
  for (const auto& rule : folder_rules()) text = rule.replace_all(std::move(text));
  text = crash::scrub::scrub(std::move(text));
  // Cut last, so that no pattern has to match a path the cut has split.
  return truncate_chars(std::move(text), 500);
}

// Counts UTF-8 lead bytes, so the cut falls between characters: "aéb" cut to 2 keeps the 3 bytes
// of "aé". A maximum of 0 empties the text.
std::string truncate_chars(std::string text, std::size_t maximum) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continues a character
    if (count == maximum) {
      text.resize(i);
      break;
    }
    ++count;
  }
  return text;
}

}  // namespace scrub

}  // namespace kavrel::client::update_events
