/*
 * Splits version text into its parts under strict rules and puts together the value the shell
 * starts from. build_context checks two constants of the configuration first, the development URL
 * and the version, and returns a message naming the bad one. Once both parse, it copies what the
 * package information needs, then moves the configuration into the result with the table it was
 * given.
 */
#include "client/context/app_context.h"

#include <charconv>

#include "core/url/url.h"

namespace kavrel::context {

namespace {

bool number(std::string_view s, std::uint64_t& out) {
  // "0" passes but "01" does not. from_chars takes no sign for an unsigned type and reports
  // overflow through ec, and the end check refuses trailing text such as "3x".
  if (s.empty() || (s.size() > 1 && s.front() == '0')) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && end == s.data() + s.size();
}

bool identifiers(std::string_view s) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    // With no further dot the length is far too large and substr clamps it to the rest, which
    // gives the last part. "rc." ends in an empty part and fails.
    const std::string_view part = s.substr(start, dot - start);
    if (part.empty()) return false;
    for (const char c : part) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // Build metadata is cut before the dash is looked for, since it may hold dashes itself:
  // "1.2.3+a-b" has no pre-release.
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!identifiers(v.build)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (!identifiers(v.pre)) return std::nullopt;
    text = text.substr(0, dash);
  }
  const std::size_t d1 = text.find('.');
  const std::size_t d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  if (!number(text.substr(0, d1), v.major) || !number(text.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !number(text.substr(d2 + 1), v.patch)) {
    return std::nullopt;
  }
  return v;
}

std::expected<AppContext, std::string> build_context(AssetTable assets) {
  AppConfig config = build_app_config();
  // The parsed URL serves only as a check; the configuration keeps the text.
  if (auto dev = url::parse(config.build.dev_url); !dev) {
    return std::unexpected("development URL " + config.build.dev_url + ": " + std::string(url::message(dev.error())));
  }
  auto version = parse_semver(config.version);
  if (!version) return std::unexpected("version " + config.version + " is not a semantic version");

  // Copies out of config, so it has to come before config is moved below.
  PackageInfo package{config.product_name, *version, "", "", "kavrel-client"};
  AccessPolicy access = application_access_policy();
  return AppContext{std::move(config), std::move(package), default_window_icon(), std::move(access),
                    PageIsolation::none, std::move(assets)};
}

}  // namespace kavrel::context
