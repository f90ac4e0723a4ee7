#pragma once
// URL parsing for every address the engine and the application handle: API
// bases, gateway addresses, download addresses and redirect targets.
//
// The parser follows the URL rules of the web platform:
// special schemes (http, https, ws, wss, ftp, file) with their default ports,
// userinfo, domain hosts through IDNA (UTS #46, via ICU), IPv4 in all its
// historical spellings, IPv6 with compression and embedded IPv4, opaque hosts
// for other schemes, dot segments, percent-encoding, and relative references
// against a base URL.
//
// Input is taken as UTF-8. Bytes that are not valid UTF-8 are read as U+FFFD,
// so in a path, query or fragment they come out as "%EF%BF%BD" and in a
// domain they make the host invalid.
//
// Failures are values: parse() returns a UrlError, and message() gives its one
// fixed text. The texts all start with "invalid URL: ".
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kavrel::url {

enum class UrlError : std::uint8_t {
  missing_scheme,             // "invalid URL: relative reference without a usable base URL"
  missing_host,               // "invalid URL: host is missing"
  invalid_port,               // "invalid URL: port is not a number"
  port_out_of_range,          // "invalid URL: port is out of range (0-65535)"
  forbidden_host_code_point,  // "invalid URL: host contains a forbidden character"
  invalid_domain,             // "invalid URL: host is not a valid domain name"
  ipv4_too_many_parts,        // "invalid URL: IPv4 address has more than four parts"
  ipv4_non_numeric_part,      // "invalid URL: IPv4 address has a part that is not a number"
  ipv4_out_of_range,          // "invalid URL: IPv4 address is out of range"
  ipv6_unclosed,              // "invalid URL: IPv6 address lacks its closing ']'"
  invalid_ipv6,               // "invalid URL: IPv6 address is not valid"
};

// The fixed text of an error kind (static storage).
std::string_view message(UrlError error) noexcept;

enum class HostKind : std::uint8_t {
  none,    // no host at all ("mailto:a@b", "urn:x")
  empty,   // the empty host ("file:///tmp/x")
  domain,  // an ASCII domain after IDNA, lower case ("example.com", "xn--bcher-kva.de")
  ipv4,    // written dotted ("127.0.0.1")
  ipv6,    // written in brackets, compressed ("[::1]")
  opaque,  // the host of a non-special scheme, kept as written (percent-encoded)
};

// Decodes the valid "%XX" escapes of a URL component into their bytes; every
// other byte (a lone or malformed "%" included) is kept as it is. The result
// may not be UTF-8.
std::string percent_decode(std::string_view in);

// Encodes every byte but the unreserved ones (letters, digits, "-", ".", "_",
// "~") as "%XX" with upper-case hex digits: safe as a query value or a path
// segment.
std::string percent_encode(std::string_view in);

class Url;
std::expected<Url, UrlError> parse(std::string_view input, const Url* base = nullptr);

class Url {
 public:
  // Always ASCII lower case, without the ":".
  std::string_view scheme() const noexcept { return scheme_; }
  // Percent-encoded; empty when absent.
  std::string_view username() const noexcept { return username_; }
  std::string_view password() const noexcept { return password_; }
  // The serialised host ("" for HostKind::none and HostKind::empty).
  std::string_view host() const noexcept { return host_; }
  HostKind host_kind() const noexcept { return host_kind_; }
  bool has_host() const noexcept { return host_kind_ != HostKind::none; }
  // The explicit port; a scheme's default port given explicitly is dropped.
  std::optional<std::uint16_t> port() const noexcept { return port_; }
  // The explicit port, else the scheme's default port (none for file and
  // non-special schemes).
  std::optional<std::uint16_t> port_or_default() const noexcept;
  // The serialised path: "/a/b" for hierarchical URLs, the text after the
  // ":" for URLs like "mailto:x" (see has_opaque_path()).
  std::string_view path() const noexcept { return path_; }
  bool has_opaque_path() const noexcept { return opaque_path_; }
  // Without the leading "?" / "#"; absent is not the same as empty.
  std::optional<std::string_view> query() const noexcept;
  std::optional<std::string_view> fragment() const noexcept;
  // The whole URL, serialised.
  const std::string& href() const noexcept { return href_; }
  // "scheme://host[:port]" for http, https, ws, wss and ftp; "null" (an
  // opaque origin, never equal to another) for file and other schemes.
  std::string origin() const;

  bool is_special() const noexcept;
  bool has_credentials() const noexcept { return !username_.empty() || !password_.empty(); }
  // True for an IPv4 host in 127.0.0.0/8, the IPv6 host ::1, and the domain
  // "localhost" with or without trailing dots. "localhost" is counted because
  // local development servers are addressed that way and it names this
  // machine by convention; its subdomains ("a.localhost") are not counted.
  bool is_loopback_host() const noexcept;

 private:
  friend std::expected<Url, UrlError> parse(std::string_view, const Url*);
  friend class Parser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::string host_;
  std::string path_;
  std::string query_;
  std::string fragment_;
  std::string href_;
  std::array<std::uint16_t, 8> ipv6_{};  // host pieces when host_kind_ == ipv6
  std::uint32_t ipv4_ = 0;               // host address when host_kind_ == ipv4
  std::optional<std::uint16_t> port_;
  HostKind host_kind_ = HostKind::none;
  bool opaque_path_ = false;
  bool has_query_ = false;
  bool has_fragment_ = false;
};

}  // namespace kavrel::url
