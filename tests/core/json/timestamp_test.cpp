// RFC 3339 date-times: any offset read and turned into UTC, written with "Z"
// and the fewest fraction digits (3, 6 or 9) that hold the value.

#include <gtest/gtest.h>

#include "core/json/timestamp.h"

namespace kavrel::json {
namespace {

TEST(Timestamp, ReadsAnyOffsetAndWritesUtc) {
  // The offset is subtracted to reach UTC: 00:30 at +01:00 on 1 January becomes 23:30 on 31
  // December of the year before, while -01:30 moves 00:30 forward to 02:00. A fraction of .1 is
  // padded to .100, .000120 needs six digits, and .000 disappears.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z"},
      {"2026-01-02T03:04:05+02:00", "2026-01-02T01:04:05Z"},
      {"2026-01-02t00:30:00-01:30", "2026-01-02T02:00:00Z"},
      {"2026-01-01T00:30:00+01:00", "2025-12-31T23:30:00Z"},
      {"2026-01-02 03:04:05.1z", "2026-01-02T03:04:05.100Z"},
      {"2026-01-02T03:04:05.000120Z", "2026-01-02T03:04:05.000120Z"},
      {"2026-01-02T03:04:05.123456789Z", "2026-01-02T03:04:05.123456789Z"},
      {"2026-01-02T03:04:05.000Z", "2026-01-02T03:04:05Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
  };
  for (const auto& [in, out] : cases) {
    auto parsed = parse_rfc3339(in);
    ASSERT_TRUE(parsed) << in;
    EXPECT_EQ(format_rfc3339(*parsed), out) << in;
  }
}

TEST(Timestamp, RefusesWhatIsNoDateTime) {
  // Among these are a missing offset, month 13, 29 February outside a leap year, hour 24, a point
  // without digits, an offset without its colon and a trailing blank.
  for (std::string_view bad : {"", "2026-01-02", "2026-01-02T03:04:05", "2026-13-02T03:04:05Z",
                               "2025-02-29T00:00:00Z", "2026-01-02T24:00:00Z", "2026-01-02T03:04:05.Z",
                               "2026-01-02T03:04:05+0200", "2026-01-02T03:04:05Z ", "yesterday"})
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  // A bare number is valid JSON but not a string.
  EXPECT_FALSE(from_text<Timestamp>("12345"));
  EXPECT_FALSE(from_text<Timestamp>(R"("2026-01-02")"));
  EXPECT_EQ(to_text(*from_text<Timestamp>(R"("2026-01-02T03:04:05+01:00")")).value(), R"("2026-01-02T02:04:05Z")");
}

}  // namespace
}  // namespace kavrel::json
