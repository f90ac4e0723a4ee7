// Idle forwarding on a private PulseAudio daemon: speech played into a
// microphone comes out of the virtual cable, and the cable is never taken as
// the microphone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "engine/audio/playback/forward_stream.h"
#include "engine/audio/playback/idle_forward.h"
#include "platform/audio/pulse_host.h"
#include "tests/support/pulse/pulse_daemon.h"

namespace {

namespace fw = kavrel::audio::idle_forward;
namespace pa = kavrel::platform::audio;
using namespace std::chrono_literals;

// Mono f32 samples of an input stream, into storage sized up front.
struct Tape {
  // Room for 30 s at 16 kHz, set aside in advance so that the callback never allocates. Samples
  // past the end are dropped.
  std::vector<float> samples = std::vector<float>(16000 * 30);
  std::atomic<std::size_t> size{0};
  pa::InputCallback callback() {
    // Keeps the first channel of each frame. The size is stored only after the samples are
    // written, so a reader that loads it may read everything below it. The callback points at this
    // tape, which must therefore outlive the stream.
    return [this](const pa::InputBlock& b) {
      std::size_t at = size.load();
      const auto* data = static_cast<const float*>(b.data);
      for (std::size_t i = 0; i < b.frames && at < samples.size(); ++i) samples[at++] = data[i * b.channels];
      size.store(at);
    };
  }
  double rms(std::size_t from, std::size_t to) const {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += samples[i] * samples[i];
    // The range runs from the first index up to but not including the second. An empty one gives 0
    // and avoids a division by zero.
    return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
  }
};

class IdleForwardPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = kavrel::testing::PulseDaemon::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    daemon_ = std::move(*started);
    ASSERT_TRUE(daemon_->load_module("module-null-sink", {"sink_name=talk"}));
    // The source reads the monitor of the null sink, so whatever is played into "talk" is heard by
    // "TalkMic". That makes a microphone a test can speak into without hardware.
    ASSERT_TRUE(daemon_->load_module("module-remap-source", {"source_name=talk_mic", "master=talk.monitor",
                                                             "source_properties=device.description=TalkMic"}));
    host_ = pa::make_pulse_host(daemon_->server());
  }
  std::unique_ptr<kavrel::testing::PulseDaemon> daemon_;
  // Declared after the daemon, so the host is released while the server it talks to is still
  // running.
  std::shared_ptr<pa::Host> host_;
};

// Listens on the cable's source during the whole test and compares three stretches of the tape:
// before the speech, during it, and after forwarding was closed.
TEST_F(IdleForwardPulse, SpeechIntoTheMicrophoneComesOutOfTheCable) {
  auto wav = kavrel::test::write_speech_wav("forwarding the microphone to the cable", daemon_->folder());
  ASSERT_TRUE(wav.has_value()) << wav.error();

  std::shared_ptr<pa::Device> cable_mic;
  const auto inputs = host_->input_devices();
  ASSERT_TRUE(inputs.has_value());
  for (const auto& d : *inputs)
    if (d->id() == pa::kCableSourceId) cable_mic = d;
  ASSERT_NE(cable_mic, nullptr);
  // Declared before the listening stream so that it is destroyed after it; the stream's callback
  // writes into the tape.
  Tape tape;
  auto listen = cable_mic->build_input_stream({1, 16000, pa::SampleFormat::F32, std::nullopt}, tape.callback(), {});
  ASSERT_TRUE(listen.has_value()) << listen.error().message;
  ASSERT_TRUE((*listen)->play());

  auto forward = fw::open_microphone(*host_, "TalkMic");
  ASSERT_TRUE(forward.has_value()) << forward.error();
  EXPECT_EQ((*forward)->device_name(), "TalkMic");
  // Records a stretch with forwarding open and nobody speaking, which serves as the silence to
  // compare with.
  std::this_thread::sleep_for(300ms);
  const std::size_t before = tape.size.load();
  ASSERT_TRUE(daemon_->play("talk", *wav));
  std::this_thread::sleep_for(500ms);
  const std::size_t after = tape.size.load();
  // 16000 samples are one second at the listening rate. Fewer would mean that the recording
  // stalled, and the levels below would prove little.
  ASSERT_GT(after, before + 16000);  // the speech lasts well over a second

  EXPECT_LT(tape.rms(0, before), 0.001) << "silence before the speech";
  EXPECT_GT(tape.rms(before, after), 0.02) << "the speech reached the cable";
  EXPECT_FALSE((*forward)->failed());

  // Closing the forwarding stream silences the cable.
  forward->reset();
  // Gives audio still on its way through the server time to drain before the silent stretch
  // begins.
  std::this_thread::sleep_for(200ms);
  const std::size_t closed = tape.size.load();
  ASSERT_TRUE(daemon_->play("talk", *wav));
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(tape.rms(closed, tape.size.load()), 0.001);
}

TEST_F(IdleForwardPulse, TheCableIsNeverTheForwardedMicrophone) {
  const auto inputs = host_->input_devices();
  ASSERT_TRUE(inputs.has_value());
  for (const auto& d : *inputs) {
    if (d->id() == pa::kCableSourceId) {
      EXPECT_FALSE(fw::is_microphone(*d));
    }
  }
  const auto names = fw::input_device_names(*host_);
  // The monitor of "talk" and the cable's source are inputs as well, but the list of microphones
  // leaves both out.
  EXPECT_EQ(names, (std::vector<std::string>{"TalkMic"}));
  auto forward = fw::open_microphone(*host_, std::string(pa::kCableName));
  // Both a refusal and a fallback to another microphone are accepted. The one result ruled out is
  // a stream on the cable itself.
  if (forward) {
    EXPECT_NE((*forward)->device_name(), std::string(pa::kCableName));
  }
}

}  // namespace
