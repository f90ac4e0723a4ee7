// libFuzzer target for the URL parser. The whole input is parsed as a URL;
// when it holds a line break, the text before the first one is also parsed as
// a base URL and the text after it as a reference against that base.
// Properties of every URL that parses: its serialization is ASCII without
// control characters or spaces outside an opaque path, parses again to
// itself (against the base too: it is absolute), and agrees with the URL's
// parts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/url/url.h"
#include "fuzz/check.h"

namespace {

using kavrel::url::HostKind;
using kavrel::url::Url;

void check_url(const Url& u, const Url* base) {
  const std::string& href = u.href();
  for (const char c : href) {
    const auto b = static_cast<unsigned char>(c);
    KAVREL_FUZZ_CHECK((b > 0x20 && b < 0x7F) || (b == ' ' && u.has_opaque_path()), href);
  }
  KAVREL_FUZZ_CHECK(!u.scheme().empty(), href);
  KAVREL_FUZZ_CHECK(href.starts_with(std::string(u.scheme()) + ":"), href);
  for (const char c : u.scheme()) KAVREL_FUZZ_CHECK(!(c >= 'A' && c <= 'Z'), href);
  KAVREL_FUZZ_CHECK(u.has_host() == (u.host_kind() != HostKind::none), href);
  if (u.host_kind() == HostKind::empty || u.host_kind() == HostKind::none) KAVREL_FUZZ_CHECK(u.host().empty(), href);
  if (u.host_kind() == HostKind::domain || u.host_kind() == HostKind::ipv4 || u.host_kind() == HostKind::ipv6 ||
      u.host_kind() == HostKind::opaque) {
    KAVREL_FUZZ_CHECK(!u.host().empty(), href);
  }
  if (u.port() && u.is_special()) KAVREL_FUZZ_CHECK(u.port_or_default() == u.port(), href);
  static_cast<void>(u.origin());
  static_cast<void>(u.is_loopback_host());
  static_cast<void>(u.query());
  static_cast<void>(u.fragment());

  // The serialization is a fixed point.
  auto again = kavrel::url::parse(href);
  KAVREL_FUZZ_CHECK(again.has_value(), href + " -> " + std::string(message(again.error())));
  KAVREL_FUZZ_CHECK(again->href() == href, href + " -> " + again->href());
  KAVREL_FUZZ_CHECK(again->host_kind() == u.host_kind(), href);
  if (base) {
    auto against_base = kavrel::url::parse(href, base);
    KAVREL_FUZZ_CHECK(against_base && against_base->href() == href, href + " against " + base->href());
  }
}

void check_error(kavrel::url::UrlError e) {
  KAVREL_FUZZ_CHECK(kavrel::url::message(e).starts_with("invalid URL: "));
}

void parse_and_check(std::string_view text, const Url* base) {
  auto u = kavrel::url::parse(text, base);
  if (u) {
    check_url(*u, base);
  } else {
    check_error(u.error());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  parse_and_check(text, nullptr);
  if (const auto nl = text.find('\n'); nl != std::string_view::npos) {
    auto base = kavrel::url::parse(text.substr(0, nl));
    if (base) parse_and_check(text.substr(nl + 1), &*base);
  }
  return 0;
}
