/*
 * Checks that byte counts become short texts in steps of 1000, with GB as the largest unit.
 */
#include <gtest/gtest.h>

#include "core/records/resource_state.h"

TEST(ResourceState, FormatBytes) {
  // Powers of 1000, as the units say: a model of 290,800,000 bytes is "290.8 MB".
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "0 B"},
      {1, "1 B"},
      {999, "999 B"},
      {1000, "1.0 KB"},
      {1536, "1.5 KB"},
      {999949, "999.9 KB"},
      {1000000, "1.0 MB"},
      {290800000, "290.8 MB"},
      {999949999, "999.9 MB"},
      {1000000000, "1.0 GB"},
      {5368709120, "5.4 GB"},
      {18446744073709551615ull, "18446744073.7 GB"},
  };
  // One decimal is kept and rounded: 5368709120 bytes are 5.37 GB, shown as "5.4 GB".
  for (const auto& [bytes, text] : cases) EXPECT_EQ(kavrel::resource::format_bytes(bytes), text) << bytes;
}
