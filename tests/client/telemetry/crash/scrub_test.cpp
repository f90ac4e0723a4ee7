// The scrubber of personal data: each rule on the shapes it meets in logs and
// stacks, the order of the rules, and what it must leave alone.
#include <gtest/gtest.h>

#include <string>

#include "client/telemetry/crash/scrub.h"

namespace scrub = kavrel::client::crash::scrub;

namespace {

struct Case {
  const char* name;
  std::string in;
  std::string out;
};

TEST(CrashScrub, ReplacesPersonalDataOnRealShapes) {
  const Case cases[] = {
      {"e-mail in a sentence", "sign-in failed for jane.doe+games@example.co.uk after retry",
       "sign-in failed for <REDACTED_EMAIL> after retry"},
      {"bearer token, word included", "header Authorization: Bearer abc.DEF-123_x sent",
       "header Authorization: <REDACTED_TOKEN> sent"},
      {"bearer in lower case", "bearer   tok123", "<REDACTED_TOKEN>"},
      {"signed web token", "token=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N end",
       "token=<REDACTED_TOKEN> end"},
      {"api key with a prefix", "key sk_live4eC39HqLyjWDarjtT1zdp7dc used", "key <REDACTED_TOKEN> used"},
      {"api key prefix in capitals", "GHP_abcdefghijklmnop1234", "<REDACTED_TOKEN>"},
      {"short key is no key", "sk_short1234", "sk_short1234"},
      {"macOS home path", "open /Users/jane/Library/Logs/app.log failed", "open /Users/<user>/Library/Logs/app.log failed"},
      {"Linux home path", "at /home/jdoe/.local/share/kavrel/x.json", "at /home/<user>/.local/share/kavrel/x.json"},
      {"Windows home path", R"(C:\Users\Jane Doe\AppData\x.dll)", R"(C:\Users\<user>\AppData\x.dll)"},
      {"lower-case drive and folder", R"(c:\users\jane\x)", R"(c:\users\<user>\x)"},
      {"doubled backslashes", R"(C:\\Users\\jane\\x)", R"(C:\\Users\\<user>\\x)"},
      {"forward slashes on a drive", "D:/Users/jane/x", "D:/Users/<user>/x"},
      {"network share", R"(\\fileserver\Users\jane\docs)", R"(\\fileserver\Users\<user>\docs)"},
      {"IPv4 in a sentence", "connect to 192.168.1.20 refused", "connect to <REDACTED_IP> refused"},
      {"four-part version number", "version 1.2.3.4", "version <REDACTED_IP>"},
      {"three-part version stays", "kavrel 0.19.2 started", "kavrel 0.19.2 started"},
      {"source location stays", "src/updater.rs:113:5", "src/updater.rs:113:5"},
      {"at sign before an IPv4 is no e-mail", "user@10.0.0.7", "user@<REDACTED_IP>"},
      {"token-shaped local part goes first", "abcdefgh.ijklmnop.qrstuvwx@example.com",
       "<REDACTED_TOKEN>@example.com"},
      {"Unicode digits are digits", "addr \u0661\u0669\u0662.1.2.3", "addr <REDACTED_IP>"},
      {"non-ASCII user name", "/home/jürgen/x", "/home/<user>/x"},
      {"nothing to do", "pipeline started: mic=true desktop=false", "pipeline started: mic=true desktop=false"},
      {"empty", "", ""},
      {"invalid UTF-8 kept, rules still apply", "\xff\xfe /home/bob/x", "\xff\xfe /home/<user>/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub::scrub(c.in), c.out) << c.name;
}

// Every textual form of an IPv6 address goes whole, wherever it stands; what
// only looks like one (times, scopes, hashes, MAC addresses) stays.
TEST(CrashScrub, ReplacesEveryFormOfAnIpv6Address) {
  const Case cases[] = {
      {"full", "peer 2001:db8:85a3:0:0:8a2e:370:7334 down", "peer <REDACTED_IP> down"},
      {"full, upper case", "2001:DB8:85A3:0000:0000:8A2E:0370:7334", "<REDACTED_IP>"},
      {"compressed in the middle", "peer fe80::1ff:fe23:4567:890a down", "peer <REDACTED_IP> down"},
      {"link-local, short", "from fe80::1 ok", "from <REDACTED_IP> ok"},
      {"loopback", "bind ::1 failed", "bind <REDACTED_IP> failed"},
      {"unspecified", "listen on :: port 80", "listen on <REDACTED_IP> port 80"},
      {"compressed at the end", "prefix 2001:db8:: routed", "prefix <REDACTED_IP> routed"},
      {"with a prefix length", "route 2001:db8::/32", "route <REDACTED_IP>/32"},
      {"seven groups then ::", "1:2:3:4:5:6:7::", "<REDACTED_IP>"},
      {"IPv4-mapped", "client ::ffff:10.0.0.1 joined", "client <REDACTED_IP> joined"},
      {"IPv4-mapped with a port", "::ffff:192.168.0.9:443", "<REDACTED_IP>:443"},
      {"IPv4-embedded after groups", "nat64 64:ff9b::192.0.2.33.", "nat64 <REDACTED_IP>."},
      {"six groups and IPv4", "0:0:0:0:0:ffff:10.1.2.3", "<REDACTED_IP>"},
      {"zone id", "fe80::1%eth0 up", "<REDACTED_IP> up"},
      {"zone id encoded in a URL", "http://[fe80::1%25wlp2s0]/", "http://[<REDACTED_IP>]/"},
      {"bracketed with a port", "GET http://[::1]:8080/health", "GET http://[<REDACTED_IP>]:8080/health"},
      {"at the end of a sentence", "connected to fe80::1.", "connected to <REDACTED_IP>."},
      {"in a list", "fe80::1,2001:db8::2;(::1)", "<REDACTED_IP>,<REDACTED_IP>;(<REDACTED_IP>)"},
      {"after an equals sign", "addr=2001:db8::8a2e:370:7334", "addr=<REDACTED_IP>"},
      {"clock time", "at 12:30:45 done", "at 12:30:45 done"},
      {"clock time with fraction", "12:30:45.123 tick", "12:30:45.123 tick"},
      {"C++ scope", "std::vector<int>::at threw in ns::add", "std::vector<int>::at threw in ns::add"},
      {"global scope call", "in ::operator new(unsigned long)", "in ::operator new(unsigned long)"},
      {"member of a template", "Queue<Job>::add failed", "Queue<Job>::add failed"},
      {"scopes named in hex letters", "cafe::dead() and db::add", "cafe::dead() and db::add"},
      {"hex hash", "sha256:9f86d081884c7d659a2feaa0c55ad015 ok", "sha256:9f86d081884c7d659a2feaa0c55ad015 ok"},
      {"hash pair", "deadbeef:cafebabe", "deadbeef:cafebabe"},
      {"MAC address", "nic 00:1a:2b:3c:4d:5e", "nic 00:1a:2b:3c:4d:5e"},
      {"nine groups", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7:8:9"},
      {"two ::", "1::2::3", "1::2::3"},
      {"IPv4 with a port", "10.0.0.1:8080", "<REDACTED_IP>:8080"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub::scrub(c.in), c.out) << c.name;
}

TEST(CrashScrub, IsIdempotentOnItsOwnOutput) {
  const std::string once = scrub::scrub("mail a@b.io from /Users/x/y at 10.1.2.3 with Bearer t0k");
  EXPECT_EQ(scrub::scrub(once), once);
}

}  // namespace

namespace {

// ASCII text takes a faster road (byte-wise expressions, runs that cannot
// hold a token skipped); a line break and a non-ASCII letter after it send the
// same text down the Unicode road, which must give the same result.
TEST(CrashScrub, TheAsciiRoadAgreesWithTheUnicodeRoad) {
  const std::string tail = "\n\xc3\xa9";
  std::vector<std::string> corpus = {
      "abcdefgh.ijklmnop.qrstuvwx.yz tail",
      "x-abcdefgh.ijklmnop.qrstuvwx",
      "pre.abcdefgh.ijklmnop.qrstuvwx",
      "aaaaaaaa.bbbbbbbb.cccccccc.dddddddd.eeeeeeee.ffffffff",
      "id=sk_abcdefghijklmnop1234.more",
      "longer_sk_abcdefghijklmnop1234",
      "Authorization: BEARER\ttok.en-1_2 and bearer x",
      "xbearer tok",
      "Bearer\nnext-line-token",
      "a.b.c.d 1.2.3.4 12:34:56 a@b.cd /home/u/x C:\\Users\\u\\x",
      "fe80::1%eth0 [::1]:80 ::ffff:10.0.0.1 std::x<T>::add 1:2:3:4:5:6:7:8 0:0:0:0:0:ffff:1.2.3.4",
  };
  std::uint32_t seed = 12345;
  const std::string alphabet = "abcXYZ019_-.. .:@/\\Bearer sk_\n::%[]";
  for (int n = 0; n < 3000; ++n) {
    std::string s;
    const int len = 20 + static_cast<int>(seed % 60);
    for (int i = 0; i < len; ++i) {
      seed = seed * 1103515245u + 12345u;
      s.push_back(alphabet[(seed >> 16) % alphabet.size()]);
    }
    corpus.push_back(std::move(s));
  }
  for (const auto& s : corpus) {
    const std::string ascii = scrub::scrub(s);
    const std::string unicode = scrub::scrub(s + tail);
    ASSERT_GE(unicode.size(), tail.size());
    EXPECT_EQ(ascii + tail, unicode) << s;
  }
}

}  // namespace
