/*
 * Checks how a version text is reduced to its major number, how platform texts are cut to length,
 * and what is reported for the machine running the test. The first two work on fixed inputs. The
 * last reads the live record, so it expects a Linux host.
 */
#include <gtest/gtest.h>

#include "core/records/platform_info.h"

namespace platform = kavrel::platform;

// The part before the first dot is trimmed, may start with one plus sign, and must then be digits
// alone that fit in 32 bits. So "13 .2" gives 13, while "1 2.0" fails on its inner space.
TEST(PlatformInfo, MajorVersionOf) {
  const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
      {"14.5.1", 14},
      {"14.5", 14},
      {"15", 15},
      {"13 .2", 13},
      {" 12 ", 12},
      {"+7.1", 7},
      {"007", 7},
      {"4294967295.1", 4294967295u},
      {"x.1", std::nullopt},
      {"", std::nullopt},
      {".5", std::nullopt},
      {"+", std::nullopt},
      {"-1.0", std::nullopt},
      {"++1", std::nullopt},
      {"1 2.0", std::nullopt},
      {"14a.1", std::nullopt},
      {"4294967296.0", std::nullopt},  // does not fit
  };
  for (const auto& [version, expected] : cases) {
    EXPECT_EQ(platform::major_version_of(version), expected) << '"' << version << '"';
  }
}

TEST(PlatformInfo, TextsAreCutToTheirLimits) {
  const auto info = platform::make_platform_info("an-os-name-longer-than-16", std::string(40, '9'),
                                                 "ééééééééééééééééé", "gpu gpu gpu gpu gpu");
  EXPECT_EQ(info.os_name, "an-os-name-longe");
  EXPECT_EQ(info.os_version, std::string(32, '9'));
  EXPECT_EQ(info.arch, "éééééééééééééééé");  // 16 characters, 32 bytes
  EXPECT_EQ(info.gpu_info, "gpu gpu gpu gpu ");

  const auto short_info = platform::make_platform_info("linux", std::nullopt, "x86_64", std::nullopt);
  EXPECT_EQ(short_info, (platform::PlatformInfo{"linux", std::nullopt, "x86_64", std::nullopt}));
}

TEST(PlatformInfo, DescribesThisMachine) {
  const auto& info = platform::info();
  // Repeated calls must return the same object, not an equal copy.
  EXPECT_EQ(&info, &platform::info());
  EXPECT_EQ(info.os_name, "linux");
#if defined(__x86_64__)
  EXPECT_EQ(info.arch, "x86_64");
#endif
  EXPECT_FALSE(info.gpu_info.has_value());
  ASSERT_TRUE(info.os_version.has_value());
  EXPECT_FALSE(info.os_version->empty());
  EXPECT_LE(info.os_version->size(), 32u);
  EXPECT_EQ(platform::macos_major_version(), platform::major_version_of(*info.os_version));
}
