#include <gtest/gtest.h>

#include "core/records/resource_state.h"

TEST(ResourceState, FormatBytes) {
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {157286400, "150.0 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.0 GB"},
      {5368709120, "5.0 GB"},
      {18446744073709551615ull, "17179869184.0 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(kavrel::resource::format_bytes(bytes), text) << bytes;
}
