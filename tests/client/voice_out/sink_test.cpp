// The voice-out sink over a scripted device layer: device choice, the queue,
// resampling, and what the render callback puts on the cable.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "client/voice_out/playback.h"
#include "client/voice_out/sink.h"
#include "platform/audio/sample_ring.h"
#include "platform/audio/fake_host.h"
#include "tests/support/common/captured_log.h"

namespace {

namespace pa = kavrel::platform::audio;
namespace sink = kavrel::client::voice_out::sink;
using sink::VoiceOutError;
using sink::VoiceOutSink;

// A bed the test fills; it keeps the contract of the real one (nothing until 30 ms wait, gate by time).
class TestBed final : public sink::BedPort {
 public:
  std::uint64_t bind_output(std::uint32_t rate) override {
    rate_ = rate;
    return ++generation;
  }
  void release_output(std::uint64_t bound) override { released.push_back(bound); }
  std::size_t take(std::span<float> out) noexcept override {
    std::size_t n = 0;
    while (n < out.size() && !samples.empty()) {
      out[n++] = samples.front();
      samples.pop_front();
    }
    return n;
  }
  bool gated(std::uint64_t now_ms) const noexcept override { return gate_until != 0 && now_ms < gate_until; }
  void count_mixed(std::uint64_t n) noexcept override { mixed += n; }

  std::deque<float> samples;
  std::uint64_t gate_until = 0;
  std::uint64_t mixed = 0;
  std::uint64_t generation = 0;
  std::vector<std::uint64_t> released;
  std::uint32_t rate_ = 0;
};

class SinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_->add_device(pa::fake_output("spk", "Speakers", 2, 48000));
    host_->add_device(pa::fake_output("cab", "Kavrel Virtual Audio Cable", 1, 48000));
    host_->set_defaults("", "spk");
  }
  // Mono frames the device pulls from its (first) stream.
  std::vector<float> pull(const std::string& id, std::size_t frames) {
    auto blocks = host_->pull(id, frames);
    if (blocks.empty()) return {};
    auto& block = blocks.front();
    const std::size_t ch = block.size() / frames;
    std::vector<float> mono(frames);
    for (std::size_t f = 0; f < frames; ++f) {
      for (std::size_t c = 1; c < ch; ++c) EXPECT_EQ(block[f * ch + c], block[f * ch]) << "channel " << c;
      mono[f] = block[f * ch];
    }
    return mono;
  }
  std::shared_ptr<pa::FakeHost> host_ = std::make_shared<pa::FakeHost>();
  TestBed bed_;
};

TEST(SampleRing, QueuesClearsAndKeepsTheNewest) {
  sink::SampleRing ring(5);  // rounded up to 8
  EXPECT_EQ(ring.capacity(), 8U);
  const std::vector<float> ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(ring.push(ten), 8U);  // what fits
  EXPECT_EQ(ring.keep_newest(3), 5U);
  auto reader = ring.begin_read();
  std::vector<float> got;
  for (float v = 0; reader.pop(v);) got.push_back(v);
  ring.end_read(reader);
  EXPECT_EQ(got, (std::vector<float>{6, 7, 8}));
  EXPECT_EQ(ring.push(ten), 8U);  // the consumer's reads made room again
  ring.clear();
  EXPECT_TRUE(ring.empty());
  reader = ring.begin_read();
  float v = 0;
  EXPECT_FALSE(reader.pop(v));
  ring.end_read(reader);
  EXPECT_EQ(ring.clears(), 1U);
}

// A producer, a consumer and a thread that clears, all at once: the consumer only ever sees the
// producer's numbers in rising order (an overwritten slot would show a later number followed by an
// earlier one), and every number it sees was pushed.
TEST(SampleRing, NeverHandsOutAnOverwrittenSlot) {
  sink::SampleRing ring(64);
  constexpr int kTotal = 1000000;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    float next = 1;
    while (next <= kTotal) {
      const float block[7] = {next, next + 1, next + 2, next + 3, next + 4, next + 5, next + 6};
      next += static_cast<float>(ring.push(std::span(block, std::min<std::size_t>(7, kTotal + 1 - next))));
    }
    done = true;
  });
  std::thread clearer([&] {
    for (int i = 0; !done; ++i) {
      if (i % 3 == 0) ring.clear(); else ring.keep_newest(10);
      std::this_thread::yield();
    }
  });
  float last = 0;
  std::size_t seen = 0;
  bool ordered = true;
  while (!done || !ring.empty()) {
    auto reader = ring.begin_read();
    for (float v = 0; reader.pop(v);) {
      ordered = ordered && v > last && v <= kTotal;
      last = v;
      ++seen;
    }
    ring.end_read(reader);
  }
  producer.join();
  clearer.join();
  EXPECT_TRUE(ordered);
  EXPECT_GT(seen, 0U);
}

TEST_F(SinkTest, ChoosesTheDeviceOrSaysWhyNot) {
  auto named = VoiceOutSink::open(*host_, "Speakers", false);
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ((*named)->device_name(), "Speakers");
  EXPECT_EQ((*named)->channels(), 2);

  // Without a name the main sink takes our cable, any other sink the default output.
  auto main = VoiceOutSink::open(*host_, std::nullopt, true, &bed_);
  ASSERT_TRUE(main);
  EXPECT_EQ((*main)->device_name(), "Kavrel Virtual Audio Cable");
  EXPECT_TRUE((*main)->is_main());
  auto plain = VoiceOutSink::open(*host_, std::nullopt, false);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->device_name(), "Speakers");

  auto absent = VoiceOutSink::open_main(*host_, "Headphones", &bed_);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "no output device named 'Headphones' (and no default output)");

  host_->remove_device("cab");
  const auto streams_before = host_->open_streams("spk").size();
  auto no_cable = VoiceOutSink::open_main(*host_, std::nullopt, &bed_);
  ASSERT_FALSE(no_cable);
  EXPECT_EQ(no_cable.error().kind, VoiceOutError::Kind::NoCable);
  EXPECT_EQ(no_cable.error().message(), "no Kavrel virtual-mic cable present");
  EXPECT_EQ(host_->open_streams("spk").size(), streams_before) << "the default output was touched";

  host_->add_device(pa::fake_output("i16", "USB Headset", 2, 44100, pa::SampleFormat::I16));
  auto wrong_format = VoiceOutSink::open(*host_, "USB Headset", false);
  ASSERT_FALSE(wrong_format);
  EXPECT_EQ(wrong_format.error().message(), "output stream: unsupported sample format i16 on 'USB Headset'");

  auto broken = pa::fake_output("bad", "Broken", 2, 48000);
  broken.build_error = pa::LayerError{pa::LayerError::Kind::DeviceNotAvailable, "gone"};
  host_->add_device(broken);
  auto build = VoiceOutSink::open(*host_, "Broken", false);
  ASSERT_FALSE(build);
  EXPECT_EQ(build.error().message(), "output stream: build_output_stream: gone");

  host_->set_defaults("", "");
  auto no_default = VoiceOutSink::open(*host_, std::nullopt, false);
  ASSERT_FALSE(no_default);
  EXPECT_EQ(no_default.error().message(), "no output device named '<default>' (and no default output)");
}

TEST_F(SinkTest, PlaysDeviceRateAudioAsItIsOnEveryChannel) {
  auto opened = VoiceOutSink::open(*host_, "Speakers", false);
  ASSERT_TRUE(opened);
  auto& out = **opened;
  const std::vector<float> clip = {0.1F, -0.2F, 0.3F, 0.9F, -0.95F};
  ASSERT_TRUE(out.play(clip, 48000));
  EXPECT_FLOAT_EQ(out.queued_seconds(), 5.0F / 48000.0F);
  // No cable: no clipping, no dither, silence once the queue is empty.
  EXPECT_EQ(pull("spk", 8), (std::vector<float>{0.1F, -0.2F, 0.3F, 0.9F, -0.95F, 0, 0, 0}));
}

TEST_F(SinkTest, ResamplesInBlocksAndFlushesItsShareOfTheLastOne) {
  auto opened = VoiceOutSink::open(*host_, "Speakers", false);
  ASSERT_TRUE(opened);
  auto& out = **opened;
  // A 1 kHz tone at 24 kHz: one whole block and 300 samples.
  std::vector<float> tone(1324);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5F * std::sin(2 * std::numbers::pi_v<float> * 1000 * i / 24000);
  ASSERT_TRUE(out.play(std::span(tone).first(300), 24000));
  EXPECT_EQ(out.ring().size(), 0U) << "less than a block is held back";
  ASSERT_TRUE(out.play(std::span(tone).subspan(300), 24000));
  const std::size_t first = out.ring().size();
  EXPECT_GT(first, 0U);
  EXPECT_LE(first, 2048U);
  ASSERT_TRUE(out.flush());
  const std::size_t tail = out.ring().size() - first;
  EXPECT_GT(tail, 0U);
  EXPECT_LE(tail, (300 * 2048 + 1023) / 1024 + 1);
  ASSERT_TRUE(out.flush());  // nothing waits any more
  EXPECT_EQ(out.ring().size(), first + tail);

  // What plays is still a 1 kHz tone at 48 kHz: count the sign changes of the steady middle.
  const auto played = pull("spk", first + tail);
  std::size_t crossings = 0;
  for (std::size_t i = 600; i + 1 < 2000; ++i) crossings += (played[i] < 0) != (played[i + 1] < 0);
  EXPECT_NEAR(static_cast<double>(crossings), 1400.0 * 2 * 1000 / 48000, 2.0);
  float peak = 0;
  for (std::size_t i = 600; i < 2000; ++i) peak = std::max(peak, std::fabs(played[i]));
  EXPECT_NEAR(peak, 0.5F, 0.03F);

  // A clear drops the resampler's waiting input with the queue.
  ASSERT_TRUE(out.play(std::span(tone).first(500), 24000));
  out.clear();
  ASSERT_TRUE(out.flush());
  EXPECT_EQ(out.ring().size(), 0U);
  EXPECT_FALSE(out.play(tone, 0)) << "a rate of 0 cannot be resampled";
}

TEST_F(SinkTest, CableLeadsWithPreRollAndKeepsDitherFor800ms) {
  auto opened = VoiceOutSink::open(*host_, std::nullopt, true, &bed_);
  ASSERT_TRUE(opened);
  auto& cable = **opened;
  EXPECT_EQ(bed_.rate_, 48000U);
  EXPECT_EQ(cable.bed_generation(), 1U);
  // Nothing played since opening: the next play adds 250 ms of zeros first.
  EXPECT_FLOAT_EQ(cable.queued_seconds(), 0.25F);
  const std::vector<float> speech(480, 0.5F);
  ASSERT_TRUE(cable.play(speech, 48000));
  EXPECT_EQ(cable.ring().size(), 12000U + 480U);

  const auto lead = pull("cab", 12000);
  for (std::size_t i = 0; i < lead.size(); ++i) ASSERT_LT(std::fabs(lead[i]), 0.003F) << "pre-roll frame " << i;
  // The gain ramped up over the pre-roll (20 ms), so speech plays at full level, with dither only.
  const auto voice = pull("cab", 480);
  for (float v : voice) ASSERT_NEAR(v, 0.5F, 0.003F);
  // After speech: dither (not silence) for 800 ms, then exact zeros.
  const auto after = pull("cab", 38400);
  std::size_t nonzero = 0;
  for (float v : after) {
    ASSERT_LT(std::fabs(v), 0.003F);
    nonzero += v != 0.0F;
  }
  EXPECT_GT(nonzero, 38000U);
  for (float v : pull("cab", 4800)) ASSERT_EQ(v, 0.0F);
  // Idle longer than 800 ms: the next speech gets its pre-roll again; a second play right after does not.
  ASSERT_TRUE(cable.play(speech, 48000));
  ASSERT_TRUE(cable.play(speech, 48000));
  EXPECT_EQ(cable.ring().size(), 12000U + 960U);
}

TEST_F(SinkTest, CrossfadesBetweenBedAndSpeechAndClipsSoftly) {
  auto opened = VoiceOutSink::open(*host_, std::nullopt, true, &bed_);
  ASSERT_TRUE(opened);
  auto& cable = **opened;
  bed_.samples.assign(48000, 0.4F);
  // The forwarded microphone alone: full level (gain 0), counted as mixed.
  const auto mic = pull("cab", 480);
  for (float v : mic) ASSERT_NEAR(v, 0.4F, 0.003F);
  EXPECT_EQ(bed_.mixed, 480U);
  // No idle time passed: speech plays without pre-roll and fades in over 20 ms (960 frames).
  const std::vector<float> speech(1920, 0.9F);
  ASSERT_TRUE(cable.play(speech, 48000));
  const auto fade = pull("cab", 1920);
  const float loud = 0.6F + 0.29F * std::tanh((0.9F - 0.6F) / 0.29F);
  EXPECT_NEAR(fade[479], (0.9F * 0.5F + 0.4F * 0.5F), 0.004F) << "halfway through the fade";
  EXPECT_NEAR(fade[1900], loud, 0.003F) << "0.9 leaves the soft clipper lower";
  EXPECT_EQ(bed_.mixed, 480U) << "bed samples under speech are not counted";
  // Speech over: the bed fades back in over 20 ms.
  const auto back = pull("cab", 1920);
  EXPECT_NEAR(back[479], 0.2F, 0.004F);
  EXPECT_NEAR(back[1900], 0.4F, 0.003F);
  // While the echo guard gates the bed, its samples are taken but not heard.
  bed_.gate_until = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count()) +
                    600000;
  const std::size_t before = bed_.samples.size();
  const auto gated = pull("cab", 480);
  for (float v : gated) ASSERT_LT(std::fabs(v), 0.003F);
  EXPECT_EQ(bed_.samples.size(), before - 480);

  struct Case {
    float in, out;
  };
  for (const Case c : {Case{0.5F, 0.5F}, Case{0.6F, 0.6F}, Case{0.9F, loud}, Case{-0.9F, -loud}, Case{3.0F, 0.6F + 0.29F * std::tanh(2.4F / 0.29F)}})
    EXPECT_FLOAT_EQ(sink::soft_clip(c.in), c.out) << c.in;
}

TEST_F(SinkTest, StopEmptiesTheQueueFromAnyThreadAndDropReleasesTheBed) {
  std::weak_ptr<kavrel::client::voice_out::ClearableQueue> handle;
  {
    auto opened = VoiceOutSink::open(*host_, "Kavrel Virtual Audio Cable", true, &bed_);
    ASSERT_TRUE(opened);
    auto& cable = **opened;
    handle = cable.queue();
    ASSERT_TRUE(cable.play(std::vector<float>(4800, 0.3F), 48000));
    std::thread([&] { handle.lock()->clear(); }).join();
    EXPECT_EQ(cable.ring().size(), 0U);
    for (float v : pull("cab", 480)) ASSERT_LT(std::fabs(v), 0.003F);

    // A stream error marks the sink failed, with a warning.
    EXPECT_FALSE(cable.failed());
    kavrel::testing::CapturedLog log(kavrel::log::Level::warn);
    host_->fail_streams("cab", pa::LayerError{pa::LayerError::Kind::DeviceNotAvailable, "unplugged"});
    EXPECT_TRUE(cable.failed());
    EXPECT_TRUE(log.contains("[TTS] voice-out stream error: unplugged"));
  }
  EXPECT_TRUE(handle.expired());
  EXPECT_EQ(bed_.released, (std::vector<std::uint64_t>{1}));
  EXPECT_TRUE(host_->open_streams("cab").empty());
}

TEST_F(SinkTest, TheUsersOutputFallsBackToTheDefaultWhenAbsent) {
  kavrel::testing::CapturedLog log(kavrel::log::Level::warn);
  auto own = sink::open_user_output(*host_, "Headphones");
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ((*own)->device_name(), "Speakers");
  EXPECT_TRUE(log.contains("[TTS] the chosen output is not present; using the default output"));
  EXPECT_FALSE((*own)->is_main());

  EXPECT_EQ(sink::current_output_name(*host_, "Kavrel Virtual Audio Cable"), "Kavrel Virtual Audio Cable");
  EXPECT_EQ(sink::current_output_name(*host_, "Headphones"), "Speakers");
  EXPECT_EQ(sink::current_output_name(*host_, std::nullopt), "Speakers");
  host_->set_defaults("", "");
  EXPECT_EQ(sink::current_output_name(*host_, std::nullopt), std::nullopt);
  auto nothing = sink::open_user_output(*host_, "Headphones");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "no output device named '<default>' (and no default output)");
}

TEST_F(SinkTest, AFullQueueWaitsForRoomAndAStopDropsTheRest) {
  auto opened = VoiceOutSink::open(*host_, "Speakers", false);
  ASSERT_TRUE(opened);
  auto& out = **opened;
  const std::size_t capacity = out.ring().capacity();
  std::atomic<bool> done{false};
  std::expected<void, VoiceOutError> result;
  std::thread producer([&] {
    result = out.play(std::vector<float>(capacity + 4800, 0.1F), 48000);
    done = true;
  });
  // The device takes 4800 frames: the producer gets its room and finishes.
  while (out.ring().size() < capacity) std::this_thread::yield();
  while (!done) {
    pull("spk", 480);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  producer.join();
  EXPECT_TRUE(result);

  // Full again and nobody drains: a clear (a stop) ends the wait and nothing more is queued.
  while (out.ring().size() > 0) pull("spk", 4800);
  ASSERT_TRUE(out.play(std::vector<float>(capacity - 480, 0.1F), 48000));
  std::thread blocked([&] { result = out.play(std::vector<float>(4800, 0.1F), 48000); });
  // Its first 480 samples filled the queue: it waits for room now.
  while (out.ring().size() < capacity) std::this_thread::yield();
  out.clear();
  blocked.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(out.ring().size(), 0U);
  for (float v : pull("spk", 480)) ASSERT_EQ(v, 0.0F);
}

}  // namespace
