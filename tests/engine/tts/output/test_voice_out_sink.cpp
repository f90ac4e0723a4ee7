// The outputs voice out plays on itself: which device a sink opens and why it cannot, the queue with its
// resampling, pre-roll and flush, what the render step writes, the forwarded microphone under speech,
// the streamed chunk delivery, and a real sound server hearing what a cable sink plays.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "engine/tts/synthesis/synthesis_cancel.h"
#include "engine/tts/service/tts_shared_state.h"
#include "engine/tts/output/voice_out_sink.h"
#include "platform/audio/fake_host.h"
#include "platform/audio/pulse_host.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/pulse/pulse_daemon.h"
#include "tests/support/pulse/tape.h"

namespace kavrel::tts::voice_out {
namespace sink_test {
namespace {

namespace pa = platform::audio;
using OpenKind = SinkOpenError::Kind;

pa::FakeDeviceSpec output(std::string id, std::string name, std::uint16_t channels = 1, std::uint32_t rate = 48000,
                          pa::SampleFormat format = pa::SampleFormat::F32) {
  return pa::fake_output(std::move(id), std::move(name), channels, rate, format);
}

std::shared_ptr<pa::FakeHost> host_with(std::vector<pa::FakeDeviceSpec> outputs, std::string default_id) {
  auto host = std::make_shared<pa::FakeHost>();
  for (auto& spec : outputs) host->add_device(std::move(spec));
  host->set_defaults("", std::move(default_id));
  return host;
}

std::size_t queued_frames(VoiceOutSink& sink) {
  return static_cast<std::size_t>(std::lround(queued_seconds(sink) * float(sink.device_rate())));
}

// The pulled block of the one stream on `id`.
std::vector<float> pull(pa::FakeHost& host, const std::string& id, std::size_t frames) {
  auto blocks = host.pull(id, frames);
  EXPECT_EQ(blocks.size(), 1U);
  return blocks.empty() ? std::vector<float>{} : blocks.front();
}

// A passthrough block over a ring of its own, forwarding on.
struct OwnPassthrough {
  audio::voice_out::PassthroughQueue ring;
  PassthroughBlock block;
  OwnPassthrough() {
    block.ring = &ring;
    block.forwarding_enabled = true;
  }
};

TEST(VoiceOutSinkOpen, RefusalsNameTheirCause) {
  struct Case {
    std::string name;
    std::vector<pa::FakeDeviceSpec> outputs;
    std::string default_id;
    bool via_open_sink;
    std::optional<std::string> device;
    OpenKind kind;
    std::string text;
  };
  auto i16 = output("spk", "Speakers", 2, 48000, pa::SampleFormat::I16);
  auto refused = output("spk", "Speakers");
  refused.build_error = pa::LayerError{pa::LayerError::Kind::DeviceNotAvailable, "device is busy"};
  auto no_config = output("spk", "Speakers");
  no_config.default_config.reset();
  const std::vector<Case> cases{
      {"a name that differs only in case", {output("spk", "Speakers")}, "spk", false, "speakers", OpenKind::NotFound,
       "speakers"},
      {"no default output", {}, "", false, std::nullopt, OpenKind::NotFound, "<default>"},
      {"no cable and no name", {output("spk", "Speakers")}, "spk", true, std::nullopt, OpenKind::NoCable, ""},
      {"a device that does not play floats", {i16}, "spk", false, std::nullopt, OpenKind::Other,
       "unsupported sample format i16 on 'Speakers'"},
      {"a stream the device refuses", {refused}, "spk", true, "Speakers", OpenKind::Other,
       "build_output_stream: device is busy"},
      {"no default configuration", {no_config}, "spk", false, "Speakers", OpenKind::Other,
       "default_output_config: the device reports no default output configuration"},
  };
  for (const Case& c : cases) {
    auto host = host_with(c.outputs, c.default_id);
    OwnPassthrough p;
    auto opened = c.via_open_sink ? open_sink(*host, c.device) : build_output(*host, c.device, false, p.block);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error().kind, c.kind) << c.name;
    EXPECT_EQ(opened.error().text, c.text) << c.name;
  }
}

TEST(VoiceOutSinkOpen, ACableSinkOpensOnTheCableAndResetsThePassthrough) {
  auto host = host_with({output("spk", "Speakers"), output("cable", "Kavrel Virtual Audio Cable 2ch", 2, 44100)},
                        "spk");
  OwnPassthrough p;
  p.ring.samples.push(std::vector<float>(10, 0.5F));

  auto cable = build_output(*host, std::nullopt, true, p.block);
  ASSERT_TRUE(cable.has_value()) << cable.error().message();
  EXPECT_EQ((*cable)->device_name(), "Kavrel Virtual Audio Cable 2ch");
  EXPECT_EQ((*cable)->channels(), 2);
  EXPECT_EQ((*cable)->device_rate(), 44100U);
  EXPECT_TRUE((*cable)->cable());
  EXPECT_EQ((*cable)->passthrough_generation(), 1U);
  EXPECT_EQ(p.block.output_rate.load(), 44100U);
  EXPECT_TRUE(p.ring.samples.empty());
  EXPECT_EQ(host->open_streams("cable"),
            (std::vector<pa::StreamConfig>{{2, 44100, pa::SampleFormat::F32, std::nullopt}}));

  // Without the flag the default output is taken and the passthrough is left alone.
  auto plain = build_output(*host, std::nullopt, false, p.block);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)->device_name(), "Speakers");
  EXPECT_FALSE((*plain)->cable());
  EXPECT_FALSE((*plain)->passthrough_generation().has_value());
  EXPECT_EQ(p.block.generation.load(), 1U);

  // A failing stream is logged and left as it is.
  {
    testing::CapturedLog log(log::Level::warn);
    host->fail_streams("cable", pa::LayerError{pa::LayerError::Kind::DeviceNotAvailable, "device gone"});
    EXPECT_TRUE(log.contains("[TTS] voice-out stream error: device gone"));
  }
  // Dropping a sink stops its stream.
  cable->reset();
  EXPECT_TRUE(host->open_streams("cable").empty());

  // A named sink is a cable sink wherever it plays; a device without a name is "<unnamed>".
  auto unnamed_host = host_with({output("anon", "")}, "anon");
  auto unnamed = build_output(*unnamed_host, std::nullopt, true, p.block);
  ASSERT_TRUE(unnamed.has_value());
  EXPECT_EQ((*unnamed)->device_name(), "<unnamed>");
  EXPECT_EQ((*unnamed)->passthrough_generation(), 2U);
}

TEST(VoiceOutSinkQueue, ACableSinkLeadsSoundAfterALongSilenceWithAQuarterSecond) {
  auto host = host_with({output("cable", "Kavrel Virtual Audio Cable")}, "cable");
  OwnPassthrough p;
  auto sink = build_output(*host, std::nullopt, true, p.block);
  ASSERT_TRUE(sink.has_value());
  VoiceOutSink& s = **sink;

  // Fresh: the pre-roll the next push adds counts already.
  EXPECT_FLOAT_EQ(queued_seconds(s), 0.25F);
  ASSERT_TRUE(push_samples(s, std::vector<float>(480, 0.5F), 48000));
  EXPECT_EQ(queued_frames(s), 12000U + 480U);
  const std::vector<float> played = pull(*host, "cable", 12480);
  // The lead is near-silence (1e-6 and the faint noise bed), then the sound fades in.
  for (std::size_t i = 0; i < 12000; ++i) ASSERT_LT(std::fabs(played[i]), 0.003F) << i;
  EXPECT_GT(played[12479], 0.02F);

  // Within 0.8 s of the last sound nothing leads the next one.
  EXPECT_EQ(queued_frames(s), 0U);
  pull(*host, "cable", 1000);
  ASSERT_TRUE(push_samples(s, std::vector<float>(480, 0.5F), 48000));
  EXPECT_EQ(queued_frames(s), 480U);

  // After it the noise bed holds exactly 0.8 s (38400 frames) and then the output is silent.
  pull(*host, "cable", 480);
  const std::vector<float> tail = pull(*host, "cable", 38401);
  EXPECT_NE(tail[38399], 0.0F);
  EXPECT_EQ(tail[38400], 0.0F);
  EXPECT_FLOAT_EQ(queued_seconds(s), 0.25F);
}

TEST(VoiceOutSinkQueue, APlainSinkHasNoPreRoll) {
  auto host = host_with({output("spk", "Speakers")}, "spk");
  auto sink = build_output(*host, std::nullopt, false);
  ASSERT_TRUE(sink.has_value());
  EXPECT_EQ(queued_seconds(**sink), 0.0F);
  ASSERT_TRUE(push_samples(**sink, std::vector<float>(100, 0.1F), 48000));
  EXPECT_EQ(queued_frames(**sink), 100U);
}

TEST(VoiceOutSinkQueue, OtherRatesAreResampledInWholeChunksAndFlushAddsOnlyTheRemaindersShare) {
  auto host = host_with({output("spk", "Speakers")}, "spk");
  auto opened = build_output(*host, std::nullopt, false);
  ASSERT_TRUE(opened.has_value());
  VoiceOutSink& s = **opened;

  // 1500 samples at 24 kHz into 48 kHz: one chunk of 1024 gives 2048 frames, 476 wait.
  ASSERT_TRUE(push_samples(s, std::vector<float>(1500, 0.1F), 24000));
  EXPECT_EQ(queued_frames(s), 2048U);
  EXPECT_EQ(s.pending_samples(), 476U);
  ASSERT_TRUE(flush(s));
  EXPECT_EQ(queued_frames(s), 2048U + 952U);
  EXPECT_EQ(s.pending_samples(), 0U);
  ASSERT_TRUE(flush(s));  // nothing pending: nothing added
  EXPECT_EQ(queued_frames(s), 3000U);

  // A new source rate drops what waited for the old one.
  ASSERT_TRUE(push_samples(s, std::vector<float>(500, 0.1F), 24000));
  ASSERT_TRUE(push_samples(s, std::vector<float>(100, 0.1F), 16000));
  EXPECT_EQ(s.pending_samples(), 100U);
  EXPECT_EQ(queued_frames(s), 3000U);

  discard(s);
  EXPECT_EQ(queued_frames(s), 0U);
  EXPECT_EQ(s.pending_samples(), 0U);
  ASSERT_TRUE(flush(s));  // the resampler went with the discard
  EXPECT_EQ(queued_frames(s), 0U);

  // A rate the resampler cannot take is an error text, and the queue stays as it was.
  auto refused = push_samples(s, std::vector<float>(100, 0.1F), 0);
  EXPECT_FALSE(refused.has_value());
  EXPECT_EQ(queued_frames(s), 0U);
}

TEST(VoiceOutSinkRender, EveryChannelOfAFrameCarriesTheSameMonoSample) {
  auto host = host_with({output("spk", "Speakers", 2, 44100)}, "spk");
  auto sink = build_output(*host, std::nullopt, false);
  ASSERT_TRUE(sink.has_value());
  std::vector<float> ramp(64);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = 0.01F * float(i);
  ASSERT_TRUE(push_samples(**sink, ramp, 44100));
  const std::vector<float> out = pull(*host, "spk", 70);
  ASSERT_EQ(out.size(), 140U);
  for (std::size_t i = 0; i < 70; ++i) {
    const float want = i < ramp.size() ? ramp[i] : 0.0F;
    EXPECT_EQ(out[2 * i], want) << i;
    EXPECT_EQ(out[2 * i + 1], want) << i;
  }
}

TEST(VoiceOutSinkRender, TheForwardedMicrophoneIsHeardBetweenSpeechAndNotWhileSpeechIsAudible) {
  auto host = host_with({output("cable", "Kavrel Virtual Audio Cable")}, "cable");
  OwnPassthrough p;
  auto sink = build_output(*host, std::nullopt, true, p.block);
  ASSERT_TRUE(sink.has_value());
  auto& heard = audio::voice_out::passthrough_heard();

  // 30 ms of microphone primes the ring; it is then played as it is (plus the faint noise bed).
  forward_mic(p.block, std::vector<float>(1440, 0.3F), 1, 48000);
  const std::uint64_t heard_before = heard.load();
  const std::vector<float> mic = pull(*host, "cable", 1440);
  for (std::size_t i = 0; i < mic.size(); ++i) ASSERT_NEAR(mic[i], 0.3F, 0.003F) << i;
  EXPECT_EQ(heard.load() - heard_before, 1440U);

  // While synthesized speech is audible the microphone is taken from the ring but not heard.
  auto& playback_end = audio::voice_out::quiet_until_ms();
  playback_end.store(audio::voice_out::unix_now_ms() + 3'600'000);
  forward_mic(p.block, std::vector<float>(1440, 0.3F), 1, 48000);
  const std::vector<float> muted = pull(*host, "cable", 1440);
  playback_end.store(0);
  for (std::size_t i = 0; i < muted.size(); ++i) ASSERT_LT(std::fabs(muted[i]), 0.003F) << i;
  EXPECT_TRUE(p.ring.samples.empty());

  // Speech fades the microphone out over 20 ms (960 frames) and takes over.
  forward_mic(p.block, std::vector<float>(1440 * 3, 0.3F), 1, 48000);
  ASSERT_TRUE(push_samples(**sink, std::vector<float>(2000, -0.2F), 48000));
  const std::vector<float> mixed = pull(*host, "cable", 2000);
  EXPECT_NEAR(mixed[0], 0.3F, 0.01F);
  EXPECT_NEAR(mixed[480], 0.05F, 0.01F);  // halfway: 0.5 * -0.2 + 0.5 * 0.3
  for (std::size_t i = 961; i < mixed.size(); ++i) ASSERT_NEAR(mixed[i], -0.2F, 0.003F) << i;
}

// ---- streamed chunks ----

std::uint64_t g_now = 1'700'000'000'000;
std::uint64_t fake_now() noexcept { return g_now; }

struct Delivery {
  std::shared_ptr<pa::FakeHost> host =
      host_with({output("cable", "Kavrel Virtual Audio Cable", 1, 24000), output("spk", "Speakers", 1, 24000)}, "spk");
  OwnPassthrough p;
  std::unique_ptr<VoiceOutSink> voice_out;
  std::unique_ptr<VoiceOutSink> monitor;
  TtsSharedState service;
  std::atomic<std::uint64_t> playback_end{0};
  StreamStretcher stretcher{1.0F};
  ChunkDelivery delivery;
  Delivery() {
    voice_out = std::move(*build_output(*host, std::nullopt, true, p.block));
    monitor = std::move(*build_output(*host, std::nullopt, false, p.block));
    delivery.voice_out = voice_out.get();
    delivery.monitor = monitor.get();
    delivery.engine_rate = 24000;
    delivery.budget = 10;  // 800 ms
    delivery.stretcher = &stretcher;
    delivery.service = &service;
    delivery.playback_end_ms = &playback_end;
    delivery.now_ms = &fake_now;
  }
};

TEST(VoiceOutChunks, AChunkGoesToBothSinksAndTheMonitorRaisesTheEchoDeadlines) {
  struct Case {
    std::string name;
    bool monitor_on_default;
    bool desktop_capture;
    std::uint64_t desktop_echo;
  };
  const std::uint64_t t = g_now;
  // 2400 samples at 24 kHz: 100 ms queued on the monitor after the push.
  const std::vector<Case> cases{
      {"monitor elsewhere", false, true, 0},
      {"monitor on the default output, no desktop capture", true, false, 0},
      {"monitor on the default output while the desktop is captured", true, true, t + 100 + 600},
  };
  for (const Case& c : cases) {
    Delivery d;
    d.delivery.monitor_on_default = c.monitor_on_default;
    d.service.desktop_capture_active = c.desktop_capture;
    deliver_chunk(d.delivery, std::vector<float>(2400, 0.1F));
    EXPECT_TRUE(d.delivery.delivered) << c.name;
    EXPECT_FALSE(d.delivery.first_chunk) << c.name;
    EXPECT_EQ(d.delivery.total, 2400U) << c.name;
    EXPECT_EQ(d.delivery.queued_ms, 250U) << c.name;  // the fresh cable sink's pre-roll
    EXPECT_EQ(queued_frames(*d.voice_out), 6000U + 2400U) << c.name;
    EXPECT_EQ(queued_frames(*d.monitor), 2400U) << c.name;
    EXPECT_EQ(d.service.sidetone_echo_until_ms.load(), t + 250 + 100) << c.name;
    EXPECT_EQ(d.playback_end.load(), t + 250 + 100) << c.name;
    EXPECT_EQ(d.service.desktop_echo_until_ms.load(), c.desktop_echo) << c.name;
  }

  // Deadlines are only ever raised.
  Delivery d;
  d.service.sidetone_echo_until_ms = t + 1'000'000;
  deliver_chunk(d.delivery, std::vector<float>(2400, 0.1F));
  EXPECT_EQ(d.service.sidetone_echo_until_ms.load(), t + 1'000'000);
  EXPECT_EQ(d.playback_end.load(), t + 350);
}

TEST(VoiceOutChunks, AChunkThatAloneReachesTheBudgetIsDroppedAndLaterOnesAreTried) {
  Delivery d;
  d.delivery.budget = 2;  // two units of 1920 samples
  deliver_chunk(d.delivery, std::vector<float>(3840, 0.1F));
  EXPECT_EQ(d.delivery.total, 0U);
  EXPECT_FALSE(d.delivery.delivered);
  EXPECT_TRUE(d.delivery.first_chunk);
  deliver_chunk(d.delivery, std::vector<float>(3839, 0.1F));
  EXPECT_EQ(d.delivery.total, 3839U);
  EXPECT_TRUE(d.delivery.delivered);
}

TEST(VoiceOutChunks, TheLatencyIsMeasuredOnTheFirstChunkThatBringsAudio) {
  Delivery d;
  StreamStretcher slower(0.8F);
  d.delivery.stretcher = &slower;
  d.delivery.budget = 100;
  deliver_chunk(d.delivery, std::vector<float>(64, 0.1F));  // too little for the stretcher to give anything
  ASSERT_EQ(d.delivery.total, 0U);
  EXPECT_TRUE(d.delivery.first_chunk);
  push_samples(*d.voice_out, std::vector<float>(2400, 0.1F), 24000);  // 100 ms already waiting
  std::vector<float> voice(24000);
  for (std::size_t i = 0; i < voice.size(); ++i) voice[i] = 0.3F * std::sin(2 * std::numbers::pi * 200 * i / 24000.0);
  deliver_chunk(d.delivery, voice);
  EXPECT_GT(d.delivery.total, 0U);
  EXPECT_FALSE(d.delivery.first_chunk);
  EXPECT_EQ(d.delivery.queued_ms, 350U);  // the pre-roll and the 100 ms
}

TEST(VoiceOutChunks, NothingIsDeliveredWithoutSinksOrOnACancelledThread) {
  {
    Delivery d;
    d.delivery.voice_out = nullptr;
    d.delivery.monitor = nullptr;
    deliver_chunk(d.delivery, std::vector<float>(2400, 0.1F));
    EXPECT_EQ(d.delivery.total, 0U);
    EXPECT_TRUE(d.delivery.first_chunk);
  }
  Delivery d;
  cosy::cancel::enter_scope(std::make_shared<std::atomic<bool>>(true));
  deliver_chunk(d.delivery, std::vector<float>(2400, 0.1F));
  cosy::cancel::clear_scope();
  EXPECT_EQ(d.delivery.total, 0U);
  EXPECT_FALSE(d.delivery.delivered);
  EXPECT_EQ(queued_frames(*d.monitor), 0U);
  EXPECT_EQ(d.playback_end.load(), 0U);
}

// ---- a real sound server ----

// Mono samples captured from an input stream.
struct Tape {
  std::mutex m;
  std::vector<float> samples;
  pa::InputCallback callback() {
    return [this](const pa::InputBlock& b) {
      const auto* data = static_cast<const float*>(b.data);
      std::lock_guard lock(m);
      for (std::size_t i = 0; i < b.frames; ++i) samples.push_back(data[i * b.channels]);
    };
  }
  std::vector<float> copy() {
    std::lock_guard lock(m);
    return samples;
  }
};

constexpr std::uint32_t kTapeRate = 16000;

// The start of the first 100 ms window from `from` whose RMS is above `level` (or, with `loud` false,
// below it), if any.
std::optional<std::size_t> window_from(const std::vector<float>& s, std::size_t from, double level, bool loud = true) {
  const std::size_t window = kTapeRate / 10;
  for (std::size_t at = from; at + window <= s.size(); at += window / 4) {
    double sum = 0;
    for (std::size_t i = at; i < at + window; ++i) sum += double(s[i]) * s[i];
    if ((std::sqrt(sum / window) > level) == loud) return at;
  }
  return std::nullopt;
}

std::vector<float> tone(double hz, std::uint32_t rate, std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * hz * i / rate));
  return out;
}

template <class Done>
bool wait_for(Done done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The render step reads the queue without a lock, so a push longer than the queue's room waits for the
// stream to play it down instead of growing it; a discard meanwhile drops the rest, and an output that takes
// nothing at all makes the push give up rather than hang the synthesis side.
TEST(VoiceOutSinkQueue, APushBeyondTheRoomWaitsForTheStreamAndADiscardDropsTheRest) {
  auto host = host_with({output("spk", "Speakers")}, "spk");
  auto opened = build_output(*host, std::nullopt, false);
  ASSERT_TRUE(opened.has_value());
  VoiceOutSink& s = **opened;
  const std::size_t room = audio::voice_out::kSpeechQueueCapacity;

  std::atomic<int> done{0};
  std::expected<void, std::string> result;
  std::thread producer([&] {
    result = push_samples(s, std::vector<float>(room + 4800, 0.1F), 48000);
    done = 1;
  });
  ASSERT_TRUE(wait_for([&] { return queued_frames(s) == room; }));
  EXPECT_EQ(done.load(), 0) << "the push returned before the rest fitted";
  std::vector<float> played = pull(*host, "spk", 4800);
  ASSERT_TRUE(wait_for([&] { return done.load() == 1; }));
  producer.join();
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(queued_frames(s), room);
  EXPECT_TRUE(std::all_of(played.begin(), played.end(), [](float v) { return v == 0.1F; }));

  // A discard while a push waits: the push ends and nothing of it plays.
  done = 0;
  producer = std::thread([&] {
    result = push_samples(s, std::vector<float>(4800, 0.3F), 48000);
    done = 1;
  });
  discard(s);
  ASSERT_TRUE(wait_for([&] { return done.load() == 1; }));
  producer.join();
  EXPECT_TRUE(result.has_value());
  played = pull(*host, "spk", 9600);
  EXPECT_LE(std::count(played.begin(), played.end(), 0.3F), 4800) << "more than the push waited on reached the queue";

  // A stop of the pushing thread's work while it waits: the push ends and the rest is dropped.
  discard(s);
  ASSERT_TRUE(push_samples(s, std::vector<float>(room, 0.1F), 48000));
  auto token = std::make_shared<std::atomic<bool>>(false);
  done = 0;
  producer = std::thread([&] {
    cosy::cancel::enter_scope(token);
    result = push_samples(s, std::vector<float>(4800, 0.3F), 48000);
    cosy::cancel::clear_scope();
    done = 1;
  });
  token->store(true);
  ASSERT_TRUE(wait_for([&] { return done.load() == 1; }));
  producer.join();
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(queued_frames(s), room);

  // A stream that takes nothing: the push gives up with an error.
  auto stalled = push_samples(s, std::vector<float>(10, 0.1F), 48000);
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error(), "the voice-out queue is full and the output takes no audio");
}

TEST(VoiceOutSinkPulse, WhatTheCableSinkPlaysIsWhatTheVirtualMicrophoneHears) {
  auto started = testing::PulseDaemon::start();
  ASSERT_TRUE(started.has_value()) << started.error();
  auto daemon = std::move(*started);
  auto host = pa::make_pulse_host(daemon->server());

  std::shared_ptr<pa::Device> cable_mic;
  auto inputs = host->input_devices();
  ASSERT_TRUE(inputs.has_value());
  for (const auto& d : *inputs)
    if (d->id() == pa::kCableSourceId) cable_mic = d;
  ASSERT_NE(cable_mic, nullptr);
  Tape tape;
  auto listen = cable_mic->build_input_stream({1, kTapeRate, pa::SampleFormat::F32, std::nullopt}, tape.callback(), {});
  ASSERT_TRUE(listen.has_value()) << listen.error().message;
  ASSERT_TRUE((*listen)->play());

  auto& passthrough = passthrough_block();
  auto sink = open_sink(*host, std::nullopt);
  ASSERT_TRUE(sink.has_value()) << sink.error().message() << daemon->log();
  EXPECT_EQ((*sink)->device_name(), "Kavrel Virtual Audio Cable");
  EXPECT_EQ(passthrough.output_rate.load(), (*sink)->device_rate());

  // Synthesized speech at 24 kHz: a 660 Hz tone of a second.
  ASSERT_TRUE(push_samples(**sink, tone(660, 24000, 24000), 24000));
  ASSERT_TRUE(flush(**sink));
  std::optional<std::size_t> speech;
  ASSERT_TRUE(wait_for([&] {
    const auto s = tape.copy();
    speech = window_from(s, 0, 0.1);
    return speech && s.size() >= *speech + kTapeRate / 2;  // the window may open up to 75 ms early
  })) << "the tone never reached the virtual microphone";
  EXPECT_NEAR(testing::Tape::pitch(tape.copy(), *speech + kTapeRate / 5, kTapeRate * 3 / 10, kTapeRate), 660.0, 25.0);

  // Then the user's microphone, forwarded in 10 ms blocks as a capture would: a 300 Hz voice.
  // Wait until the virtual microphone has heard the tone end (the noise bed is far below 0.02).
  std::optional<std::size_t> tone_end;
  ASSERT_TRUE(wait_for([&] {
    tone_end = window_from(tape.copy(), *speech + kTapeRate / 2, 0.02, false);
    return tone_end.has_value();
  })) << "the tone never ended";
  passthrough.forwarding_enabled = true;
  const std::vector<float> voice = tone(300, 48000, 48000 * 3);
  for (std::size_t at = 0; at < voice.size(); at += 480) {
    ASSERT_TRUE(wait_for([&] {
      std::lock_guard lock(passthrough.ring->m);
      return passthrough.ring->samples.size() < std::size_t{(*sink)->device_rate()} * 60 / 1000;
    }));
    on_capture_mic(std::span<const float>(voice).subspan(at, 480), 1, 48000);
  }
  passthrough.forwarding_enabled = false;
  // The last blocks are still on their way through the daemon: wait until the virtual microphone has
  // heard the voice long enough to measure.
  std::vector<float> s;
  std::optional<std::size_t> mic;
  ASSERT_TRUE(wait_for([&] {
    s = tape.copy();
    mic = window_from(s, *tone_end, 0.1);
    return mic && s.size() >= *mic + kTapeRate * 6 / 5;
  })) << "the forwarded microphone never reached the virtual microphone for long enough";
  EXPECT_NEAR(testing::Tape::pitch(s, *mic + kTapeRate / 5, kTapeRate, kTapeRate), 300.0, 25.0);
  sink->reset();
  listen->reset();
}

}  // namespace
}  // namespace sink_test
}  // namespace kavrel::tts::voice_out
