/*
 * Checks the callback that fills the voice output buffer, and the opening of the device stream
 * that calls it. For each frame the mixer takes queued speech and, if passthrough is set, blends
 * it against the live microphone, limits loud values and adds faint noise. Fixture joins the mixer
 * to its two queues and a fixed clock; tests push samples, play a number of frames and compare the
 * output. The time until which passthrough is muted and the count of heard frames are shared by
 * the whole process, so tests reset the one and compare the other with its earlier value.
 */
#include "engine/audio/playback/playback_mixer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <vector>

#include "engine/audio/playback/vmic_output.h"
#include "platform/audio/fake_host.h"

namespace {

namespace vo = kavrel::audio::voice_out;
namespace pa = kavrel::platform::audio;

// The mixer takes its clock as a plain function pointer, which cannot capture anything, so the
// time lives in a global. It stands still unless a test changes it.
std::uint64_t g_now_ms = 1000;
std::uint64_t test_now() noexcept { return g_now_ms; }

struct Fixture {
  std::shared_ptr<vo::SpeechQueue> speech = std::make_shared<vo::SpeechQueue>();
  std::shared_ptr<vo::PassthroughMix> mix = std::make_shared<vo::PassthroughMix>();
  vo::PassthroughQueue queue;
  vo::PlaybackMixer mixer;

  // At 1000 Hz one frame is one millisecond, which keeps the numbers small. A step of 1.0 finishes
  // a crossfade in one frame, and a hold of 0 makes silence exactly zero at once.
  explicit Fixture(std::uint32_t rate = 1000, float step = 1.0F, std::uint64_t hold = 0, bool passthrough = true) {
    mix->rng = 42;
    mix->silence_hold = hold;
    mixer.speech_queue = speech;
    mixer.passthrough = passthrough ? mix : nullptr;
    mixer.channels = 1;
    mixer.sample_rate = rate;
    mixer.step = step;
    // Points at the fixture's own member, so a fixture must not be copied or moved.
    mixer.queue = &queue;
    mixer.now_ms = &test_now;
    // The value is shared by the whole process; a time left by another test would mute passthrough
    // here.
    vo::quiet_until_ms().store(0);
  }
  void speak(std::vector<float> s) { speech->samples.push(s); }
  void hear(std::vector<float> s) { queue.samples.push(s); }
  std::vector<float> play(std::size_t n) {
    // Filled with a value the mixer would not produce, so a sample the callback failed to write
    // stands out.
    std::vector<float> out(n * (mixer.channels == 0 ? 1 : mixer.channels), -9.0F);
    vo::playback_callback(mixer, out);
    return out;
  }
};

// The comfort noise the mixer adds, computed independently from the generator's definition.
std::vector<float> reference_noise(std::uint64_t seed, std::size_t n) {
  // An xorshift generator whose top 24 bits, divided by 2^24, give a value from 0 up to 1. That is
  // spread over -1 to 1, smoothed by moving a quarter of the way to each new value, and scaled so
  // that it stays below 0.0023.
  std::vector<float> out;
  float noise = 0;
  for (std::size_t i = 0; i < n; ++i) {
    seed ^= seed >> 12;
    seed ^= seed << 25;
    seed ^= seed >> 27;
    const double u = static_cast<double>((seed * 0x2545F4914F6CDD1DULL) >> 40) / 16777216.0;
    noise += (static_cast<float>(2.0 * u - 1.0) - noise) * 0.25F;
    out.push_back(noise * 0.0022936F);
  }
  return out;
}

// Without passthrough the speech is neither limited nor mixed with noise: 0.9 and -1.0 come out
// exactly, although both lie beyond the limiter's 0.6. The hold of 100 has no effect either, as
// the gap is pure zero.
TEST(PlaybackMixer, WithoutPassthroughSpeechIsUnchangedAndGapsAreZero) {
  Fixture f(1000, 1.0F, 100, false);
  f.speak({0.9F, -1.0F, 0.1F});
  const auto out = f.play(6);
  EXPECT_EQ(out, (std::vector<float>{0.9F, -1.0F, 0.1F, 0.0F, 0.0F, 0.0F}));
}

TEST(PlaybackMixer, SilenceKeepsComfortNoiseForTheHoldThenZeros) {
  Fixture f(1000, 1.0F, 4);
  // The hold is four frames, so the first four match the generator and the other four must be
  // exactly zero.
  const auto out = f.play(8);
  const auto noise = reference_noise(42, 4);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(out[i], noise[i]) << i;
  for (std::size_t i = 4; i < 8; ++i) EXPECT_EQ(out[i], 0.0F) << i;
  EXPECT_LT(std::fabs(out[0]), 0.0023F);
  EXPECT_GT(std::fabs(out[0]), 0.0F);
}

TEST(PlaybackMixer, LoudSpeechIsSoftLimited) {
  Fixture f;
  // Starts with the crossfade fully on speech, so that only the limiter shapes the values.
  f.mixer.gain = 1.0F;
  f.speak({1.0F, -1.0F, 0.5F});
  const auto out = f.play(3);
  const auto noise = reference_noise(42, 3);
  // Above 0.6 the excess is bent by tanh and can add at most 0.29. For 1.0 that is 0.6 + 0.29 *
  // tanh(1.379), about 0.855.
  const float limited = 0.6F + 0.29F * std::tanh(0.4F / 0.29F);
  EXPECT_NEAR(limited, 0.855F, 0.001F);
  EXPECT_FLOAT_EQ(out[0], limited + noise[0]);
  EXPECT_FLOAT_EQ(out[1], -limited + noise[1]);
  EXPECT_FLOAT_EQ(out[2], 0.5F + noise[2]);  // below 0.6: untouched
}

// 30 ms at 1 kHz is 30 samples: fewer are held back; an underrun needs 30 again.
TEST(PlaybackMixer, PassthroughWaitsUntilPrimed) {
  Fixture f(1000, 1.0F, 0);
  f.hear(std::vector<float>(29, 0.5F));
  auto out = f.play(10);
  for (float v : out) EXPECT_EQ(v, 0.0F);
  EXPECT_FALSE(f.queue.primed);

  // The failed attempt took nothing from the queue, so a single sample more reaches the 30 needed.
  f.hear({0.5F});  // 30 queued
  out = f.play(31);
  // The tolerance leaves room for the comfort noise, which stays below 0.0023.
  for (std::size_t i = 0; i < 30; ++i) EXPECT_NEAR(out[i], 0.5F, 0.003F) << i;
  EXPECT_EQ(out[30], 0.0F);  // underrun
  EXPECT_FALSE(f.queue.primed);

  f.hear(std::vector<float>(10, 0.5F));
  out = f.play(5);
  for (float v : out) EXPECT_EQ(v, 0.0F);
  // The ten samples stay queued while passthrough waits, so they count towards the next 30.
  EXPECT_EQ(f.queue.samples.size(), 10u);
}

TEST(PlaybackMixer, SpeechFadesThePassthroughOutOverOneOverStepFrames) {
  Fixture f(1000, 0.25F, 0);
  f.hear(std::vector<float>(40, 0.4F));
  f.speak(std::vector<float>(6, 0.0F));  // silent speech shows the passthrough's share
  const auto out = f.play(6);
  const auto noise = reference_noise(42, 6);
  // The gain moves before the frame is mixed, so the first frame already has 0.25 and lets 0.4 *
  // 0.75 = 0.3 of the microphone through. From the fourth frame on nothing is left of it.
  const float expected_gain[] = {0.25F, 0.5F, 0.75F, 1.0F, 1.0F, 1.0F};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(out[i] - noise[i], 0.4F * (1.0F - expected_gain[i]), 1e-6F) << i;
  EXPECT_FLOAT_EQ(f.mixer.gain, 1.0F);
}

TEST(PlaybackMixer, QuietTimeMutesPassthroughAndHeardCountsIt) {
  Fixture f(1000, 1.0F, 0);
  const std::uint64_t heard_before = vo::passthrough_heard().load();
  f.hear(std::vector<float>(60, 0.5F));
  // The clock stands still at 1000, so all 30 frames fall before 1010 and are muted. Muted frames
  // must not count as heard.
  vo::quiet_until_ms().store(g_now_ms + 10);
  auto out = f.play(30);
  for (float v : out) EXPECT_EQ(v, 0.0F);
  EXPECT_EQ(vo::passthrough_heard().load(), heard_before);

  vo::quiet_until_ms().store(g_now_ms);  // no longer before it
  f.speak({0.1F, 0.1F});
  out = f.play(10);
  // Two frames carried speech; the eight after them are passthrough that was heard.
  EXPECT_EQ(vo::passthrough_heard().load(), heard_before + 8);
  // Put back to zero so that the shared value cannot mute passthrough in a later test.
  vo::quiet_until_ms().store(0);
}

TEST(PlaybackMixer, EveryChannelOfAFrameGetsTheValueAndAShortLastFrameIsFilled) {
  Fixture f(1000, 1.0F, 0, false);
  f.mixer.channels = 2;
  f.speak({0.1F, 0.2F, 0.3F});
  // Five samples hold two full stereo frames and one single slot. That slot must still get the
  // third value and not keep the filler.
  std::vector<float> out(5, -9.0F);
  vo::playback_callback(f.mixer, out);
  EXPECT_EQ(out, (std::vector<float>{0.1F, 0.1F, 0.2F, 0.2F, 0.3F}));
}

TEST(PlaybackMixer, ZeroSeedStillMakesNoise) {
  Fixture f(1000, 1.0F, 8);
  f.mix->rng = 0;
  const auto out = f.play(8);
  float distinct = 0;
  // At least six of the seven neighbouring pairs must differ for the sum to pass 5.
  for (std::size_t i = 1; i < out.size(); ++i) distinct += out[i] != out[i - 1] ? 1.0F : 0.0F;
  EXPECT_GT(distinct, 5.0F);
}

// The callback never waits for a producer: with both queues' producer locks held elsewhere it still fills
// the buffer from what is queued.
TEST(PlaybackMixer, ProducersHoldingTheirLocksDoNotHoldUpTheCallback) {
  Fixture f(1000, 1.0F, 0);
  f.mixer.gain = 1.0F;
  f.speak({0.25F, 0.25F});
  f.hear(std::vector<float>(40, 0.125F));
  // Both locks belong to this thread while the callback runs on another, so a callback that tried
  // to take either of them would be stuck until the wait runs out.
  std::scoped_lock held(f.speech->m, f.queue.m);
  auto played = std::async(std::launch::async, [&f] { return f.play(4); });
  ASSERT_EQ(played.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the callback waited for a lock";
  const auto out = played.get();
  const auto noise = reference_noise(42, 4);
  EXPECT_NEAR(out[0] - noise[0], 0.25F, 1e-6F);
  EXPECT_NEAR(out[1] - noise[1], 0.25F, 1e-6F);
  EXPECT_NEAR(out[3] - noise[3], 0.125F, 1e-6F);  // the crossfade back has reached the microphone
  // Four frames were played, so 40 - 4 = 36 remain. The two frames under speech used up microphone
  // samples as well, which keeps the passthrough from falling behind.
  EXPECT_EQ(f.queue.samples.size(), 36U);  // the microphone is taken under speech too
}

TEST(VoiceOutOutput, ErrorTexts) {
  using K = vo::VmicOutputError::Kind;
  // The kind chooses the sentence and the detail is filled in; a missing cable needs no detail.
  EXPECT_EQ((vo::VmicOutputError{K::NoOutputDevice, "Speakers"}.message()),
            "no output device named 'Speakers' (and no default output)");
  EXPECT_EQ((vo::VmicOutputError{K::NoCable, {}}.message()), "no Kavrel virtual-mic cable present");
  EXPECT_EQ((vo::VmicOutputError{K::Stream, "gone"}.message()), "output stream: gone");
  EXPECT_EQ((vo::VmicOutputError{K::Resample, "bad ratio"}.message()), "resample: bad ratio");
}

pa::FakeDeviceSpec sink(std::string id) {
  return {id, id + " sink", false, false, {{2, 8000, 192000, pa::SampleFormat::F32}}, std::nullopt, std::nullopt};
}

TEST(VoiceOutOutput, PlaysOnItsOwnSinkElseTheDefaultElseFails) {
  auto host = std::make_shared<pa::FakeHost>();
  auto mixer = std::make_shared<vo::PlaybackMixer>();
  mixer->speech_queue = std::make_shared<vo::SpeechQueue>();
  mixer->channels = 2;
  mixer->sample_rate = 48000;

  // With no devices at all, the error names the engine's own sink, since that is the one looked
  // for first.
  auto none = vo::open_voice_out(*host, mixer, {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "no output device named 'kavrel_voice_out' (and no default output)");

  host->add_device(sink("speakers"));
  host->add_device(sink(std::string(pa::kVoiceOutSinkId)));
  host->set_defaults("", "speakers");
  // Both outputs exist and the speakers are the default, yet the engine's own sink must be chosen.
  auto stream = vo::open_voice_out(*host, mixer, {});
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  EXPECT_EQ(host->open_streams("speakers").size(), 0u);
  ASSERT_EQ(host->open_streams(std::string(pa::kVoiceOutSinkId)),
            (std::vector<pa::StreamConfig>{{2, 48000, pa::SampleFormat::F32, std::nullopt}}));
  mixer->speech_queue->samples.push(std::vector<float>{0.25F, -0.5F});
  auto pulled = host->pull(std::string(pa::kVoiceOutSinkId), 3);
  ASSERT_EQ(pulled.size(), 1u);
  // Each mono sample goes to both channels. Two samples cover two of the three frames, and the
  // last one is silent.
  EXPECT_EQ(pulled[0], (std::vector<float>{0.25F, 0.25F, -0.5F, -0.5F, 0.0F, 0.0F}));
  stream->reset();

  // With its own sink gone, the same call must succeed on the default output.
  host->remove_device(std::string(pa::kVoiceOutSinkId));
  auto fallback = vo::open_voice_out(*host, mixer, {});
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(host->open_streams("speakers").size(), 1u);
}

TEST(VoiceOutOutput, BuildFailureIsAnOutputStreamError) {
  auto host = std::make_shared<pa::FakeHost>();
  auto spec = sink(std::string(pa::kVoiceOutSinkId));
  // The sink is found, but building a stream on it fails. The device's own message must reach the
  // caller behind the "output stream" prefix.
  spec.build_error = pa::LayerError{pa::LayerError::Kind::AccessDenied, "refused"};
  host->add_device(spec);
  auto mixer = std::make_shared<vo::PlaybackMixer>();
  auto stream = vo::open_voice_out(*host, mixer, {});
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().message(), "output stream: refused");
}

}  // namespace
