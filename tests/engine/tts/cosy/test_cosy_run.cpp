// One text spoken by the synthesis engine: the acoustic stage runs on the real
// ONNX Runtime over the synthetic models (tests/support/models/cosy_acoustic_models.py);
// the language model is a scripted route whose speech-token counts each test
// chooses, its tokens drawn from the run's generator.

#include "engine/tts/cosy/cosy_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "engine/tts/synthesis/synthesis_cancel.h"
#include "tests/engine/tts/cosy_test_models.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::tts::cosy {
namespace {

namespace fs = std::filesystem;

// 376 prompt tokens leave a budget of 8 speech tokens.
constexpr std::size_t kPromptTokens = 376;
// Far fewer frames than the 752 that 376 prompt tokens at two frames per token would give;
// samples_for subtracts exactly this number.
constexpr std::size_t kPromptFrames = 4;
// Computed by the engine's own formula, so the assertion below stops the build if that formula
// changes. The scripted counts rely on the value: 3 tokens fit, kBudget + 1 = 9 do not.
constexpr std::size_t kBudget = run::budget(kPromptTokens);
static_assert(kBudget == 8);

// Splits at whitespace and drops trailing full stops and commas, so "a b c d." gives 4 words. The
// scripted model uses this as its text-token count. Only ASCII punctuation is stripped: a Chinese
// sentence without spaces is one word with its "。" kept.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::istringstream in{std::string(text)};
  for (std::string w; in >> w;) {
    while (!w.empty() && (w.back() == '.' || w.back() == ',')) w.pop_back();
    // A token made of nothing but stops and commas is empty by now and does not count as a word.
    if (!w.empty()) words.push_back(w);
  }
  return words;
}

// The language-model route of the tests: a piece's text tokens are its words;
// `speech` chooses the speech-token count of each draw from the piece and the
// draw's number (0, 1, 2, ...; counted over the whole run).
class ScriptedLm : public VoiceLm {
 public:
  // The default of 3 tokens stays under the budget of 8, so a test that sets nothing gets one draw
  // per piece.
  std::function<std::size_t(std::string_view piece, int draw)> speech = [](std::string_view, int) { return 3; };
  std::function<void(int draw)> on_generate;       // called as a draw starts
  // `set` counts the set_prompt calls from 0, refused ones included.
  std::function<bool(int set)> fail_set_prompt;    // true: the set_prompt call fails
  std::function<bool(int draw)> fail_generate;

  // Its size is also the number of the next draw, so a draw that fails is recorded here and uses
  // up its number.
  std::vector<std::string> pieces;  // the text of every draw
  std::vector<bool> prompts;        // whether a prompt was set for it
  // Not owned: the test's vector must outlive the runs that write to it. Null records nothing.
  std::vector<std::string>* events = nullptr;

  std::size_t text_token_count(std::string_view text) override { return words_of(text).size(); }

  // The draw is numbered and recorded before the hooks run, so a failed or cancelled draw can
  // still be seen in `pieces` and `prompts`. on_generate comes before the token loop, which lets a
  // cancellation fired there produce a draw without tokens.
  std::expected<LmOutput, LmError> generate(std::string_view text, ChaChaRng& rng, const TokenSink& on_token) override {
    const int n = static_cast<int>(pieces.size());
    pieces.emplace_back(text);
    prompts.push_back(prompt_.has_value());
    if (events) events->push_back("draw");
    if (on_generate) on_generate(n);
    if (fail_generate && fail_generate(n)) return std::unexpected(LmError::message("decode failed"));
    LmOutput out;
    out.text_tokens = text_token_count(text);
    out.prompted = prompt_.has_value();
    const std::size_t count = speech(text, n);
    // Cancellation is looked at before each token and ends the draw early. The shortened output is
    // returned as a success, not as an error.
    for (std::size_t i = 0; i < count && !cancel::is_cancelled(); ++i) {
      // Taking the values from the run's generator is what makes the audio depend on the seed. The
      // remainder keeps them within 0 to 6560.
      out.tokens.push_back(rng.next_u32() % 6561);
      on_token(out.tokens.back());
    }
    out.token_count = out.tokens.size();
    out.total_ms = 1;
    return out;
  }
  void warm_up() override {}
  std::expected<void, LmError> set_prompt(const std::optional<VoicePrompt>& prompt) override {
    // Counted before the failure check, so a refused call still moves the number on.
    const int n = sets_++;
    // A refusal returns before the assignment, leaving the earlier prompt in force.
    if (fail_set_prompt && fail_set_prompt(n)) return std::unexpected(LmError::message("prompt refused"));
    // An empty optional clears the prompt, and later draws are then recorded as unprompted.
    prompt_ = prompt;
    return {};
  }

 private:
  std::optional<VoicePrompt> prompt_;
  int sets_ = 0;
};

// Builds the voice the tests speak with. Its 376 prompt tokens set the budget of 8, and its 4
// feature frames enter the sample counts, so samples_for and kBudget hold for this voice alone.
SpeakerConditioning voice_conditioning() {
  SpeakerConditioning s;
  s.embedding.assign(acoustic::kEmbeddingSize, 0.05F);
  for (std::size_t i = 0; i < kPromptTokens; ++i) s.prompt_tokens.push_back(static_cast<std::int32_t>(i % 6561));
  s.prompt_features.assign(kPromptFrames * acoustic::kMelBands, 0.1F);
  return s;
}

// Samples the acoustic stage renders for `tokens` new speech tokens in the test voice.
std::size_t samples_for(std::size_t tokens) {
  // Two frames per token, prompt tokens included, less the prompt's own frames. For 3 new tokens
  // that is 2 * 379 - 4 = 754 frames. Zero tokens would still give 748 frames, so a piece without
  // tokens must be treated apart.
  return (2 * (kPromptTokens + tokens) - kPromptFrames) * acoustic::kSamplesPerFrame;
}

// Stands in for the parts a run asks for: voices come from a map, the language model is the
// scripted one, and the acoustic sessions are real and shared. The hooks let a test act at the
// moment the run reaches a stage.
class TestEngine : public CosyRunParts {
 public:
  // Keeps a reference, so the sessions must outlive the engine. The fixture deletes them after the
  // last test.
  explicit TestEngine(AcousticSessions& sessions) : sessions_(sessions) {}

  ScriptedLm lm;
  fs::path presets = "/nonexistent/presets";
  // Looked up by exact path with no disk access; a path that is not a key acts as a missing
  // recording.
  std::map<fs::path, SpeakerConditioning> voices;
  // When set, ensure_lm returns this error after its hook has run.
  std::optional<CosyError> lm_load_error;
  std::function<void()> on_load_voice, on_ensure_lm;
  int ensure_calls = 0;

  std::expected<SpeakerConditioning, CosyError> load_voice(const fs::path& recording) override {
    if (on_load_voice) on_load_voice();
    const auto found = voices.find(recording);
    if (found == voices.end()) return std::unexpected(CosyError{VoiceprintFileError{IoError{"No such file or directory"}}});
    // Hands out a copy, so a run cannot change the stored voice.
    return found->second;
  }
  fs::path preset_recording(std::string_view name) override { return presets / (std::string(name) + ".wav"); }
  std::expected<VoiceLm*, CosyError> ensure_lm() override {
    ++ensure_calls;
    if (on_ensure_lm) on_ensure_lm();
    if (lm_load_error) return std::unexpected(*lm_load_error);
    // Points into this engine: the pointer is valid as long as the engine lives.
    return &lm;
  }
  AcousticSessions& acoustic_sessions() override { return sessions_; }
  ChaChaRng& rng() override { return rng_; }

 private:
  AcousticSessions& sessions_;
  // One generator serves all runs of an engine and moves on as tokens are drawn. The start value
  // here does not make two runs equal; that takes the seed passed with each run.
  ChaChaRng rng_ = ChaChaRng::from_u64(1);
};

const fs::path kVoice = "/voices/test.wav";

// The ONNX sessions are opened once for the suite, while the engine is new for each test, so draw
// numbers, hooks and voices do not carry over.
class CosyRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A failed assertion returns from this function with sessions_ still null, which SetUp checks.
    ASSERT_FALSE(test_models::folder().empty());
    auto opened = acoustic::open_with({test_models::model("flow_front.onnx"), test_models::model("flow_estimator.onnx"),
                                       test_models::model("hift.onnx"),
                                       test_models::model("flow_estimator.dynamic.onnx")},
                                      ExecutionChoice::Cpu);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    sessions_ = new AcousticSessions(std::move(*opened));
  }
  static void TearDownTestSuite() {
    delete sessions_;
    sessions_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no null session is dereferenced
    // below.
    ASSERT_NE(sessions_, nullptr);
    engine_ = std::make_unique<TestEngine>(*sessions_);
    engine_->voices[kVoice] = voice_conditioning();
  }
  // Clears the cancellation scope even when a test left early through a failed assertion. A token
  // still set to true would otherwise cancel the next test's run.
  void TearDown() override { cancel::enter_scope(nullptr); }

  // Without a `deliver` function the audio is collected in report->samples; with one it goes out
  // piece by piece and `samples` stays empty.
  std::expected<CosyRunReport, CosyError> speak(std::string_view text, std::string_view language = "en",
                                                std::int32_t seed = 7, const AudioDelivery& deliver = {}) {
    return speak_text(*engine_, text, language, VoiceSampling{.seed = seed}, kVoice, deliver);
  }

  static AcousticSessions* sessions_;
  std::unique_ptr<TestEngine> engine_;
};
AcousticSessions* CosyRun::sessions_ = nullptr;

// Twenty words of three letters: one sentence is one piece, and its halves are ten words each.
std::string sentence(int index) {
  std::string s;
  for (int w = 0; w < 20; ++w) {
    if (w != 0) s += ' ';
    // The second letter names the sentence and the third the position: sentence(1) begins "wba wbb
    // wbc". No word repeats among the sentences used here, so comparing word lists also checks
    // their order.
    s += {'w', static_cast<char>('a' + index % 26), static_cast<char>('a' + w)};
  }
  return s + ".";
}

// Alternating "draw" and "audio" events show that a piece is handed over before the next one is
// drawn, rather than after the whole text.
TEST_F(CosyRun, EachPieceIsSpokenInOrderAndHandedOverAsSoonAsItIsReady) {
  std::vector<std::string> events;
  engine_->lm.events = &events;
  // Draws of 2, 3 and 4 tokens fit the budget and differ in length, so a swapped or merged chunk
  // would show up in `chunks`.
  engine_->lm.speech = [](std::string_view, int draw) { return static_cast<std::size_t>(2 + draw); };
  std::vector<std::size_t> chunks;
  const std::string text = sentence(0) + " " + sentence(1) + " " + sentence(2);
  auto report = speak(text, "en", 7, [&](std::span<const float> samples) {
    chunks.push_back(samples.size());
    events.push_back("audio");
  });
  ASSERT_TRUE(report.has_value()) << report.error().text();
  EXPECT_EQ(events, (std::vector<std::string>{"draw", "audio", "draw", "audio", "draw", "audio"}));
  EXPECT_EQ(chunks, (std::vector<std::size_t>{samples_for(2), samples_for(3), samples_for(4)}));
  EXPECT_TRUE(report->samples.empty());
  EXPECT_EQ(report->sample_count, samples_for(2) + samples_for(3) + samples_for(4));
  EXPECT_EQ(report->speaker, kVoice);
  EXPECT_FALSE(report->cancelled);
  EXPECT_EQ(report->stats.audio_ms, report->sample_count * 1000 / 24000);
}

// All three runs share one engine and its generator, so equal audio for seed 42 also shows that
// the first run's draws leave no trace in the second.
TEST_F(CosyRun, ASeedReproducesTheAudioAndAnotherSeedChangesIt) {
  const std::string text = sentence(0) + " " + sentence(1);
  auto first = speak(text, "en", 42);
  auto again = speak(text, "en", 42);
  auto other = speak(text, "en", 43);
  ASSERT_TRUE(first && again && other);
  // Two empty results would compare equal, so audio must be present before the comparison means
  // anything.
  ASSERT_FALSE(first->samples.empty());
  EXPECT_EQ(first->samples, again->samples);
  EXPECT_NE(first->samples, other->samples);
}

TEST_F(CosyRun, EmptyTextGivesNoAudioAndNoError) {
  for (const std::string_view text : {"", "   ", "\n\t", "()"}) {
    // A new capture for each text, so the line logged for an earlier one cannot satisfy the check.
    testing::CapturedLog log(log::Level::info);
    auto report = speak(text);
    ASSERT_TRUE(report.has_value()) << report.error().text();
    EXPECT_TRUE(report->samples.empty());
    EXPECT_EQ(report->sample_count, 0U);
    EXPECT_TRUE(log.contains("[TTS] cosy: 0.00s audio in ")) << "'" << text << "'";
  }
  // Checked once after the loop because the four runs share the engine: not one of them reached
  // the language model.
  EXPECT_TRUE(engine_->lm.pieces.empty());
}

TEST_F(CosyRun, PromptsFollowTheLanguageAndJapaneseNeedsFiveTextTokens) {
  struct Case {
    std::string language;
    std::string text;
    bool prompted;
  };
  // The Japanese pair sits on both sides of the limit, with 4 and 5 words. "Hi." shows that
  // English has no such minimum, and the French sentence that 20 words do not bring a prompt
  // there.
  const std::vector<Case> cases = {
      {"en", "Hi.", true},         {"en-US", sentence(1), true},   {"ko", "a b.", true},
      {"ja", "a b c d.", false},   {"ja", "a b c d e.", true},    {"fr", sentence(2), false},
      {"de", "Hallo.", false},
  };
  for (const Case& c : cases) {
    // A new engine empties the list of draws, so index 0 below belongs to this case.
    engine_ = std::make_unique<TestEngine>(*sessions_);
    engine_->voices[kVoice] = voice_conditioning();
    auto report = speak(c.text, c.language);
    ASSERT_TRUE(report.has_value()) << report.error().text();
    ASSERT_EQ(engine_->lm.prompts.size(), 1U) << c.language << " " << c.text;
    EXPECT_EQ(engine_->lm.prompts[0], c.prompted) << c.language << " " << c.text;
    EXPECT_EQ(report->counters.anchored, c.prompted ? 1U : 0U);
  }
}

TEST_F(CosyRun, ChineseTextIsSpokenInSimplifiedCharacters) {
  struct Case {
    const char* language;
    const char* text;
    const char* spoken;
  };
  // The second case shows that simplified text passes unchanged. The Japanese one uses the same
  // traditional characters as the first, so the language code alone makes the difference.
  const std::vector<Case> cases = {
      {"zh-TW", "這個問題很簡單。", "这个问题很简单。"},
      {"zh", "这个问题很简单。", "这个问题很简单。"},
      {"ja", "這個問題。", "這個問題。"},  // only Chinese codes are converted
  };
  for (const Case& c : cases) {
    engine_ = std::make_unique<TestEngine>(*sessions_);
    engine_->voices[kVoice] = voice_conditioning();
    auto report = speak(c.text, c.language);
    ASSERT_TRUE(report.has_value()) << report.error().text();
    ASSERT_EQ(engine_->lm.pieces.size(), 1U) << c.language;
    EXPECT_EQ(engine_->lm.pieces[0], c.spoken) << c.language;
  }
}

TEST_F(CosyRun, AnOverBudgetPieceIsSpokenInTwoHalvesBeforeTheNextPiece) {
  // Over the budget while a piece holds more than 10 words; halves are spoken.
  engine_->lm.speech = [](std::string_view piece, int) { return words_of(piece).size() > 10 ? kBudget + 1 : 3; };
  // Each sentence of 20 words draws 9 tokens against a budget of 8 and is cut into two halves of
  // 10 words, which draw 3 tokens each.
  const std::string text = sentence(0) + " " + sentence(1);
  auto report = speak(text);
  ASSERT_TRUE(report.has_value()) << report.error().text();
  EXPECT_EQ(report->counters.split, 2U);
  EXPECT_EQ(report->counters.pieces, 4U);
  std::vector<std::string> spoken;
  // The list holds 6 draws: two whole sentences that were cut and four halves that were spoken.
  // Keeping pieces of up to 10 words leaves the spoken ones.
  for (std::size_t i = 0; i < engine_->lm.pieces.size(); ++i) {
    if (words_of(engine_->lm.pieces[i]).size() <= 10) {
      for (auto& w : words_of(engine_->lm.pieces[i])) spoken.push_back(w);
    }
  }
  EXPECT_EQ(spoken, words_of(text));  // both halves of the first sentence come before the second
  EXPECT_EQ(report->sample_count, 4 * samples_for(3));
}

// The limit on halvings covers the whole run: four sentences share eight cuts. Once they are used
// up, a piece over the budget is spoken as drawn.
TEST_F(CosyRun, AfterEightHalvingsOverBudgetPiecesAreSpokenWhole) {
  // Every piece of two words or more is over the budget (9 tokens < 20 x its words).
  engine_->lm.speech = [](std::string_view piece, int) { return words_of(piece).size() >= 2 ? kBudget + 1 : 1; };
  std::string text;
  for (int i = 0; i < 4; ++i) text += sentence(i) + " ";
  auto report = speak(text);
  ASSERT_TRUE(report.has_value()) << report.error().text();
  EXPECT_EQ(report->counters.split, 8U);
  EXPECT_EQ(report->counters.redraws, 0U);  // over the budget but the budget is under 8 x T: not bad
  // Each halved piece was drawn once before being cut; every other draw was spoken.
  EXPECT_EQ(engine_->lm.pieces.size(), report->counters.pieces + report->counters.split);
  // A cut replaces one piece with two and so adds one: 4 + 8 = 12 spoken pieces. With the 8 draws
  // that were cut, the model was asked 20 times.
  EXPECT_EQ(report->counters.pieces, 4U + 8U);
}

TEST_F(CosyRun, RunawayDrawsAreRedrawnAndTheBestIsKept) {
  // A one-word piece: 20 speech tokens ran away.
  struct Case {
    const char* name;
    // Token counts by draw number. The list must hold redraws + 1 entries, since the script
    // indexes it without a bounds check.
    std::vector<std::size_t> draws;
    std::uint32_t redraws;
    // Token count of the draw that is kept, from which the expected sample count follows.
    std::size_t spoken;
    // 1 when the kept draw is itself a runaway, that is, when no redraw gave a good one.
    std::uint32_t capped;
  };
  // A piece gets at most two redraws. With 24, 22 and 23 tokens all three run away, so the 22 are
  // spoken and counted as capped; with 25, 21 and 5 the last is good and nothing is capped.
  const std::vector<Case> cases = {
      {"good first draw", {3}, 0, 3, 0},
      {"good redraw replaces", {20, 4}, 1, 4, 0},
      {"shorter runaway kept, then good", {25, 21, 5}, 2, 5, 0},
      {"all run away: the shortest", {24, 22, 23}, 2, 22, 1},
      {"equal counts keep the earlier", {21, 21, 21}, 2, 21, 1},
      {"nothing drawn at all", {0}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    engine_ = std::make_unique<TestEngine>(*sessions_);
    engine_->voices[kVoice] = voice_conditioning();
    engine_->lm.speech = [&](std::string_view, int draw) { return c.draws[static_cast<std::size_t>(draw)]; };
    auto report = speak("Hello.");
    ASSERT_TRUE(report.has_value()) << c.name << ": " << report.error().text();
    EXPECT_EQ(report->counters.redraws, c.redraws) << c.name;
    EXPECT_EQ(report->counters.capped, c.capped) << c.name;
    // A draw without tokens skips the acoustic stage and gives no samples, whereas samples_for(0)
    // would be 748 frames' worth.
    EXPECT_EQ(report->sample_count, c.spoken == 0 ? 0 : samples_for(c.spoken)) << c.name;
  }
}

TEST_F(CosyRun, AFailedRedrawKeepsTheFirstDrawWithAWarning) {
  testing::CapturedLog log(log::Level::warn);
  engine_->lm.speech = [](std::string_view, int) { return std::size_t{20}; };
  // The prompt is set before each draw: call 0 belongs to the first draw, call 1 to the redraw,
  // which therefore fails before any token is drawn.
  engine_->lm.fail_set_prompt = [](int set) { return set == 1; };
  auto report = speak("Hello.");
  ASSERT_TRUE(report.has_value()) << report.error().text();
  EXPECT_TRUE(log.contains("[TTS] cosy: LM redraw failed, keeping the first draw: prompt refused"));
  // A redraw that failed is not counted, yet the kept draw of 20 tokens is still a runaway and
  // counts as capped.
  EXPECT_EQ(report->counters.redraws, 0U);
  EXPECT_EQ(report->counters.capped, 1U);
  EXPECT_EQ(report->sample_count, samples_for(20));
}

// Each case breaks one stage. The number of chunks delivered shows how far the run came: a refusal
// at prompt call 1 hits the second piece, after one chunk, and a failure at draw 2 the third,
// after two.
TEST_F(CosyRun, StageFailuresEndTheRunWithTheirErrorAndKeepWhatWasDelivered) {
  struct Case {
    const char* name;
    std::function<void(TestEngine&)> arrange;
    // Compared as a prefix, so a case may give just the stage name, as the acoustic one does.
    std::string error;
    std::size_t delivered;
  };
  const std::vector<Case> cases = {
      {"no voice and no preset installed", [](TestEngine& e) { e.voices.clear(); },
       "voiceprint: io: No such file or directory", 0},
      {"language model reload", [](TestEngine& e) { e.lm_load_error = CosyError{LmError::message("no model")}; },
       "lm: no model", 0},
      {"first prompt", [](TestEngine& e) { e.lm.fail_set_prompt = [](int set) { return set == 1; }; },
       "lm: prompt refused", 1},
      {"draw", [](TestEngine& e) { e.lm.fail_generate = [](int draw) { return draw == 2; }; }, "lm: decode failed", 2},
      {"acoustic stage", [](TestEngine& e) { e.voices[kVoice].embedding.resize(3); }, "acoustic: ", 0},
  };
  for (const Case& c : cases) {
    engine_ = std::make_unique<TestEngine>(*sessions_);
    engine_->voices[kVoice] = voice_conditioning();
    // Must follow the line that stores the voice, because two of the cases clear or damage that
    // entry.
    c.arrange(*engine_);
    std::size_t delivered = 0;
    auto report = speak(sentence(0) + " " + sentence(1) + " " + sentence(2), "en", 7,
                        [&](std::span<const float>) { ++delivered; });
    ASSERT_FALSE(report.has_value()) << c.name;
    // rfind with position 0 can match at the start alone, which makes this a "starts with" check.
    EXPECT_EQ(report.error().text().rfind(c.error, 0), 0U) << c.name << ": " << report.error().text();
    EXPECT_EQ(delivered, c.delivered) << c.name;
  }
}

TEST_F(CosyRun, WithoutAVoiceThePresetSerenaSpeaks) {
  engine_->presets = "/presets";
  // The key has to equal what preset_recording builds from the folder and "serena", or the lookup
  // fails.
  engine_->voices["/presets/serena.wav"] = voice_conditioning();
  auto report = speak_text(*engine_, "Hello.", "en", VoiceSampling{.seed = 1}, std::nullopt);
  ASSERT_TRUE(report.has_value()) << report.error().text();
  EXPECT_EQ(report->speaker, fs::path("/presets/serena.wav"));
  EXPECT_GT(report->sample_count, 0U);
}

TEST_F(CosyRun, CancellationAtEveryStageStopsWithinOnePieceWithoutAnError) {
  struct Case {
    const char* name;
    // `fire` refers to a temporary that ends with the call to arrange, so the hooks must store a
    // copy of it. Capturing it by reference would leave them dangling when the run calls them.
    std::function<void(TestEngine&, const std::function<void()>&)> arrange;
    std::size_t delivered;
  };
  const std::vector<Case> cases = {
      {"before the run", [](TestEngine&, const std::function<void()>& fire) { fire(); }, 0},
      {"voice load", [](TestEngine& e, const std::function<void()>& fire) { e.on_load_voice = fire; }, 0},
      {"language model reload", [](TestEngine& e, const std::function<void()>& fire) { e.on_ensure_lm = fire; }, 0},
      {"first draw", [](TestEngine& e, const std::function<void()>& fire) {
         // Fires as the draw starts, so the token loop ends at once and no audio is delivered.
         e.lm.on_generate = [fire](int draw) { if (draw == 0) fire(); };
       }, 0},
      {"second draw", [](TestEngine& e, const std::function<void()>& fire) {
         // The first piece has been delivered by then; the second draw yields no tokens and the
         // third piece is not drawn.
         e.lm.on_generate = [fire](int draw) { if (draw == 1) fire(); };
       }, 1},
  };
  for (const Case& c : cases) {
    engine_ = std::make_unique<TestEngine>(*sessions_);
    engine_->voices[kVoice] = voice_conditioning();
    auto token = std::make_shared<std::atomic<bool>>(false);
    // The token must be in scope before the run starts, since that is where the scripted model's
    // cancellation check finds it.
    cancel::enter_scope(token);
    c.arrange(*engine_, [token] { token->store(true); });
    std::size_t delivered = 0;
    auto report = speak(sentence(0) + " " + sentence(1) + " " + sentence(2), "en", 7,
                        [&](std::span<const float>) { ++delivered; });
    // A cancelled run returns a report with its flag set, not an error.
    ASSERT_TRUE(report.has_value()) << c.name << ": " << report.error().text();
    EXPECT_TRUE(report->cancelled) << c.name;
    EXPECT_EQ(delivered, c.delivered) << c.name;
    // At most one draw beyond the delivered pieces: the one during which the cancellation came.
    EXPECT_LE(engine_->lm.pieces.size(), c.delivered + 1) << c.name;
    cancel::enter_scope(nullptr);
  }
}

// Here the signal comes between two draws, from inside the delivery of the first chunk. The run
// has to notice it before it asks for the second piece.
TEST_F(CosyRun, CancellingInTheDeliveryStopsBeforeTheNextDraw) {
  auto token = std::make_shared<std::atomic<bool>>(false);
  cancel::enter_scope(token);
  std::size_t delivered = 0;
  auto report = speak(sentence(0) + " " + sentence(1) + " " + sentence(2), "en", 7, [&](std::span<const float>) {
    ++delivered;
    token->store(true);
  });
  ASSERT_TRUE(report.has_value()) << report.error().text();
  EXPECT_TRUE(report->cancelled);
  EXPECT_EQ(delivered, 1U);
  EXPECT_EQ(engine_->lm.pieces.size(), 1U);
}

TEST_F(CosyRun, AHundredThousandCharactersAreSpokenPieceByPieceAndNoTextIsLogged) {
  testing::CapturedLog log(log::Level::trace);
  // Draws of no tokens: every piece goes through the language model, none through the acoustic stage.
  engine_->lm.speech = [](std::string_view, int) { return std::size_t{0}; };
  // The 52-character phrase is repeated 1924 times, giving 100048 characters and 17316 words.
  std::string text;
  while (text.size() < 100000) text += "Secretword quick brown fox jumps over the lazy dog. ";
  auto report = speak(text);
  ASSERT_TRUE(report.has_value()) << report.error().text();
  EXPECT_EQ(report->sample_count, 0U);
  std::size_t words = 0;
  for (const std::string& piece : engine_->lm.pieces) words += words_of(piece).size();
  // Empty draws cause neither cuts nor redraws, so each piece is drawn once. Equal totals then
  // mean that no word was lost or sent twice.
  EXPECT_EQ(words, words_of(text).size());

  // A second run that does produce audio, so the log check also covers what is written when the
  // acoustic stage runs.
  engine_->lm.speech = [](std::string_view, int) { return std::size_t{3}; };
  ASSERT_TRUE(speak("Secretword is spoken. Again secretword, once more.").has_value());
  // Shows that lines were captured at all; the loop below would pass on an empty log.
  EXPECT_TRUE(log.contains("[TTS] cosy: "));
  for (const std::string& line : log.snapshot()) {
    // Without its first letter the word matches both the capitalised and the lower-case spelling.
    EXPECT_EQ(line.find("ecretword"), std::string::npos) << line;
    EXPECT_EQ(line.find("lazy dog"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace kavrel::tts::cosy
