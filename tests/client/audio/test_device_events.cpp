// Device-change notices: each receiver learns of what was sent after it
// subscribed, once, however many notices piled up.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "client/audio/device_events.h"

namespace kavrel::client::audio {
namespace {

TEST(DeviceEvents, EachReceiverSeesLaterNoticesOnce) {
  struct Case {
    const char* what;
    int before_subscribe;
    int after_subscribe;
    std::vector<bool> drains;
  };
  const std::vector<Case> cases = {
      {"a notice sent before the receiver existed is lost", 1, 0, {false}},
      {"three notices between passes make one true", 0, 3, {true, false}},
      {"forty notices (lagged) make one true and leave nothing", 0, 40, {true, false}},
      {"no notice", 0, 0, {false, false}},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < c.before_subscribe; ++i) device_events::notify();
    // The receiver has to be made between the two notify loops, because a notice counts for it
    // only if it was sent after this call.
    auto receiver = device_events::subscribe();
    for (int i = 0; i < c.after_subscribe; ++i) device_events::notify();
    std::vector<bool> got;
    // One drain takes all that is pending. In the case of forty notices the first call gives true,
    // and the second gives false because nothing is left.
    for (std::size_t i = 0; i < c.drains.size(); ++i) got.push_back(device_events::drain(receiver));
    EXPECT_EQ(got, c.drains) << c.what;
  }
}

TEST(DeviceEvents, TwoReceiversBothSeeTheSameNoticeFromAnotherThread) {
  auto a = device_events::subscribe();
  auto b = device_events::subscribe();
  std::thread sender([] { device_events::notify(); });
  // Joining first means the notice has been sent before the drains run, so no waiting is needed.
  sender.join();
  EXPECT_TRUE(device_events::drain(a));
  EXPECT_TRUE(device_events::drain(b));
  // The drain above used up a's notice.
  EXPECT_FALSE(device_events::drain(a));
}

}  // namespace
}  // namespace kavrel::client::audio
