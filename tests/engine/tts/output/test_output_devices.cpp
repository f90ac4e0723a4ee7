/*
 * Checks how a list of output device names becomes the entries shown for selection. Two lambdas
 * stand in for the channel query and the test for virtual devices, so no audio hardware is needed,
 * and the result is compared entry by entry with a table in the same order.
 */
#include "engine/tts/output/output_devices.h"

#include <gtest/gtest.h>

#include <map>

namespace kavrel::tts {
namespace {

TEST(VoiceOutDevices, ListsInOrderMarkingSelectionAndLeavingOutUnreadableVirtualOnes) {
  const std::vector<std::string> names{"Speakers", "Kavrel Voice", "Broken Cable", "Headset", "kavrel voice"};
  const std::map<std::string, int> channels{{"Speakers", 2}, {"Kavrel Voice", 1}, {"kavrel voice", 1}};
  // A name absent from the map counts as unreadable. That holds for "Broken Cable" and "Headset",
  // and only is_virtual decides which of them is dropped.
  auto read = [&](const std::string& name) -> std::optional<int> {
    auto it = channels.find(name);
    return it == channels.end() ? std::nullopt : std::optional(it->second);
  };
  auto is_virtual = [](const std::string& name) {
    return name == "Kavrel Voice" || name == "Broken Cable" || name == "kavrel voice";
  };
  const auto entries = device_entries(names, "Kavrel Voice", read, is_virtual);

  struct Expected {
    const char* name;
    std::optional<int> details;
    bool selected;
    bool is_virtual;
  } expected[] = {
      {"Speakers", 2, false, false},
      {"Kavrel Voice", 1, true, true},
      // "Broken Cable": virtual without details, left out.
      {"Headset", std::nullopt, false, false},  // physical: kept without details
      {"kavrel voice", 1, false, true},         // selection compares exactly
  };
  // The sizes must match before the loop, which indexes both lists.
  ASSERT_EQ(entries.size(), std::size(expected));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].name, expected[i].name);
    EXPECT_EQ(entries[i].details, expected[i].details) << expected[i].name;
    EXPECT_EQ(entries[i].selected, expected[i].selected) << expected[i].name;
    EXPECT_EQ(entries[i].is_virtual, expected[i].is_virtual) << expected[i].name;
  }
}

}  // namespace
}  // namespace kavrel::tts
