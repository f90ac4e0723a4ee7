// Voice out's targets and sink against a real PulseAudio daemon: our cable is
// found with its microphone, speech played into it is heard on the virtual
// microphone, the forwarded microphone fills the gaps through the process's
// passthrough bed, and a cable removed while it plays marks the sink failed.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/voice_out/forward.h"
#include "client/voice_out/sink.h"
#include "client/voice_out/targets.h"
#include "platform/audio/pulse_host.h"
#include "tests/support/pulse/pulse_daemon.h"

namespace {

namespace pa = kavrel::platform::audio;
namespace vo = kavrel::client::voice_out;
namespace sink = vo::sink;
using namespace std::chrono_literals;

constexpr std::uint32_t kListenRate = 16000;

// What an input stream hears, mono.
class Recorder {
 public:
  pa::InputCallback callback() {
    return [this](const pa::InputBlock& block) {
      const auto* data = static_cast<const float*>(block.data);
      std::lock_guard lock(lock_);
      for (std::size_t f = 0; f < block.frames; ++f) heard_.push_back(data[f * block.channels]);
    };
  }
  std::vector<float> heard() const {
    std::lock_guard lock(lock_);
    return heard_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<float> heard_;
};

struct Stretch {
  double rms = 0;
  double hz = 0;  // from rising zero crossings
};
Stretch measure(const std::vector<float>& s, std::size_t from, std::size_t count) {
  Stretch out;
  std::size_t rising = 0;
  for (std::size_t i = from; i < from + count && i < s.size(); ++i) {
    out.rms += double(s[i]) * s[i];
    if (i > from && s[i - 1] < 0 && s[i] >= 0) ++rising;
  }
  out.rms = std::sqrt(out.rms / double(count));
  out.hz = double(rising) * kListenRate / double(count);
  return out;
}

// The first 50 ms stretch from `from` on whose level is above (or, `loud` false, below) `level`.
std::optional<std::size_t> first_stretch(const std::vector<float>& s, std::size_t from, double level, bool loud) {
  constexpr std::size_t kStretch = kListenRate / 20;
  for (std::size_t at = from; at + kStretch <= s.size(); at += kStretch / 2) {
    if ((measure(s, at, kStretch).rms > level) == loud) return at;
  }
  return std::nullopt;
}

std::vector<float> sine(double hz, std::uint32_t rate, std::size_t n, float level) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = level * static_cast<float>(std::sin(2 * std::numbers::pi * hz * i / rate));
  return out;
}

template <class Pred>
bool wait_until(Pred pred, std::chrono::seconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class SinkPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = kavrel::testing::PulseDaemon::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    daemon_ = std::move(*started);
    host_ = pa::make_pulse_host(daemon_->server());
  }
  // Starts recording the virtual microphone (the cable's remap source).
  std::unique_ptr<pa::Stream> listen_to_cable_mic(Recorder& recorder) {
    auto inputs = host_->input_devices();
    EXPECT_TRUE(inputs.has_value());
    if (!inputs) return nullptr;
    for (const auto& device : *inputs) {
      if (device->id() != pa::kCableSourceId) continue;
      auto stream = device->build_input_stream({1, kListenRate, pa::SampleFormat::F32, std::nullopt},
                                               recorder.callback(), {});
      EXPECT_TRUE(stream.has_value());
      if (!stream || !(*stream)->play()) return nullptr;
      return std::move(*stream);
    }
    ADD_FAILURE() << "no virtual microphone";
    return nullptr;
  }
  std::unique_ptr<kavrel::testing::PulseDaemon> daemon_;
  std::shared_ptr<pa::Host> host_;
};

TEST_F(SinkPulse, FindsOurCableWithItsMicrophone) {
  EXPECT_TRUE(sink::kavrel_cable_present(*host_));
  const auto devices = sink::list_output_devices(*host_);
  ASSERT_FALSE(devices.empty());
  EXPECT_EQ(devices.front(), kavrel::testing::kGameSinkName);  // the default output first
  const auto targets = sink::list_output_targets(*host_);
  ASSERT_EQ(targets.size(), 1U) << "only our cable is a target here";
  EXPECT_EQ(targets[0], (sink::OutputTarget{std::string(pa::kCableName), std::string(pa::kCableName), false, true,
                                            sink::TargetKind::Kavrel}));
  EXPECT_EQ(sink::current_output_name(*host_, "Not There"), kavrel::testing::kGameSinkName);
}

TEST_F(SinkPulse, SpeechAndTheForwardedMicrophoneReachTheVirtualMicrophone) {
  Recorder recorder;
  auto listening = listen_to_cable_mic(recorder);
  ASSERT_NE(listening, nullptr);
  auto opened = sink::VoiceOutSink::open_main(*host_, std::nullopt, &sink::process_bed());
  ASSERT_TRUE(opened.has_value()) << opened.error().message() << daemon_->log();
  auto& cable = **opened;
  EXPECT_EQ(cable.device_name(), pa::kCableName);
  vo::PassthroughBed& bed = vo::passthrough_bed();
  EXPECT_EQ(bed.out_rate(), cable.device_rate());

  // One second of synthesized speech at 24 kHz: a 660 Hz tone.
  ASSERT_TRUE(cable.play(sine(660, 24000, 24000, 0.4F), 24000));
  ASSERT_TRUE(cable.flush());
  std::optional<std::size_t> speech;
  ASSERT_TRUE(wait_until([&] {
    const auto heard = recorder.heard();
    speech = first_stretch(heard, 0, 0.1, true);
    return speech && heard.size() >= *speech + kListenRate * 3 / 4;
  })) << "the speech never reached the virtual microphone";
  const auto heard_speech = measure(recorder.heard(), *speech + kListenRate / 5, kListenRate / 2);
  EXPECT_NEAR(heard_speech.hz, 660.0, 25.0);
  EXPECT_NEAR(heard_speech.rms, 0.4 / std::sqrt(2.0), 0.05);

  // The speech over, the microphone is forwarded: a 300 Hz voice captured at 48 kHz in 10 ms blocks.
  std::optional<std::size_t> gap;
  ASSERT_TRUE(wait_until([&] {
    gap = first_stretch(recorder.heard(), *speech + kListenRate / 2, 0.02, false);
    return gap.has_value();
  })) << "the speech never ended";
  bed.arm();
  const auto voice = sine(300, 48000, 48000 * 2, 0.3F);
  for (std::size_t at = 0; at < voice.size(); at += 480) {
    // As fast as a capture delivers it: never more than 60 ms ahead of the output.
    ASSERT_TRUE(wait_until([&] { return bed.ring_size() < std::size_t{cable.device_rate()} * 60 / 1000; }));
    bed.push_capture(voice.data() + at, 480, 1, 48000);
  }
  bed.disarm();
  const auto heard = recorder.heard();
  const auto mic = first_stretch(heard, *gap, 0.1, true);
  ASSERT_TRUE(mic.has_value()) << "the forwarded microphone never reached the virtual microphone";
  ASSERT_GE(heard.size(), *mic + kListenRate);
  const auto heard_mic = measure(heard, *mic + kListenRate / 5, kListenRate / 2);
  EXPECT_NEAR(heard_mic.hz, 300.0, 25.0);
  EXPECT_GT(bed.counters().mixed, 0U);
}

TEST_F(SinkPulse, ACableRemovedWhilePlayingFailsTheSinkAndIsThenMissing) {
  auto opened = sink::VoiceOutSink::open_main(*host_, std::nullopt, &sink::process_bed());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  auto& cable = **opened;
  ASSERT_TRUE(cable.play(sine(440, 24000, 24000 * 5, 0.3F), 24000));

  // Unload the cable's null sink (and with it its microphone) in mid-utterance.
  auto modules = daemon_->pactl({"list", "short", "modules"});
  ASSERT_TRUE(modules.has_value()) << modules.error();
  std::istringstream lines(*modules);
  std::optional<std::uint32_t> cable_module;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("module-null-sink") != std::string::npos &&
        line.find("sink_name=" + std::string(pa::kCableSinkId) + " ") != std::string::npos)
      cable_module = static_cast<std::uint32_t>(std::stoul(line));
  }
  ASSERT_TRUE(cable_module.has_value()) << *modules;
  ASSERT_TRUE(daemon_->unload_module(*cable_module));
  ASSERT_TRUE(wait_until([&] { return cable.failed(); })) << "the stream's failure was never reported";

  EXPECT_FALSE(sink::kavrel_cable_present(*host_));
  auto again = sink::VoiceOutSink::open_main(*host_, std::nullopt, &sink::process_bed());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, sink::VoiceOutError::Kind::NoCable);
  // The player's own output still opens.
  auto own = sink::open_user_output(*host_, "Kavrel Virtual Audio Cable");
  ASSERT_TRUE(own.has_value()) << own.error().message();
  EXPECT_EQ((*own)->device_name(), kavrel::testing::kGameSinkName);
}

}  // namespace
