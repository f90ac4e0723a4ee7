// The PulseAudio host against a private daemon of the test's own: devices,
// defaults, capture of what is played into a sink, playback, device arrival
// and removal, and servers that are missing, gone or refusing.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pulse/sample.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <fstream>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "platform/audio/pulse_host.h"
#include "tests/support/pulse/pulse_daemon.h"

namespace kavrel::platform::audio {
namespace {

using namespace std::chrono_literals;
using testing::PulseDaemon;

// Tries the predicate every 10 ms on the calling thread, so whatever it shares with callbacks
// needs a lock or an atomic. The predicate runs before the clock is read: a condition that already
// holds succeeds at once, and a sleep that crosses the limit is followed by one more try.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Returns the first device with exactly this id, or null. The result shares ownership, so it stays
// valid when the list was a temporary, as in find(*host_->input_devices(), ...).
std::shared_ptr<Device> find(const std::vector<std::shared_ptr<Device>>& devices, std::string_view id) {
  for (const auto& d : devices)
    if (d->id() == id) return d;
  return nullptr;
}

// Collects the first channel of what an input stream captures, as floats, into a buffer sized up front.
class Recorder {
 public:
  // The buffer never grows, so a span from samples() stays valid while the callback keeps writing.
  // Once it is full, further samples are dropped and size() stays at the capacity.
  explicit Recorder(std::size_t capacity) : samples_(capacity) {}
  // The callback holds a bare pointer to this object, so the recorder has to be declared before
  // the stream that uses it and must not move.
  InputCallback callback() {
    return [this](const InputBlock& b) {
      if (b.format != expected_format_) wrong_format_ = true;
      std::size_t at = size_.load();
      for (std::size_t i = 0; i < b.frames && at < samples_.size(); ++i, ++at) {
        // Samples are interleaved, so frame i starts at i * channels: in stereo, frame 3 is read
        // at index 6, its first channel.
        const std::size_t k = i * b.channels;
        // Dividing by 32768 brings 16-bit samples into the float range: 16384 becomes 0.5 and
        // -32768 becomes -1. Every other format is read as float, so a test has to check
        // wrong_format() before it trusts the samples.
        samples_[at] = b.format == SampleFormat::I16 ? static_cast<const std::int16_t*>(b.data)[k] / 32768.0F
                                                     : static_cast<const float*>(b.data)[k];
      }
      if (b.capture_us > last_capture_us_) last_capture_us_ = b.capture_us;
      // Stored last, so a reader that sees the new size also sees the samples below it.
      size_.store(at);
    };
  }
  void expect(SampleFormat format) { expected_format_ = format; }
  std::span<const float> samples() const { return {samples_.data(), size_.load()}; }
  std::size_t size() const { return size_.load(); }
  bool wrong_format() const { return wrong_format_; }
  std::uint64_t last_capture_us() const { return last_capture_us_; }

 private:
  std::vector<float> samples_;
  std::atomic<std::size_t> size_{0};
  // A plain member, unlike the atomics around it: expect() has to run before a stream starts
  // calling the callback.
  SampleFormat expected_format_ = SampleFormat::F32;
  std::atomic<bool> wrong_format_{false};
  std::atomic<std::uint64_t> last_capture_us_{0};
};

// Collects change notices and stream errors from the host's notice thread.
struct Notices {
  // Guards both vectors, which callbacks fill while the test reads them. Code that reads them
  // directly, without saw() or error_count(), has to take it too.
  std::mutex mu;
  std::vector<DeviceChange> changes;
  std::vector<LayerError> errors;
  ChangeCallback on_change() {
    return [this](const DeviceChange& c) {
      std::lock_guard g(mu);
      changes.push_back(c);
    };
  }
  ErrorCallback on_error() {
    return [this](const LayerError& e) {
      std::lock_guard g(mu);
      errors.push_back(e);
    };
  }
  // All three values must match, so a change of defaults is looked up with input false and an
  // empty id.
  bool saw(DeviceChange::Kind kind, bool input, std::string_view id) {
    std::lock_guard g(mu);
    return std::ranges::any_of(changes,
                               [&](const DeviceChange& c) { return c.kind == kind && c.input == input && c.id == id; });
  }
  std::size_t error_count() {
    std::lock_guard g(mu);
    return errors.size();
  }
};

// The best normalised correlation of `heard` against `said`, aligned on their first loud samples.
double similarity(std::span<const float> said, std::span<const float> heard) {
  // The index of the first sample louder than 0.05, or the length when there is none.
  const auto onset = [](std::span<const float> x) {
    return static_cast<std::ptrdiff_t>(std::ranges::find_if(x, [](float v) { return std::fabs(v) > 0.05F; }) -
                                       x.begin());
  };
  // Lining up the onsets first keeps the search short. With speech starting at 800 in `said` and
  // at 5000 in `heard`, the shift is 4200 and the lags from 4000 to 4400 are tried, which makes up
  // for an onset found a little early or late.
  const std::ptrdiff_t shift = onset(heard) - onset(said);
  double best = 0;
  for (std::ptrdiff_t lag = shift - 200; lag <= shift + 200; ++lag) {
    double xy = 0, xx = 0, yy = 0;
    for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(said.size()); ++i) {
      const std::ptrdiff_t j = i + lag;
      // Pairs that fall outside the recording are left out of all three sums, so only the overlap
      // is scored.
      if (j < 0 || j >= static_cast<std::ptrdiff_t>(heard.size())) continue;
      xy += said[i] * heard[j];
      xx += said[i] * said[i];
      yy += heard[j] * heard[j];
    }
    // Dividing by both energies cancels a difference in volume, and the test for zero avoids a
    // division by 0 on silence. An inverted signal scores below 0 and so never replaces the
    // starting value.
    if (xx > 0 && yy > 0) best = std::max(best, xy / std::sqrt(xx * yy));
  }
  return best;
}

class PulseHostTest : public ::testing::Test {
 protected:
  // Every test gets a daemon of its own, so modules loaded or defaults changed in one do not reach
  // the next. A failed ASSERT here keeps the test body from running, so the tests use host_
  // unchecked.
  void SetUp() override {
    auto started = PulseDaemon::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    daemon_ = std::move(*started);
    host_ = make_pulse_host(daemon_->server());
  }
  // Declared before host_, so the host is destroyed first, while its server still exists.
  std::unique_ptr<PulseDaemon> daemon_;
  std::shared_ptr<Host> host_;
};

TEST_F(PulseHostTest, ListsTheDaemonsDevicesWithTheirNamesFormatsAndDefaults) {
  auto inputs = host_->input_devices();
  ASSERT_TRUE(inputs.has_value()) << inputs.error().message;
  auto monitor = find(*inputs, "game.monitor");
  ASSERT_NE(monitor, nullptr);
  EXPECT_TRUE(monitor->is_monitor());
  EXPECT_EQ(monitor->name(), "Monitor of Game");
  auto cable = find(*inputs, kCableSourceId);
  ASSERT_NE(cable, nullptr);
  EXPECT_FALSE(cable->is_monitor());
  EXPECT_EQ(cable->name(), kCableName);

  auto all = host_->devices();
  ASSERT_TRUE(all.has_value());
  // An ASSERT, because the next check walks the first inputs->size() entries of this list. It
  // expects the inputs there, ahead of the outputs.
  ASSERT_EQ(all->size(), inputs->size() + 3);  // game, the cable's sink, voice out
  EXPECT_TRUE(std::ranges::all_of(all->begin(), all->begin() + static_cast<std::ptrdiff_t>(inputs->size()),
                                  [](const auto& d) { return d->output_configs().empty(); }));
  auto voice = find(*all, kVoiceOutSinkId);
  ASSERT_NE(voice, nullptr);
  EXPECT_TRUE(voice->input_configs().empty());

  // The null sinks run s16 stereo at 44.1 kHz: that is the default, listed first; outputs take f32.
  EXPECT_EQ(monitor->default_input_config(), (StreamConfig{2, 44100, SampleFormat::I16, std::nullopt}));
  // The server resamples, so one range runs from 1 Hz to PA_RATE_MAX and is not tied to the sink's
  // own 44.1 kHz.
  EXPECT_EQ(monitor->input_configs().front(), (ConfigRange{2, 1, PA_RATE_MAX, SampleFormat::I16}));
  EXPECT_TRUE(std::ranges::count(monitor->input_configs(), ConfigRange{2, 1, PA_RATE_MAX, SampleFormat::F32}));
  EXPECT_FALSE(monitor->default_output_config().has_value());
  EXPECT_EQ(voice->default_output_config(), (StreamConfig{2, 44100, SampleFormat::F32, std::nullopt}));
  EXPECT_TRUE(std::ranges::all_of(voice->output_configs(),
                                  [](const ConfigRange& r) { return r.format == SampleFormat::F32; }));

  ASSERT_NE(host_->default_output_device(), nullptr);
  EXPECT_EQ(host_->default_output_device()->id(), "game");
  ASSERT_NE(host_->default_output_monitor(), nullptr);
  EXPECT_EQ(host_->default_output_monitor()->id(), "game.monitor");
  ASSERT_NE(host_->default_input_device(), nullptr);
}

TEST_F(PulseHostTest, ANewDefaultOutputMovesTheMonitorAndIsNoticed) {
  Notices notices;
  // Subscribed before the default changes, so the notice cannot be missed. `notices` comes first
  // because the callback points into it and must not outlive it.
  auto subscription = host_->subscribe(notices.on_change());
  ASSERT_TRUE(subscription.has_value());
  ASSERT_TRUE(daemon_->pactl({"set-default-sink", std::string(kVoiceOutSinkId)}));
  EXPECT_TRUE(eventually([&] { return notices.saw(DeviceChange::Kind::DefaultsChanged, false, ""); }));
  ASSERT_NE(host_->default_output_monitor(), nullptr);
  EXPECT_EQ(host_->default_output_monitor()->id(), std::string(kVoiceOutSinkId) + ".monitor");
}

struct CaptureCase {
  const char* label;
  StreamConfig config;
};
// Test names show the case's label, not its bytes.
void PrintTo(const CaptureCase& c, std::ostream* os) { *os << c.label; }

// Runs the fixture once for each stream format, each time with a fresh daemon.
class CaptureTest : public PulseHostTest, public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(CaptureTest, HearsAWavPlayedIntoTheGameSinkInTheStreamsOwnFormat) {
  auto wav = test::write_speech_wav("the dragon is behind the castle", daemon_->folder());
  ASSERT_TRUE(wav.has_value()) << wav.error();
  auto said = test::read_wav(*wav);
  ASSERT_TRUE(said.has_value()) << said.error();

  auto monitor = host_->default_output_monitor();
  ASSERT_NE(monitor, nullptr);
  const auto config = GetParam().config;
  // Room for the speech plus 6 s at 16 kHz, 96000 samples, since the stream also records the
  // silence before and after it. Both cases capture at 16 kHz because similarity() compares sample
  // by sample and does not resample.
  Recorder recorder(said->samples.size() + 6 * 16000);
  recorder.expect(config.format);
  Notices notices;
  auto stream = monitor->build_input_stream(config, recorder.callback(), notices.on_error());
  ASSERT_TRUE(stream.has_value()) << stream.error().message;
  EXPECT_EQ((*stream)->config(), config);
  ASSERT_TRUE((*stream)->play());
  ASSERT_TRUE(daemon_->play(testing::kGameSink, *wav)) << daemon_->log();
  // The tail of the speech may still be in buffers at this point, so the test notes the count and
  // waits for more samples before it pauses.
  const std::size_t heard_at_end = recorder.size();
  EXPECT_TRUE(eventually([&] { return recorder.size() >= heard_at_end + 8000; }));  // half a second more
  ASSERT_TRUE((*stream)->pause());
  // The stream goes before the recording is examined, so no callback writes to it during the
  // checks.
  stream->reset();

  EXPECT_FALSE(recorder.wrong_format());
  // An exact match is not expected, because the sound is resampled to the sink's 44.1 kHz and back
  // to 16 kHz on its way.
  EXPECT_GT(similarity(said->samples, recorder.samples()), 0.8);
  const auto now_us = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
  // The subtraction is unsigned, so a capture time ahead of now wraps to a huge number and fails
  // just as one more than 2 s old does.
  EXPECT_LT(now_us - recorder.last_capture_us(), 2'000'000U);  // capture times run on the monotonic clock
  EXPECT_EQ(notices.error_count(), 0U);
}

// The label becomes part of the test's name, so it may hold only letters, digits and underscores.
// The second case also asks for blocks of 160 frames, 10 ms at 16 kHz.
INSTANTIATE_TEST_SUITE_P(Formats, CaptureTest,
                         ::testing::Values(CaptureCase{"f32_mono", {1, 16000, SampleFormat::F32, std::nullopt}},
                                           CaptureCase{"i16_stereo", {2, 16000, SampleFormat::I16, 160}}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(PulseHostTest, PlaysWhatTheOutputCallbackGives) {
  auto game = find(*host_->output_devices(), "game");
  ASSERT_NE(game, nullptr);
  // Counts frames across callbacks, so each block continues the wave where the last one ended;
  // starting again at 0 would break the tone at every block.
  std::atomic<std::uint64_t> phase{0};
  auto player = game->build_output_stream(
      {2, 48000, SampleFormat::F32, std::nullopt},
      [&](std::span<float> out, std::uint16_t channels) {
        // The span counts samples, not frames: 960 floats in stereo are 480 frames. The phase
        // moves once per frame and every channel gets the same value, so the pitch does not depend
        // on the channel count.
        for (std::size_t f = 0; f < out.size() / channels; ++f) {
          const auto v =
              0.5F * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(phase++) / 48000));
          for (std::uint16_t c = 0; c < channels; ++c) out[f * channels + c] = v;
        }
      },
      {});
  ASSERT_TRUE(player.has_value()) << player.error().message;
  Recorder recorder(30 * 16000);
  auto capture = host_->default_output_monitor()->build_input_stream({1, 16000, SampleFormat::F32, std::nullopt},
                                                                      recorder.callback(), {});
  ASSERT_TRUE(capture.has_value());
  // Capture starts before the player, so the beginning of the tone is in the recording for tone()
  // to find.
  ASSERT_TRUE((*capture)->play());
  ASSERT_TRUE((*player)->play());
  // A 440 Hz tone of amplitude 0.5 is cycles of 36.4 samples at 16 kHz, each of rms 0.354. A busy
  // machine makes the player miss its 20 ms buffer now and then: the monitor hears silence there,
  // and around each cut the resampler rings with tiny values of alternating sign. So a cycle
  // starts where the wave rises through zero after it has swung below -0.25 (the ringing never
  // does), the recording goes on until 220 cycles were heard from a quarter second into the tone
  // (the monitor hears silence until the player's first samples arrive, later on a busy machine),
  // and the rate and level are those of the typical cycle, which the gaps cannot move. A wrong rate
  // or channel count moves the frequency by 36 Hz or more.
  const auto tone = [&]() -> std::span<const float> {
    const auto got = recorder.samples();
    // The first sample above 0.1 marks the start of the tone, and 4000 samples later is a quarter
    // second in. Until that much has been recorded the span is empty, so the wait below goes on.
    for (std::size_t i = 0; i < got.size(); ++i)
      if (std::abs(got[i]) > 0.1F) return i + 4000 <= got.size() ? got.subspan(i + 4000) : std::span<const float>{};
    return {};
  };
  const auto cycle_starts = [](std::span<const float> x) {
    std::vector<double> starts;  // sample positions, interpolated between the two samples around zero
    bool swung_low = false;
    for (std::size_t i = 1; i < x.size(); ++i) {
      if (x[i] < -0.25F) {
        swung_low = true;
      } else if (swung_low && x[i - 1] < 0 && x[i] >= 0) {
        // Between -0.1 and 0.3 the crossing lies 0.1 / 0.4 = 0.25 of a sample after the first.
        // Whole positions would make a cycle 36 or 37 samples, which is 444.4 or 432.4 Hz, both
        // outside the 4 Hz allowed below.
        starts.push_back(static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]));
        swung_low = false;
      }
    }
    return starts;
  };
  // More than 220 starts give at least 220 whole cycles, so the medians below never see an empty
  // list.
  ASSERT_TRUE(eventually([&] { return cycle_starts(tone()).size() > 220; }, 60s))
      << cycle_starts(tone()).size() << " cycles heard";
  player->reset();

  // Capture is still running, but the span covers only samples already stored, which are not
  // written again.
  const auto heard = tone();
  const auto starts = cycle_starts(heard);
  std::vector<double> lengths, levels;
  for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
    lengths.push_back(starts[k + 1] - starts[k]);
    double energy = 0;
    // Rounding both ends up gives neighbouring cycles that share no sample: a cycle from 10.25 to
    // 46.6 sums samples 11 to 46, which is 36 of them.
    const auto from = static_cast<std::size_t>(std::ceil(starts[k]));
    const auto to = static_cast<std::size_t>(std::ceil(starts[k + 1]));
    for (std::size_t i = from; i < to; ++i) energy += heard[i] * heard[i];
    levels.push_back(std::sqrt(energy / static_cast<double>(to - from)));
  }
  // Takes a copy because nth_element reorders it. For an even count this is the upper of the two
  // middle values; the list must not be empty.
  const auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  // A typical length of 36.36 samples gives 16000 / 36.36 = 440 Hz.
  EXPECT_NEAR(16000.0 / median(lengths), 440.0, 4.0);
  EXPECT_NEAR(median(levels), 0.354, 0.03);
}

TEST_F(PulseHostTest, RefusesFormatsItCannotRun) {
  auto monitor = host_->default_output_monitor();
  auto game = host_->default_output_device();
  ASSERT_TRUE(monitor && game);
  struct Case {
    const char* what;
    bool output;
    StreamConfig config;
    LayerError::Kind kind;
  };
  // Formats that cannot run give ConfigNotSupported, while a block size of 0 is a bad argument
  // whatever the device.
  const Case cases[] = {
      {"f64 input", false, {1, 16000, SampleFormat::F64, std::nullopt}, LayerError::Kind::ConfigNotSupported},
      {"no channels", false, {0, 16000, SampleFormat::F32, std::nullopt}, LayerError::Kind::ConfigNotSupported},
      {"rate beyond the server's", false, {1, 1'000'000, SampleFormat::F32, std::nullopt},
       LayerError::Kind::ConfigNotSupported},
      {"blocks of 0 frames", false, {1, 16000, SampleFormat::F32, 0}, LayerError::Kind::InvalidArgument},
      {"i16 output (callbacks fill f32)", true, {2, 48000, SampleFormat::I16, std::nullopt},
       LayerError::Kind::ConfigNotSupported},
  };
  for (const auto& c : cases) {
    // The callbacks are empty, as a refused stream never gets to call them.
    auto built = c.output ? game->build_output_stream(c.config, {}, {})
                          : monitor->build_input_stream(c.config, {}, {});
    ASSERT_FALSE(built.has_value()) << c.what;
    EXPECT_EQ(built.error().kind, c.kind) << c.what << ": " << built.error().message;
  }
  // A monitor is an input, so asking it for an output stream is a bad argument and not an
  // unsupported format.
  EXPECT_EQ(monitor->build_output_stream({}, {}, {}).error().kind, LayerError::Kind::InvalidArgument);
}

TEST_F(PulseHostTest, ASourceThatComesAndGoesIsNoticedAndFailsItsStreamOnce) {
  Notices notices;
  auto subscription = host_->subscribe(notices.on_change());
  ASSERT_TRUE(subscription.has_value());
  auto module = daemon_->load_module("module-null-source",
                                     {"source_name=usb_mic", "description=USB-Mic"});
  ASSERT_TRUE(module.has_value()) << module.error();
  ASSERT_TRUE(eventually([&] { return notices.saw(DeviceChange::Kind::Added, true, "usb_mic"); }));

  auto mic = find(*host_->input_devices(), "usb_mic");
  ASSERT_NE(mic, nullptr);
  EXPECT_EQ(mic->name(), "USB-Mic");
  Recorder recorder(48000);
  auto stream = mic->build_input_stream({1, 16000, SampleFormat::F32, std::nullopt}, recorder.callback(),
                                        notices.on_error());
  ASSERT_TRUE(stream.has_value()) << stream.error().message;
  ASSERT_TRUE((*stream)->play());
  // 1600 samples are a tenth of a second, which shows the stream was really running before its
  // source goes.
  ASSERT_TRUE(eventually([&] { return recorder.size() > 1600; }));

  ASSERT_TRUE(daemon_->unload_module(*module));
  EXPECT_TRUE(eventually([&] { return notices.saw(DeviceChange::Kind::Removed, true, "usb_mic"); }));
  ASSERT_TRUE(eventually([&] { return notices.error_count() > 0; }));
  // That no second error comes cannot be waited for, so this gives one time to arrive before the
  // count is checked.
  std::this_thread::sleep_for(200ms);
  {
    // The block releases the lock before the stream is used and dropped below; held longer, it
    // would block a callback that needs it.
    std::lock_guard g(notices.mu);
    ASSERT_EQ(notices.errors.size(), 1U);
    EXPECT_EQ(notices.errors[0].kind, LayerError::Kind::DeviceNotAvailable) << notices.errors[0].message;
  }
  // The failure is final: the same stream cannot be played again.
  EXPECT_FALSE((*stream)->play().has_value());
  stream->reset();

  // A device object kept from before the removal cannot open a stream any more.
  auto again = mic->build_input_stream({1, 16000, SampleFormat::F32, std::nullopt}, {}, {});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, LayerError::Kind::DeviceNotAvailable) << again.error().message;
  EXPECT_EQ(find(*host_->input_devices(), "usb_mic"), nullptr);
}

// The device watch drops a failed stream from its error callback, and may let go of the host from a notice.
TEST_F(PulseHostTest, CallbacksMayLetGoOfTheirStreamAndTheHost) {
  auto module = daemon_->load_module("module-null-source", {"source_name=usb_mic"});
  ASSERT_TRUE(module.has_value()) << module.error();
  std::unique_ptr<Stream> stream;
  std::atomic<bool> dropped_stream{false};
  auto built = find(*host_->input_devices(), "usb_mic")
                   ->build_input_stream({1, 16000, SampleFormat::F32, std::nullopt}, {}, [&](const LayerError&) {
                     // This destroys the stream inside its own error callback. The next line still
                     // uses the callback's captures, so the host has to keep the callback alive
                     // until it returns. The flag is set last, so a reset that hangs shows up as a
                     // timeout.
                     stream.reset();
                     dropped_stream = true;
                   });
  ASSERT_TRUE(built.has_value());
  // Moved here before the source is unloaded, since the callback resets this variable and not
  // `built`.
  stream = std::move(*built);
  ASSERT_TRUE(stream->play());

  auto watcher = make_pulse_host(daemon_->server());
  std::unique_ptr<Subscription> subscription;
  std::atomic<bool> let_go{false};
  auto subscribed = watcher->subscribe([&](const DeviceChange&) {
    // Setting and testing the flag in one step lets only the first notice drop the subscription;
    // later ones return at once.
    if (let_go.exchange(true)) return;
    subscription.reset();  // the host's last owner goes, inside its own notice
  });
  ASSERT_TRUE(subscribed.has_value());
  subscription = std::move(*subscribed);
  // From here on the subscription alone keeps this host alive.
  watcher.reset();

  ASSERT_TRUE(daemon_->unload_module(*module));
  EXPECT_TRUE(eventually([&] { return dropped_stream.load() && let_go.load(); }));
  // The callback cleared this pointer on another thread. Having read dropped_stream as true first
  // makes it valid to read here.
  EXPECT_EQ(stream, nullptr);
}

TEST_F(PulseHostTest, AServerThatGoesAwayFailsStreamsAndIsFoundAgainWhenBack) {
  auto host = make_pulse_host();  // the default lookup, which the daemon's environment steers
  auto monitor = host->default_output_monitor();
  ASSERT_NE(monitor, nullptr);
  Notices notices;
  auto stream = monitor->build_input_stream({1, 16000, SampleFormat::F32, std::nullopt}, {}, notices.on_error());
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE((*stream)->play());

  daemon_->stop();
  // Waiting for the error also makes sure the host has noticed the loss before it is queried
  // below.
  ASSERT_TRUE(eventually([&] { return notices.error_count() == 1; }));
  {
    std::lock_guard g(notices.mu);
    EXPECT_EQ(notices.errors[0].kind, LayerError::Kind::BackendUnavailable) << notices.errors[0].message;
  }
  EXPECT_EQ(host->devices().error().kind, LayerError::Kind::BackendUnavailable);
  EXPECT_EQ(host->default_output_monitor(), nullptr);

  // The old daemon object is destroyed before the new one starts, so its clean-up cannot run after
  // the new one's setup.
  daemon_.reset();
  auto back = PulseDaemon::start();
  ASSERT_TRUE(back.has_value()) << back.error();
  // The same host object as before the stop, so this passes only if it connects again by itself.
  auto devices = host->devices();
  ASSERT_TRUE(devices.has_value()) << devices.error().message;
  EXPECT_NE(find(*devices, "game.monitor"), nullptr);
}

// A free TCP port on 127.0.0.1 (closed again, to be taken by the daemon).
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port stays 0 and bind() lets the kernel choose a free one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // getsockname() replaces addr with the address really bound, including the chosen port; the
  // length goes in as the room available.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The port is stored in network byte order: 40000 would read as 16540 on a little-endian machine
  // without the conversion.
  return ntohs(addr.sin_port);
}

TEST_F(PulseHostTest, AMissingServerIsUnavailableAndARefusingOneDeniesAccess) {
  // A socket path inside the daemon's folder where nothing listens. Calls that return a result
  // report the error, while the default device lookups can only return null.
  auto missing = make_pulse_host("unix:" + (daemon_->folder() / "nothing-here").string());
  EXPECT_EQ(missing->devices().error().kind, LayerError::Kind::BackendUnavailable);
  EXPECT_EQ(missing->input_devices().error().kind, LayerError::Kind::BackendUnavailable);
  EXPECT_EQ(missing->subscribe({}).error().kind, LayerError::Kind::BackendUnavailable);
  EXPECT_EQ(missing->default_input_device(), nullptr);
  EXPECT_EQ(missing->default_output_monitor(), nullptr);

  // A server that takes only clients holding its cookie, and a client holding another one.
  const int port = free_port();
  ASSERT_TRUE(daemon_->load_module("module-native-protocol-tcp",
                                   {"port=" + std::to_string(port), "listen=127.0.0.1", "auth-anonymous=0"}));
  const auto cookie = daemon_->folder() / "other-cookie";
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // client reads it. 256 bytes is the length of a PulseAudio cookie, so this one is well formed
  // but not the server's.
  std::ofstream(cookie) << std::string(256, 'x');
  ::setenv("PULSE_COOKIE", cookie.c_str(), 1);
  // The host is made and first used while PULSE_COOKIE is set, so its client picks up the other
  // cookie.
  auto refusing = make_pulse_host("tcp:127.0.0.1:" + std::to_string(port));
  auto denied = refusing->devices();
  ::unsetenv("PULSE_COOKIE");
  // PULSE_COOKIE is already unset here, so leaving early on a failure does not pass it on to later
  // tests in the process.
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().kind, LayerError::Kind::AccessDenied) << denied.error().message;
}

}  // namespace
}  // namespace kavrel::platform::audio
