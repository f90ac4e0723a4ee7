// The device watch: host notices on the broadcast channel, the capture thread's
// change check and the "audio-devices-changed" event task.

#include "engine/audio/devices/device_watch.h"

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/engine/audio/devices/devices_fixture.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::audio::devices {
namespace {

using namespace devtest;
using kavrel::testing::CapturedLog;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

TEST(DeviceWatch, TakeChangeConsumesBurstsAndLags) {
  auto host = std::make_shared<pa::FakeHost>();
  DeviceWatch watch(host);
  ASSERT_TRUE(eventually([&] { return watch.watching(); }));
  auto rx = watch.subscribe();
  EXPECT_FALSE(device_watch::take_change(rx));

  for (int i = 0; i < 3; ++i) host->add_device(input("m" + std::to_string(i), "Mic"));
  EXPECT_TRUE(device_watch::take_change(rx));
  EXPECT_FALSE(device_watch::take_change(rx));

  // More notices than the channel keeps: the lag counts as a change, once.
  for (std::size_t i = 0; i < kNoticeCapacity + 8; ++i) host->set_defaults("m0", "");
  EXPECT_TRUE(device_watch::take_change(rx));
  EXPECT_FALSE(device_watch::take_change(rx));
}

TEST(DeviceWatch, SubscribesOnceTheHostCanGiveNotices) {
  auto host = std::make_shared<pa::FakeHost>();
  host->fail_listing(pa::LayerError{pa::LayerError::Kind::BackendUnavailable, "no server"});
  DeviceWatch watch(host, 20ms);
  auto rx = watch.subscribe();
  EXPECT_FALSE(watch.watching());
  host->fail_listing(std::nullopt);
  ASSERT_TRUE(eventually([&] { return watch.watching(); }));
  host->add_device(input("usb", "USB Mic"));
  EXPECT_TRUE(device_watch::take_change(rx));
}

TEST(DeviceWatch, ClosedChannelAnswersNoChange) {
  auto host = std::make_shared<pa::FakeHost>();
  std::optional<NoticeReceiver> rx;
  {
    DeviceWatch watch(host);
    rx.emplace(watch.subscribe());
  }
  host->add_device(input("usb", "USB Mic"));
  EXPECT_FALSE(device_watch::take_change(*rx));
}

TEST(DeviceWatch, BurstBecomesOneEventWithTheDefaults) {
  auto host = std::make_shared<pa::FakeHost>();
  auto sink = std::make_shared<RecordingSink>();
  auto watch = std::make_unique<DeviceWatch>(host);
  ASSERT_TRUE(eventually([&] { return watch->watching(); }));

  boost::asio::io_context io;
  bool ended = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await device_watch::emit_changes(watch->subscribe(), host, sink);
        ended = true;
      },
      boost::asio::detached);
  io.poll();  // the task now waits for its first notice

  host->add_device(input("usb", "USB Mic"));
  host->add_device(output("spk", "Speakers"));
  host->set_defaults("", "spk");  // three notices before the task wakes
  io.restart();
  io.poll();
  ASSERT_EQ(sink->events().size(), 1u);
  EXPECT_EQ(sink->events()[0].name, "audio-devices-changed");
  EXPECT_EQ(sink->events()[0].payload, (json::Value{{"defaultInput", nullptr}, {"defaultOutput", "Speakers"}}));

  watch.reset();  // the channel closes: the task ends
  io.restart();
  io.run_for(2s);
  EXPECT_TRUE(ended);
  EXPECT_EQ(sink->events().size(), 1u);
}

}  // namespace
}  // namespace kavrel::audio::devices
