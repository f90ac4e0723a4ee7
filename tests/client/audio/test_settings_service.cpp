// The audio settings service over the scripted device layer: the device
// choice, the level monitor and the loopback, their events, and what happens
// when devices change or vanish. The meter's formula and the sample queue are
// checked on their own with small blocks.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "client/audio/device_events.h"
#include "client/audio_settings/settings_service.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "platform/audio/fake_host.h"
#include "tests/client/audio/audio_test_support.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::client::audio {
namespace {

namespace pa = platform::audio;
using testing::eventually;
using testing::RecordingApp;
using kavrel::testing::CapturedLog;

// ---------------------------------------------------------------- meter

std::vector<float> sine(std::size_t frames, float amplitude, std::uint16_t channels = 1, std::size_t on_channel = 0) {
  // Samples are interleaved: channel k of frame f sits at f * channels + k. Channels other than
  // on_channel stay at zero.
  std::vector<float> out(frames * channels, 0.0F);
  // A 1000 Hz tone at 48000 Hz repeats every 48 frames, so a block of 480 holds ten whole periods.
  // Its RMS is then amplitude / sqrt(2), and frame 12 hits the full amplitude.
  for (std::size_t f = 0; f < frames; ++f)
    out[f * channels + on_channel] =
        amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(f) / 48000.0));
  return out;
}

TEST(LevelMeter, SettlesOnTheScaledRmsAndPeak) {
  struct Case {
    const char* what;
    std::vector<float> block;
    std::uint16_t channels;
    float gain;
    float level;
    float peak;
  };
  // The level is 3.3 times the RMS, capped at 1: a constant 0.1 gives 0.33, while the full sine
  // gives 0.707 * 3.3 = 2.33 and is capped. Channels are averaged before measuring, so one live
  // channel of two has a peak of 0.5 and an RMS of about 0.354, which still reaches the cap.
  const std::vector<Case> cases = {
      {"full-scale mono sine: rms 0.707 caps the level", sine(480, 1.0F), 1, 1.0F, 1.0F, 1.0F},
      {"constant 0.1: level 0.33", std::vector<float>(480, 0.1F), 1, 1.0F, 0.33F, 0.1F},
      {"gain halves the signal", std::vector<float>(480, 0.2F), 1, 0.5F, 0.33F, 0.1F},
      {"stereo frames are averaged", std::vector<float>(960, 0.2F), 2, 1.0F, 0.66F, 0.2F},
      {"one live channel of two counts half", sine(480, 1.0F, 2, 0), 2, 1.0F, 1.0F, 0.5F},
      {"opposite channels cancel", [] {
         // Even indexes are the first channel and odd ones the second, so each frame averages 0.5
         // and -0.5 to zero.
         std::vector<float> v(960);
         for (std::size_t i = 0; i < v.size(); ++i) v[i] = i % 2 ? -0.5F : 0.5F;
         return v;
       }(), 2, 1.0F, 0.0F, 0.0F},
  };
  for (const auto& c : cases) {
    LevelMeter meter;
    LevelState state;
    // The meter moves only part of the way per block. After 200 blocks the remaining distance is
    // far below the 0.01 tolerance.
    for (int i = 0; i < 200; ++i) meter.feed_f32(c.block.data(), c.block.size(), c.channels, c.gain, state);
    EXPECT_NEAR(state.level.load(), c.level, 0.01F) << c.what;
    EXPECT_NEAR(state.peak.load(), c.peak, 0.01F) << c.what;
  }
}

TEST(LevelMeter, RisesWithAttackFallsWithReleaseAndCountsI16Fully) {
  LevelMeter meter;
  LevelState state;
  // -32768 must map to exactly -1.0. Scaling by 32767 instead would give a little more than 1 and
  // miss the 0.3 below.
  const std::vector<std::int16_t> loud(480, -32768);
  meter.feed_i16(loud.data(), loud.size(), 1, 1.0F, state);
  // One block of -1.0: the smoothed values move 0.3 of the way up.
  EXPECT_FLOAT_EQ(meter.smoothed_rms(), 0.3F);
  EXPECT_FLOAT_EQ(meter.smoothed_peak(), 0.3F);
  // 3.3 * 0.3 is 0.99, just under the cap, so this also checks the scale factor and not merely the
  // limit.
  EXPECT_FLOAT_EQ(state.level.load(), std::min(3.3F * 0.3F, 1.0F));
  const std::vector<std::int16_t> quiet(480, 0);
  meter.feed_i16(quiet.data(), quiet.size(), 1, 1.0F, state);
  // Falling: 0.1 of the way down.
  EXPECT_FLOAT_EQ(meter.smoothed_rms(), 0.27F);
  // 0.3 minus a tenth of 0.3 is 0.27. The published peak is the smoothed one, not the peak of the
  // latest block, which was zero.
  EXPECT_FLOAT_EQ(state.peak.load(), 0.27F);
}

TEST(LevelMeter, ABlockWithoutAWholeFrameChangesNothingAndStaysFinite) {
  LevelMeter meter;
  LevelState state;
  const std::vector<float> block(480, 0.5F);
  meter.feed_f32(block.data(), block.size(), 1, 1.0F, state);
  const float level = state.level.load();
  const float peak = state.peak.load();
  const float one = 0.9F;
  // One sample divided by two channels is zero whole frames. An RMS over zero frames would be 0 /
  // 0, and a NaN would then stay in the smoothed values for good.
  meter.feed_f32(&one, 1, 2, 1.0F, state);  // half a stereo frame
  meter.feed_f32(nullptr, 0, 1, 1.0F, state);
  meter.feed_f32(block.data(), block.size(), 0, 1.0F, state);  // no channels at all
  // The comparison is exact on purpose: such a block must not count as silence either, which would
  // lower the level by a tenth.
  EXPECT_EQ(state.level.load(), level);
  EXPECT_EQ(state.peak.load(), peak);
  EXPECT_TRUE(std::isfinite(meter.smoothed_rms()));
}

// ---------------------------------------------------------------- sample queue

TEST(SpscRingBuffer, KeepsAtMostOneSlotFreeAndCountsWhatItDrops) {
  SpscRingBuffer ring;
  LevelMeter meter;
  LevelState level;
  const std::vector<float> block(4095, 0.25F);
  // push_block returns the number of samples dropped. These 4095 fit without loss and leave no
  // room for the next block.
  EXPECT_EQ(ring.push_block(block.data(), block.size(), 1, 1.0F, meter, level), 0U);
  EXPECT_EQ(ring.queued(), 4095U);
  // Full: each block of 600 is dropped whole. A line is due when the running
  // total passes a multiple of 1000: totals 600 and 1800, not 1200.
  const std::vector<float> more(600, 0.5F);
  std::vector<std::uint64_t> reports;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ring.push_block(more.data(), more.size(), 1, 1.0F, meter, level), 600U);
    reports.push_back(ring.take_overflow_report());
  }
  // A report packs two numbers: the samples dropped by the latest block in the high 32 bits and
  // the running total in the low 32. Zero means that no line is due. The last one reads 600 and
  // 1800, although 1200 samples were dropped since the first report.
  EXPECT_EQ(reports, (std::vector<std::uint64_t>{(600ULL << 32) | 600, 0, (600ULL << 32) | 1800}));
  EXPECT_EQ(ring.dropped(), 1800U);
  // Nothing of the dropped blocks was queued.
  std::vector<float> out(4095);
  ring.pop_block(out, 1, 1.0F);
  // The last sample is still 0.25, so the refused blocks of 0.5 did not overwrite the end of the
  // queue.
  EXPECT_EQ(out.back(), 0.25F);
  // A reset clears the drop count along with the positions, so a later run starts its overflow
  // totals from zero.
  ring.reset();
  EXPECT_EQ(ring.dropped(), 0U);
  EXPECT_EQ(ring.queued(), 0U);
  EXPECT_EQ(ring.write_pos(), 0U);
}

TEST(SpscRingBuffer, PlaysMonoOnEveryChannelAndSilenceWhenDry) {
  struct Case {
    const char* what;
    std::vector<float> in;
    std::uint16_t in_channels;
    float in_gain;
    std::uint16_t out_channels;
    float out_gain;
    std::size_t out_frames;
    std::vector<float> expected;
  };
  // The queue holds one mono sample per frame, with the input gain already applied; the output
  // gain and the copy to each output channel come when it is read. For 0.4 with both gains at 0.5
  // that gives 0.4 * 0.5 * 0.5 = 0.1.
  const std::vector<Case> cases = {
      {"mono on stereo", {0.1F, 0.2F}, 1, 1.0F, 2, 1.0F, 2, {0.1F, 0.1F, 0.2F, 0.2F}},
      {"opposite stereo plays silence", {0.5F, -0.5F, 0.3F, -0.3F}, 2, 1.0F, 1, 1.0F, 2, {0.0F, 0.0F}},
      {"both gains apply", {0.4F}, 1, 0.5F, 1, 0.5F, 1, {0.1F}},
      {"underflow plays silence", {0.1F}, 1, 1.0F, 2, 1.0F, 3, {0.1F, 0.1F, 0.0F, 0.0F, 0.0F, 0.0F}},
      {"a half frame is not queued", {0.7F}, 2, 1.0F, 1, 1.0F, 1, {0.0F}},
  };
  for (const auto& c : cases) {
    SpscRingBuffer ring;
    LevelMeter meter;
    LevelState level;
    (void)ring.push_block(c.in.data(), c.in.size(), c.in_channels, c.in_gain, meter, level);
    // The 9.0 filling shows up in the comparison if pop_block leaves a sample unwritten, where
    // zeros would pass for silence.
    std::vector<float> out(c.out_frames * c.out_channels, 9.0F);
    ring.pop_block(out, c.out_channels, c.out_gain);
    ASSERT_EQ(out.size(), c.expected.size()) << c.what;
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], c.expected[i]) << c.what << " at " << i;
  }
}

// ---------------------------------------------------------------- the service

pa::FakeDeviceSpec input(std::string id, std::string name, std::uint16_t channels = 1,
                         pa::SampleFormat format = pa::SampleFormat::F32) {
  // The supported range and the default config agree on 48000 Hz and the given channel count, so
  // no test here depends on how a stream config is chosen.
  return {std::move(id), std::move(name), true, false, {{channels, 48000, 48000, format}},
          pa::StreamConfig{channels, 48000, format, std::nullopt}, std::nullopt};
}
pa::FakeDeviceSpec output(std::string id, std::string name, std::uint16_t channels = 2) {
  return {std::move(id), std::move(name), false, false, {{channels, 48000, 48000, pa::SampleFormat::F32}},
          pa::StreamConfig{channels, 48000, pa::SampleFormat::F32, std::nullopt}, std::nullopt};
}

pa::InputBlock block_of(const std::vector<float>& samples, std::uint16_t channels = 1) {
  // The block only points into samples, so the vector has to outlive it. The second member counts
  // frames, not samples.
  return {samples.data(), samples.size() / channels, channels, pa::SampleFormat::F32, 0};
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_shared<pa::FakeHost>();
    // The devices that are not the default, the headset and the phones, let a test tell a chosen
    // device from a fallback. The phones have one channel, so what is pulled from them can be
    // compared sample by sample with a mono microphone.
    host_->add_device(input("mic", "Desk Mic"));
    host_->add_device(input("headset", "Headset Mic"));
    host_->add_device(output("speakers", "Speakers"));
    host_->add_device(output("phones", "Headphones", 1));
    host_->set_defaults("mic", "speakers");
    runtime::RuntimeOptions options;
    options.name = "audio-test";
    options.worker_threads = 2;
    runtime_ = std::move(runtime::Runtime::create(std::move(options)).value());
    app_ = std::make_shared<RecordingApp>();
    // The service gets a plain pointer to the runtime and does not own it, so runtime_ has to live
    // longer than service_.
    service_ = std::make_unique<AudioSettingsService>(AudioServiceEnv{host_, runtime_.get()});
    service_->set_app_handle(app_);
  }
  // The service goes first, while the runtime, host and app it was given are still there.
  void TearDown() override { service_.reset(); }

  // Pushes loud blocks into a device until the meter moves.
  bool meter_moves_on(const std::string& device) {
    // From rest, one block of 0.5 brings the level to 0.3 * 0.5 * 3.3 = 0.495, just short of the
    // 0.5 asked for; the second brings it to about 0.84.
    const std::vector<float> loud(480, 0.5F);
    // The push is repeated because the stream is opened in the background: a block sent before
    // that reaches nobody.
    return eventually([&] {
      host_->push(device, block_of(loud));
      return service_->level_state()->level.load() > 0.5F;
    });
  }
  std::size_t streams_on(const std::string& device) const { return host_->open_streams(device).size(); }

  std::shared_ptr<pa::FakeHost> host_;
  std::unique_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<RecordingApp> app_;
  std::unique_ptr<AudioSettingsService> service_;
};

TEST(AudioSettingsError, ShowsTheTextOfItsKind) {
  using K = AudioSettingsError::Kind;
  const std::vector<std::pair<AudioSettingsError, std::string>> cases = {
      {{K::DeviceNotFound, "Mic"}, "Audio device not found: Mic"},
      {{K::BuildStream, "busy"}, "Failed to build audio stream: busy"},
      {{K::StartStream, "busy"}, "Failed to start audio stream: busy"},
      {{K::LevelMonitorAlreadyRunning}, "Level monitor already running"},
      {{K::LevelMonitorNotRunning}, "Level monitor not running"},
      {{K::LoopbackAlreadyActive}, "Loopback already active"},
      {{K::LoopbackNotActive}, "Loopback not active"},
      {{K::AudioThread, "no threads"}, "Audio thread error: no threads"},
      {{K::AudioBackend, "gone"}, "PulseAudio: gone"},
  };
  // The four kinds about a test's running state carry no detail and print a fixed text. The others
  // put their detail after the colon.
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

TEST_F(ServiceTest, StartsWithDefaultDevicesAndUnitGains) {
  EXPECT_EQ(service_->get_settings(), (AudioSettings{std::nullopt, std::nullopt, 1.0F, 1.0F}));
  service_->restore_device_ids("Headset Mic", "Headphones");
  EXPECT_EQ(service_->get_settings(), (AudioSettings{"Headset Mic", "Headphones", 1.0F, 1.0F}));
  // Nothing runs: cleanup and a device change only store.
  service_->cleanup();
  // nullopt stands for the default device, so these two calls undo the restored names.
  ASSERT_TRUE(service_->set_output_device(std::nullopt));
  ASSERT_TRUE(service_->set_input_device(std::nullopt));
  EXPECT_EQ(service_->get_settings(), AudioSettings{});
  // Events belong to running tests; storing a device choice while nothing runs must stay silent.
  EXPECT_TRUE(app_->events().empty());
}

TEST_F(ServiceTest, LevelMonitorMetersTheChosenDeviceAndEmitsUntilStopped) {
  // The stored device id is matched with the display name here: "Headset Mic" opens the fake
  // device whose own id is "headset".
  service_->restore_device_ids("Headset Mic", std::nullopt);
  ASSERT_TRUE(service_->start_level_monitor());
  ASSERT_TRUE(service_->start_level_monitor());  // a second start does nothing
  EXPECT_TRUE(service_->is_level_monitor_running());
  ASSERT_TRUE(meter_moves_on("headset"));
  EXPECT_EQ(streams_on("headset"), 1U);
  EXPECT_EQ(streams_on("mic"), 0U);
  // New ids change nothing in the running monitor.
  service_->restore_device_ids(std::nullopt, std::nullopt);
  // An unwanted switch would happen in the background, so the test gives it time to show before
  // counting the streams again.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(streams_on("headset"), 1U);
  ASSERT_TRUE(eventually([&] { return !app_->named("audio-level").empty(); }));
  const auto& first = app_->named("audio-level").front();
  EXPECT_NE(first.payload.find("\"clipping\":false"), std::string::npos) << first.payload;

  ASSERT_TRUE(service_->stop_level_monitor());
  EXPECT_FALSE(service_->is_level_monitor_running());
  // This is checked without waiting: the capture stream has to be closed by the time
  // stop_level_monitor returns.
  EXPECT_EQ(streams_on("headset"), 0U);
  // The count is taken after the stop. An event sent during the 120 ms that follow would make it
  // grow.
  const auto emitted = app_->named("audio-level").size();
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(app_->named("audio-level").size(), emitted) << "no event after the stop";
  ASSERT_TRUE(service_->stop_level_monitor());  // stopping a stopped monitor does nothing
}

TEST_F(ServiceTest, ClippingIsReportedAboveNinetyFivePercent) {
  ASSERT_TRUE(service_->start_level_monitor());
  const std::vector<float> hot(480, 0.96F);
  // One block of 0.96 moves the smoothed peak only to 0.288, so blocks keep coming until the flag
  // shows. Every event so far is searched, because the one with the flag need not be the newest.
  ASSERT_TRUE(eventually([&] {
    host_->push("mic", block_of(hot));
    for (const auto& e : app_->named("audio-level"))
      if (e.payload.find("\"clipping\":true") != std::string::npos) return true;
    return false;
  }));
}

TEST_F(ServiceTest, LevelMonitorWithoutAnyInputEndsAtOnce) {
  CapturedLog log(log::Level::error);
  host_->remove_device("mic");
  host_->remove_device("headset");
  // The start succeeds even with no device, since the input is looked up afterwards. The failure
  // shows only in the log and in the running flag going false.
  ASSERT_TRUE(service_->start_level_monitor());
  ASSERT_TRUE(eventually([&] { return !service_->is_level_monitor_running(); }));
  EXPECT_TRUE(log.contains("No input device found for level monitor"));
  // A later start is a fresh one.
  host_->add_device(input("mic", "Desk Mic"));
  host_->set_defaults("mic", "speakers");
  ASSERT_TRUE(service_->start_level_monitor());
  EXPECT_TRUE(meter_moves_on("mic"));
}

TEST_F(ServiceTest, LevelMonitorFollowsTheDefaultInputAfterANotice) {
  CapturedLog log(log::Level::info);
  ASSERT_TRUE(service_->start_level_monitor());
  ASSERT_TRUE(meter_moves_on("mic"));
  host_->set_defaults("headset", "speakers");
  // Without a notice it stays where it is.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(streams_on("mic"), 1U);
  device_events::notify();
  // Both counts must hold at once: the new stream is open and the old one is closed, so the
  // monitor does not stay on two microphones.
  ASSERT_TRUE(eventually([&] { return streams_on("headset") == 1U && streams_on("mic") == 0U; }));
  // The log line shows display names, while streams_on asks by device id.
  EXPECT_TRUE(log.contains("[AUDIO-DEV] Level monitor endpoint changed (Desk Mic -> Headset Mic), rebuilding"));
  EXPECT_TRUE(meter_moves_on("headset"));
}

TEST_F(ServiceTest, AChosenMicrophoneThatVanishesGivesWayToTheDefault) {
  service_->restore_device_ids("Headset Mic", std::nullopt);
  ASSERT_TRUE(service_->start_level_monitor());
  ASSERT_TRUE(meter_moves_on("headset"));
  // The device goes before the notice is sent, so the lookup that the notice sets off no longer
  // finds it and takes the default, mic. The stored choice is not touched by the test.
  host_->remove_device("headset");
  device_events::notify();
  ASSERT_TRUE(eventually([&] { return streams_on("mic") == 1U; }));
  EXPECT_TRUE(meter_moves_on("mic"));
}

TEST_F(ServiceTest, WithNoInputLeftTheMeterRestsAtZeroAndResumesWhenOneReturns) {
  CapturedLog log(log::Level::warn);
  host_->remove_device("headset");
  ASSERT_TRUE(service_->start_level_monitor());
  ASSERT_TRUE(meter_moves_on("mic"));
  // The stream's own failure is enough to notice; no engine notice comes.
  host_->remove_device("mic");
  // This wait proves that the monitor has given up on the lost stream before the level is read.
  ASSERT_TRUE(eventually(
      [&] { return log.contains("Level monitor could not follow the device change; waiting for the next one"); }));
  // With no stream there are no blocks to bring the meter down, and smoothing alone would only
  // creep towards zero. The monitor has to store the zero itself.
  ASSERT_TRUE(eventually([&] { return service_->level_state()->level.load() == 0.0F; }));
  // Unlike a start without any input, losing the input later does not end the monitor; it stays up
  // so that it can resume.
  EXPECT_TRUE(service_->is_level_monitor_running());
  host_->add_device(input("mic", "Desk Mic"));
  host_->set_defaults("mic", "speakers");
  // Found again by the two-second retry, without a notice.
  ASSERT_TRUE(eventually([&] { return streams_on("mic") == 1U; }, std::chrono::seconds(5)));
  EXPECT_TRUE(meter_moves_on("mic"));
}

TEST_F(ServiceTest, ChangingTheInputRestartsTheMonitorOnTheNewDevice) {
  ASSERT_TRUE(service_->start_level_monitor());
  ASSERT_TRUE(meter_moves_on("mic"));
  ASSERT_TRUE(service_->set_input_device("Headset Mic"));
  // No wait is needed: the monitor must already count as running again when set_input_device
  // returns. Only the new stream may open a little later, hence the wait below.
  EXPECT_TRUE(service_->is_level_monitor_running());
  EXPECT_EQ(service_->get_settings().input_device_id, "Headset Mic");
  ASSERT_TRUE(eventually([&] { return streams_on("headset") == 1U; }));
  EXPECT_EQ(streams_on("mic"), 0U);
}

TEST_F(ServiceTest, LoopbackPlaysTheMicrophoneOnTheOutputAndAnnouncesItself) {
  service_->restore_device_ids(std::nullopt, "Headphones");
  ASSERT_TRUE(service_->start_loopback());
  ASSERT_TRUE(eventually([&] { return service_->is_loopback_active(); }));
  // The event is read without waiting, so it has to be sent before the loopback shows as active.
  // Comparing the whole list also rules out a second announcement.
  EXPECT_EQ(app_->named("loopback-state"), (std::vector<testing::Event>{{"loopback-state", R"({"active":true})"}}));
  // A second start of the level monitor succeeds silently, but a second start of an active
  // loopback is an error.
  EXPECT_EQ(service_->start_loopback().error().text(), "Loopback already active");

  const std::vector<float> said = {0.1F, 0.2F, 0.3F, 0.4F};
  // push returns how many streams took the block, so 1 means that a single capture stream is open
  // on the microphone.
  ASSERT_EQ(host_->push("mic", block_of(said)), 1U);
  auto heard = host_->pull("phones", 6);
  ASSERT_EQ(heard.size(), 1U);
  // Four frames were queued and six are asked for, so the last two are silence. Both gains are 1,
  // so the samples come through unchanged.
  EXPECT_EQ(heard[0], (std::vector<float>{0.1F, 0.2F, 0.3F, 0.4F, 0.0F, 0.0F}));
  EXPECT_GT(service_->level_state()->level.load(), 0.0F) << "the loopback moves the meter too";
  EXPECT_EQ(streams_on("speakers"), 0U);

  ASSERT_TRUE(service_->stop_loopback());
  EXPECT_FALSE(service_->is_loopback_active());
  // The closing event is out by the time stop_loopback returns, and so is the release of the
  // microphone and the emptying of the queue checked below.
  EXPECT_EQ(app_->named("loopback-state").back().payload, R"({"active":false})");
  EXPECT_EQ(streams_on("mic"), 0U);
  EXPECT_EQ(service_->ring_buffer()->queued(), 0U);
  EXPECT_EQ(service_->stop_loopback().error().text(), "Loopback not active");
  // A new start right after the stop must work, so the stop may not leave a half-ended run behind.
  ASSERT_TRUE(service_->start_loopback());  // at once after a stop
  ASSERT_TRUE(eventually([&] { return service_->is_loopback_active(); }));
}

TEST_F(ServiceTest, ADeviceChangeStopsTheLoopbackForGood) {
  // The first pass changes the input and the second the output. The settings add up over the
  // passes, so both names are expected at the end.
  for (bool input_side : {true, false}) {
    // Without this the second pass could find the closing event of the first.
    app_->clear();
    ASSERT_TRUE(service_->start_loopback());
    ASSERT_TRUE(eventually([&] { return service_->is_loopback_active(); }));
    ASSERT_TRUE(input_side ? service_->set_input_device("Headset Mic") : service_->set_output_device("Headphones"));
    EXPECT_FALSE(service_->is_loopback_active());
    EXPECT_EQ(app_->named("loopback-state").back().payload, R"({"active":false})");
    // The level monitor restarts after a change of input, but the loopback must not, so the test
    // waits for a restart that should not come.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(service_->is_loopback_active()) << "not restarted";
  }
  EXPECT_EQ(service_->get_settings(), (AudioSettings{"Headset Mic", "Headphones", 1.0F, 1.0F}));
}

TEST_F(ServiceTest, LoopbackWithUnknownIdsUsesTheDefaults) {
  service_->restore_device_ids("Gone Mic", "Gone Speakers");
  ASSERT_TRUE(service_->start_loopback());
  ASSERT_TRUE(eventually([&] { return service_->is_loopback_active(); }));
  // A name that matches no device does not stop the loopback: each side falls back to its own
  // default.
  EXPECT_EQ(streams_on("mic"), 1U);
  EXPECT_EQ(streams_on("speakers"), 1U);
}

TEST_F(ServiceTest, LoopbackWithoutAnInputFailsQuietlyAndMayBeStartedAgain) {
  CapturedLog log(log::Level::error);
  host_->remove_device("mic");
  host_->remove_device("headset");
  // As with the level monitor, the start reports success and the missing input shows only in the
  // log.
  ASSERT_TRUE(service_->start_loopback());
  ASSERT_TRUE(eventually([&] { return log.contains("No input device found for loopback"); }));
  EXPECT_FALSE(service_->is_loopback_active());
  // The loopback never became active, so there is neither an opening nor a closing event.
  EXPECT_TRUE(app_->named("loopback-state").empty());
  // The failed run must not leave the service believing that a loopback is on, or the start below
  // would be refused.
  EXPECT_EQ(service_->stop_loopback().error().text(), "Loopback not active");
  host_->add_device(input("mic", "Desk Mic"));
  host_->set_defaults("mic", "speakers");
  ASSERT_TRUE(service_->start_loopback());
  ASSERT_TRUE(eventually([&] { return service_->is_loopback_active(); }));
}

TEST_F(ServiceTest, StartsInQuickSuccessionNeverLeaveTwoRunsOnOneQueue) {
  // Each start ends the run it replaces before its own thread begins, so at
  // most one capture stream ever feeds the service's queue.
  for (int i = 0; i < 5; ++i) (void)service_->start_loopback();
  ASSERT_TRUE(eventually([&] { return service_->is_loopback_active(); }));
  // A thread left over from a replaced start would have time to open its stream now and raise the
  // counts above 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(streams_on("mic"), 1U);
  EXPECT_EQ(streams_on("speakers"), 1U);
}

TEST_F(ServiceTest, AVanishingDeviceEndsTheLoopbackCleanly) {
  CapturedLog log(log::Level::info);
  ASSERT_TRUE(service_->start_loopback());
  ASSERT_TRUE(eventually([&] { return service_->is_loopback_active(); }));
  host_->remove_device("speakers");
  ASSERT_TRUE(eventually([&] { return !service_->is_loopback_active(); }));
  // The text after the colon comes from the device layer, so only the fixed part is compared.
  EXPECT_TRUE(log.contains("Loopback output stream error: "));
  // The active flag may drop before this last line is written, so the line needs a wait of its
  // own.
  EXPECT_TRUE(eventually([&] { return log.contains("Loopback stopped"); }));
  EXPECT_EQ(app_->named("loopback-state").back().payload, R"({"active":false})");
  // Only the output was lost, but the capture side must close with it.
  EXPECT_EQ(streams_on("mic"), 0U);
}

TEST_F(ServiceTest, DroppingTheServiceStopsBothTests) {
  ASSERT_TRUE(service_->start_level_monitor());
  ASSERT_TRUE(service_->start_loopback());
  ASSERT_TRUE(eventually([&] { return service_->is_loopback_active(); }));
  // The state is fetched before the reset because it is read after the service is gone.
  auto level = service_->level_state();
  service_.reset();
  EXPECT_FALSE(level->running.load());
  // The monitor and the loopback each capture from the microphone. Zero right after the reset
  // means that destroying the service waits until both have closed their streams.
  EXPECT_EQ(streams_on("mic"), 0U);
  EXPECT_EQ(streams_on("speakers"), 0U);
}

}  // namespace
}  // namespace kavrel::client::audio
