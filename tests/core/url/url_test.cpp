#include "core/url/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kavrel::url {
namespace {

using std::nullopt;
using namespace std::string_literals;

std::string_view kind_name(HostKind kind) {
  switch (kind) {
    case HostKind::none: return "none";
    case HostKind::empty: return "empty";
    case HostKind::domain: return "domain";
    case HostKind::ipv4: return "ipv4";
    case HostKind::ipv6: return "ipv6";
    case HostKind::opaque: return "opaque";
  }
  return "?";
}

std::string describe(const std::expected<Url, UrlError>& result) {
  return result ? "parsed as " + result->href() : std::string(message(result.error()));
}

Url must_parse(std::string_view input, const Url* base = nullptr) {
  auto result = parse(input, base);
  EXPECT_TRUE(result.has_value()) << "input: " << input << " -> " << describe(result);
  return result ? *result : Url{};
}

// ---------------------------------------------------------------------------
// Absolute URLs: every component of the result.

struct Row {
  std::string_view input;
  std::string_view href;
  HostKind kind;
  std::string_view host;
  std::optional<std::uint16_t> port;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

void check_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE("input: " + std::string(row.input));
    auto url = parse(row.input);
    ASSERT_TRUE(url.has_value()) << describe(url);
    EXPECT_EQ(url->href(), row.href);
    EXPECT_EQ(kind_name(url->host_kind()), kind_name(row.kind));
    EXPECT_EQ(url->host(), row.host);
    EXPECT_EQ(url->port(), row.port);
    EXPECT_EQ(url->path(), row.path);
    EXPECT_EQ(url->query(), row.query);
    EXPECT_EQ(url->fragment(), row.fragment);
  }
}

TEST(UrlParse, SchemeCleanupAndSpecialForms) {
  check_rows({
      {"https://example.com", "https://example.com/", HostKind::domain, "example.com", nullopt, "/", nullopt, nullopt},
      {"HTTPS://EXAMPLE.com./", "https://example.com./", HostKind::domain, "example.com.", nullopt, "/", nullopt, nullopt},
      // Leading/trailing controls and spaces trimmed, tabs and newlines dropped anywhere.
      {" \x01\t https://exa\nmple.com/a\tb\r \x1f", "https://example.com/ab", HostKind::domain, "example.com", nullopt, "/ab", nullopt, nullopt},
      // A special scheme needs no slashes, takes backslashes and skips extra slashes.
      {"https:host", "https://host/", HostKind::domain, "host", nullopt, "/", nullopt, nullopt},
      {"https:\\\\host\\a\\b", "https://host/a/b", HostKind::domain, "host", nullopt, "/a/b", nullopt, nullopt},
      {"https:////host/", "https://host/", HostKind::domain, "host", nullopt, "/", nullopt, nullopt},
      {"wSs+x://h/", "wss+x://h/", HostKind::opaque, "h", nullopt, "/", nullopt, nullopt},
      // Non-special schemes keep their host as written and have no default path.
      {"foo://Host:99/Path", "foo://Host:99/Path", HostKind::opaque, "Host", 99, "/Path", nullopt, nullopt},
      {"foo://ex%41mple/", "foo://ex%41mple/", HostKind::opaque, "ex%41mple", nullopt, "/", nullopt, nullopt},
      {"foo://bücher/", "foo://b%C3%BCcher/", HostKind::opaque, "b%C3%BCcher", nullopt, "/", nullopt, nullopt},
      {"foo://", "foo://", HostKind::empty, "", nullopt, "", nullopt, nullopt},
      {"foo:/a/../b", "foo:/b", HostKind::none, "", nullopt, "/b", nullopt, nullopt},
      // A hostless path starting with "//" is written with "/." so it does not read back as a host.
      {"foo:/.//p", "foo:/.//p", HostKind::none, "", nullopt, "//p", nullopt, nullopt},
      {"mailto:Someone@Example.com?s=a b", "mailto:Someone@Example.com?s=a%20b", HostKind::none, "", nullopt, "Someone@Example.com", "s=a%20b", nullopt},
      {"urn:a b\x7f", "urn:a b%7F", HostKind::none, "", nullopt, "a b%7F", nullopt, nullopt},
      // file: the empty host, "localhost" dropped, drive letters.
      {"file:///tmp/x", "file:///tmp/x", HostKind::empty, "", nullopt, "/tmp/x", nullopt, nullopt},
      {"file://localhost/etc", "file:///etc", HostKind::empty, "", nullopt, "/etc", nullopt, nullopt},
      {"file://Server/share", "file://server/share", HostKind::domain, "server", nullopt, "/share", nullopt, nullopt},
      {"file:///C|/x/../..", "file:///C:/", HostKind::empty, "", nullopt, "/C:/", nullopt, nullopt},
      {"file:c:\\x", "file:///c:/x", HostKind::empty, "", nullopt, "/c:/x", nullopt, nullopt},
  });
}

TEST(UrlParse, Ports) {
  check_rows({
      {"https://host:443/", "https://host/", HostKind::domain, "host", nullopt, "/", nullopt, nullopt},
      {"http://host:80", "http://host/", HostKind::domain, "host", nullopt, "/", nullopt, nullopt},
      {"ws://host:80/", "ws://host/", HostKind::domain, "host", nullopt, "/", nullopt, nullopt},
      {"wss://host:443/s", "wss://host/s", HostKind::domain, "host", nullopt, "/s", nullopt, nullopt},
      {"ftp://host:21/", "ftp://host/", HostKind::domain, "host", nullopt, "/", nullopt, nullopt},
      {"http://host:00080/", "http://host/", HostKind::domain, "host", nullopt, "/", nullopt, nullopt},
      {"http://host:/", "http://host/", HostKind::domain, "host", nullopt, "/", nullopt, nullopt},
      // Another scheme's default port is kept.
      {"http://host:443/", "http://host:443/", HostKind::domain, "host", 443, "/", nullopt, nullopt},
      {"https://host:8443/x", "https://host:8443/x", HostKind::domain, "host", 8443, "/x", nullopt, nullopt},
      {"http://host:0/", "http://host:0/", HostKind::domain, "host", 0, "/", nullopt, nullopt},
      {"http://host:65535?q", "http://host:65535/?q", HostKind::domain, "host", 65535, "/", "q", nullopt},
      {"foo://host:80/", "foo://host:80/", HostKind::opaque, "host", 80, "/", nullopt, nullopt},
  });
}

TEST(UrlParse, Ipv4Hosts) {
  check_rows({
      {"http://0x7f.1/", "http://127.0.0.1/", HostKind::ipv4, "127.0.0.1", nullopt, "/", nullopt, nullopt},
      {"http://127.1/", "http://127.0.0.1/", HostKind::ipv4, "127.0.0.1", nullopt, "/", nullopt, nullopt},
      {"http://2130706433/", "http://127.0.0.1/", HostKind::ipv4, "127.0.0.1", nullopt, "/", nullopt, nullopt},
      {"http://0177.0.0.01/", "http://127.0.0.1/", HostKind::ipv4, "127.0.0.1", nullopt, "/", nullopt, nullopt},
      {"http://0X7F000001/", "http://127.0.0.1/", HostKind::ipv4, "127.0.0.1", nullopt, "/", nullopt, nullopt},
      {"http://127.0.0.1./", "http://127.0.0.1/", HostKind::ipv4, "127.0.0.1", nullopt, "/", nullopt, nullopt},
      {"http://1.65536/", "http://1.1.0.0/", HostKind::ipv4, "1.1.0.0", nullopt, "/", nullopt, nullopt},
      {"http://1.2.3.0x10/", "http://1.2.3.16/", HostKind::ipv4, "1.2.3.16", nullopt, "/", nullopt, nullopt},
      {"http://0x/", "http://0.0.0.0/", HostKind::ipv4, "0.0.0.0", nullopt, "/", nullopt, nullopt},
      {"http://4294967295/", "http://255.255.255.255/", HostKind::ipv4, "255.255.255.255", nullopt, "/", nullopt, nullopt},
      {"http://%31%32%37.0.0.1/", "http://127.0.0.1/", HostKind::ipv4, "127.0.0.1", nullopt, "/", nullopt, nullopt},
      {"http://127.0.0.5:8080", "http://127.0.0.5:8080/", HostKind::ipv4, "127.0.0.5", 8080, "/", nullopt, nullopt},
      // Not ending in a number: a domain, even with numeric labels before.
      {"http://1.2.3.4.com/", "http://1.2.3.4.com/", HostKind::domain, "1.2.3.4.com", nullopt, "/", nullopt, nullopt},
      {"http://0x7g/", "http://0x7g/", HostKind::domain, "0x7g", nullopt, "/", nullopt, nullopt},
      // Non-special schemes never read an IPv4 address.
      {"foo://0x7f.1/", "foo://0x7f.1/", HostKind::opaque, "0x7f.1", nullopt, "/", nullopt, nullopt},
  });
}

TEST(UrlParse, Ipv6Hosts) {
  check_rows({
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/", HostKind::ipv6, "[::ffff:7f00:1]", nullopt, "/", nullopt, nullopt},
      {"http://[::1]:3000/", "http://[::1]:3000/", HostKind::ipv6, "[::1]", 3000, "/", nullopt, nullopt},
      {"http://[0:0:0:0:0:0:0:1]", "http://[::1]/", HostKind::ipv6, "[::1]", nullopt, "/", nullopt, nullopt},
      {"http://[::]/", "http://[::]/", HostKind::ipv6, "[::]", nullopt, "/", nullopt, nullopt},
      {"http://[1::]/", "http://[1::]/", HostKind::ipv6, "[1::]", nullopt, "/", nullopt, nullopt},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/", HostKind::ipv6, "[2001:db8::1:0:0:1]", nullopt, "/", nullopt, nullopt},
      // The longest zero run is compressed, the first one on a tie; a single zero never.
      {"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/", HostKind::ipv6, "[1::2:0:0:3:0]", nullopt, "/", nullopt, nullopt},
      {"http://[1:0:2:0:0:0:3:4]/", "http://[1:0:2::3:4]/", HostKind::ipv6, "[1:0:2::3:4]", nullopt, "/", nullopt, nullopt},
      {"http://[1:2:3:4:5:0:7:8]/", "http://[1:2:3:4:5:0:7:8]/", HostKind::ipv6, "[1:2:3:4:5:0:7:8]", nullopt, "/", nullopt, nullopt},
      {"http://[0001:0ABC::]/", "http://[1:abc::]/", HostKind::ipv6, "[1:abc::]", nullopt, "/", nullopt, nullopt},
      {"http://[1:2:3:4:5:6:1.2.3.4]/", "http://[1:2:3:4:5:6:102:304]/", HostKind::ipv6, "[1:2:3:4:5:6:102:304]", nullopt, "/", nullopt, nullopt},
      {"foo://[::1]:9/", "foo://[::1]:9/", HostKind::ipv6, "[::1]", 9, "/", nullopt, nullopt},
  });
}

TEST(UrlParse, DomainsThroughIdna) {
  check_rows({
      {"http://ex%41mple.com", "http://example.com/", HostKind::domain, "example.com", nullopt, "/", nullopt, nullopt},
      {"https://xn--nxasmq6b.com", "https://xn--nxasmq6b.com/", HostKind::domain, "xn--nxasmq6b.com", nullopt, "/", nullopt, nullopt},
      {"https://XN--BCHER-KVA.de/", "https://xn--bcher-kva.de/", HostKind::domain, "xn--bcher-kva.de", nullopt, "/", nullopt, nullopt},
      {"https://bücher.de", "https://xn--bcher-kva.de/", HostKind::domain, "xn--bcher-kva.de", nullopt, "/", nullopt, nullopt},
      {"https://BÜCHER.de", "https://xn--bcher-kva.de/", HostKind::domain, "xn--bcher-kva.de", nullopt, "/", nullopt, nullopt},
      {"http://%C3%BC.de/", "http://xn--tda.de/", HostKind::domain, "xn--tda.de", nullopt, "/", nullopt, nullopt},
      // Non-transitional: ß stays ß; full-width letters and dots fold.
      {"http://faß.de/", "http://xn--fa-hia.de/", HostKind::domain, "xn--fa-hia.de", nullopt, "/", nullopt, nullopt},
      {"https://ＥＸＡＭＰＬＥ。com/", "https://example.com/", HostKind::domain, "example.com", nullopt, "/", nullopt, nullopt},
      // All-ASCII names whose "xn--" label does not convert stay as written, lower-cased.
      {"https://xn--/", "https://xn--/", HostKind::domain, "xn--", nullopt, "/", nullopt, nullopt},
      {"http://a.b.c.XN--pokxncvks", "http://a.b.c.xn--pokxncvks/", HostKind::domain, "a.b.c.xn--pokxncvks", nullopt, "/", nullopt, nullopt},
      {"http://10.0.0.xn--pokxncvks", "http://10.0.0.xn--pokxncvks/", HostKind::domain, "10.0.0.xn--pokxncvks", nullopt, "/", nullopt, nullopt},
      {"http://A.xn--nxasmq6b-/", "http://a.xn--nxasmq6b-/", HostKind::domain, "a.xn--nxasmq6b-", nullopt, "/", nullopt, nullopt},
      // No STD3 or hyphen rules: underscores and edge hyphens pass.
      {"http://a_b.-x-.com/", "http://a_b.-x-.com/", HostKind::domain, "a_b.-x-.com", nullopt, "/", nullopt, nullopt},
      {"http://localhost./", "http://localhost./", HostKind::domain, "localhost.", nullopt, "/", nullopt, nullopt},
  });
}

TEST(UrlParse, PathsQueriesFragments) {
  check_rows({
      {"http://h/a/./b/../c", "http://h/a/c", HostKind::domain, "h", nullopt, "/a/c", nullopt, nullopt},
      {"http://h/a/%2e%2E/b/%2e/c", "http://h/b/c", HostKind::domain, "h", nullopt, "/b/c", nullopt, nullopt},
      {"http://h/a/.%2e", "http://h/", HostKind::domain, "h", nullopt, "/", nullopt, nullopt},
      {"http://h/a/..?q", "http://h/?q", HostKind::domain, "h", nullopt, "/", "q", nullopt},
      {"http://h/../../x", "http://h/x", HostKind::domain, "h", nullopt, "/x", nullopt, nullopt},
      {"http://h/a\\b/..\\c", "http://h/a/c", HostKind::domain, "h", nullopt, "/a/c", nullopt, nullopt},
      {"foo://h/a\\b", "foo://h/a\\b", HostKind::opaque, "h", nullopt, "/a\\b", nullopt, nullopt},
      {"http://h//a//", "http://h//a//", HostKind::domain, "h", nullopt, "//a//", nullopt, nullopt},
      {"http://h/..a/.b./...", "http://h/..a/.b./...", HostKind::domain, "h", nullopt, "/..a/.b./...", nullopt, nullopt},
      // Path set; existing escapes are kept as they are, never decoded.
      {"http://h/a b/ü/{}`|\"<>%zz%41", "http://h/a%20b/%C3%BC/%7B%7D%60|%22%3C%3E%zz%41", HostKind::domain, "h", nullopt, "/a%20b/%C3%BC/%7B%7D%60|%22%3C%3E%zz%41", nullopt, nullopt},
      // Queries: special schemes also encode "'".
      {"http://h/p?q r'\"<>ü/?", "http://h/p?q%20r%27%22%3C%3E%C3%BC/?", HostKind::domain, "h", nullopt, "/p", "q%20r%27%22%3C%3E%C3%BC/?", nullopt},
      {"foo://h/p?q r'", "foo://h/p?q%20r'", HostKind::opaque, "h", nullopt, "/p", "q%20r'", nullopt},
      // An opaque path keeps a space before "?" or "#" as "%20"; other spaces stay.
      {"mailto:a b ?x", "mailto:a b%20?x", HostKind::none, "", nullopt, "a b%20", "x", nullopt},
      {"mailto:a  #f", "mailto:a %20#f", HostKind::none, "", nullopt, "a %20", nullopt, "f"},
      {"mailto:a b ", "mailto:a b", HostKind::none, "", nullopt, "a b", nullopt, nullopt},
      {"http://h/p#f g`<>#ü?", "http://h/p#f%20g%60%3C%3E#%C3%BC?", HostKind::domain, "h", nullopt, "/p", nullopt, "f%20g%60%3C%3E#%C3%BC?"},
      // Present but empty is not absent.
      {"http://h/p?#", "http://h/p?#", HostKind::domain, "h", nullopt, "/p", "", ""},
      {"http://h?#x", "http://h/?#x", HostKind::domain, "h", nullopt, "/", "", "x"},
  });
}

TEST(UrlParse, Userinfo) {
  struct Case {
    std::string_view input, href, username, password;
    bool credentials;
  };
  const Case cases[] = {
      {"https://user:pass@host", "https://user:pass@host/", "user", "pass", true},
      {"http://user@h/", "http://user@h/", "user", "", true},
      {"http://:pass@h/", "http://:pass@h/", "", "pass", true},
      {"http://@h/", "http://h/", "", "", false},
      {"http://:@h/", "http://h/", "", "", false},
      // Only the first ":" splits; every "@" but the last belongs to the userinfo.
      {"http://a:b:c@h/", "http://a:b%3Ac@h/", "a", "b%3Ac", true},
      {"http://a@b@h/", "http://a%40b@h/", "a%40b", "", true},
      {"http://us er:p@ss@h/", "http://us%20er:p%40ss@h/", "us%20er", "p%40ss", true},
      {"http://ü;=[]|^:x=y@h/", "http://%C3%BC%3B%3D%5B%5D%7C%5E:x%3Dy@h/", "%C3%BC%3B%3D%5B%5D%7C%5E", "x%3Dy", true},
      // A fake host in the userinfo does not become the host.
      {"https://good.example:443@evil.example/", "https://good.example:443@evil.example/", "good.example", "443", true},
      {"foo://u:p@h/", "foo://u:p@h/", "u", "p", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("input: " + std::string(c.input));
    const Url url = must_parse(c.input);
    EXPECT_EQ(url.href(), c.href);
    EXPECT_EQ(url.username(), c.username);
    EXPECT_EQ(url.password(), c.password);
    EXPECT_EQ(url.has_credentials(), c.credentials);
  }
  EXPECT_EQ(must_parse("https://good.example:443@evil.example/").host(), "evil.example");
}

// ---------------------------------------------------------------------------
// Refused input.

TEST(UrlParse, Errors) {
  struct Case {
    std::string_view input;
    UrlError error;
  };
  const Case cases[] = {
      {"", UrlError::missing_scheme},
      {"example.com/x", UrlError::missing_scheme},
      {"//host/x", UrlError::missing_scheme},
      {"1http://h/", UrlError::missing_scheme},
      {"http://", UrlError::missing_host},
      {"https:///", UrlError::missing_host},
      {"http://user@/", UrlError::missing_host},
      {"http://user:pass@", UrlError::missing_host},
      {"http://:80/", UrlError::missing_host},
      {"http://h:8a/", UrlError::invalid_port},
      {"http://h:-1/", UrlError::invalid_port},
      {"http://h:80:80/", UrlError::invalid_port},
      {"https://host:65536", UrlError::port_out_of_range},
      {"https://host:99999999999999999999/", UrlError::port_out_of_range},
      {"http://exa mple.com", UrlError::forbidden_host_code_point},
      {"http://a<b/", UrlError::forbidden_host_code_point},
      {"http://a^b/", UrlError::forbidden_host_code_point},
      {"http://a%20b/", UrlError::forbidden_host_code_point},
      {"http://a%2Fb/", UrlError::forbidden_host_code_point},
      {"http://a%/", UrlError::forbidden_host_code_point},
      {"http://a\x7f/", UrlError::forbidden_host_code_point},
      {"http://ex%252e.com/", UrlError::forbidden_host_code_point},
      {"http://a／b/", UrlError::forbidden_host_code_point},  // full-width solidus maps to "/"
      {"foo://a b/", UrlError::forbidden_host_code_point},
      {"foo://a<b/", UrlError::forbidden_host_code_point},
      {"http://1.2.3.4.5/", UrlError::ipv4_too_many_parts},
      {"http://1.2.3.4.5./", UrlError::ipv4_too_many_parts},
      {"http://08/", UrlError::ipv4_non_numeric_part},
      {"http://foo.09/", UrlError::ipv4_non_numeric_part},
      {"http://example.1/", UrlError::ipv4_non_numeric_part},
      {"http://1..2/", UrlError::ipv4_non_numeric_part},
      {"http://999999999999/", UrlError::ipv4_out_of_range},
      {"http://4294967296/", UrlError::ipv4_out_of_range},
      {"http://0x100000000/", UrlError::ipv4_out_of_range},
      {"http://256.0.0.1/", UrlError::ipv4_out_of_range},
      {"http://1.2.3.256/", UrlError::ipv4_out_of_range},
      {"http://1.2.65536/", UrlError::ipv4_out_of_range},
      {"http://[::1/", UrlError::ipv6_unclosed},
      {"http://[::1]x/", UrlError::ipv6_unclosed},
      {"http://[/", UrlError::ipv6_unclosed},
      {"http://[]/", UrlError::invalid_ipv6},
      {"http://[1:2:3:4:5:6:7:8:9]/", UrlError::invalid_ipv6},
      {"http://[1:2:3:4:5:6:7]/", UrlError::invalid_ipv6},
      {"http://[1::2::3]/", UrlError::invalid_ipv6},
      {"http://[:1]/", UrlError::invalid_ipv6},
      {"http://[1:]/", UrlError::invalid_ipv6},
      {"http://[12345::]/", UrlError::invalid_ipv6},
      {"http://[g::]/", UrlError::invalid_ipv6},
      {"http://[::ffff:127.0.0.256]/", UrlError::invalid_ipv6},
      {"http://[::1.2.3]/", UrlError::invalid_ipv6},
      {"http://[::1.2.3.04]/", UrlError::invalid_ipv6},
      {"http://[1:2:3:4:5:6:7:1.2.3.4]/", UrlError::invalid_ipv6},
      {"http://[::%31]/", UrlError::invalid_ipv6},
      {"http://\u00fc.xn--a/", UrlError::invalid_domain},  // a broken "xn--" label beside non-ASCII
      {"http://a\u200db.com/", UrlError::invalid_domain},   // joiner out of context
      {"http://\u05d0a.com/", UrlError::invalid_domain},    // mixed-direction label
      {"http://%C3/", UrlError::invalid_domain},            // decodes to broken UTF-8
      {"http://\u00ad/", UrlError::invalid_domain},         // maps to nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("input: " + std::string(c.input));
    auto result = parse(c.input);
    ASSERT_FALSE(result.has_value()) << describe(result);
    EXPECT_EQ(message(result.error()), message(c.error));
  }
}

TEST(UrlParse, EveryErrorHasItsOwnMessage) {
  const UrlError all[] = {
      UrlError::missing_scheme,        UrlError::missing_host,          UrlError::invalid_port,
      UrlError::port_out_of_range,     UrlError::forbidden_host_code_point, UrlError::invalid_domain,
      UrlError::ipv4_too_many_parts,   UrlError::ipv4_non_numeric_part, UrlError::ipv4_out_of_range,
      UrlError::ipv6_unclosed,         UrlError::invalid_ipv6,
  };
  std::set<std::string_view> seen;
  for (UrlError e : all) {
    EXPECT_TRUE(message(e).starts_with("invalid URL: ")) << message(e);
    EXPECT_TRUE(seen.insert(message(e)).second) << message(e);
  }
  EXPECT_EQ(message(UrlError::port_out_of_range), "invalid URL: port is out of range (0-65535)");
}

// ---------------------------------------------------------------------------
// Relative references.

TEST(UrlParse, RelativeReferences) {
  struct Case {
    std::string_view base, input, href;
  };
  const Case cases[] = {
      {"https://a.example/b/c/d?q#f", "g", "https://a.example/b/c/g"},
      {"https://a.example/b/c/d?q#f", "./g/", "https://a.example/b/c/g/"},
      {"https://a.example/b/c/d?q#f", "..", "https://a.example/b/"},
      {"https://a.example/b/c/d?q#f", "../../../../g", "https://a.example/g"},
      {"https://a.example/b/c/d?q#f", "/g", "https://a.example/g"},
      {"https://a.example/b/c/d?q#f", "//g", "https://g/"},
      {"https://a.example/b/c/d?q#f", "//other.example:8443/x?y", "https://other.example:8443/x?y"},
      {"https://a.example/b/c/d?q#f", "\\\\g\\h", "https://g/h"},
      {"https://a.example/b/c/d?q#f", "?y", "https://a.example/b/c/d?y"},
      {"https://a.example/b/c/d?q#f", "#s", "https://a.example/b/c/d?q#s"},
      {"https://a.example/b/c/d?q#f", "", "https://a.example/b/c/d?q"},
      {"https://a.example/b/c/d?q#f", "g?y#s", "https://a.example/b/c/g?y#s"},
      {"https://a.example/b/c/d?q#f", " \t/g\n ", "https://a.example/g"},
      {"https://a.example/b/c/d?q#f", "https:g", "https://a.example/b/c/g"},
      {"https://a.example/b/c/d?q#f", "http:g", "http://g/"},
      {"https://a.example/b/c/d?q#f", "HTTP://x.example:80/", "http://x.example/"},
      {"https://a.example/b/c/d?q#f", "mailto:x", "mailto:x"},
      // Userinfo and port come along with the host, unless the reference names a host.
      {"http://u:p@h:81/a/b", "c", "http://u:p@h:81/a/c"},
      {"http://u:p@h:81/a/b", "/c", "http://u:p@h:81/c"},
      {"http://u:p@h:81/a/b", "//h2/", "http://h2/"},
      // Empty segments of the base path survive.
      {"http://h//a//b/", "c", "http://h//a//b/c"},
      {"http://h/a", "..", "http://h/"},
      {"http://[::1]:3000/api/v1/x", "../y", "http://[::1]:3000/api/y"},
      {"foo://h/a/b", "c", "foo://h/a/c"},
      {"foo://h/a/b", "?q'", "foo://h/a/b?q'"},
      {"foo:/a/b", "//x/y", "foo://x/y"},
      {"mailto:a@b", "#x", "mailto:a@b#x"},
      {"file:///C:/a/b", "..", "file:///C:/"},
      {"file:///C:/a/b", "../../..", "file:///C:/"},
      {"file:///C:/a/b", "/x", "file:///C:/x"},
      {"file:///C:/a/b", "d|/y", "file:///d:/y"},
      {"file:///C:/a/b", "d:/y", "d:/y"},  // "d:" is a scheme
      {"file:///tmp/a", "b?c", "file:///tmp/b?c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("base: " + std::string(c.base) + "  input: " + std::string(c.input));
    const Url base = must_parse(c.base);
    auto url = parse(c.input, &base);
    ASSERT_TRUE(url.has_value()) << describe(url);
    EXPECT_EQ(url->href(), c.href);
  }
}

TEST(UrlParse, RelativeReferenceErrors) {
  const Url opaque = must_parse("mailto:a@b");
  EXPECT_EQ(parse("x", &opaque).error(), UrlError::missing_scheme);
  EXPECT_EQ(parse("?q", &opaque).error(), UrlError::missing_scheme);
  const Url http = must_parse("https://a.example/b");
  EXPECT_EQ(parse("//", &http).error(), UrlError::missing_host);
  EXPECT_EQ(parse("//h:x/", &http).error(), UrlError::invalid_port);
  EXPECT_EQ(parse("//1.2.3.4.5/", &http).error(), UrlError::ipv4_too_many_parts);
}

TEST(UrlParse, ParsedUrlReparsesToItself) {
  const std::string_view inputs[] = {
      "HTTPS://EXAMPLE.com./", "https://bücher.de/a b?c d#e f", "http://0x7f.1/",
      "http://[::ffff:127.0.0.1]:8080/", "foo:/.//p", "http://a:b:c@h/", "file:///C|/x",
      "mailto:Someone@Example.com", "http://h/a/%2e%2E/b",
  };
  for (std::string_view input : inputs) {
    SCOPED_TRACE("input: " + std::string(input));
    const Url once = must_parse(input);
    EXPECT_EQ(must_parse(once.href()).href(), once.href());
  }
}

// ---------------------------------------------------------------------------
// Accessors.

TEST(UrlAccessors, OriginAndPortOrDefault) {
  struct Case {
    std::string_view input, origin;
    std::optional<std::uint16_t> port_or_default;
    bool special;
  };
  const Case cases[] = {
      {"https://Example.com:443/a", "https://example.com", 443, true},
      {"https://u:p@h/", "https://h", 443, true},
      {"http://h:8080/x?y#z", "http://h:8080", 8080, true},
      {"http://h/", "http://h", 80, true},
      {"ws://h/", "ws://h", 80, true},
      {"wss://[::1]:9/", "wss://[::1]:9", 9, true},
      {"wss://h", "wss://h", 443, true},
      {"ftp://h/", "ftp://h", 21, true},
      {"http://0x7f.1:81/", "http://127.0.0.1:81", 81, true},
      {"file:///x", "null", nullopt, true},
      {"foo://h:5/", "null", 5, false},
      {"foo://h/", "null", nullopt, false},
      {"mailto:x", "null", nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("input: " + std::string(c.input));
    const Url url = must_parse(c.input);
    EXPECT_EQ(url.origin(), c.origin);
    EXPECT_EQ(url.port_or_default(), c.port_or_default);
    EXPECT_EQ(url.is_special(), c.special);
  }
}

TEST(UrlAccessors, LoopbackHost) {
  struct Case {
    std::string_view input;
    bool loopback;
  };
  const Case cases[] = {
      {"http://127.0.0.1/", true},
      {"http://127.0.0.5:8080", true},
      {"http://127.255.255.254/", true},
      {"http://0x7f.1/", true},
      {"http://2130706433/", true},
      {"http://[::1]:3000/", true},
      {"http://[0:0:0:0:0:0:0:1]/", true},
      {"http://localhost/", true},
      {"http://LOCALHOST./", true},
      {"https://localhost../", true},
      {"ws://localhost:9000/", true},
      {"http://126.255.255.255/", false},
      {"http://128.0.0.1/", false},
      {"http://0.0.0.0/", false},
      {"http://[::]/", false},
      {"http://[::2]/", false},
      {"http://[::ffff:127.0.0.1]/", false},  // only ::1 counts for IPv6
      {"http://a.localhost/", false},
      {"http://localhost.example/", false},
      {"http://localhostx/", false},
      {"http://127.0.0.1.example/", false},
      {"http://localhost@example.com/", false},
      {"foo://localhost/", false},  // an opaque host is not a domain
      {"file:///tmp", false},
      {"mailto:localhost", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("input: " + std::string(c.input));
    EXPECT_EQ(must_parse(c.input).is_loopback_host(), c.loopback);
  }
}

TEST(UrlAccessors, HostPresence) {
  EXPECT_FALSE(must_parse("mailto:x").has_host());
  EXPECT_TRUE(must_parse("mailto:x").has_opaque_path());
  EXPECT_TRUE(must_parse("file:///x").has_host());
  EXPECT_FALSE(must_parse("file:///x").has_opaque_path());
  EXPECT_TRUE(must_parse("https://h").has_host());
}

// ---------------------------------------------------------------------------
// Hostile input: errors or well-formed results, never a crash (run these
// under the sanitizers too).

TEST(UrlRobustness, HostileInput) {
  struct Case {
    std::string input;
    std::optional<UrlError> error;  // nullopt: parses to `href`
    std::string href;
  };
  const std::string long_a(10000, 'a');
  std::string long_umlaut;
  for (int i = 0; i < 5000; ++i) long_umlaut += "ü";
  std::string many_dots;
  for (int i = 0; i < 3000; ++i) many_dots += "../";
  const Case cases[] = {
      {"", UrlError::missing_scheme, ""},
      {" \t\n\x01", UrlError::missing_scheme, ""},
      {"http://h/" + long_a, nullopt, "http://h/" + long_a},
      {"http://" + long_a + "/", nullopt, "http://" + long_a + "/"},
      {"http://h/?" + long_a + "#" + long_a, nullopt, "http://h/?" + long_a + "#" + long_a},
      // ICU refuses labels of this size for punycode; a clean refusal is fine.
      {"https://" + long_umlaut + "/", UrlError::invalid_domain, ""},
      {"http://[" + std::string(10000, ':') + "]/", UrlError::invalid_ipv6, ""},
      {"http://" + std::string(10000, '9') + "/", UrlError::ipv4_out_of_range, ""},
      {"http://0x" + std::string(10000, 'f') + "/", UrlError::ipv4_out_of_range, ""},
      {"http://h:" + std::string(10000, '9') + "/", UrlError::port_out_of_range, ""},
      {"http://h:" + std::string(10000, '0') + "8/", nullopt, "http://h:8/"},
      {"http://" + std::string(5000, '@') + "h/", nullopt, "http://" + [] {
         std::string s;
         for (int i = 0; i < 4999; ++i) s += "%40";
         return s;
       }() + "@h/"},
      {"http://h/" + many_dots + "x", nullopt, "http://h/x"},
      {"http://" + std::string(10000, '.') + "/", nullopt, "http://" + std::string(10000, '.') + "/"},
      // Invalid UTF-8: U+FFFD in paths, queries and fragments, a refusal in domains.
      {"http://\xff/", UrlError::invalid_domain, ""},
      {"http://h\xc3/", UrlError::invalid_domain, ""},
      {"http://h/\xff\xfe?\xc0\x80#\xed\xa0\x80", nullopt,
       "http://h/%EF%BF%BD%EF%BF%BD?%EF%BF%BD%EF%BF%BD#%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
      {"http://h/\xe2\x82", nullopt, "http://h/%EF%BF%BD"},
      {"http://h/\xe2\x82\xac\xf0\x9f\x98", nullopt, "http://h/%E2%82%AC%EF%BF%BD"},
      {"foo:\xff", nullopt, "foo:%EF%BF%BD"},
      {"foo://\xff/", nullopt, "foo://%EF%BF%BD/"},
      // NUL bytes: stripped at the ends, refused in hosts, escaped elsewhere.
      {"\0http://h/\0"s, nullopt, "http://h/"},
      {"http://a\0b/"s, UrlError::forbidden_host_code_point, ""},
      {"http://a%00b/"s, UrlError::forbidden_host_code_point, ""},
      {"foo://a\0b/"s, UrlError::forbidden_host_code_point, ""},
      {"http://h/a\0b?c\0d#e\0f"s, nullopt, "http://h/a%00b?c%00d#e%00f"},
      {"http\0://h/"s, UrlError::missing_scheme, ""},
      {"http://h:8\0/"s, UrlError::invalid_port, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("input: " + c.input.substr(0, 60));
    auto result = parse(c.input);
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << describe(result).substr(0, 200);
      EXPECT_EQ(message(result.error()), message(*c.error));
    } else {
      ASSERT_TRUE(result.has_value()) << describe(result);
      EXPECT_EQ(result->href(), c.href);
    }
  }
}

TEST(UrlPercent, EncodeKeepsUnreservedAndRoundTrips) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b&c=d/e?f#g+h", "a%20b%26c%3Dd%2Fe%3Ff%23g%2Bh"},
      {"%", "%25"},
      {std::string("\x00\x7f", 2), "%00%7F"},
      {"\xc3\xa9", "%C3%A9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode(c.in), c.out) << c.out;
    EXPECT_EQ(percent_decode(percent_encode(c.in)), c.in) << c.out;
  }
}

}  // namespace
}  // namespace kavrel::url
