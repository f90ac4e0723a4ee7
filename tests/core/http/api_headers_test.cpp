/*
 * Checks which identity headers go out with a request and which values are fit to be sent. The
 * first two tests pass their input directly to is_valid_header_value and headers_for, so they
 * leave no trace. The last one works on the process-wide identity that api_headers reads, and so
 * depends on the order of its own steps.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/http/api_headers.h"
#include "core/http/client_identity.h"

namespace kavrel::http {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// The refused rows include both edges of the control range, 0x00 and 0x1f, as well as 0x7f. Tab,
// 0x09, is the one exception, and its neighbours 0x08 and 0x0a are both refused.
TEST(HeaderValue, ControlBytesOtherThanTabAreRefused) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"1.2.3", true},
      {"", true},
      {"a\tb", true},
      {"caf\xc3\xa9 \x80\xff", true},  // bytes from 128 up pass
      {std::string("a\0b", 3), false},
      {"a\x08", false},
      {"line\nfeed", false},
      {"cr\r", false},
      {"\x1f", false},
      {"del\x7f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_header_value(c.text), c.valid) << c.text;
}

// A bad value costs only its own header: with version "2.0\n.1" the distribution and install id
// still go out. An absent install id gives no header, while an empty one gives a header with an
// empty value.
TEST(ApiHeaders, BuiltFromTheIdentityInOrderDroppingOnlyInvalidValues) {
  struct Case {
    const char* label;
    ClientIdentity identity;
    HeaderMap expected;
  } cases[] = {
      {"all three",
       {"2.0.1", "abc123", Distribution::Steam},
       {{"X-Client-Version", "2.0.1"}, {"X-Client-Distribution", "steam"}, {"X-Install-Id", "abc123"}}},
      {"no install id",
       {"2.0.1", std::nullopt, Distribution::SteamSideloaded},
       {{"X-Client-Version", "2.0.1"}, {"X-Client-Distribution", "steam-sideloaded"}}},
      {"version with a line feed",
       {"2.0\n.1", "abc", Distribution::Standalone},
       {{"X-Client-Distribution", "standalone"}, {"X-Install-Id", "abc"}}},
      {"install id with DEL",
       {"2.0.1", "ab\x7f", Distribution::Standalone},
       {{"X-Client-Version", "2.0.1"}, {"X-Client-Distribution", "standalone"}}},
      {"empty install id is still sent",
       {"2.0.1", "", Distribution::Standalone},
       {{"X-Client-Version", "2.0.1"}, {"X-Client-Distribution", "standalone"}, {"X-Install-Id", ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(headers_for(c.identity), c.expected) << c.label;
}

// The identity cell is process-wide and set once, so its whole life is one test.
TEST(ClientIdentityCell, DefaultUntilInstalledThenFirstOneWins) {
  // The defaults can be seen only before the first set_client_identity in the process, so another
  // test in this program that installs an identity would break these two checks.
  EXPECT_THAT(api_headers(), ElementsAre(Pair("X-Client-Version", "0.1.11"),
                                         Pair("X-Client-Distribution", "standalone")));
  EXPECT_EQ(client_identity().install_id, std::nullopt);

  set_client_identity({"3.1.4", "hashed-id", Distribution::Steam});
  set_client_identity({"9.9.9", "other", Distribution::Standalone});  // a second engine: ignored

  ClientIdentity id = client_identity();
  EXPECT_EQ(id.version, "3.1.4");
  EXPECT_EQ(id.install_id, "hashed-id");
  EXPECT_EQ(id.distribution, Distribution::Steam);
  // The same call gave two headers before; the third appears because install_id now holds a value.
  EXPECT_THAT(api_headers(), ElementsAre(Pair("X-Client-Version", "3.1.4"), Pair("X-Client-Distribution", "steam"),
                                         Pair("X-Install-Id", "hashed-id")));
}

}  // namespace
}  // namespace kavrel::http
