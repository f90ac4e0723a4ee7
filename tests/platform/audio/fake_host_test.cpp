// The scripted host that the engine's audio tests run on, and the engine's choice of host.
#include <gtest/gtest.h>

#include "platform/audio/fake_host.h"

namespace kavrel::platform::audio {
namespace {

// Adds the two inputs before the output and makes "mic" and "speakers" the defaults. The tests
// rely on this order when they index the list or take its front.
std::shared_ptr<FakeHost> two_devices() {
  auto host = std::make_shared<FakeHost>();
  host->add_device({"mic", "USB Microphone", true, false, {{1, 16000, 48000, SampleFormat::F32}}, std::nullopt, {}});
  host->add_device({"speakers.monitor", "Monitor of Speakers", true, true, {}, std::nullopt, {}});
  host->add_device({"speakers", "Speakers", false, false, {}, std::nullopt, {}});
  host->set_defaults("mic", "speakers");
  return host;
}

TEST(FakeHost, ListsInputsFirstAndFindsTheDefaultOutputsMonitor) {
  auto host = two_devices();
  auto all = host->devices();
  ASSERT_TRUE(all.has_value());
  // An ASSERT, because the lines below index up to element 2.
  ASSERT_EQ(all->size(), 3U);
  EXPECT_EQ((*all)[0]->id(), "mic");
  EXPECT_EQ((*all)[2]->id(), "speakers");
  EXPECT_EQ(host->default_input_device()->name(), "USB Microphone");
  auto monitor = host->default_output_monitor();
  ASSERT_NE(monitor, nullptr);
  EXPECT_TRUE(monitor->is_monitor());
  EXPECT_TRUE((*all)[0]->output_configs().empty());

  // The devices are still registered, but a failed listing also hides the monitor: devices()
  // returns the error, while the monitor lookup can only return null.
  host->fail_listing(LayerError{LayerError::Kind::BackendUnavailable, "down"});
  EXPECT_EQ(host->devices().error().kind, LayerError::Kind::BackendUnavailable);
  EXPECT_EQ(host->default_output_monitor(), nullptr);
}

TEST(FakeHost, DeliversOnlyToPlayingStreamsAndFailsThemWhenTheDeviceGoes) {
  auto host = two_devices();
  // The stream's callbacks write to these two by reference; declared before the stream, they are
  // destroyed after it.
  std::size_t frames = 0;
  std::vector<LayerError::Kind> errors;
  auto stream = host->devices()->front()->build_input_stream(
      {}, [&](const InputBlock& b) { frames += b.frames; }, [&](const LayerError& e) { errors.push_back(e.kind); });
  ASSERT_TRUE(stream.has_value());
  const float samples[4] = {};
  // push() returns how many streams took the block: 0 before play(), 1 after it. Only the second
  // block of 4 frames is counted, so frames ends at 4 and not 8.
  EXPECT_EQ(host->push("mic", {samples, 4, 1, SampleFormat::F32, 0}), 0U);  // not playing yet
  ASSERT_TRUE((*stream)->play());
  EXPECT_EQ(host->push("mic", {samples, 4, 1, SampleFormat::F32, 0}), 1U);
  EXPECT_EQ(frames, 4U);

  std::vector<DeviceChange> changes;
  auto subscription = host->subscribe([&](const DeviceChange& c) { changes.push_back(c); });
  ASSERT_TRUE(subscription.has_value());
  host->remove_device("mic");
  // Checked without waiting: the stream's error and the change notice have both arrived by the
  // time remove_device() returns.
  EXPECT_EQ(errors, std::vector{LayerError::Kind::DeviceNotAvailable});
  ASSERT_EQ(changes.size(), 1U);
  EXPECT_EQ(changes[0].kind, DeviceChange::Kind::Removed);
  EXPECT_TRUE(changes[0].input);

  subscription->reset();  // dropping it ends the notices
  host->set_defaults("", "");
  // Still the one notice from the removal, although the defaults changed after the subscription
  // ended.
  EXPECT_EQ(changes.size(), 1U);
}

TEST(HostSelect, AnInstalledHostServesUntilItIsCleared) {
  auto fake = std::make_shared<FakeHost>();
  set_default_host(fake);
  EXPECT_EQ(default_host(), fake);
  // The installed host outlives the test body, so clearing it also keeps the fake away from later
  // tests in the same process.
  set_default_host(nullptr);
  EXPECT_EQ(default_host()->name(), "pulseaudio");
}

}  // namespace
}  // namespace kavrel::platform::audio
