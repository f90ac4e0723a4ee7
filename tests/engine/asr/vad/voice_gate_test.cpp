// The voice gate: its onset and release over scripted probabilities, and over
// the real Silero model on speech and on game noise made with sox.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/asr/vad/silero_vad.h"
#include "engine/asr/vad/voice_gate.h"
#include "tests/engine/asr/vad/vad_test_support.h"
#include "tests/runtimes/runtime_support.h"

namespace kavrel::asr {
namespace {

// Answers the probabilities it was given, one per window, then 0; keeps the
// windows it was handed.
class ScriptedDetector final : public VoiceActivityDetector {
 public:
  // A null `resets` means that resets are not counted; otherwise the counter must outlive the
  // detector, which keeps the bare pointer.
  explicit ScriptedDetector(std::vector<float> script, int* resets = nullptr, std::size_t window = 512)
      : script_(std::move(script)), resets_(resets), window_(window) {}
  std::expected<VadOutput, AsrError> process(std::span<const float> samples) override {
    // Copied, because the span refers to the caller's samples and the tests compare them after the
    // call has ended.
    heard.emplace_back(samples.begin(), samples.end());
    const float p = next_ < script_.size() ? script_[next_] : 0.0F;
    // Stepped before the answer is built, so the first window reports calls == 1.
    ++next_;
    // Its own verdict is deliberately the opposite of the gate's usual answer.
    return VadOutput{next_, p, p < 0.5F};
  }
  // Only counts: the script is not rewound, so the window after a reset gets the next probability,
  // not the first one again.
  void reset() override {
    if (resets_ != nullptr) ++*resets_;
  }
  std::size_t window_size() const override { return window_; }
  std::string_view name() const override { return "scripted"; }
  // Fixed, differing numbers, so a test can tell that the gate passes on the detector's runs and
  // does not mix up the two.
  std::uint32_t speech_run() const override { return 7; }
  std::uint32_t silence_run() const override { return 9; }

  std::vector<std::vector<float>> heard;

 private:
  std::vector<float> script_;
  std::uint64_t next_ = 0;
  int* resets_;
  std::size_t window_;
};

// A window of 512 samples is 32 ms at 16 kHz: two make 64 ms, short of the 80 ms minimum, and the
// third makes 96 ms and opens the gate. Once open, it stays so through two low windows and shuts
// on the third. With 320 samples (20 ms) it opens on the fourth window and shuts on the fourth low
// one, so both lengths are measured in samples.
TEST(VoiceGate, OpensAfterTheMinimumSpeechAndClosesATailAfterTheRelease) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* name;
    std::uint32_t min_speech_ms;
    std::size_t window;
    std::vector<float> probabilities;
    std::string expected;  // one letter per window: S open, . shut
  } cases[] = {
      {"two windows are shorter than 80 ms", 80, 512, {0.9F, 0.9F, 0.1F, 0.9F, 0.9F, 0.1F}, "......"},
      {"the third window opens it", 80, 512, {0.9F, 0.9F, 0.9F, 0.9F}, "..SS"},
      {"open above the release, then a tail of two windows", 80, 512,
       {0.9F, 0.9F, 0.9F, 0.4F, 0.36F, 0.2F, 0.2F, 0.2F, 0.9F, 0.9F}, "..SSSSS..."},
      {"speech within the tail starts it again", 80, 512, {0.9F, 0.9F, 0.9F, 0.1F, 0.4F, 0.1F, 0.1F, 0.1F},
       "..SSSSS."},
      {"the thresholds themselves count", 80, 512, {0.5F, 0.5F, 0.5F, 0.35F, 0.3499F, 0.3F, 0.3F}, "..SSSS."},
      {"a dip under the onset threshold starts the onset again", 80, 512, {0.9F, 0.9F, 0.49F, 0.9F, 0.9F, 0.9F},
       ".....S"},
      {"not a number is silence", 80, 512, {0.9F, nan, 0.9F, 0.9F, 0.9F, nan, nan, nan, 0.9F}, "....SSS.."},
      {"the minimum and the tail count samples, not windows", 80, 320,
       {0.9F, 0.9F, 0.9F, 0.9F, 0.1F, 0.1F, 0.1F, 0.1F}, "...SSSS."},
      {"no minimum: the first window opens it", 0, 512, {0.9F, 0.1F, 0.1F, 0.1F, 0.6F}, "SSS.S"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VadSettings settings;
    settings.threshold = 0.5F;
    settings.min_speech_ms = c.min_speech_ms;
    VoiceGate gate(std::make_unique<ScriptedDetector>(c.probabilities, nullptr, c.window), settings);
    // Windows from 0.35 up to the onset threshold of 0.5 hold an open gate but do not open a shut
    // one. The probabilities 0.35 and 0.3499 in the table lie on either side of this limit.
    EXPECT_FLOAT_EQ(gate.release_threshold(), 0.35F);
    // The level 0.1 is the one the quiet-stretch test below uses for a loud window, so no reset
    // for quiet comes into these cases.
    const std::vector<float> window(c.window, 0.1F);
    std::string got;
    for (std::size_t i = 0; i < c.probabilities.size(); ++i) {
      auto out = gate.process(window);
      ASSERT_TRUE(out);
      EXPECT_EQ(out->calls, i + 1);
      // NaN is not equal to itself, so EXPECT_EQ would fail even when the gate passed it on
      // unchanged.
      if (!std::isnan(c.probabilities[i])) {
        EXPECT_EQ(out->probability, c.probabilities[i]);
      }
      EXPECT_EQ(out->is_speech, gate.is_open());
      got += out->is_speech ? 'S' : '.';
    }
    EXPECT_EQ(got, c.expected);
  }
}

// A chunk that completes no window answers with the last verdict; the detector
// always gets whole windows, in order, whatever the chunks were.
TEST(VoiceGate, ChunksOfAnySizeReachTheDetectorAsWholeWindows) {
  VadSettings settings;
  settings.threshold = 0.5F;
  // With no minimum the first whole window opens the gate, so the verdict turns true exactly at
  // the chunk that completes it.
  settings.min_speech_ms = 0;
  // 40 answers are more than the 12 whole windows the chunks add up to, so the script does not run
  // out and shut the gate.
  auto owned = std::make_unique<ScriptedDetector>(std::vector<float>(40, 0.9F));
  // The gate takes ownership below; this reference stays good for as long as the gate lives.
  ScriptedDetector& detector = *owned;
  VoiceGate gate(std::move(owned), settings);
  std::vector<float> fed;
  const struct {
    std::size_t size;
    bool speech;
  } chunks[] = {{0, false}, {1, false}, {320, false}, {190, false}, {1, true}, {700, true}, {5000, true}, {3, true}};
  // The first four chunks add up to 511 samples, one short of a window, and the next single sample
  // completes it. The last chunk brings the rest from 68 to 71 samples, completes nothing and
  // repeats the open verdict.
  for (const auto& c : chunks) {
    SCOPED_TRACE(c.size);
    std::vector<float> chunk(c.size);
    // Each sample holds its own position in the whole input, as `fed` has not grown by this chunk
    // yet. A sample lost, doubled or out of order therefore shows in the comparison below.
    for (float& v : chunk) v = static_cast<float>(fed.size() + (&v - chunk.data())) * 1e-6F;
    fed.insert(fed.end(), chunk.begin(), chunk.end());
    auto out = gate.process(chunk);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->is_speech, c.speech);
  }
  std::vector<float> windows;
  for (const auto& w : detector.heard) {
    EXPECT_EQ(w.size(), 512U);
    windows.insert(windows.end(), w.begin(), w.end());
  }
  EXPECT_EQ(detector.heard.size(), fed.size() / 512);
  // Compares the 12 * 512 = 6144 samples handed on; the 71 still waiting in the gate are in `fed`
  // but in no window.
  EXPECT_TRUE(std::equal(windows.begin(), windows.end(), fed.begin()));
  gate.reset();
  ASSERT_TRUE(gate.process(std::vector<float>(100, 0.0F)));
  EXPECT_EQ(detector.heard.size(), fed.size() / 512) << "a reset forgets the incomplete window";
}

TEST(VoiceGate, ResetShutsItAndResetsTheDetector) {
  int resets = 0;
  VadSettings settings;
  settings.threshold = 0.5F;
  settings.min_speech_ms = 0;
  VoiceGate gate(std::make_unique<ScriptedDetector>(std::vector<float>{0.9F, 0.4F}, &resets), settings);
  const std::vector<float> window(512, 0.1F);
  ASSERT_TRUE(gate.process(window)->is_speech);
  gate.reset();
  EXPECT_FALSE(gate.is_open());
  // Exactly one also shows that neither building the gate nor the loud window before had reset the
  // detector.
  EXPECT_EQ(resets, 1);
  // The script continues over the reset, so this window gets 0.4, which lies between the release
  // at 0.35 and the onset at 0.5.
  EXPECT_FALSE(gate.process(window)->is_speech) << "0.4 holds an open gate but does not open a shut one";
  EXPECT_EQ(gate.name(), "scripted");
  EXPECT_EQ(gate.window_size(), 512U);
  EXPECT_EQ(gate.speech_run(), 7U);
  EXPECT_EQ(gate.silence_run(), 9U);
}

// After a stretch of quiet with the gate shut the detector is reset, once per
// stretch: it forgets a long loud sound before the next voice comes.
TEST(VoiceGate, AQuietStretchWhileShutResetsTheDetectorOnce) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // One letter per 32 ms window: q quiet, L loud, N not a number; the probability of each window.
  const struct {
    const char* name;
    // Eight quiet windows in a row make 256 ms and bring the reset; seven make 224 ms. In
    // "qqqqqqqLqqqqqqq" there are 14 quiet windows but no eight in a row, so nothing is reset.
    std::string levels;
    // An empty list makes the detector answer 0 throughout, which keeps the gate shut. Where 0.9
    // and 0.1 alternate, the gate stays shut too, but an onset begins at every other window and
    // breaks up the quiet stretch.
    std::vector<float> probabilities;
    int resets;
  } cases[] = {
      {"256 ms of quiet", "qqqqqqqq", {}, 1},
      {"224 ms are not enough", "qqqqqqq", {}, 0},
      {"a long quiet resets once", "qqqqqqqqqqqqqqqqqqqq", {}, 1},
      {"a loud window counts again", "qqqqqqqLqqqqqqq", {}, 0},
      {"two quiet stretches", "qqqqqqqqLqqqqqqqq", {}, 2},
      {"not while open", "LLLqqqqqqqqqq", {0.9F, 0.9F, 0.9F, 0.9F, 0.9F, 0.9F, 0.9F, 0.9F, 0.9F, 0.9F, 0.9F, 0.9F, 0.9F}, 0},
      {"not while an onset rises", "qqqqqqqqqqqq", {0.9F, 0.1F, 0.9F, 0.1F, 0.9F, 0.1F, 0.9F, 0.1F, 0.9F, 0.1F, 0.9F, 0.1F}, 0},
      {"not a number is not quiet", "NNNNNNNNNN", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int resets = 0;
    VadSettings settings;
    settings.threshold = 0.5F;
    settings.min_speech_ms = 80;
    VoiceGate gate(std::make_unique<ScriptedDetector>(c.probabilities, &resets), settings);
    for (char level : c.levels) {
      // The scripted detector ignores the level, so it is the gate itself that must measure quiet
      // from the samples.
      const float v = level == 'q' ? 0.001F : level == 'L' ? 0.1F : nan;
      ASSERT_TRUE(gate.process(std::vector<float>(512, v)));
    }
    EXPECT_EQ(resets, c.resets);
  }
}

// Runs the gate over the real Silero v5 model. Each call of gate() loads a new detector, so what
// one clip leaves behind in its state cannot affect the next.
class VoiceGateOnSilero : public ::testing::Test {
 protected:
  // Runs once before the first test of the fixture, so the runtime is chosen before a model is
  // loaded.
  static void SetUpTestSuite() { test::use_bundled_onnxruntime(); }

  // The gate as the stream pipeline builds it for the "meeting" profile (the
  // lowest threshold of the profiles).
  static std::unique_ptr<VoiceGate> gate() {
    VadSettings settings;
    settings.threshold = 0.5F;
    settings.min_speech_ms = 80;
    auto vad = SileroVad::load(test::silero_v5_model(), settings);
    // An ASSERT would not compile in a function that returns a value, so a failed load is recorded
    // here and null is returned for the caller to check.
    EXPECT_TRUE(vad) << vad.error().message();
    if (!vad) return nullptr;
    return std::make_unique<VoiceGate>(std::move(*vad), settings);
  }

  // Share of the windows of `audio` the gate is open for.
  static double open_share(VoiceGate& gate, const std::vector<float>& audio) {
    std::size_t open = 0, windows = 0;
    // The step is the model's window of 512 samples, so each call gives one new verdict. A call
    // that fails still counts as a window, one with the gate shut.
    for (std::size_t at = 0; at + 512 <= audio.size(); at += 512, ++windows) {
      auto out = gate.process(std::span{audio}.subspan(at, 512));
      EXPECT_TRUE(out);
      if (out && out->is_speech) ++open;
    }
    // Audio shorter than one window gives 0 instead of a division by zero. That would look like a
    // gate that stayed shut, which is why the noise test first checks the length of its clips.
    return windows == 0 ? 0.0 : static_cast<double>(open) / static_cast<double>(windows);
  }
};

TEST_F(VoiceGateOnSilero, GameNoiseMostlyLeavesItShutAndSpeechOpensIt) {
  const struct {
    const char* name;
    const char* effects;
  } clips[] = {
      {"chord", "synth 4 pluck 220 pluck 277 pluck 330 remix - vol 0.5"},
      {"arpeggio", "synth 0.25 pluck 262 vol 0.6 pad 0 0.05 repeat 15"},
      {"synth lead", "synth 4 square 440 square 443 remix - tremolo 6 40 vol 0.2"},
      {"bass sweep", "synth 4 sawtooth 55-110 vol 0.5 lowpass 800"},
      {"gunfire", "synth 0.06 whitenoise fade 0 0.06 0.05 pad 0 0.25 repeat 12 vol 0.8"},
      {"explosion", "synth 2 brownnoise vol 0.5 fade q 0.005 2 1.9 lowpass 400"},
      {"rumble", "synth 4 brownnoise vol 0.5 lowpass 150"},
      {"engine hum", "synth 4 sawtooth 48 lowpass 500 tremolo 9 30 vol 0.4"},
      {"wind", "synth 4 pinknoise bandpass 500 400 tremolo 0.5 60 vol 0.6"},
      {"hiss", "synth 4 whitenoise vol 0.02"},
      {"room tone", "synth 4 pinknoise lowpass 2000 vol 0.01"},
      {"keyboard", "synth 0.008 whitenoise vol 0.5 highpass 1500 fade 0 0.008 0.006 pad 0 0.11 repeat 30"},
      {"crowd murmur", "synth 4 pinknoise bandpass 700 600 tremolo 3 70 vol 0.3"},
      {"alarm", "synth 0.4 sine 880 pad 0 0.2 repeat 6 vol 0.4"},
  };
  std::size_t never_opened = 0;
  std::string report;
  for (const auto& clip : clips) {
    SCOPED_TRACE(clip.name);
    auto audio = test::sox_audio(clip.effects);
    ASSERT_TRUE(audio) << audio.error();
    ASSERT_GT(audio->size(), 16000U);
    auto g = gate();
    ASSERT_TRUE(g);
    const double share = open_share(*g, *audio);
    report += std::string{clip.name} + " " + std::to_string(share) + "; ";
    // A clip of 4 s has 64000 / 512 = 125 windows, so the gate may be open for 12 of them at most.
    EXPECT_LE(share, 0.1) << "the gate was open for a tenth or more of the clip";
    // Comparing exactly is sound here: with no open window the share is 0 divided by a positive
    // count.
    if (share == 0.0) ++never_opened;
  }
  // Four fifths in whole numbers: for the 14 clips the right side is 56, so 12 must stay shut
  // throughout, as 11 * 5 is 55.
  EXPECT_GE(never_opened * 5, std::size(clips) * 4) << "fewer than four clips in five kept it shut: " << report;

  auto speech = test::speech_between_silences(0.5, 0.5);
  ASSERT_TRUE(speech) << speech.error();
  auto g = gate();
  ASSERT_TRUE(g);
  // Only the sentence is fed, since the second of silence around it would lower the share.
  const std::vector<float> words(speech->audio.begin() + static_cast<std::ptrdiff_t>(speech->speech_begin),
                                 speech->audio.begin() + static_cast<std::ptrdiff_t>(speech->speech_end));
  EXPECT_GE(open_share(*g, words), 0.6) << "the sentence kept the gate open for most of its length";
}

// The chunks a stream hands over are as long as what its capture had ready: the gate hears the same
// sentence the same way, whatever their size.
TEST_F(VoiceGateOnSilero, ASentenceOpensItAlikeWhateverTheChunkSizes) {
  auto speech = test::speech_between_silences(1.0, 1.0);
  ASSERT_TRUE(speech) << speech.error();
  struct Opened {
    std::size_t first = 0, samples = 0;
  };
  // Plays the clip through a new gate in chunks of the given size. `first` is the start of the
  // first chunk answered as speech, and `samples` adds up the lengths of the chunks so answered,
  // with the last one cut to what is left.
  auto opened_by = [&](std::size_t chunk) {
    auto g = gate();
    Opened o;
    bool seen = false;
    for (std::size_t at = 0; at < speech->audio.size(); at += chunk) {
      const std::size_t n = std::min(chunk, speech->audio.size() - at);
      auto out = g->process(std::span{speech->audio}.subspan(at, n));
      EXPECT_TRUE(out);
      if (out && out->is_speech) {
        if (!seen) o.first = at;
        seen = true;
        o.samples += n;
      }
    }
    return o;
  };
  // Chunks as long as the window give one verdict per window, which makes this run the measure for
  // the others.
  const Opened whole = opened_by(512);
  // Without this a gate that stayed shut in every run would pass the comparisons below.
  ASSERT_GT(whole.samples, (speech->speech_end - speech->speech_begin) / 2);
  // Sizes below and above the window, some of which do not divide it, so windows end in the middle
  // of chunks.
  for (const std::size_t chunk : {80U, 160U, 320U, 441U, 1024U}) {
    SCOPED_TRACE(chunk);
    const Opened o = opened_by(chunk);
    // The verdicts are the same windows' verdicts, reported a chunk apart at most.
    EXPECT_LE(o.first, whole.first + 512);
    // Say the gate opens on the window at 16384, which ends at 16896. With chunks of 80 the one
    // that completes it starts at 16880: later than the window's start, but by less than 512.
    EXPECT_GE(o.first + chunk, whole.first);
    // The opening and the closing can each shift by about a window and a chunk, hence the factor
    // 2. For chunks of 80 that allows 1184 samples, or 74 ms.
    EXPECT_NEAR(static_cast<double>(o.samples), static_cast<double>(whole.samples), 2.0 * (512 + chunk));
  }
}

}  // namespace
}  // namespace kavrel::asr
