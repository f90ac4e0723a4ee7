// The voiceprint capture: how speech segments are cut from microphone blocks,
// paired with the recogniser's finals and screened before they reach the
// enrolment sink; what stops it (learning not wanted, mute, voice out speaking,
// an input hold, a change of rate, no detector); and one run through the real
// TEN detector over a spoken sentence.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "engine/asr/vad/ten_vad.h"
#include "engine/tts/voiceprint/recording_analysis.h"
#include "engine/tts/requests/engine_synth.h"
#include "engine/tts/service/tts_service.h"
#include "engine/tts/voiceprint/voice_learning.h"
#include "engine/tts/output/voice_out_passthrough.h"
#include "engine/tts/voiceprint/voiceprint_capture.h"
#include "tests/engine/tts/speechlike.h"
#include "tests/support/common/temp_dir.h"
#include "tests/engine/asr/vad/vad_test_support.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::tts::capture_tests {
namespace {

namespace vc = voiceprint_capture;
using namespace std::chrono_literals;

std::vector<float> tone(std::size_t n, float level, std::uint32_t rate = 48000) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = level * std::sin(2.0F * std::numbers::pi_v<float> * 220.0F * static_cast<float>(i) / static_cast<float>(rate));
  }
  return out;
}

vc::Segment segment_of(double seconds, vc::Clock::time_point end, std::uint32_t rate = 16000) {
  return vc::Segment{std::vector<float>(static_cast<std::size_t>(seconds * rate), 0.1F), end, rate};
}

// Waits for `done` for up to a minute (a loaded machine is slow, never this slow).
template <typename F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(VoiceprintPairing, TimeWindowAndLength) {
  struct Case {
    const char* name;
    std::chrono::milliseconds final_after_segment;  // when the final comes after the segment closed
    double segment_s;
    float final_s;
    bool pairs;
  };
  const std::vector<Case> cases{
      {"5.9 s after the segment", 5900ms, 2.0, 2.0F, true},
      {"6 s after (edge included)", 6000ms, 2.0, 2.0F, true},
      {"7 s after the segment", 7000ms, 2.0, 2.0F, false},
      {"the segment closes 3 s after the final (edge included)", -3000ms, 2.0, 2.0F, true},
      {"the segment closes 3.1 s after the final", -3100ms, 2.0, 2.0F, false},
      {"1.0 s segment, 3 s final (needs 1.2 s)", 500ms, 1.0, 3.0F, false},
      {"1.2 s segment, 3 s final", 500ms, 1.2, 3.0F, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vc::Pairing pairing;
    const auto t0 = vc::Clock::now();
    const auto final_at = t0 + c.final_after_segment;
    pairing.add_segment(segment_of(c.segment_s, t0), t0);
    pairing.add_final(c.final_s, final_at);
    const auto match = pairing.take_match();
    EXPECT_EQ(match.has_value(), c.pairs);
    // A match takes both; otherwise both wait on.
    EXPECT_EQ(pairing.segment_count(), c.pairs ? 0U : 1U);
    EXPECT_EQ(pairing.final_count(), c.pairs ? 0U : 1U);
  }
}

TEST(VoiceprintPairing, NewestFirstAndOldEntriesForgotten) {
  vc::Pairing pairing;
  const auto t0 = vc::Clock::now();
  pairing.add_segment(segment_of(1.0, t0), t0);
  pairing.add_segment(segment_of(2.0, t0 + 1s), t0 + 1s);
  pairing.add_final(1.0F, t0 + 2s);
  const auto first = pairing.take_match();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->samples.size(), 32000U) << "the newest segment pairs first";
  EXPECT_EQ(pairing.segment_count(), 1U);
  EXPECT_FALSE(pairing.take_match().has_value()) << "a final pairs once";

  // 10 s on, a new segment pushes the old one out; a final of then meets only the new one.
  pairing.add_segment(segment_of(0.5, t0 + 10s), t0 + 10s);
  EXPECT_EQ(pairing.segment_count(), 1U);
  pairing.add_final(3.0F, t0 + 2s);
  pairing.add_final(1.0F, t0 + 12s);
  EXPECT_EQ(pairing.final_count(), 1U) << "the final of 10 s before was dropped";
  const auto second = pairing.take_match();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->samples.size(), 8000U);
}

TEST(VoiceprintCutter, PreRollSegmentsAndTheCap) {
  vc::SegmentCutter cutter;
  constexpr std::uint32_t rate = 1000;
  // Silence fills the pre-roll up to 0.4 s.
  EXPECT_FALSE(cutter.feed(std::vector<float>(300, 0.0F), rate, false));
  EXPECT_FALSE(cutter.feed(std::vector<float>(300, 0.01F), rate, false));
  EXPECT_EQ(cutter.pre_roll_size(), 400U);
  // Speech starts a segment led by the pre-roll; silence closes it with that block.
  EXPECT_FALSE(cutter.feed(std::vector<float>(500, 0.5F), rate, true));
  EXPECT_TRUE(cutter.cutting());
  EXPECT_EQ(cutter.pre_roll_size(), 0U);
  auto closed = cutter.feed(std::vector<float>(100, 0.0F), rate, false);
  ASSERT_TRUE(closed.has_value());
  ASSERT_EQ(closed->size(), 1000U);
  // The pre-roll keeps the latest 400 samples: the last 100 zeros, then the 300 quiet ones.
  EXPECT_FLOAT_EQ((*closed)[99], 0.0F);
  EXPECT_FLOAT_EQ((*closed)[100], 0.01F);
  EXPECT_FLOAT_EQ((*closed)[400], 0.5F);
  EXPECT_FALSE(cutter.cutting());

  // Continuous speech closes with the block that brings the segment to 20 s or more.
  std::size_t blocks = 0;
  std::optional<std::vector<float>> capped;
  while (!capped && blocks < 100) {
    capped = cutter.feed(std::vector<float>(700, 0.5F), rate, true);
    ++blocks;
  }
  ASSERT_TRUE(capped.has_value());
  EXPECT_EQ(blocks, 29U);
  EXPECT_EQ(capped->size(), 29U * 700U);

  // A reset forgets the segment being cut and the pre-roll.
  cutter.feed(std::vector<float>(100, 0.0F), rate, false);
  cutter.feed(std::vector<float>(100, 0.5F), rate, true);
  cutter.reset();
  EXPECT_FALSE(cutter.cutting());
  EXPECT_EQ(cutter.pre_roll_size(), 0U);
}

TEST(VoiceprintScreening, ClippedSamplesAndTheOutputRate) {
  struct Case {
    const char* name;
    std::vector<float> loud;  // samples written into the segment
    bool delivered;
  };
  const std::vector<Case> cases{
      {"two samples at 0.99 and above", {0.99F, -1.0F}, true},
      {"three samples at 0.99 and above", {0.99F, -0.995F, 1.0F}, false},
      {"just under the level", {0.989F, -0.989F, 0.989F, 0.989F}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedLog log(log::Level::info);
    vc::Segment segment{tone(16000, 0.3F, 16000), vc::Clock::now(), 16000};
    for (std::size_t i = 0; i < c.loud.size(); ++i) segment.samples[1000 + 97 * i] = c.loud[i];
    const auto out = vc::prepare_for_enrolment(segment);
    EXPECT_EQ(out.has_value(), c.delivered);
    EXPECT_EQ(log.contains("[TTS] enrollment segment rejected: 3 clipped samples (lower the microphone gain)"),
              !c.delivered);
    if (out) {
      // One second at 24 kHz, plus at most the resampler's lead and its padded last block.
      EXPECT_GE(out->size(), 24000U);
      EXPECT_LE(out->size(), 24000U + 4096U);
    }
  }
}

// A detector test double that hears speech in any window louder than 0.05 RMS, and
// for `hangover` quiet windows after it.
class LevelVad final : public asr::VoiceActivityDetector {
 public:
  explicit LevelVad(std::size_t hangover = 0) : hangover_(hangover) {}
  std::expected<asr::VadOutput, asr::AsrError> process(std::span<const float> samples) override {
    double sum = 0;
    for (const float s : samples) sum += static_cast<double>(s) * s;
    const bool loud = std::sqrt(sum / static_cast<double>(std::max<std::size_t>(samples.size(), 1))) > 0.05;
    quiet_ = loud ? 0 : quiet_ + 1;
    const bool speech = loud || (heard_ && quiet_ <= hangover_);
    heard_ = heard_ || loud;
    return asr::VadOutput{1, speech ? 1.0F : 0.0F, speech};
  }
  void reset() override {}
  std::size_t window_size() const override { return 256; }
  std::string_view name() const override { return "level"; }
  std::uint32_t speech_run() const override { return 0; }
  std::uint32_t silence_run() const override { return 0; }

 private:
  std::size_t hangover_;
  std::size_t quiet_ = 0;
  bool heard_ = false;
};

// What reached the enrolment sink.
struct Delivered {
  std::mutex m;
  std::vector<std::vector<float>> segments;
  void add(std::span<const float> s) {
    std::lock_guard lock(m);
    segments.emplace_back(s.begin(), s.end());
  }
  std::size_t count() {
    std::lock_guard lock(m);
    return segments.size();
  }
};

class VoiceprintCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture.set_gate([this] { return wanted.load(); });
    capture.set_sink([this](std::span<const float> s) { delivered.add(s); });
    capture.set_voice_out_readings([this] { return muted.load(); }, [this] { return speech_until.load(); });
  }
  void use_level_detector() {
    capture.set_detector_factory([this]() -> std::expected<std::unique_ptr<asr::VoiceActivityDetector>, std::string> {
      ++detectors_made;
      return std::make_unique<LevelVad>();
    });
  }
  // A block of stereo frames at `rate` whose left channel holds `mono` and whose right one is dead.
  void push_stereo(const std::vector<float>& mono, std::uint32_t rate = 48000) {
    std::vector<float> frames;
    for (const float s : mono) {
      frames.push_back(s);
      frames.push_back(0.0F);
    }
    capture.push_audio(frames, mono.size(), 2, rate);
  }
  // Pushes `mono` and waits until the worker has taken it.
  void feed(const std::vector<float>& mono, std::uint32_t rate = 48000) {
    push_stereo(mono, rate);
    ASSERT_TRUE(eventually([&] { return capture.buffered_samples() == 0; }));
  }

  std::atomic<bool> wanted{true};
  std::atomic<bool> muted{false};
  std::atomic<std::uint64_t> speech_until{0};
  std::atomic<int> detectors_made{0};
  Delivered delivered;
  VoiceprintCapture capture;  // last: its worker stops before the state above goes
};

TEST_F(VoiceprintCaptureTest, OnlyEverSetOnce) {
  EXPECT_FALSE(capture.set_gate([] { return false; }));
  EXPECT_FALSE(capture.set_sink([](std::span<const float>) {}));
  use_level_detector();
  EXPECT_FALSE(capture.set_detector_factory({}));
  push_stereo(tone(480, 0.3F));
  EXPECT_EQ(capture.buffered_samples(), 480U) << "the first gate stays in place";
}

TEST(VoiceprintCaptureGate, StoresNothingAndStartsNoWorkerUnlessLearningIsWanted) {
  const std::vector<float> frames(960, 0.3F);
  VoiceprintCapture unset;
  unset.push_audio(frames, 480, 2, 48000);
  unset.push_final(2.0F);
  EXPECT_FALSE(unset.worker_started());
  EXPECT_EQ(unset.buffered_samples(), 0U);
  EXPECT_EQ(unset.pairing().final_count(), 0U);

  VoiceprintCapture says_no;
  says_no.set_gate([] { return false; });
  says_no.push_audio(frames, 480, 2, 48000);
  says_no.push_final(2.0F);
  EXPECT_FALSE(says_no.worker_started());
  EXPECT_EQ(says_no.buffered_samples(), 0U);
  EXPECT_EQ(says_no.pairing().final_count(), 0U);

  VoiceprintCapture says_yes;
  says_yes.set_gate([] { return true; });
  says_yes.push_audio(frames, 0, 2, 48000);
  says_yes.push_audio(frames, 480, 2, 0);
  EXPECT_FALSE(says_yes.worker_started()) << "an empty block or a rate of 0 is not audio";
}

TEST_F(VoiceprintCaptureTest, SpeechPairedWithAFinalReachesTheSinkAt24kHz) {
  use_level_detector();
  feed(std::vector<float>(9600, 0.0F));  // 0.2 s before the speech
  for (int i = 0; i < 5; ++i) feed(tone(9600, 0.3F));
  feed(std::vector<float>(4800, 0.0F));
  ASSERT_TRUE(eventually([&] { return capture.pairing().segment_count() == 1; }));
  EXPECT_EQ(delivered.count(), 0U) << "no final yet";
  capture.push_final(1.0F);
  ASSERT_TRUE(eventually([&] { return delivered.count() == 1; }));
  // 0.2 s pre-roll + 1 s speech + 0.1 s closing silence at 48 kHz, delivered at 24 kHz.
  std::lock_guard lock(delivered.m);
  EXPECT_GE(delivered.segments[0].size(), 31200U);
  EXPECT_LE(delivered.segments[0].size(), 31200U + 4096U);
  EXPECT_EQ(detectors_made.load(), 1);
}

TEST_F(VoiceprintCaptureTest, MutedHeldOrSpeakingDropsTheBlockAndTheSegmentBeingCut) {
  use_level_detector();
  InputSuppression held;
  struct Case {
    const char* name;
    std::function<void()> stop;
    std::function<void()> resume;
  };
  const std::vector<Case> cases{
      {"microphone muted", [&] { muted = true; }, [&] { muted = false; }},
      {"voice out speaking", [&] { speech_until = service::now_unix_ms() + 600000; }, [&] { speech_until = 0; }},
      {"input held (\"audio.suppress_input\")", [&] { input_suppression::suppress_input(held, 600000, std::nullopt); },
       [&] { input_suppression::suppress_input(held, 0, std::nullopt); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = delivered.count();
    feed(tone(24000, 0.3F));  // a segment is being cut
    c.stop();
    push_stereo(tone(4800, 0.3F));
    EXPECT_EQ(capture.buffered_samples(), 0U) << "the block is dropped";
    c.resume();
    feed(tone(9600, 0.3F));
    feed(std::vector<float>(4800, 0.0F));
    ASSERT_TRUE(eventually([&] { return capture.pairing().segment_count() == 1; }));
    capture.push_final(0.2F);
    ASSERT_TRUE(eventually([&] { return delivered.count() == before + 1; }));
    std::lock_guard lock(delivered.m);
    // Only what came after the stop: 0.2 s of speech and 0.1 s of silence at 24 kHz, not the 0.5 s before.
    EXPECT_LE(delivered.segments.back().size(), 7200U + 4096U);
  }
}

TEST_F(VoiceprintCaptureTest, ARateChangeDiscardsTheSegmentBeingCut) {
  use_level_detector();
  feed(tone(48000, 0.3F));  // one second of speech at 48 kHz
  feed(tone(8000, 0.3F, 16000), 16000);
  feed(std::vector<float>(1600, 0.0F), 16000);
  ASSERT_TRUE(eventually([&] { return capture.pairing().segment_count() == 1; }));
  capture.push_final(0.5F);
  ASSERT_TRUE(eventually([&] { return delivered.count() == 1; }));
  std::lock_guard lock(delivered.m);
  // 0.6 s at 16 kHz (the speech after the change and the closing silence), at 24 kHz.
  EXPECT_GE(delivered.segments[0].size(), 14400U);
  EXPECT_LE(delivered.segments[0].size(), 14400U + 4096U);
}

TEST_F(VoiceprintCaptureTest, LearningSwitchedOffDropsEverything) {
  use_level_detector();
  feed(tone(24000, 0.3F));
  feed(std::vector<float>(4800, 0.0F));
  ASSERT_TRUE(eventually([&] { return capture.pairing().segment_count() == 1; }));
  wanted = false;
  ASSERT_TRUE(eventually([&] { return capture.pairing().segment_count() == 0; }));
  push_stereo(tone(4800, 0.3F));
  EXPECT_EQ(capture.buffered_samples(), 0U);
  // Back on, learning starts afresh: the old segment is gone, so a final finds nothing.
  wanted = true;
  capture.push_final(0.3F);
  EXPECT_EQ(delivered.count(), 0U);
  EXPECT_EQ(capture.pairing().final_count(), 1U);
}

TEST_F(VoiceprintCaptureTest, AFailedDetectorIsLoggedOnceAndNeverRetried) {
  testing::CapturedLog log(log::Level::warn);
  capture.set_detector_factory([this]() -> std::expected<std::unique_ptr<asr::VoiceActivityDetector>, std::string> {
    ++detectors_made;
    return std::unexpected(std::string{"model file missing"});
  });
  feed(tone(4800, 0.3F));
  ASSERT_TRUE(eventually([&] { return log.contains("[TTS] voiceprint VAD unavailable (model file missing); not learning"); }));
  for (int i = 0; i < 3; ++i) feed(tone(4800, 0.3F));  // still consumed
  feed(std::vector<float>(4800, 0.0F));
  EXPECT_EQ(detectors_made.load(), 1);
  std::size_t lines = 0;
  for (const auto& line : log.snapshot()) lines += line.find("voiceprint VAD unavailable") != std::string::npos;
  EXPECT_EQ(lines, 1U);
  EXPECT_EQ(capture.pairing().segment_count(), 0U);
}

TEST_F(VoiceprintCaptureTest, AStoppedCaptureTakesNoMoreAudio) {
  use_level_detector();
  feed(tone(4800, 0.3F));
  capture.stop();
  push_stereo(tone(4800, 0.3F));
  EXPECT_EQ(capture.buffered_samples(), 0U) << "nothing would ever empty the buffer";
}

// A static the process's gate reads, as the engine's hooks are: gone during exit, and
// slow to go so that a worker still running at exit would read it after its end.
struct ExitWatch {
  std::atomic<bool> alive{true};
  ~ExitWatch() {
    alive = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
};
ExitWatch exit_watch;

// The process's capture ends its worker when the process exits, before the statics
// the worker reads (logging, the voice-out hooks) are destroyed.
TEST(VoiceprintCaptureProcess, ExitsCleanlyWhileTheWorkerRuns) {
  EXPECT_EXIT(
      {
        VoiceprintCapture& capture = VoiceprintCapture::instance();
        capture.set_gate([] {
          if (!exit_watch.alive) std::_Exit(5);  // read after its end
          return true;
        });
        capture.set_detector_factory([]() -> std::expected<std::unique_ptr<asr::VoiceActivityDetector>, std::string> {
          return std::make_unique<LevelVad>();
        });
        const auto speech = tone(4800, 0.3F);
        for (int i = 0; i < 20; ++i) {
          capture.push_audio(speech, speech.size(), 1, 48000);
          if (!eventually([&] { return capture.buffered_samples() == 0; })) std::_Exit(3);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::_);
}

// Connected, the process's capture listens on the microphone capture tap and learns
// only while the engine that attached voice out last wants it (run in a child
// process: the process's capture and hooks are set once).
TEST(VoiceprintCaptureProcess, TheConnectedCaptureFollowsTheAttachedEngine) {
  EXPECT_EXIT(
      {
        auto dir = kavrel::testing::TempDir::create("kavrel-vprint-").value();
        const auto handles = [&](bool enabled) {
          SynthHandles h;
          h.sources.voice_dir = dir.path() / (enabled ? "on" : "off") / "voice";
          h.sources.legacy_voice_dir = dir.path() / "legacy";
          h.service_setup.read_prefs = [enabled] {
            voice_out::VoiceOutPrefs prefs;
            prefs.enabled = enabled;
            prefs.use_my_voice = true;
            return prefs;
          };
          return h;
        };
        const std::vector<float> block(960, 0.2F);
        VoiceprintCapture& capture = VoiceprintCapture::instance();
        auto off = EngineSynth::create(nullptr, handles(false), false);
        if (!off->start_voice_out()) std::_Exit(2);
        voice_out::on_capture_mic(block, 2, 48000);
        if (capture.worker_started()) std::_Exit(3);  // voice out is off: learning is not wanted
        auto on = EngineSynth::create(nullptr, handles(true), false);
        if (!on->start_voice_out()) std::_Exit(4);
        voice_out::on_capture_mic(block, 2, 48000);
        std::exit(capture.worker_started() ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), ::testing::_);
}

// The capture feeding voice learning: a spoken stretch confirmed by a final is
// screened and gathered by the synthesis service.
TEST(VoiceprintCaptureToLearning, AConfirmedSegmentIsGathered) {
  auto dir = kavrel::testing::TempDir::create("kavrel-vprint-").value();
  TtsServiceSetup setup;
  setup.sources = service::VoiceSources{std::nullopt, dir.path() / "voice", dir.path() / "legacy"};
  auto created = TtsService::create(TtsCreateOptions{}, std::move(setup));
  ASSERT_TRUE(created.has_value()) << created.error();
  const std::shared_ptr<TtsService> synth = *created;
  synth->state().enabled = true;
  synth->state().use_my_voice = true;

  VoiceprintCapture capture;
  capture.set_gate([synth] { return service::learning_wanted(synth->state()); });
  capture.set_sink([synth](std::span<const float> s) {
    service::on_enrollment_segment(*synth, s, vc::kOutputRate, [](std::span<const float>, std::uint32_t) {
      return std::optional<voice_quality::VoiceQuality>(voice_quality::VoiceQuality{4.0F, 4.0F, 4.0F});
    });
  });
  capture.set_detector_factory([]() -> std::expected<std::unique_ptr<asr::VoiceActivityDetector>, std::string> {
    return std::make_unique<LevelVad>(25);  // 0.4 s of hangover, as the real detector's minimum silence
  });
  const auto speech = kavrel::tts::test_audio::speechlike(3.0, 0.5F, 48000);
  std::vector<float> mic(speech);
  mic.resize(speech.size() + 48000, 0.0F);  // a second of silence closes the segment
  for (std::size_t at = 0; at < mic.size(); at += 4800) {
    const auto n = std::min<std::size_t>(4800, mic.size() - at);
    capture.push_audio(std::span<const float>(mic).subspan(at, n), n, 1, 48000);
    ASSERT_TRUE(eventually([&] { return capture.buffered_samples() == 0; }));
  }
  ASSERT_TRUE(eventually([&] { return capture.pairing().segment_count() == 1; }));
  capture.push_final(3.0F);
  ASSERT_TRUE(eventually([&] { return !synth->state().learning.get().segments.empty(); }));
  const auto learned = synth->state().learning.get();
  EXPECT_EQ(learned.sample_rate, 24000U);
  // The speech itself, without the silence around it (trimming keeps 50 ms margins).
  EXPECT_NEAR(learned.total_s, 3.0F, 0.2F);
  EXPECT_FALSE(learned.validating);
}

// The real TEN detector through sherpa-onnx on a spoken sentence, sent as a 48 kHz
// stereo microphone whose right channel is dead.
TEST(VoiceprintCaptureTen, ASpokenSentenceIsCutAndDelivered) {
  kavrel::test::use_bundled_onnxruntime();
  auto models = kavrel::test::test_models_dir();
  ASSERT_TRUE(models.has_value()) << models.error();
  auto clip = kavrel::test::speech_between_silences(1.0, 1.5);
  if (!clip) GTEST_SKIP() << clip.error();

  Delivered delivered;
  VoiceprintCapture capture;
  capture.set_gate([] { return true; });
  capture.set_sink([&](std::span<const float> s) { delivered.add(s); });
  capture.set_detector_factory(vc::ten_vad_factory(kavrel::test::sherpa_runtime().vad, [&] { return *models / "ten_vad" / "ten-vad.onnx"; }));

  voice_out::LinearResampler up(16000, 48000);
  const auto mic = up.process(clip->audio);
  for (std::size_t at = 0; at < mic.size(); at += 480) {
    const std::size_t n = std::min<std::size_t>(480, mic.size() - at);
    std::vector<float> frames;
    for (std::size_t i = 0; i < n; ++i) {
      frames.push_back(mic[at + i]);
      frames.push_back(0.0F);
    }
    capture.push_audio(frames, n, 2, 48000);
    if (at % 4800 == 0) {
      ASSERT_TRUE(eventually([&] { return capture.buffered_samples() == 0; }));
    }
  }
  ASSERT_TRUE(eventually([&] { return capture.pairing().segment_count() >= 1; }));
  const float sentence_s = static_cast<float>(clip->speech_end - clip->speech_begin) / 16000.0F;
  capture.push_final(sentence_s);
  ASSERT_TRUE(eventually([&] { return delivered.count() == 1; }));
  std::lock_guard lock(delivered.m);
  // The segment holds the sentence (with up to 0.4 s before it and the detector's closing silence).
  const auto delivered_s = static_cast<float>(delivered.segments[0].size()) / 24000.0F;
  EXPECT_GE(delivered_s, sentence_s * 0.9F);
  EXPECT_LE(delivered_s, sentence_s + 0.4F + 1.5F + 0.2F);
}

}  // namespace
}  // namespace kavrel::tts::capture_tests
