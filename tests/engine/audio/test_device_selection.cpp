// Capture devices with the selected one marked.

#include "engine/audio/device_selection.h"

#include <gtest/gtest.h>

namespace kavrel::audio {
namespace {

TEST(DeviceSelection, UnreadableNamesSkippedAndExactMatchMarked) {
  // The unreadable entry vanishes from the result instead of leaving a blank choice. Comparison is
  // by whole name and case, so "mic" marks neither "Mic" nor "Headset Mic".
  const std::vector<std::optional<std::string>> names = {"Mic", std::nullopt, "mic", "Headset Mic"};
  EXPECT_EQ(with_selection(names, "mic"),
            (std::vector<DeviceChoice>{{"Mic", false}, {"mic", true}, {"Headset Mic", false}}));
  // With nothing selected, no device is marked.
  EXPECT_EQ(with_selection(names, std::nullopt),
            (std::vector<DeviceChoice>{{"Mic", false}, {"mic", false}, {"Headset Mic", false}}));
}

}  // namespace
}  // namespace kavrel::audio
