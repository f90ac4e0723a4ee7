// The device lists, defaults and picker entries read from the audio host.

#include "engine/audio/devices/device_snapshot.h"

#include <gtest/gtest.h>

#include "tests/engine/audio/devices/devices_fixture.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::audio::devices {
namespace {

using namespace devtest;
using kavrel::testing::CapturedLog;
using Names = std::vector<std::string>;

std::shared_ptr<pa::FakeHost> machine_with_odd_inputs() {
  auto host = std::make_shared<pa::FakeHost>();
  host->add_device(input("usb", "USB Mic"));
  auto unnamed = input("odd", "");  // a device whose name cannot be read
  host->add_device(unnamed);
  auto formatless = input("dead", "Dead Input");
  formatless.configs.clear();  // offers no input format
  host->add_device(formatless);
  host->add_device(input("headset_in", "Headset"));
  host->add_device(output("speakers", "Speakers"));
  host->add_device(output("headset_out", "Headset"));
  return host;
}

TEST(DeviceSnapshot, ListsByDirectionSkippingUnreadableAndFormatlessDevices) {
  auto host = machine_with_odd_inputs();
  host->set_defaults("headset_in", "speakers");
  EXPECT_EQ(snapshot(*host), (AudioDeviceSnapshot{Names{"USB Mic", "Headset"}, "Headset",
                                                  Names{"Speakers", "Headset"}, "Speakers"}));
  host->set_defaults("", "odd");  // no default input; a default whose name cannot be read
  const auto s = snapshot(*host);
  EXPECT_EQ(s.default_input, std::nullopt);
  EXPECT_EQ(s.default_output, std::nullopt);
}

TEST(DeviceSnapshot, UnreadableListGivesEmptyListsAndNoDefaults) {
  auto host = machine_with_odd_inputs();
  host->set_defaults("usb", "speakers");
  host->fail_listing(pa::LayerError{pa::LayerError::Kind::BackendUnavailable, "Connection refused"});
  EXPECT_EQ(snapshot(*host), AudioDeviceSnapshot{});
}

TEST(DeviceSnapshot, PickerEntriesPutTheDefaultFirstAndKeepTheRestInOrder) {
  auto host = machine_with_odd_inputs();
  host->add_device(input("line", "Line In"));
  host->set_defaults("headset_in", "speakers");
  using E = AudioDeviceEntry;
  EXPECT_EQ(list_entries(*host, true).value(),
            (std::vector<E>{{"Headset", "Headset", true}, {"USB Mic", "USB Mic", false}, {"Line In", "Line In", false}}));
  EXPECT_EQ(list_entries(*host, false).value(),
            (std::vector<E>{{"Speakers", "Speakers", true}, {"Headset", "Headset", false}}));

  host->set_defaults("", "");
  EXPECT_EQ(list_entries(*host, true).value().front(), (E{"USB Mic", "USB Mic", false}));

  host->fail_listing(pa::LayerError{pa::LayerError::Kind::AccessDenied, "Access denied"});
  EXPECT_EQ(list_entries(*host, true).error(), "Access denied");
}

TEST(DeviceSnapshot, NamesCompareWithoutAsciiCase) {
  EXPECT_TRUE(same_device_name("USB Mic", "usb MIC"));
  EXPECT_FALSE(same_device_name("USB Mic", "USB Mic 2"));
  EXPECT_FALSE(same_device_name("Mikrofon \xC3\x84", "mikrofon \xC3\xA4"));  // only ASCII folds
}

}  // namespace
}  // namespace kavrel::audio::devices
