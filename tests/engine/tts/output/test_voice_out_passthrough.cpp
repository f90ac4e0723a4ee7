// The microphone's way into the virtual microphone: what is forwarded, when, at which rate, how the
// ring is held short, and how the idle stream keeps out of the session capture's way.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "engine/tts/output/voice_out_passthrough.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::tts::voice_out {
namespace {

std::uint64_t g_now = 1'700'000'000'000;
std::uint64_t fake_now() noexcept { return g_now; }

// A block over a ring of its own, forwarding on, at a fixed clock.
struct Passthrough {
  audio::voice_out::PassthroughQueue ring;
  PassthroughBlock block;
  Passthrough() {
    block.ring = &ring;
    block.now_ms = &fake_now;
    block.forwarding_enabled = true;
  }
  std::vector<float> drain() {
    std::vector<float> out;
    while (auto s = ring.samples.pop()) out.push_back(*s);
    return out;
  }
};

std::vector<float> sine(std::size_t n, double hz, std::uint32_t rate, std::size_t from = 0) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * double(from + i) / rate));
  return out;
}

TEST(Passthrough, ResetEmptiesTheRingAndCountsAGeneration) {
  Passthrough p;
  p.ring.samples.push(std::vector<float>(100, 0.1F));
  p.ring.primed = true;
  EXPECT_EQ(reset_passthrough(p.block, 48000), 1U);
  EXPECT_TRUE(p.ring.samples.empty());
  EXPECT_FALSE(p.ring.primed);
  EXPECT_EQ(p.block.output_rate.load(), 48000U);
  EXPECT_EQ(reset_passthrough(p.block, 44100), 2U);
  EXPECT_EQ(p.block.output_rate.load(), 44100U);
}

TEST(Passthrough, NothingIsForwardedWhileAGateIsClosed) {
  struct Case {
    std::string name;
    bool sink_open;
    bool enabled;
    bool muted;
    std::uint32_t input_rate;
    std::size_t samples;
    bool idle_forwarding = false;  // the idle forwarder still holds its stream to the cable
  };
  const std::vector<Case> cases{
      {"no voice-out sink opened yet", false, true, false, 48000, 480},
      {"forwarding off", true, false, false, 48000, 480},
      {"microphone muted", true, true, true, 48000, 480},
      {"input rate 0", true, true, false, 0, 480},
      {"empty block", true, true, false, 48000, 0},
      {"the idle forwarder still forwards the microphone", true, true, false, 48000, 480, true},
  };
  for (const Case& c : cases) {
    Passthrough p;
    std::atomic<bool> idle_forwarding{c.idle_forwarding};
    p.block.other_forwarder = &idle_forwarding;
    if (c.sink_open) reset_passthrough(p.block, 48000);
    p.block.forwarding_enabled = c.enabled;
    p.block.mic_muted = c.muted;
    forward_mic(p.block, std::vector<float>(c.samples, 0.2F), 1, c.input_rate);
    EXPECT_TRUE(p.ring.samples.empty()) << c.name;
    EXPECT_EQ(p.block.forwarded_us.load(), 0U) << c.name;
  }
}

// The session's microphone takes over the cable once the idle forwarder has closed its stream.
TEST(Passthrough, TheCaptureForwardsOnceTheIdleForwarderHasLetGo) {
  Passthrough p;
  std::atomic<bool> idle_forwarding{true};
  p.block.other_forwarder = &idle_forwarding;
  reset_passthrough(p.block, 48000);
  on_capture_mic(p.block, std::vector<float>(480, 0.2F), 1, 48000);
  EXPECT_TRUE(p.ring.samples.empty());
  idle_forwarding = false;
  on_capture_mic(p.block, std::vector<float>(480, 0.2F), 1, 48000);
  EXPECT_EQ(p.drain().size(), 480U);
}

TEST(Passthrough, AStereoBlockIsMixedDownResampledAndCountedInMicroseconds) {
  Passthrough p;
  reset_passthrough(p.block, 24000);
  // 480 stereo frames at 48 kHz, both channels live: 10 ms, 240 samples at the sink's rate.
  std::vector<float> stereo;
  for (int i = 0; i < 480; ++i) {
    stereo.push_back(0.2F);
    stereo.push_back(0.4F);
  }
  testing::CapturedLog log(log::Level::info);
  forward_mic(p.block, stereo, 2, 48000);
  EXPECT_EQ(p.block.forwarded_us.load(), 10'000U);
  const std::vector<float> out = p.drain();
  ASSERT_EQ(out.size(), 240U);
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], 0.3F, 1e-6F) << i;

  // The first audio that gets through is logged once, with its format.
  forward_mic(p.block, stereo, 2, 48000);
  EXPECT_EQ(p.block.forwarded_us.load(), 20'000U);
  std::size_t first = 0;
  for (const std::string& line : log.snapshot())
    if (line.find("[TTS] passthrough: first mic audio reached the virtual-mic output (2 ch, 48000 Hz -> 24000 Hz)") !=
        std::string::npos)
      ++first;
  EXPECT_EQ(first, 1U);
}

TEST(Passthrough, BlocksAtAnotherRateJoinWithoutAClick) {
  Passthrough p;
  reset_passthrough(p.block, 44100);
  // 48 kHz in 10 ms blocks into a 44.1 kHz sink, drained as the render step would.
  std::vector<float> out;
  for (std::size_t b = 0; b < 20; ++b) {
    forward_mic(p.block, sine(480, 440, 48000, b * 480), 1, 48000);
    const std::vector<float> got = p.drain();
    out.insert(out.end(), got.begin(), got.end());
  }
  EXPECT_NEAR(double(out.size()), 20 * 441.0, 2.0);
  // A 440 Hz sine of amplitude 0.5 moves at most 2*pi*440*0.5/44100 per sample; a block edge that
  // restarted the interpolation would jump far more.
  const double limit = 2 * std::numbers::pi * 440 * 0.5 / 44100 * 1.1;
  for (std::size_t i = 1; i < out.size(); ++i) ASSERT_LE(std::fabs(out[i] - out[i - 1]), limit) << "sample " << i;
}

TEST(Passthrough, ARingOverItsCapIsCutBackToItsNewestPart) {
  struct Case {
    std::uint32_t rate;
    std::size_t keep;
  };
  // 48 kHz: 120 ms is 5760 samples, 30 ms 1440. At 33 Hz the 30 ms are 0 samples: the ring empties.
  for (const Case c : {Case{48000, 1440}, Case{33, 0}}) {
    Passthrough p;
    reset_passthrough(p.block, c.rate);
    const std::size_t cap = std::size_t{c.rate} * 120 / 1000;
    // A ramp at the sink's own rate, so the newest samples are known.
    std::vector<float> ramp(cap + 10);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i);
    forward_mic(p.block, std::span<const float>(ramp).first(cap), 1, c.rate);
    EXPECT_EQ(p.ring.samples.size(), cap) << c.rate;  // at the cap: kept whole
    forward_mic(p.block, std::span<const float>(ramp).subspan(cap), 1, c.rate);
    const std::vector<float> out = p.drain();
    ASSERT_EQ(out.size(), c.keep) << c.rate;
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], ramp[ramp.size() - c.keep + i]) << i;
  }
}

TEST(Passthrough, MutingEmptiesTheRingAndStopsForwarding) {
  Passthrough p;
  reset_passthrough(p.block, 16000);
  forward_mic(p.block, std::vector<float>(160, 0.1F), 1, 16000);
  ASSERT_FALSE(p.ring.samples.empty());
  set_mic_muted(p.block, true);
  EXPECT_TRUE(p.ring.samples.empty());
  forward_mic(p.block, std::vector<float>(160, 0.1F), 1, 16000);
  EXPECT_TRUE(p.ring.samples.empty());
  set_mic_muted(p.block, false);
  forward_mic(p.block, std::vector<float>(160, 0.1F), 1, 16000);
  EXPECT_EQ(p.ring.samples.size(), 160U);
}

// The microphone's callback never waits: a block that arrives while the other stream forwards is skipped.
TEST(Passthrough, ABlockWhileTheOtherStreamForwardsIsSkippedNotWaitedFor) {
  Passthrough p;
  reset_passthrough(p.block, 16000);
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread other([&] {
    std::lock_guard lock(p.block.forward_lock);
    held = true;
    while (!release) std::this_thread::yield();
  });
  while (!held) std::this_thread::yield();
  forward_mic(p.block, std::vector<float>(160, 0.1F), 1, 16000);
  EXPECT_TRUE(p.ring.samples.empty());
  release = true;
  other.join();
  forward_mic(p.block, std::vector<float>(160, 0.1F), 1, 16000);
  EXPECT_EQ(p.ring.samples.size(), 160U);
}

TEST(Passthrough, TheIdleStreamStaysOutOfTheCaptureStreamsWay) {
  struct Case {
    std::string name;
    std::uint64_t capture_at;  // 0: the capture never forwarded
    std::uint64_t idle_at;
    bool forwarded;
  };
  const std::uint64_t t = 1'700'000'000'000;
  const std::vector<Case> cases{
      {"capture never forwarded", 0, t, true},
      {"250 ms after the capture", t, t + 250, false},
      {"299 ms after the capture", t, t + 299, false},
      {"300 ms after the capture", t, t + 300, true},
      {"clock stepped back before the capture", t, t - 1000, false},
  };
  for (const Case& c : cases) {
    Passthrough p;
    reset_passthrough(p.block, 16000);
    if (c.capture_at != 0) {
      g_now = c.capture_at;
      on_capture_mic(p.block, std::vector<float>(160, 0.1F), 1, 16000);
      p.drain();
    }
    g_now = c.idle_at;
    on_passthrough_mic(p.block, std::vector<float>(160, 0.1F), 1, 16000);
    EXPECT_EQ(!p.ring.samples.empty(), c.forwarded) << c.name;
  }
}

TEST(Passthrough, TheCaptureTapSeesTheWholeBlockBeforeItIsForwarded) {
  Passthrough p;
  reset_passthrough(p.block, 16000);
  std::vector<float> seen;
  std::uint16_t seen_channels = 0;
  std::uint32_t seen_rate = 0;
  std::size_t ring_at_tap = 99;
  set_capture_tap(p.block, [&](std::span<const float> samples, std::uint16_t channels, std::uint32_t rate) {
    seen.assign(samples.begin(), samples.end());
    seen_channels = channels;
    seen_rate = rate;
    ring_at_tap = p.ring.samples.size();
  });
  const std::vector<float> stereo{0.1F, 0.3F, 0.1F, 0.3F};
  g_now = 1'700'000'000'123;
  on_capture_mic(p.block, stereo, 2, 16000);
  EXPECT_EQ(seen, stereo);
  EXPECT_EQ(seen_channels, 2);
  EXPECT_EQ(seen_rate, 16000U);
  EXPECT_EQ(ring_at_tap, 0U);
  EXPECT_EQ(p.ring.samples.size(), 2U);
  EXPECT_EQ(p.block.last_capture_forward_ms.load(), 1'700'000'000'123U);

  // The tap hears the block even while forwarding is off (voice learning listens without passthrough).
  p.block.forwarding_enabled = false;
  seen.clear();
  on_capture_mic(p.block, stereo, 2, 16000);
  EXPECT_EQ(seen, stereo);
  EXPECT_EQ(p.ring.samples.size(), 2U);
  set_capture_tap(p.block, {});
  on_capture_mic(p.block, stereo, 2, 16000);  // no tap: nothing to call

  // A tap that removes itself while it runs (a capture that has what it needs) does not hang the capture.
  int calls = 0;
  set_capture_tap(p.block, [&](std::span<const float>, std::uint16_t, std::uint32_t) {
    ++calls;
    set_capture_tap(p.block, {});
  });
  on_capture_mic(p.block, stereo, 2, 16000);
  on_capture_mic(p.block, stereo, 2, 16000);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace kavrel::tts::voice_out
