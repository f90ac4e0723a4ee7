// The speech gate over real capture rings: where speech starts (pre-roll,
// clamped to what the ring still holds), how far one tick reads, that the ring
// is only read, a reader that falls behind or meets a reset ring, and the
// detectors (signal rule, the neural wrapper's fallback, the load fallback).

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/log/log.h"
#include "engine/asr/vad/vad.h"
#include "tests/support/common/scripted_vad.h"
#include "engine/pipeline/intake/speech_gate.h"
#include "platform/paths/paths.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::pipeline::intake {
namespace {

using namespace kavrel::audio;

using Clock = CaptureRing::Clock;
using std::chrono::milliseconds;

// A fixed instant: the gate takes `now` from its caller, so the tests never read a clock.
const Clock::time_point kNow = Clock::time_point{} + std::chrono::hours(1);

std::vector<float> level(std::size_t n, float value) { return std::vector<float>(n, value); }

// The signal rule, counting resets so a lost place shows.
class CountingDetector final : public SpeechDetector {
 public:
  explicit CountingDetector(int* resets) : resets_(resets) {}
  bool process(std::span<const float, kGateWindow> window) override { return window_has_signal(window); }
  void reset() override { ++*resets_; }
  std::string_view name() const override { return "counting"; }

 private:
  int* resets_;
};

SpeechGateEntry entry_with(std::unique_ptr<SpeechDetector> detector) {
  SpeechGateEntry entry;
  entry.detector = std::move(detector);
  return entry;
}

// One ring history, then one advance: silence, a read that moves the ring's
// cursor, a voiced stretch and silence after it.
struct StartCase {
  const char* name;
  std::size_t ring_len;
  std::size_t silence;  // pushed first
  std::size_t taken;    // then read by the consumer: the gate starts at the cursor
  std::size_t voiced;   // then pushed loud
  std::size_t tail;     // then pushed silent
  std::uint64_t want_start;
  std::uint64_t want_last_voice_position;
  std::uint64_t want_position;
  bool want_voiced;  // the last examined window
  // How long before kNow the speech began and was last heard.
  milliseconds want_start_ago;
  milliseconds want_last_voice_ago;
};

TEST(SpeechGate, SpeechStartCarriesPreRollClampedToTheHeldSamples) {
  const std::vector<StartCase> table = {
      // The first voiced window ends 1,536 samples (96 ms) before the ring's end, the last 1,024 (64 ms).
      {"pre-roll of 9,600 samples before the first voiced window", 480'000, 20'480, 0, 1'024, 1'024, 10'880, 21'504,
       22'528, false, milliseconds(96 + 600), milliseconds(64)},
      {"voiced at 5,000 with index 0 still held: start 0, never negative", 480'000, 5'000, 5'000, 512, 0, 0, 5'512,
       5'512, true, milliseconds(600), milliseconds(0)},
      {"voiced at 5,000 when the ring lost its first 1,416 samples", 4'096, 5'000, 4'096, 512, 0, 1'416, 5'512, 5'512,
       true, milliseconds(600), milliseconds(0)},
      {"voiced at 100,000 with the oldest held at 95,000", 5'512, 100'000, 5'512, 512, 0, 95'000, 100'512, 100'512,
       true, milliseconds(600), milliseconds(0)},
      // The window end lies 700 samples (43.75 ms, 43 whole) before the ring's end.
      {"times count whole milliseconds", 480'000, 1'024, 0, 512, 700, 0, 1'536, 2'048, false, milliseconds(643),
       milliseconds(43)},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    CaptureRing ring(c.ring_len);
    {
      auto l = ring.lock();
      l.push_samples(level(c.silence, 0.0f));
      ASSERT_EQ(l.take_unread(c.taken).size(), c.taken);
      l.push_samples(level(c.voiced, 0.5f));
      l.push_samples(level(c.tail, 0.0f));
    }
    auto entry = entry_with(speech_gate::signal_detector());
    speech_gate::check_lag(entry, "desktop", ring, kNow);
    EXPECT_TRUE(entry.speaking);
    EXPECT_EQ(entry.speech_start, c.want_start);
    EXPECT_EQ(entry.last_voice_position, c.want_last_voice_position);
    EXPECT_EQ(entry.position, c.want_position);
    EXPECT_EQ(entry.voiced, c.want_voiced);
    EXPECT_EQ(entry.speech_start_at, kNow - c.want_start_ago);
    EXPECT_EQ(entry.last_voice_at, kNow - c.want_last_voice_ago);
  }
}

// Each advance reads into the entry's buffer: once it has grown, a tick does
// not allocate, and what a longer earlier read left in it is never examined.
TEST(SpeechGate, ReusesItsReadBufferWithoutSeeingStaleSamples) {
  CaptureRing ring(kGateMaxCopy);
  auto entry = entry_with(speech_gate::signal_detector());
  ring.lock().push_samples(level(kGateMaxCopy, 0.5f));
  speech_gate::check_lag(entry, "game", ring, kNow);
  ASSERT_TRUE(entry.speaking);
  ASSERT_GE(entry.samples.capacity(), kGateMaxCopy);
  const float* const storage = entry.samples.data();

  entry.speaking = false;  // as when the router consumed the speech
  ring.lock().push_samples(level(kGateWindow, 0.0f));
  speech_gate::check_lag(entry, "game", ring, kNow);
  EXPECT_FALSE(entry.speaking);
  EXPECT_FALSE(entry.voiced);
  EXPECT_EQ(entry.position, kGateMaxCopy + kGateWindow);
  EXPECT_EQ(entry.samples.size(), kGateWindow);
  EXPECT_EQ(entry.samples.data(), storage);
}

TEST(SpeechGate, OnlyReadsTheRing) {
  CaptureRing ring(4'096);
  {
    auto l = ring.lock();
    l.push_samples(level(1'000, 0.5f));
    ASSERT_EQ(l.take_unread(100).size(), 100u);
  }
  auto entry = entry_with(speech_gate::signal_detector());
  speech_gate::check_lag(entry, "game", ring, kNow);
  ASSERT_TRUE(entry.speaking);
  auto l = ring.lock();
  EXPECT_EQ(l.cursor(), 100u);
  EXPECT_EQ(l.len(), 1'000u);
  EXPECT_EQ(l.take_unread(SIZE_MAX).size(), 900u);
}

// How far successive advances go: whole windows only, at most 32,768 samples a call.
struct StepCase {
  const char* name;
  std::vector<std::size_t> pushes;  // one push before each advance
  std::vector<std::uint64_t> want_positions;
};

TEST(SpeechGate, EachAdvanceExaminesWholeWindowsUpToItsCopyLimit) {
  const std::vector<StepCase> table = {
      {"700 samples: one window now, the 188 left wait for more", {700, 400}, {512, 1'024}},
      {"fewer than a window: the position stays at the copy's start", {300, 0, 212}, {0, 0, 512}},
      {"40,000 samples take two calls", {40'000, 0}, {32'768, 39'936}},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    CaptureRing ring(480'000);
    int resets = 0;
    auto entry = entry_with(std::make_unique<CountingDetector>(&resets));
    for (std::size_t step = 0; step < c.pushes.size(); ++step) {
      ring.lock().push_samples(level(c.pushes[step], 0.0f));
      speech_gate::check_lag(entry, "desktop", ring, kNow);
      EXPECT_EQ(entry.position, c.want_positions[step]) << "after advance " << step;
    }
    // Only the very first advance (no position yet) starts the detector afresh.
    EXPECT_EQ(resets, 1);
  }
}

TEST(SpeechGate, SpeechKeepsItsStartAcrossTicksAndAQuietWindowClearsOnlyVoiced) {
  CaptureRing ring(480'000);
  auto entry = entry_with(speech_gate::signal_detector());
  ring.lock().push_samples(level(20'480, 0.0f));
  speech_gate::check_lag(entry, "desktop", ring, kNow);
  EXPECT_FALSE(entry.speaking);
  EXPECT_FALSE(entry.speech_start_at.has_value());

  ring.lock().push_samples(level(1'024, 0.5f));
  speech_gate::check_lag(entry, "desktop", ring, kNow);
  ASSERT_TRUE(entry.speaking);
  EXPECT_EQ(entry.speech_start, 10'880u);
  const auto started_at = entry.speech_start_at;

  ring.lock().push_samples(level(512, 0.0f));
  ring.lock().push_samples(level(512, 0.5f));
  speech_gate::check_lag(entry, "desktop", ring, kNow + milliseconds(64));
  EXPECT_TRUE(entry.speaking);
  EXPECT_TRUE(entry.voiced);
  EXPECT_EQ(entry.speech_start, 10'880u) << "more speech does not move the start";
  EXPECT_EQ(entry.speech_start_at, started_at);
  EXPECT_EQ(entry.last_voice_position, 22'528u);

  ring.lock().push_samples(level(1'024, 0.0f));
  speech_gate::check_lag(entry, "desktop", ring, kNow + milliseconds(128));
  EXPECT_TRUE(entry.speaking) << "only the router ends pending speech";
  EXPECT_FALSE(entry.voiced);
  EXPECT_EQ(entry.last_voice_position, 22'528u);
  EXPECT_EQ(entry.last_voice_at, kNow + milliseconds(64));
}

// A reader whose place the ring overwrote: position 512 while the ring's
// oldest held sample is 20,512 (20,000 samples, 1,250 ms, never examined).
struct BehindCase {
  const char* name;
  bool speaking;
  bool want_warning;
};

TEST(SpeechGate, AReaderThatFellBehindRestartsAtTheRingsReadPosition) {
  const std::vector<BehindCase> table = {
      {"speaking: its pending speech is dropped with a warning", true, true},
      {"not speaking: the same restart, silently", false, false},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    CaptureRing ring(480'000);
    int resets = 0;
    auto entry = entry_with(std::make_unique<CountingDetector>(&resets));
    ring.lock().push_samples(level(512, c.speaking ? 0.5f : 0.0f));
    speech_gate::check_lag(entry, "Voice chat", ring, kNow);
    ASSERT_EQ(entry.speaking, c.speaking);
    ASSERT_EQ(entry.position, 512u);
    {
      auto l = ring.lock();
      l.push_samples(level(500'000, 0.0f));
      ASSERT_EQ(l.total() - l.len(), 20'512u);
      ASSERT_EQ(l.take_unread(1'000).size(), 1'000u);  // read position 21,512
    }
    kavrel::testing::CapturedLog log(log::Level::warn);
    resets = 0;
    speech_gate::check_lag(entry, "Voice chat", ring, kNow);
    EXPECT_FALSE(entry.speaking);
    EXPECT_FALSE(entry.voiced);
    EXPECT_FALSE(entry.speech_start_at.has_value());
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(entry.position, 21'512u + kGateMaxCopy);
    const auto lines = log.snapshot();
    if (c.want_warning) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("[GATE] Voice chat: fell 1250 ms behind the ring, its request in progress is dropped"),
                std::string::npos)
          << lines[0];
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

// A ring that was reset (new epoch) repositions the entry at its read
// position: no warning even while speaking, and the detector starts afresh.
TEST(SpeechGate, ARingResetRepositionsSilently) {
  int resets = 0;
  auto entry = entry_with(std::make_unique<CountingDetector>(&resets));
  entry.position = 3'500;  // still held by the ring, but counted in the old epoch
  entry.ring_epoch = 0;
  entry.speaking = true;
  entry.voiced = true;
  entry.speech_start_at = kNow;

  speech_gate::RingView view;
  view.oldest = 0;
  view.read = 3'000;
  view.total = 4'096;
  view.epoch = 1;
  view.start = speech_gate::read_start(entry, view.oldest, view.read, view.total, view.epoch);
  EXPECT_EQ(view.start, 3'000u) << "a position from before the reset is not used";
  view.samples = level(view.total - view.start, 0.0f);

  kavrel::testing::CapturedLog log(log::Level::warn);
  speech_gate::advance(entry, "desktop", view, kNow);
  EXPECT_TRUE(log.snapshot().empty());
  EXPECT_EQ(resets, 1);
  EXPECT_FALSE(entry.speaking);
  EXPECT_FALSE(entry.voiced);
  EXPECT_FALSE(entry.speech_start_at.has_value());
  EXPECT_EQ(entry.ring_epoch, 1u);
  EXPECT_EQ(entry.position, 3'000u + 2 * kGateWindow);
}

// Where an advance starts reading, from the ring's counters.
TEST(SpeechGate, ReadStartKeepsThePositionOnlyWhileTheRingStillHoldsIt) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> position;
    std::uint64_t entry_epoch;
    std::uint64_t oldest, read, total, epoch;
    std::uint64_t want;
  };
  const std::vector<Case> table = {
      {"not positioned: the read position", std::nullopt, 0, 100, 400, 1'000, 0, 400},
      {"positioned and held", 700, 0, 100, 400, 1'000, 0, 700},
      {"position at the total", 1'000, 0, 100, 400, 1'000, 0, 1'000},
      {"position beyond the total", 1'001, 0, 100, 400, 1'000, 0, 400},
      {"position overwritten", 99, 0, 100, 400, 1'000, 0, 400},
      {"oldest held exactly", 100, 0, 100, 400, 1'000, 0, 100},
      {"another epoch", 700, 0, 100, 400, 1'000, 1, 400},
      {"read position never beyond the total", std::nullopt, 0, 100, 1'200, 1'000, 0, 1'000},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    SpeechGateEntry entry;
    entry.position = c.position;
    entry.ring_epoch = c.entry_epoch;
    EXPECT_EQ(speech_gate::read_start(entry, c.oldest, c.read, c.total, c.epoch), c.want);
  }
}

TEST(SpeechGate, SignalRuleNeedsOneSampleOfAtLeastTheFloor) {
  const struct {
    float sample;
    bool want;
  } table[] = {{0.0029f, false}, {0.003f, true},  {-0.003f, true},
               {-0.0029f, false}, {std::numeric_limits<float>::quiet_NaN(), false},
               {std::numeric_limits<float>::infinity(), true}};
  auto detector = speech_gate::signal_detector();
  EXPECT_EQ(detector->name(), "signal");
  for (const auto& c : table) {
    SCOPED_TRACE(c.sample);
    std::vector<float> window(kGateWindow, 0.001f);
    window[300] = c.sample;
    EXPECT_EQ(detector->process(std::span<const float, kGateWindow>(window.data(), kGateWindow)), c.want);
  }
}

using kavrel::testing::ScriptedVad;

TEST(SpeechGate, NeuralDetectorFallsBackToTheSignalRuleOnAFailedWindow) {
  auto vad = std::make_unique<ScriptedVad>();
  ScriptedVad* script = vad.get();
  const asr::AsrError failure{asr::AsrErrorKind::inference, "bad window"};
  const struct {
    const char* name;
    std::expected<bool, asr::AsrError> answer;
    float level;
    bool want;
  } table[] = {
      {"speech on a quiet window: the detector decides", true, 0.0f, true},
      {"no speech on a loud window: the detector decides", false, 0.5f, false},
      {"failure on a loud window: voiced by the signal rule", std::unexpected(failure), 0.5f, true},
      {"failure on a quiet window: not voiced", std::unexpected(failure), 0.001f, false},
  };
  for (const auto& c : table) script->answers.push_back(c.answer);
  auto detector = speech_gate::neural_detector(std::move(vad));
  EXPECT_EQ(detector->name(), "ten-vad");
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    const auto window = level(kGateWindow, c.level);
    EXPECT_EQ(detector->process(std::span<const float, kGateWindow>(window.data(), kGateWindow)), c.want);
  }
  detector->reset();
  EXPECT_EQ(script->resets, 1);
}

TEST(SpeechGate, NewDetectorFallsBackToTheSignalRuleAndWarnsOncePerProcess) {
  kavrel::testing::CapturedLog log(log::Level::warn);
  int loads = 0;
  const speech_gate::NeuralLoader working = [&]() -> std::expected<std::unique_ptr<SpeechDetector>, std::string> {
    ++loads;
    return speech_gate::neural_detector(std::make_unique<ScriptedVad>());
  };
  EXPECT_EQ(speech_gate::new_detector(working, false)->name(), "signal");
  EXPECT_EQ(loads, 0) << "a device source never loads the model";
  EXPECT_EQ(speech_gate::new_detector(working, true)->name(), "ten-vad");
  EXPECT_TRUE(log.snapshot().empty());

  // No sherpa-onnx in this process: the real loader answers why, twice.
  const auto missing = speech_gate::ten_vad_loader(platform::Paths{}, nullptr);
  EXPECT_EQ(speech_gate::new_detector(missing, true)->name(), "signal");
  EXPECT_EQ(speech_gate::new_detector(missing, true)->name(), "signal");
  const auto lines = log.snapshot();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[GATE] Speech detector unavailable (sherpa-onnx is not loaded), any sound requests "
                          "recognition"),
            std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace kavrel::pipeline::intake
