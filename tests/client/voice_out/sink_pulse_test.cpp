// Voice out's targets and sink against a real PulseAudio daemon: our cable is
// found with its microphone, speech played into it is heard on the virtual
// microphone, the forwarded microphone fills the gaps through the process's
// passthrough bed, and a cable removed while it plays marks the sink failed.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "client/voice_out/forward.h"
#include "client/voice_out/sink.h"
#include "client/voice_out/targets.h"
#include "platform/audio/pulse_host.h"
#include "tests/support/pulse/pulse_daemon.h"
#include "tests/support/pulse/tape.h"

namespace {

namespace pa = kavrel::platform::audio;
namespace vo = kavrel::client::voice_out;
namespace sink = vo::sink;

using kavrel::testing::Tape;
using kavrel::testing::wait_until;

std::vector<float> sine(double hz, std::uint32_t rate, std::size_t n, float level) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = level * static_cast<float>(std::sin(2 * std::numbers::pi * hz * i / rate));
  return out;
}

class SinkPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = kavrel::testing::PulseDaemon::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    daemon_ = std::move(*started);
    host_ = pa::make_pulse_host(daemon_->server());
  }
  // Records the virtual microphone (the cable's remap source).
  std::unique_ptr<Tape> record_cable_mic() {
    auto tape = Tape::record(*host_, pa::kCableSourceId);
    EXPECT_TRUE(tape.has_value()) << tape.error();
    return tape ? std::move(*tape) : nullptr;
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
  auto tape = record_cable_mic();
  ASSERT_NE(tape, nullptr);
  auto opened = sink::VoiceOutSink::open_main(*host_, std::nullopt, &sink::process_bed());
  ASSERT_TRUE(opened.has_value()) << opened.error().message() << daemon_->log();
  auto& cable = **opened;
  EXPECT_EQ(cable.device_name(), pa::kCableName);
  vo::PassthroughBed& bed = vo::passthrough_bed();
  EXPECT_EQ(bed.out_rate(), cable.device_rate());

  // One second of synthesized speech at 24 kHz: a 660 Hz tone.
  ASSERT_TRUE(cable.play(sine(660, 24000, 24000, 0.4F), 24000));
  ASSERT_TRUE(cable.flush());
  constexpr std::size_t kSecond = Tape::kRate;
  std::optional<std::size_t> speech;
  ASSERT_TRUE(wait_until([&] {
    const auto heard = tape->copy();
    speech = Tape::window_from(heard, 0, 0.1);
    return speech && heard.size() >= *speech + kSecond * 3 / 4;
  })) << "the speech never reached the virtual microphone";
  const auto heard_speech = tape->copy();
  EXPECT_NEAR(Tape::pitch(heard_speech, *speech + kSecond / 5, kSecond / 2), 660.0, 25.0);
  EXPECT_NEAR(Tape::rms(heard_speech, *speech + kSecond / 5, *speech + kSecond * 7 / 10), 0.4 / std::sqrt(2.0), 0.05);

  // The speech over, the microphone is forwarded: a 300 Hz voice captured at 48 kHz in 10 ms blocks.
  std::optional<std::size_t> gap;
  ASSERT_TRUE(wait_until([&] {
    gap = Tape::window_from(tape->copy(), *speech + kSecond / 2, 0.02, false);
    return gap.has_value();
  })) << "the speech never ended";
  bed.arm();
  const auto voice = sine(300, 48000, 48000 * 2, 0.3F);
  for (std::size_t at = 0; at < voice.size(); at += 480) {
    // As fast as a capture delivers it: never more than 60 ms ahead of the output. On a loaded machine
    // this thread may miss its turn and let the bed run dry for a moment (the cable then carries its
    // dither, as it would for a stalled capture): the pitch is measured from periods, which a gap
    // does not move.
    ASSERT_TRUE(wait_until([&] { return bed.ring_size() < std::size_t{cable.device_rate()} * 60 / 1000; }));
    bed.push_capture(voice.data() + at, 480, 1, 48000);
  }
  bed.disarm();
  // The last blocks are still on their way through the daemon: wait until the virtual microphone has
  // heard a second of the voice.
  std::vector<float> heard;
  std::optional<std::size_t> mic;
  ASSERT_TRUE(wait_until([&] {
    heard = tape->copy();
    mic = Tape::window_from(heard, *gap, 0.1);
    return mic && heard.size() >= *mic + kSecond;
  })) << "the forwarded microphone never reached the virtual microphone for a second";
  EXPECT_NEAR(Tape::pitch(heard, *mic + kSecond / 5, kSecond / 2), 300.0, 25.0);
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
