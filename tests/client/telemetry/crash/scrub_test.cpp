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
      {"IPv6", "peer 2001:db8:85a3:0:0:8a2e:370:7334 down", "peer <REDACTED_IP> down"},
      // A compressed form keeps the groups before its "::".
      {"compressed IPv6", "peer fe80::1ff:fe23:4567:890a down", "peer fe80::<REDACTED_IP> down"},
      {"clock time has the IPv6 shape", "at 12:34:56 done", "at <REDACTED_IP> done"},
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
  };
  std::uint32_t seed = 12345;
  const std::string alphabet = "abcXYZ019_-.. .:@/\\Bearer sk_\n";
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
