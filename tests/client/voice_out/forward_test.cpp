// The passthrough bed (microphone audio waiting for the virtual microphone),
// its resampler, the choice of the device to capture and the forwarder loop
// over a scripted audio host.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <numeric>
#include <thread>

#include "client/voice_out/forward.h"
#include "platform/audio/fake_host.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::client::voice_out {
namespace {

using namespace std::chrono_literals;
namespace pa = platform::audio;
using testing::CapturedLog;

// Consecutive values make a sample's value equal to its position plus `start`, so a lost, repeated
// or shifted sample shows up in a comparison.
std::vector<float> ramp(std::size_t n, float start = 0.0F) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

// ---------------------------------------------------------------- LinearResampler

TEST(LinearResampler, EachBlockOf480At48kGives160At16kWhateverTheCarriedPosition) {
  // The ratio is 3 input samples per output, so the read position moves 1, 4, 7 and so on. With a
  // ramp that starts at 1, those positions read the values 1 and 4, and 480 / 3 gives exactly 160.
  LinearResampler r(48000, 16000);
  const auto first = r.push(ramp(480, 1.0F));
  ASSERT_EQ(first.size(), 160U);
  EXPECT_FLOAT_EQ(first[0], 1.0F) << "position 1.0 after a reset: the first output is input[0]";
  EXPECT_FLOAT_EQ(first[1], 4.0F);
  // Blocks of odd sizes move the carried position through (0, 3]; 480 still gives 160.
  for (std::size_t odd : {1U, 2U, 7U, 100U}) {
    // The output of the odd block is thrown away; only the fraction of a step it leaves behind
    // matters. Because 480 is a multiple of 3, any carried offset still leaves room for exactly
    // 160 outputs.
    r.push(ramp(odd));
    EXPECT_EQ(r.push(ramp(480)).size(), 160U) << "after a block of " << odd;
  }
}

TEST(LinearResampler, UpsamplingInterpolatesAcrossTheBlockSeam) {
  // Going from 16 to 32 kHz moves half an input sample per output. Four inputs give seven values
  // and not eight, because the half step after 6 needs a sample that has not arrived yet.
  LinearResampler r(16000, 32000);
  const auto a = r.push(std::vector<float>{0.0F, 2.0F});
  const auto b = r.push(std::vector<float>{4.0F, 6.0F});
  std::vector<float> joined = a;
  joined.insert(joined.end(), b.begin(), b.end());
  // Every half step of the input ramp 0, 2, 4, 6: the seam between the blocks interpolates 2 -> 4.
  EXPECT_EQ(joined, (std::vector<float>{0.0F, 1.0F, 2.0F, 3.0F, 4.0F, 5.0F, 6.0F}));
  // An empty block is valid input and produces nothing, even with a position carried over from
  // earlier blocks.
  EXPECT_TRUE(r.push({}).empty());
}

// ---------------------------------------------------------------- the bed

class Bed : public ::testing::Test {
 protected:
  // Bound at `rate`, armed, not muted.
  void ready(std::uint32_t rate) {
    // The number returned by the binding is kept because release_output() needs it to show that
    // the caller still owns the output.
    generation_ = bed_.bind_output(rate);
    bed_.arm();
  }
  // `rate` is the rate of the capture side. It may differ from the bound output rate, and then the
  // ring holds converted samples and not the number pushed.
  void push_mono(const std::vector<float>& samples, std::uint32_t rate) {
    bed_.push_capture(samples.data(), samples.size(), 1, rate);
  }
  PassthroughBed bed_;
  std::uint64_t generation_ = 0;
};

// Binding, arming and the mute flag are independent conditions. Each refusing case breaks exactly
// one of them, so a check dropped from push_capture() or active() fails under its own name.
TEST_F(Bed, TakesMicrophoneAudioOnlyWhenBoundArmedAndUnmuted) {
  struct Case {
    const char* what;
    bool bind;
    bool arm;
    bool mute;
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {"bound, armed, unmuted", true, true, false, 160},
      {"no output bound", false, true, false, 0},
      {"not armed", true, false, false, 0},
      {"microphone muted", true, true, true, 0},
  };
  for (const auto& c : cases) {
    // Each case gets a new bed in place of the fixture's, so no binding or arming carries over
    // from the case before.
    PassthroughBed bed;
    if (c.bind) bed.bind_output(16000);
    if (c.arm) bed.arm();
    bed.set_mic_muted(c.mute);
    const std::vector<float> block(160, 0.25F);
    bed.push_capture(block.data(), block.size(), 1, 16000);
    // Capture and output rates are equal and 160 samples lie far below the overflow limit, so an
    // accepted block appears in the ring with its size unchanged.
    EXPECT_EQ(bed.ring_size(), c.expected) << c.what;
    EXPECT_EQ(bed.active(), c.expected != 0) << c.what;
  }
}

TEST_F(Bed, FourChannelInterfaceWithTheVoiceOnChannelThreeGivesThatChannelAlone) {
  ready(16000);
  std::vector<float> block;
  for (int f = 0; f < 480; ++f) {
    const float voice = 0.5F * std::sin(static_cast<float>(f) * 0.1F);
    // Channel 0 carries faint noise, not pure zeros, so the channel has to be rejected by its
    // relative level: its energy is 1e-8 against about 0.125 for the voice. A plain average of all
    // four channels would give a quarter of the voice and fail the comparison below.
    block.insert(block.end(), {0.0001F, 0.0F, voice, 0.0F});
  }
  bed_.push_capture(block.data(), block.size(), 4, 16000);
  EXPECT_EQ(bed_.live_channels(), (std::vector<bool>{false, false, true, false}));
  std::vector<float> out(480);
  // 480 frames at 16 kHz are exactly the 30 ms start threshold, so this first take already yields
  // the whole block.
  ASSERT_EQ(bed_.take(out), 480U);
  for (int f = 0; f < 480; ++f) ASSERT_FLOAT_EQ(out[f], block[f * 4 + 2]) << "frame " << f;
}

TEST_F(Bed, ASilentChannelMustClimbToFourTenthsOfAPercentBeforeItCountsAgain) {
  // A channel enters the mix above 0.4 % of the loudest channel's level and leaves it below 0.1 %.
  // Between the two it keeps the state it had, which stops a channel near one limit from switching
  // in and out with every block.
  ready(16000);
  // Channel 0 at energy 1; channel 1 starts far below 0.1 % of it.
  auto push = [&](float ch1) {
    // Both channels are constant, so the energy of channel 1 is simply ch1 squared. Callers pass
    // the square root of the energy they want.
    std::vector<float> block;
    for (int f = 0; f < 160; ++f) block.insert(block.end(), {1.0F, ch1});
    bed_.push_capture(block.data(), block.size(), 2, 16000);
  };
  push(0.01F);  // energy 0.0001
  ASSERT_EQ(bed_.live_channels(), (std::vector<bool>{true, false}));
  // Energy 0.003 (between the two thresholds): its level approaches it and never reaches 0.4 %.
  for (int i = 0; i < 200; ++i) push(std::sqrt(0.003F));
  // This proves that the level did rise, to more than 0.2 % of channel 0. Without it, the next
  // check could pass merely because the level had never moved past the lower limit.
  EXPECT_GT(bed_.channel_levels()[1], 0.002F);
  EXPECT_EQ(bed_.live_channels(), (std::vector<bool>{true, false})) << "below 0.4 % it stays out";
  // Energy 0.1 is 10 % of channel 0, enough for a single block to carry the smoothed level past
  // the upper limit.
  push(std::sqrt(0.1F));  // one loud block lifts the level over 0.4 %
  EXPECT_EQ(bed_.live_channels(), (std::vector<bool>{true, true}));
  // Once live it stays live down to 0.1 %.
  for (int i = 0; i < 200; ++i) push(std::sqrt(0.0015F));
  // Energy 0.0015 is 0.15 %, half of the 0.3 % that kept the channel out before. The different
  // answer comes only from the channel being live already.
  EXPECT_EQ(bed_.live_channels(), (std::vector<bool>{true, true}));
}

TEST_F(Bed, FirstCapturedAudioIsLoggedOnceWithItsRates) {
  // The capture has to exist before the first push, because the line is written on that push and
  // not repeated.
  CapturedLog log(log::Level::info);
  ready(44100);
  const std::vector<float> block(480, 0.1F);
  push_mono(block, 48000);
  push_mono(block, 48000);
  const std::string line = "[TTS] passthrough: first mic audio reached the virtual-mic output (1 ch, 48000 Hz -> 44100 Hz)";
  const auto lines = log.snapshot();
  // The matches are counted, since a plain search would not tell one line from two.
  EXPECT_EQ(std::ranges::count_if(lines, [&](const std::string& l) { return l.find(line) != std::string::npos; }), 1);
  // Time is counted at the capture rate: 2 x 480 samples at 48 kHz are 20 ms. The ring counts
  // converted samples: 20 ms at 44.1 kHz are 882, give or take one for the position carried
  // between blocks.
  EXPECT_EQ(bed_.counters().pushed_us, 20'000U);
  EXPECT_NEAR(static_cast<double>(bed_.ring_size()), 882.0, 1.0) << "48 kHz blocks converted to the output rate";
}

TEST_F(Bed, MoreThan120MsPendingIsCutBackToTheNewest30Ms) {
  struct Case {
    const char* what;
    std::vector<std::size_t> blocks;  // samples per push at 16 kHz (120 ms = 1920, 30 ms = 480)
    std::uint64_t dropped;
  };
  // The limit itself is still allowed. In the last case twelve blocks make exactly 1920 samples
  // and stay; the thirteenth makes 2080 and cuts the ring to 480, dropping 1600 samples or 100 ms.
  // A cut already at 1920 would leave 480 + 160 = 640 at the end.
  const std::vector<Case> cases = {
      {"one block of 200 ms", {3200}, 3200 - 480},
      {"100 ms then 50 ms", {1600, 800}, 2400 - 480},
      {"many small blocks past the limit", std::vector<std::size_t>(13, 160), 2080 - 480},
  };
  for (const auto& c : cases) {
    PassthroughBed bed;
    bed.bind_output(16000);
    bed.arm();
    float next = 0.0F;
    for (std::size_t n : c.blocks) {
      const auto block = ramp(n, next);
      // `next` continues the ramp across blocks, so it ends one past the newest value. For the 200
      // ms block it is 3200, and the samples that survive are 2720 to 3199.
      next += static_cast<float>(n);
      bed.push_capture(block.data(), block.size(), 1, 16000);
    }
    ASSERT_EQ(bed.ring_size(), 480U) << c.what;
    EXPECT_EQ(bed.counters().dropped_ms, c.dropped * 1000 / 16000) << c.what;
    std::vector<float> out(480);
    ASSERT_EQ(bed.take(out), 480U) << c.what;
    EXPECT_FLOAT_EQ(out.front(), next - 480.0F) << c.what << ": the newest 30 ms, oldest first";
    EXPECT_FLOAT_EQ(out.back(), next - 1.0F) << c.what;
  }
}

TEST_F(Bed, TheOutputStartsAt30MsAndWaitsForThatMuchAgainOnceItRunsEmpty) {
  ready(16000);
  std::vector<float> out(160);
  push_mono(std::vector<float>(479, 0.5F), 16000);
  EXPECT_EQ(bed_.take(out), 0U) << "one sample short of 30 ms";
  push_mono({0.5F}, 16000);
  // This take leaves 320 samples, less than the start threshold, yet the following takes still
  // succeed. The threshold applies only while the bed is not primed.
  EXPECT_EQ(bed_.take(out), 160U);
  EXPECT_TRUE(bed_.primed());
  EXPECT_EQ(bed_.take(out), 160U);
  EXPECT_EQ(bed_.take(out), 160U);
  EXPECT_EQ(bed_.take(out), 0U) << "ran empty";
  EXPECT_FALSE(bed_.primed());
  // 200 waiting samples would fill the 160 asked for, but the bed must collect 480 again first.
  // The next push brings it to 500 and output resumes.
  push_mono(std::vector<float>(200, 0.5F), 16000);
  EXPECT_EQ(bed_.take(out), 0U) << "below the threshold again";
  push_mono(std::vector<float>(300, 0.5F), 16000);
  EXPECT_EQ(bed_.take(out), 160U);
}

TEST_F(Bed, ACaptureThreadAndAnOutputThreadPassEverySampleInOrder) {
  ready(16000);
  // Values up to this size are exact in a float, so each sample can carry its own index and be
  // compared for equality.
  constexpr std::size_t kTotal = 200'000;
  std::atomic<bool> heard_all{false};
  std::thread capture([&] {
    std::vector<float> block(160);
    // On past the end until the output has heard everything: the last 30 ms must pass the start threshold.
    for (std::size_t at = 0; !heard_all.load(); at += block.size()) {
      // Like a real capture: never far ahead of the output, so nothing overflows.
      while (bed_.ring_size() > 800 && !heard_all.load()) std::this_thread::yield();
      std::iota(block.begin(), block.end(), static_cast<float>(at));
      push_mono(block, 16000);
    }
  });
  std::vector<float> heard;
  heard.reserve(kTotal);
  std::vector<float> out(256);
  while (heard.size() < kTotal) {
    const std::size_t n = bed_.take(out);
    // Only the first n values are new; the rest of `out` may still hold samples from an earlier
    // take.
    heard.insert(heard.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
    if (n == 0) std::this_thread::yield();
  }
  // The flag must be set before join(): the capture thread runs until it sees it, so the reverse
  // order would never return.
  heard_all = true;
  capture.join();
  // The last take can run past kTotal by up to 255 samples, so the surplus is cut before
  // comparing.
  heard.resize(kTotal);
  std::vector<float> expected(kTotal);
  std::iota(expected.begin(), expected.end(), 0.0F);
  EXPECT_TRUE(heard == expected) << "samples lost, repeated or reordered";
  EXPECT_EQ(bed_.counters().dropped_ms, 0U);
}

// Release is tied to the number handed out by bind_output(). An old output that shuts down late,
// after its successor has bound, must not clear the successor's rate or its waiting audio.
TEST_F(Bed, AStaleReleaseAfterANewerBindingLeavesTheNewOutputAlone) {
  const std::uint64_t first = bed_.bind_output(48000);
  const std::uint64_t second = bed_.bind_output(44100);
  bed_.arm();
  push_mono(std::vector<float>(600, 0.5F), 44100);
  EXPECT_FALSE(bed_.release_output(first));
  EXPECT_EQ(bed_.out_rate(), 44100U);
  EXPECT_EQ(bed_.ring_size(), 600U);
  EXPECT_TRUE(bed_.release_output(second));
  EXPECT_EQ(bed_.out_rate(), 0U);
  EXPECT_EQ(bed_.ring_size(), 0U);
  // A successful release also moves the generation on, so the number just used is no longer the
  // current one.
  EXPECT_GT(bed_.generation(), second);
  EXPECT_FALSE(bed_.active());
}

// Reading the counters after release matters because out_rate() is 0 by then. The conversion to
// milliseconds uses report_rate, which keeps the last bound rate: 8000 mixed samples / 16000 are
// 500 ms, and 2720 dropped are 170 ms.
TEST_F(Bed, CountersAreInMillisecondsAtTheLastBoundRateEvenAfterRelease) {
  ready(16000);
  push_mono(std::vector<float>(3200, 0.5F), 16000);  // 200 ms: 170 ms of it overflow
  bed_.count_mixed(8000);
  ASSERT_TRUE(bed_.release_output(generation_));
  const BedCounters c = bed_.counters();
  // pushed_us covers everything accepted from the microphone, including the part that overflowed
  // afterwards.
  EXPECT_EQ(c.pushed_us, 200'000U);
  EXPECT_EQ(c.mixed, 8000U);
  EXPECT_EQ(c.played_ms, 500U);
  EXPECT_EQ(c.dropped_ms, 170U);
  EXPECT_EQ(c.report_rate, 16000U);
}

TEST_F(Bed, DisarmingAndMutingDropWhatWaits) {
  ready(16000);
  push_mono(std::vector<float>(800, 0.5F), 16000);
  std::vector<float> out(10);
  // Taking a few samples primes the bed first; otherwise the check that muting clears `primed`
  // would hold without muting doing anything.
  ASSERT_EQ(bed_.take(out), 10U);
  bed_.set_mic_muted(true);
  EXPECT_EQ(bed_.ring_size(), 0U);
  EXPECT_FALSE(bed_.primed());
  bed_.set_mic_muted(false);
  // The ring is filled again so that disarm() has something to drop.
  push_mono(std::vector<float>(800, 0.5F), 16000);
  bed_.disarm();
  EXPECT_EQ(bed_.ring_size(), 0U);
  EXPECT_FALSE(bed_.armed());
}

// A later call with an earlier end cannot shorten a gate already set: 3000 after 5000 changes
// nothing. The end is exclusive, so 4999 is gated and 5000 is not.
TEST_F(Bed, TheGateOnlyRises) {
  EXPECT_FALSE(bed_.gated(1000));
  bed_.raise_gate(5000);
  bed_.raise_gate(3000);
  EXPECT_EQ(bed_.gate_until(), 5000U);
  EXPECT_TRUE(bed_.gated(4999));
  EXPECT_FALSE(bed_.gated(5000));
}

// ---------------------------------------------------------------- choosing the device

TEST(ForwardTarget, ConfiguredDeviceDefaultAndRefusals) {
  const std::vector<std::string> inputs = {"Headset Microphone", "Stereo Mix (Realtek Audio)",
                                           "Kavrel Virtual Audio Cable", "Monitor of Kavrel Virtual Audio Cable",
                                           "USB Mic"};
  struct Case {
    const char* what;
    std::optional<std::string> configured;
    std::optional<std::string> default_input;
    std::optional<std::string> expected;
  };
  // The configured device is considered first and must match an input name exactly, including
  // case. A loopback input is accepted when configured by name but refused as a mere default,
  // while our own cable is refused either way. No value means that nothing is captured.
  const std::vector<Case> cases = {
      {"configured and present", "USB Mic", "Headset Microphone", "USB Mic"},
      {"configured stereo mix is used as named", "Stereo Mix (Realtek Audio)", "Headset Microphone",
       "Stereo Mix (Realtek Audio)"},
      {"configured but absent: the default", "Gone Mic", "Headset Microphone", "Headset Microphone"},
      {"configured name differs in case: the default", "usb mic", "Headset Microphone", "Headset Microphone"},
      {"configured own cable is refused", "Kavrel Virtual Audio Cable", "Headset Microphone", "Headset Microphone"},
      {"configured monitor of our cable is refused", "Monitor of Kavrel Virtual Audio Cable", "Headset Microphone",
       "Headset Microphone"},
      {"default stereo mix without a configuration", std::nullopt, "Stereo Mix (Realtek Audio)", std::nullopt},
      {"default is a monitor", std::nullopt, "Monitor of Game", std::nullopt},
      {"default is our cable", std::nullopt, "Kavrel Virtual Audio Cable", std::nullopt},
      {"own cable configured and default", "Kavrel Virtual Audio Cable", "Kavrel Virtual Audio Cable", std::nullopt},
      {"nothing at all", std::nullopt, std::nullopt, std::nullopt},
  };
  // The chosen output is left out of this call, so only the rules that do not depend on it apply
  // here.
  for (const auto& c : cases)
    EXPECT_EQ(forward::target_endpoint(c.configured, inputs, c.default_input), c.expected) << c.what;
}

TEST(ForwardTarget, NamesAreComparedLowerCasedBeyondAscii) {
  // The name is matched as a part of the whole, so a numbered copy of the cable still counts.
  // Sharing only the first word, as in the next check, is not enough.
  EXPECT_TRUE(forward::is_own_cable("KAVREL VIRTUAL AUDIO CABLE (2)"));
  EXPECT_FALSE(forward::is_own_cable("Kavrel Voice Out"));
  // The capital É in the second name is why lower-casing only ASCII letters would not do: the
  // letter would stay as it is and the name would not match.
  for (std::string_view name : {"Стерео микшер (Realtek)", "MIXAGE STÉRÉO", "What U Hear (Sound Blaster)",
                                "立体声混音 (Realtek)", "Monitor of Built-in Audio"})
    EXPECT_TRUE(forward::is_loopback(name)) << name;
  EXPECT_FALSE(forward::is_loopback("Microphone (USB Audio)"));
}

// Another output chosen for voice out: its monitor and its paired microphone record what the
// forwarder would push into it, so neither is captured; with our own cable they are ordinary inputs.
TEST(ForwardTarget, InputsThatRecordTheChosenOutputAreRefused) {
  const std::vector<std::string> inputs = {"Headset Microphone", "Monitor of Game Cable", "Monitor of Speakers",
                                           "CABLE Output (VB-Audio Virtual Cable)"};
  // The two ends of this cable have crossed names: the device one plays into is called Input, and
  // that sound is recorded from the one called Output. Comparing the names for equality would
  // therefore miss the pair.
  const std::string vb = "CABLE Input (VB-Audio Virtual Cable)";
  struct Case {
    const char* what;
    std::optional<std::string> configured;
    std::optional<std::string> default_input;
    std::optional<std::string> main_output;
    std::optional<std::string> expected;
  };
  // What is refused depends on the pairing with the chosen output, not on being a monitor: the
  // same monitor passes when another output is chosen. Both no value and an empty string mean that
  // no other output was chosen.
  const std::vector<Case> cases = {
      {"monitor of the chosen output", "Monitor of Game Cable", "Headset Microphone", "Game Cable",
       "Headset Microphone"},
      {"monitor matched regardless of case", "Monitor of Game Cable", "Headset Microphone", "GAME CABLE",
       "Headset Microphone"},
      {"monitor of a physical chosen output", "Monitor of Speakers", "Headset Microphone", "Speakers",
       "Headset Microphone"},
      {"paired microphone of the chosen cable", "CABLE Output (VB-Audio Virtual Cable)", "Headset Microphone", vb,
       "Headset Microphone"},
      {"paired microphone as the default", std::nullopt, "CABLE Output (VB-Audio Virtual Cable)", vb, std::nullopt},
      {"another output's monitor is used as named", "Monitor of Game Cable", "Headset Microphone", "Speakers",
       "Monitor of Game Cable"},
      {"our own cable: the same monitor is used as named", "Monitor of Game Cable", "Headset Microphone",
       std::nullopt, "Monitor of Game Cable"},
      {"an empty choice counts as none", "CABLE Output (VB-Audio Virtual Cable)", "Headset Microphone", "",
       "CABLE Output (VB-Audio Virtual Cable)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(forward::target_endpoint(c.configured, inputs, c.default_input, c.main_output), c.expected) << c.what;
}

// ---------------------------------------------------------------- opening and the loop

pa::FakeDeviceSpec mic(std::string id, std::string name, pa::SampleFormat format = pa::SampleFormat::F32,
                       std::uint16_t channels = 1, std::uint32_t rate = 16000) {
  // By default this is a mono float device at 16 kHz, the rate activate() binds, so a pushed block
  // reaches the ring without changing its length.
  pa::FakeDeviceSpec spec;
  spec.id = std::move(id);
  spec.name = std::move(name);
  spec.input = true;
  spec.configs = {{channels, rate, rate, format}};
  spec.default_config = pa::StreamConfig{channels, rate, format, std::nullopt};
  return spec;
}

// Drives the forwarder by calling tick() with chosen times, without a thread or real waiting. The
// callbacks read the fixture's members on each call, so a test changes a setting simply by
// assigning the member between two ticks.
class Forwarding : public ::testing::Test {
 protected:
  void SetUp() override {
    host_->add_device(mic("headset", "Headset Microphone"));
    host_->add_device(mic("usb", "USB Mic"));
    host_->add_device(mic("cable_mic", "Kavrel Virtual Audio Cable"));
    host_->add_device(pa::fake_output("speakers", "Speakers", 2, 48000));
    host_->set_defaults("headset", "speakers");
    changed_ = false;
  }
  forward::Forwarder make() {
    forward::ForwardDeps deps;
    deps.host = host_;
    // The callbacks capture `this` and the bed is passed by pointer, so a forwarder from make()
    // must not outlive the fixture.
    deps.configured_mic = [this] { return configured_; };
    // Reading the notice also clears it, so one device change causes one early rescan and not one
    // at every later tick.
    deps.devices_changed = [this] { return std::exchange(changed_, false); };
    deps.main_output = [this] { return main_output_; };
    deps.bed = &bed_;
    return forward::Forwarder(std::move(deps), t0_);
  }
  // "Broken Mic": listed, but opening it fails with "device busy".
  void add_broken_mic() {
    auto broken = mic("broken", "Broken Mic");
    // The error belongs to building the stream, so the device still appears in the list and passes
    // the presence check.
    broken.build_error = pa::LayerError{pa::LayerError::Kind::DeviceNotAvailable, "device busy"};
    host_->add_device(broken);
  }
  void activate() {
    bed_.bind_output(16000);
    bed_.arm();
  }
  // One block of `value` on the device's streams; answers how many streams took it.
  std::size_t speak(const std::string& id, float value) {
    std::vector<float> block(160, value);
    return host_->push(id, pa::InputBlock{block.data(), block.size(), 1, pa::SampleFormat::F32, 0});
  }

  // The host is shared with the forwarder, and the test keeps its own handle to push audio, change
  // defaults and unplug devices while a stream is open.
  std::shared_ptr<pa::FakeHost> host_ = std::make_shared<pa::FakeHost>();
  PassthroughBed bed_;
  std::optional<std::string> configured_;
  std::optional<std::string> main_output_;
  bool changed_ = false;
  const forward::Forwarder::Clock::time_point t0_{};
};

TEST_F(Forwarding, OpenRefusesAbsentDevicesAndFormatsItCannotRead) {
  host_->add_device(mic("pro", "Pro Interface", pa::SampleFormat::I24));
  add_broken_mic();
  struct Case {
    const char* name;
    const char* error;
  };
  // "Speakers" does exist on the host, but as an output; open() looks only among inputs and so
  // reports it as absent. The last case shows the host's own error text passed on unchanged.
  for (const Case& c : {Case{"Nobody's Mic", "the microphone is not present"},
                        Case{"Speakers", "the microphone is not present"},
                        Case{"Pro Interface", "unsupported sample format i24"}, Case{"Broken Mic", "device busy"}}) {
    auto opened = forward::open(*host_, c.name, bed_);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error(), c.error) << c.name;
  }
}

TEST_F(Forwarding, IntegerSamplesReachTheBedAsFloats) {
  host_->add_device(mic("s16", "S16 Mic", pa::SampleFormat::I16));
  host_->add_device(mic("u16", "U16 Mic", pa::SampleFormat::U16));
  activate();
  struct Case {
    const char* name;
    const char* id;
    pa::SampleFormat format;
    std::vector<std::uint16_t> raw;  // the 16-bit patterns
    std::vector<float> expected;
  };
  // The same bits mean different levels in the two formats. Signed, 0xC000 is -16384, and divided
  // by 32768 gives -0.5. Unsigned, silence lies at 0x8000, so 0xC000 is 49152 - 32768 = 16384 and
  // gives +0.5.
  const std::vector<Case> cases = {
      {"S16 Mic", "s16", pa::SampleFormat::I16, {0x4000, 0xC000, 0x8000}, {0.5F, -0.5F, -1.0F}},
      {"U16 Mic", "u16", pa::SampleFormat::U16, {0xC000, 0x4000, 0x8000}, {0.5F, -0.5F, 0.0F}},
  };
  for (const auto& c : cases) {
    auto opened = forward::open(*host_, c.name, bed_);
    ASSERT_TRUE(opened) << opened.error();
    // Enough copies of the pattern to pass the 30 ms start threshold (480 samples at 16 kHz).
    std::vector<std::uint16_t> block;
    for (int i = 0; i < 200; ++i) block.insert(block.end(), c.raw.begin(), c.raw.end());
    ASSERT_EQ(host_->push(c.id, pa::InputBlock{block.data(), block.size(), 1, c.format, 0}), 1U);
    // One copy of the pattern is enough to check, since the 600 samples pushed have already passed
    // the start threshold.
    std::vector<float> out(c.raw.size());
    ASSERT_EQ(bed_.take(out), out.size()) << c.name;
    EXPECT_EQ(out, c.expected) << c.name;
    // Disarming empties the ring of the 597 samples left over; without this the next format's case
    // would read the previous one's audio.
    bed_.disarm();
    bed_.arm();
  }
}

TEST_F(Forwarding, OpensTheDefaultOnlyWhileTheBedIsActiveAndStopsWhenMuted) {
  CapturedLog log(log::Level::info);
  auto forwarder = make();
  forwarder.tick(t0_ + 250ms);
  EXPECT_FALSE(forwarder.streaming()) << "no output bound, not armed";
  activate();
  forwarder.tick(t0_ + 500ms);
  ASSERT_EQ(forwarder.device(), "Headset Microphone");
  EXPECT_TRUE(log.contains("[VMIC] forwarding the microphone to the virtual mic"));
  EXPECT_EQ(speak("headset", 0.3F), 1U);
  EXPECT_EQ(bed_.ring_size(), 160U);

  bed_.set_mic_muted(true);
  // The stream is still open and takes the block, so it is the bed that refuses it. Closing the
  // stream waits for the next tick.
  EXPECT_EQ(speak("headset", 0.3F), 1U);
  EXPECT_EQ(bed_.ring_size(), 0U) << "muting empties the ring and refuses new audio at once";
  forwarder.tick(t0_ + 750ms);
  EXPECT_FALSE(forwarder.streaming());
  EXPECT_TRUE(log.contains("[VMIC] microphone forward stopped"));
  EXPECT_EQ(speak("headset", 0.3F), 0U) << "the capture stream is closed";
  bed_.set_mic_muted(false);
  // A stop caused by muting is not a failure, so it sets no retry wait and the very next pass
  // opens the device again.
  forwarder.tick(t0_ + 1000ms);
  EXPECT_TRUE(forwarder.streaming()) << "unmuted: reopened at once";
}

TEST_F(Forwarding, UnpluggedMicrophoneIsClosedAsFailedAndTheNewDefaultOpensAfterTheRetryWait) {
  CapturedLog log(log::Level::info);
  activate();
  auto forwarder = make();
  forwarder.tick(t0_ + 250ms);
  ASSERT_EQ(forwarder.device(), "Headset Microphone");
  host_->set_defaults("usb", "speakers");
  host_->remove_device("headset");  // its stream reports the loss
  // Even with a change notice pending and a usable new default, the retry wait holds. It runs from
  // the tick that found the failure: 500 ms + 5 s = 5500 ms, so the pass at 5250 ms is still too
  // early.
  changed_ = true;
  forwarder.tick(t0_ + 500ms);
  EXPECT_FALSE(forwarder.streaming());
  EXPECT_TRUE(log.contains("[VMIC] microphone stream error:"));
  EXPECT_TRUE(log.contains("[VMIC] microphone stream failed; reopening shortly"));
  forwarder.tick(t0_ + 5250ms);
  EXPECT_FALSE(forwarder.streaming()) << "5 s after the failure not yet reached";
  forwarder.tick(t0_ + 5500ms);
  EXPECT_EQ(forwarder.device(), "USB Mic");
}

TEST_F(Forwarding, ADeviceChangeSeenInARescanReopensOnTheNewTarget) {
  CapturedLog log(log::Level::info);
  activate();
  auto forwarder = make();
  forwarder.tick(t0_ + 250ms);
  ASSERT_EQ(forwarder.device(), "Headset Microphone");
  host_->set_defaults("usb", "speakers");  // no notice reaches the forwarder: the 5 s rescan finds it
  // The rescan interval counts from t0_, the time given to the constructor, and not from the
  // opening at 250 ms. That is why 4750 ms is too early and 5000 ms is due.
  forwarder.tick(t0_ + 4750ms);
  EXPECT_EQ(forwarder.device(), "Headset Microphone") << "no notice and the last scan is under 5 s old";
  forwarder.tick(t0_ + 5000ms);
  // The pass that sees a new target only closes the old stream, and the following pass opens the
  // new one. This is no failure, so there is no 5 s wait in between.
  EXPECT_FALSE(forwarder.streaming());
  EXPECT_TRUE(log.contains("[VMIC] microphone changed; reopening on the new one"));
  forwarder.tick(t0_ + 5250ms);
  EXPECT_EQ(forwarder.device(), "USB Mic");

  // A change notice makes the next pass rescan at once.
  host_->set_defaults("headset", "speakers");
  changed_ = true;
  forwarder.tick(t0_ + 5500ms);
  EXPECT_FALSE(forwarder.streaming());
  forwarder.tick(t0_ + 5750ms);
  EXPECT_EQ(forwarder.device(), "Headset Microphone");

  // No notice is set here and the 5 s rescan is not due, so the configured name has to be looked
  // up again on every pass for this to be noticed.
  configured_ = "USB Mic";  // the player picks a microphone in the settings
  forwarder.tick(t0_ + 6000ms);
  EXPECT_FALSE(forwarder.streaming());
  forwarder.tick(t0_ + 6250ms);
  EXPECT_EQ(forwarder.device(), "USB Mic");
}

TEST_F(Forwarding, AConfiguredMicrophoneThatFailsToOpenFallsBackToTheDefault) {
  CapturedLog log(log::Level::info);
  add_broken_mic();
  configured_ = "Broken Mic";
  activate();
  auto forwarder = make();
  forwarder.tick(t0_ + 250ms);
  EXPECT_EQ(forwarder.device(), "Headset Microphone");
  EXPECT_TRUE(log.contains("[VMIC] configured microphone unavailable (device busy); using the default"));
  // The open device and the configured one differ here for as long as the fallback lasts.
  // Comparing the target with the open device's name would close a working stream at each rescan.
  forwarder.tick(t0_ + 5250ms);  // the periodic rescan keeps the fallback: the target has not changed
  EXPECT_EQ(forwarder.device(), "Headset Microphone");
}

TEST_F(Forwarding, NeverCapturesOurOwnCable) {
  CapturedLog log(log::Level::info);
  // Both ways to the cable are set, as configured device and as default, so the fallback from one
  // to the other cannot hide a missing refusal.
  host_->set_defaults("cable_mic", "speakers");
  configured_ = "Kavrel Virtual Audio Cable";
  activate();
  auto forwarder = make();
  forwarder.tick(t0_ + 250ms);
  EXPECT_FALSE(forwarder.streaming());
  EXPECT_TRUE(host_->open_streams("cable_mic").empty());
  // Finding no target sets the same wait as a failed stream: 250 ms + 5 s. The default becomes
  // usable before the pass at 5000 ms, but that pass still does nothing.
  EXPECT_EQ(forwarder.retry_at(), t0_ + 5250ms);
  // Without a usable device the forwarder waits and then looks again.
  host_->set_defaults("headset", "speakers");
  forwarder.tick(t0_ + 5000ms);
  EXPECT_FALSE(forwarder.streaming());
  forwarder.tick(t0_ + 5250ms);
  EXPECT_EQ(forwarder.device(), "Headset Microphone");
}

// Choosing, for voice out, the output whose monitor is being forwarded closes
// that capture at the next pass, before it can feed the output into itself.
TEST_F(Forwarding, ChoosingTheOutputWhoseMonitorIsForwardedClosesThatCapture) {
  host_->add_device(mic("game_mon", "Monitor of Game Cable"));
  configured_ = "Monitor of Game Cable";
  activate();
  auto forwarder = make();
  forwarder.tick(t0_ + 250ms);
  ASSERT_EQ(forwarder.device(), "Monitor of Game Cable");

  // Until now the monitor was an ordinary input. The choice arrives without a device notice, so
  // the forwarder must read the chosen output on every pass to close the stream here.
  main_output_ = "Game Cable";
  forwarder.tick(t0_ + 500ms);
  EXPECT_FALSE(forwarder.streaming());
  EXPECT_TRUE(host_->open_streams("game_mon").empty());
  forwarder.tick(t0_ + 750ms);
  // The configured monitor is still set but now refused, so the choice falls to the default input,
  // again one pass after the close.
  EXPECT_EQ(forwarder.device(), "Headset Microphone");
}

}  // namespace
}  // namespace kavrel::client::voice_out
