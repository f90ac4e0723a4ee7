// The microphone forwarder on a real PulseAudio daemon: a tone played into the
// player's headset (a null sink with a microphone on its monitor) reaches the
// passthrough bed; our own cable's microphone and loopback inputs are never
// captured; an unplugged microphone is closed and reopened when it returns;
// on the cable the microphone plays between utterances and is gated while
// speech plays and for the echo guard's tail after it.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "client/voice_out/echo.h"
#include "client/voice_out/forward.h"
#include "client/voice_out/sink.h"
#include "platform/audio/pulse_host.h"
#include "tests/support/pulse/pulse_daemon.h"

namespace kavrel::client::voice_out {
namespace {

namespace pa = platform::audio;
using namespace std::chrono_literals;
using Clock = forward::Forwarder::Clock;

class ForwardOnPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_program("sox") || !test::have_program("paplay")) GTEST_SKIP() << "sox and paplay are needed";
    auto started = kavrel::testing::PulseDaemon::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    daemon_ = std::move(*started);
    ASSERT_TRUE(daemon_->load_module("module-null-sink",
                                     {"sink_name=headset_feed", "sink_properties=device.description=HeadsetFeed"}));
    plug_in();
    host_ = pa::make_pulse_host(daemon_->server());
    tone_ = daemon_->folder() / "tone.wav";
    ASSERT_TRUE(test::run_program(
        {"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", tone_.string(), "synth", "2", "sine", "440", "vol", "0.5"}));
    long_tone_ = daemon_->folder() / "long_tone.wav";
    ASSERT_TRUE(test::run_program({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", long_tone_.string(), "synth",
                                   "6", "sine", "440", "vol", "0.5"}));
    bed_.bind_output(48000);
    bed_.arm();
  }

  // The headset's microphone: a source over what the headset feed plays.
  void plug_in() {
    auto module = daemon_->load_module("module-remap-source",
                                       {"source_name=headset_mic", "master=headset_feed.monitor",
                                        "source_properties=\"device.description='Headset Microphone'\""});
    ASSERT_TRUE(module) << module.error();
    mic_module_ = *module;
    ASSERT_TRUE(daemon_->pactl({"set-default-source", "headset_mic"}));
  }

  forward::Forwarder make() {
    forward::ForwardDeps deps;
    deps.host = host_;
    deps.configured_mic = [this] {
      std::lock_guard held(lock_);
      return configured_;
    };
    deps.devices_changed = [] { return false; };
    deps.bed = &bed_;
    return forward::Forwarder(std::move(deps), now_);
  }

  // Runs passes of the loop (each 250 ms later on the forwarder's clock) until `done` or 10 s.
  template <class Done>
  bool drive(forward::Forwarder& f, Done done) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      now_ += 250ms;
      f.tick(now_);
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // The loudest microphone sample the bed hands out while `during` runs, drained as the cable's sink would.
  template <class During>
  float loudest_while(During during) {
    std::atomic<bool> stop{false};
    float loudest = 0.0F;
    std::thread drain([&] {
      std::vector<float> out(480);
      while (!stop.load()) {
        const std::size_t n = bed_.take(out);
        for (std::size_t i = 0; i < n; ++i) loudest = std::max(loudest, std::fabs(out[i]));
        std::this_thread::sleep_for(5ms);
      }
    });
    during();
    stop = true;
    drain.join();
    return loudest;
  }

  std::unique_ptr<kavrel::testing::PulseDaemon> daemon_;
  std::shared_ptr<pa::Host> host_;
  std::filesystem::path tone_;
  std::filesystem::path long_tone_;
  std::uint32_t mic_module_ = 0;
  PassthroughBed bed_;
  std::mutex lock_;
  std::optional<std::string> configured_;
  Clock::time_point now_{};
};

TEST_F(ForwardOnPulse, TheHeadsetMicrophoneReachesTheBedAtTheOutputRate) {
  auto forwarder = make();
  ASSERT_TRUE(drive(forwarder, [&] { return forwarder.streaming(); }));
  EXPECT_EQ(forwarder.device(), "Headset Microphone");
  const float before = loudest_while([] { std::this_thread::sleep_for(300ms); });
  EXPECT_LT(before, 0.05F) << "silence before the tone";
  const float during = loudest_while([&] { ASSERT_TRUE(daemon_->play("headset_feed", tone_)); });
  EXPECT_GT(during, 0.4F) << "a 0.5 sine comes through the bed";
  EXPECT_LT(during, 0.6F);
  EXPECT_GT(bed_.counters().pushed_us, 1'000'000U) << "about two seconds of microphone audio were accepted";
}

TEST_F(ForwardOnPulse, OurCableAndLoopbackInputsAreNeverCaptured) {
  struct Case {
    const char* what;
    const char* default_source;
    std::optional<std::string> configured;
  };
  const std::vector<Case> cases = {
      {"our cable's microphone as the default", "kavrel_cable_mic", std::nullopt},
      {"our cable's microphone configured", "kavrel_cable_mic", "Kavrel Virtual Audio Cable"},
      {"a monitor as the default", "game.monitor", std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(daemon_->pactl({"set-default-source", c.default_source})) << c.what;
    {
      std::lock_guard held(lock_);
      configured_ = c.configured;
    }
    auto forwarder = make();
    // Long enough for two retries after the 5 s wait.
    for (int i = 0; i < 45; ++i) {
      now_ += 250ms;
      forwarder.tick(now_);
    }
    EXPECT_FALSE(forwarder.streaming()) << c.what;
  }
  // The same monitor chosen in the settings is used as named.
  {
    std::lock_guard held(lock_);
    configured_ = "Monitor of HeadsetFeed";
  }
  auto forwarder = make();
  ASSERT_TRUE(drive(forwarder, [&] { return forwarder.streaming(); }));
  EXPECT_EQ(forwarder.device(), "Monitor of HeadsetFeed");
}

TEST_F(ForwardOnPulse, AnUnpluggedMicrophoneIsClosedAndReopenedWhenItReturns) {
  auto forwarder = make();
  ASSERT_TRUE(drive(forwarder, [&] { return forwarder.streaming(); }));
  ASSERT_TRUE(daemon_->unload_module(mic_module_));
  // The server now falls back to another default (a monitor or our cable): nothing to capture.
  ASSERT_TRUE(drive(forwarder, [&] { return !forwarder.streaming(); }));
  for (int i = 0; i < 30; ++i) {
    now_ += 250ms;
    forwarder.tick(now_);
  }
  EXPECT_FALSE(forwarder.streaming());
  plug_in();
  ASSERT_TRUE(drive(forwarder, [&] { return forwarder.streaming(); }));
  EXPECT_EQ(forwarder.device(), "Headset Microphone");
  const float during = loudest_while([&] { ASSERT_TRUE(daemon_->play("headset_feed", tone_)); });
  EXPECT_GT(during, 0.4F);
}

// The test's bed as the main sink reaches it.
class LocalBed final : public sink::BedPort {
 public:
  explicit LocalBed(PassthroughBed& bed) : bed_(bed) {}
  std::uint64_t bind_output(std::uint32_t rate) override { return bed_.bind_output(rate); }
  void release_output(std::uint64_t generation) override { bed_.release_output(generation); }
  std::size_t take(std::span<float> out) noexcept override { return bed_.take(out); }
  bool gated(std::uint64_t now_ms) const noexcept override { return bed_.gated(now_ms); }
  void count_mixed(std::uint64_t samples) noexcept override { bed_.count_mixed(samples); }

 private:
  PassthroughBed& bed_;
};

// What a stream captures, first channel, into storage sized up front.
class Recorder {
 public:
  explicit Recorder(std::size_t capacity) : samples_(capacity) {}
  pa::InputCallback callback() {
    return [this](const pa::InputBlock& b) {
      std::size_t at = size_.load();
      for (std::size_t i = 0; i < b.frames && at < samples_.size(); ++i, ++at) {
        const std::size_t k = i * b.channels;
        samples_[at] = b.format == pa::SampleFormat::I16 ? static_cast<const std::int16_t*>(b.data)[k] / 32768.0F
                                                         : static_cast<const float*>(b.data)[k];
      }
      size_.store(at);
    };
  }
  // The peak of each 10 ms window from `from` on, at `rate`.
  std::vector<float> peaks(std::uint32_t rate, std::size_t from = 0) const {
    const std::size_t window = rate / 100;
    std::vector<float> out;
    for (std::size_t start = from; start + window <= size_.load(); start += window) {
      float peak = 0.0F;
      for (std::size_t i = start; i < start + window; ++i) peak = std::max(peak, std::fabs(samples_[i]));
      out.push_back(peak);
    }
    return out;
  }
  std::size_t size() const { return size_.load(); }

 private:
  std::vector<float> samples_;
  std::atomic<std::size_t> size_{0};
};

// Runs of 10 ms windows by what they carry: 'M' the microphone's 0.5 tone, 'S' the 0.2 speech,
// 'Q' near silence (dither), '~' in between (ramps, mixes).
std::vector<std::pair<char, std::size_t>> runs(const std::vector<float>& peaks) {
  std::vector<std::pair<char, std::size_t>> out;
  for (float p : peaks) {
    const char kind = p > 0.4F ? 'M' : (p > 0.12F && p < 0.3F) ? 'S' : p < 0.05F ? 'Q' : '~';
    if (!out.empty() && out.back().first == kind)
      ++out.back().second;
    else
      out.emplace_back(kind, 1);
  }
  return out;
}

std::string describe(const std::vector<std::pair<char, std::size_t>>& r) {
  std::string text;
  for (const auto& [kind, count] : r) text += kind + std::to_string(count * 10) + "ms ";
  return text;
}

TEST_F(ForwardOnPulse, OnTheCableTheMicrophonePlaysBetweenUtterancesAndIsGatedWhileSpeaking) {
  LocalBed port(bed_);
  auto opened = sink::VoiceOutSink::open_main(*host_, std::nullopt, &port);
  ASSERT_TRUE(opened) << opened.error().message();
  auto& cable = **opened;
  ASSERT_EQ(cable.device_name(), "Kavrel Virtual Audio Cable");
  bed_.arm();
  auto forwarder = make();
  ASSERT_TRUE(drive(forwarder, [&] { return forwarder.streaming(); }));

  // Listen to the cable's monitor: what the game's voice chat hears.
  std::shared_ptr<pa::Device> monitor;
  if (auto inputs = host_->input_devices())
    for (const auto& d : *inputs)
      if (d->id() == "kavrel_cable.monitor") monitor = d;
  ASSERT_NE(monitor, nullptr);
  constexpr std::uint32_t kRate = 48000;
  Recorder heard(kRate * 20);
  auto listening = monitor->build_input_stream({1, kRate, pa::SampleFormat::F32, std::nullopt}, heard.callback(), {});
  ASSERT_TRUE(listening) << listening.error().message;
  ASSERT_TRUE((*listening)->play());

  std::thread mic([&] { (void)daemon_->play("headset_feed", long_tone_); });
  // The forwarded microphone reaches the cable.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (true) {
    const auto p = heard.peaks(kRate, heard.size() > kRate / 10 ? heard.size() - kRate / 10 : 0);
    if (!p.empty() && *std::max_element(p.begin(), p.end()) > 0.4F) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the microphone never reached the cable";
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(500ms);
  const std::size_t speech_from = heard.size() > kRate / 2 ? heard.size() - kRate / 2 : 0;

  // One second of speech (a 0.2 sine at the synthesis rate), then the echo guard's pass for it.
  constexpr std::uint32_t kSpeechRate = 24000;
  std::vector<float> speech(kSpeechRate);
  for (std::size_t i = 0; i < speech.size(); ++i)
    speech[i] = 0.2F * std::sin(2.0F * 3.14159265F * 1000.0F * static_cast<float>(i) / kSpeechRate);
  ASSERT_TRUE(cable.play(speech, kSpeechRate));
  ASSERT_TRUE(cable.flush());
  echo::EchoWindows windows;
  const auto queued_ms = static_cast<std::uint64_t>(cable.queued_seconds() * 1000.0F);
  const auto announced = windows.after_block(0, queued_ms, false, false, bed_, echo::wall_clock_ms());
  ASSERT_TRUE(announced && announced->mic_ms);
  EXPECT_NEAR(static_cast<double>(*announced->mic_ms), static_cast<double>(queued_ms + 250), 1.0);

  // Wait until the microphone is back after the speech and the gate.
  const auto back_until = std::chrono::steady_clock::now() + 10s;
  bool back = false;
  while (!back && std::chrono::steady_clock::now() < back_until) {
    std::this_thread::sleep_for(50ms);
    const auto r = runs(heard.peaks(kRate, speech_from));
    for (std::size_t i = 0; i + 1 < r.size(); ++i)
      if (r[i].first == 'S' && r[i].second >= 5) back = std::any_of(r.begin() + i, r.end(), [](const auto& x) {
        return x.first == 'M' && x.second >= 10;
      });
  }
  (*listening).reset();
  mic.join();
  const auto r = runs(heard.peaks(kRate, speech_from));
  ASSERT_TRUE(back) << describe(r);
  // Microphone, then speech alone for about its second, then quiet for the tail, then the microphone again.
  // Measured in the recording's own windows: on a loaded machine the server may play a moment of
  // silence inside the speech (its stream ran dry), which splits the speech but does not shorten it,
  // so the speech is what the 'S' windows sum to between the microphone's end and its return.
  auto speech_run = std::find_if(r.begin(), r.end(), [](const auto& x) { return x.first == 'S' && x.second >= 5; });
  ASSERT_NE(speech_run, r.end()) << describe(r);
  EXPECT_TRUE(std::any_of(r.begin(), speech_run, [](const auto& x) { return x.first == 'M'; })) << describe(r);
  const auto mic_back = std::find_if(speech_run, r.end(), [](const auto& x) { return x.first == 'M'; });
  ASSERT_NE(mic_back, r.end()) << describe(r);
  // The microphone fades back in over 20 ms, and a window of the fade may peak in the speech's
  // range: the runs of up to 20 ms in all between the quiet and the microphone are that fade.
  auto fade = mic_back;
  std::size_t fade_ms = 0;
  while (fade - 1 != speech_run && (fade - 1)->first != 'Q' && fade_ms + (fade - 1)->second * 10 <= 20) {
    fade_ms += (fade - 1)->second * 10;
    --fade;
  }
  if ((fade - 1)->first != 'Q') fade = mic_back;
  auto last_speech = fade;
  while (last_speech != speech_run && (last_speech - 1)->first != 'S') --last_speech;
  std::size_t speech_ms = 0;
  for (auto it = speech_run; it != last_speech; ++it)
    if (it->first == 'S') speech_ms += it->second * 10;
  EXPECT_NEAR(static_cast<double>(speech_ms), 1000.0, 60.0) << describe(r);
  std::size_t quiet_ms = 0;
  for (auto it = last_speech; it != fade; ++it)
    if (it->first == 'Q') quiet_ms += it->second * 10;
  // The gate ends 250 ms after the queued speech; the device's own buffering eats a little of it,
  // and on a loaded machine the server may start the speech up to about a tenth of a second late.
  EXPECT_GE(quiet_ms, 100U) << describe(r);
  EXPECT_LE(quiet_ms, 400U) << describe(r);
  EXPECT_GT(bed_.counters().mixed, 0U);
}

}  // namespace
}  // namespace kavrel::client::voice_out
