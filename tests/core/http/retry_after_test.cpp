/*
 * Checks how a Retry-After value becomes a wait in seconds. parse_retry_after turns the text into
 * a wait measured from a given time, and asked_wait takes the field from a response and holds the
 * result within a lower and an upper bound. The current time is passed in, so the expected waits
 * are fixed numbers.
 */
#include "core/http/retry_after.h"

#include <gtest/gtest.h>

namespace kavrel::http {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

// Sun, 06 Nov 1994 08:49:00 GMT
const std::chrono::system_clock::time_point kNow =
    std::chrono::sys_days{std::chrono::year{1994} / 11 / 6} + 8h + 49min;

TEST(RetryAfter, SecondsAndTheThreeDateFormsAreRead) {
  struct Row {
    const char* value;
    std::optional<seconds> wait;
  };
  // With kNow at 08:49:00, the time 08:49:37 gives 37s in all three date forms. A count too large
  // for the type becomes its maximum instead of being refused, and a past date gives 0s instead of
  // a negative wait. The last second of year 9999 is written as the start of year 10000 less 1s.
  const Row rows[] = {
      {"120", 120s},
      {"  7\t", 7s},
      {"0", 0s},
      {"99999999999999999999999", seconds{std::numeric_limits<seconds::rep>::max()}},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 37s},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 37s},
      {"Sun Nov  6 08:49:37 1994", 37s},
      {"Mon, 07 Nov 1994 08:49:00 GMT", 86400s},
      {"Fri, 31 Dec 9999 23:59:59 GMT", std::chrono::sys_days{std::chrono::year{10000} / 1 / 1} - 1s -
                                            std::chrono::floor<seconds>(kNow)},
      {"Sun, 06 Nov 1994 08:00:00 GMT", 0s},  // already past
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(parse_retry_after(row.value, kNow), row.wait);
  }
}

TEST(RetryAfter, ATwoDigitYearMoreThanFiftyYearsAheadIsOfThePreviousCentury) {
  const auto now = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};
  // 77 would be 2077, more than fifty years ahead: 1977, long past.
  EXPECT_EQ(parse_retry_after("Saturday, 01-Jan-77 00:00:00 GMT", now), 0s);
  // 26 stays in the current century, so the wait is the one day from 1 to 2 January 2026.
  EXPECT_EQ(parse_retry_after("Friday, 02-Jan-26 00:00:00 GMT", now), 86400s);
}

TEST(RetryAfter, TheAskedWaitIsKeptWithinTheCallersBounds) {
  struct Row {
    std::optional<const char*> field;
    std::optional<seconds> wait;
  };
  // The bounds are 60s and 7200s: 5 is raised to 60, 100000 is cut to 7200, and a past date counts
  // as 0 and is raised to 60. An unreadable or absent field gives no wait at all, not the lower
  // bound.
  const Row rows[] = {
      {"5", 60s}, {"600", 600s}, {"100000", 7200s}, {"Sun, 06 Nov 1994 08:00:00 GMT", 60s}, {"soon", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.field.value_or("<none>"));
    Response answer;
    answer.status = 429;
    if (row.field) answer.headers.emplace_back("retry-after", *row.field);
    EXPECT_EQ(asked_wait(answer, 60s, 7200s, kNow), row.wait);
  }
}

}  // namespace
}  // namespace kavrel::http
