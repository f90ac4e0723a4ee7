// Our Whisper decoding over small fixtures: the log-mel against numbers of a
// numpy reference (bench/whisper/check_conversion.py's), the token reader and
// its byte-level BPE, the loop and prompt helpers, and the decoder itself over
// the generated Whisper model (scripts/test_models/whisper.py), whose decoders
// say by position what the no-speech rule and the loop guards must act on.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "engine/asr/recognizers/offline_recognizers.h"
#include "engine/asr/recognizers/whisper_decoder.h"
#include "engine/asr/recognizers/whisper_features.h"
#include "engine/asr/recognizers/whisper_tokens.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/sherpa/bundled_sherpa.h"
#include "tests/support/models/test_models.h"

namespace kavrel::asr::whisper {
namespace {

namespace fs = std::filesystem;

// Two tones, one of them swelling, and a chirp: half a second, 50 frames.
std::vector<float> fixed_signal() {
  std::vector<float> x(8000);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double n = static_cast<double>(i);
    x[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440 * n / 16000) +
                              0.25 * std::sin(2 * std::numbers::pi * 3000 * n / 16000) * (n / 8000.0) +
                              0.05 * std::sin(0.001 * n * n));
  }
  return x;
}

TEST(WhisperLogMel, MatchesTheReferenceFor80And128Bins) {
  const struct {
    std::size_t mels, mel, frame;
    float value;
  } cases[] = {
      {80, 0, 0, 1.04085f},   {80, 0, 49, 0.48325f},  {80, 3, 0, 0.99698f},   {80, 9, 11, 1.15939f},
      {80, 9, 49, 1.16563f},  {80, 17, 0, 0.90927f},  {80, 26, 49, 0.13600f}, {80, 40, 25, -0.55495f},
      {80, 79, 49, 0.68463f}, {128, 0, 0, 0.96509f},  {128, 17, 11, 1.33749f}, {128, 26, 49, 0.44349f},
      {128, 64, 17, 0.56449f}, {128, 127, 49, 0.69202f}, {128, 40, 25, -0.50781f},
  };
  const auto x = fixed_signal();
  const LogMel m80 = LogMelFrontEnd{80}.compute(x, 50);
  const LogMel m128 = LogMelFrontEnd{128}.compute(x, 50);
  ASSERT_EQ(m80.values.size(), 80u * 50u);
  ASSERT_EQ(m128.values.size(), 128u * 50u);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.mels << " bins, mel " << c.mel << ", frame " << c.frame);
    EXPECT_NEAR((c.mels == 80 ? m80 : m128).at(c.mel, c.frame), c.value, 2e-4);
  }

  const struct {
    std::size_t mels, mel, bin;
    double weight;
  } weights[] = {{80, 0, 1, 2.486259e-02}, {80, 51, 66, 8.628835e-03}, {80, 79, 199, 4.487590e-04},
                 {80, 40, 60, 0.0},        {128, 0, 1, 1.237399e-02}, {128, 99, 99, 8.731318e-03},
                 {128, 127, 199, 1.114280e-03}};
  for (const auto& w : weights) {
    SCOPED_TRACE(::testing::Message() << w.mels << " bins, filter " << w.mel << ", bin " << w.bin);
    EXPECT_NEAR(mel_filter_bank(w.mels)[w.mel * kBins + w.bin], w.weight, 1e-8 + 1e-5 * w.weight);
  }
}

TEST(WhisperWindow, FitsTheUtteranceInStepsBetweenItsFloorAndTheWholeWindow) {
  const models::WhisperWindow fitted{1000, 300, 250};
  const struct {
    const char* what;
    models::WhisperWindow window;
    std::size_t samples, frames;
  } cases[] = {
      {"nothing heard: the floor", fitted, 0, 1000},
      {"3 s and the tail under the floor", fitted, 3 * 16000, 1000},
      {"the tail reaches the floor exactly", fitted, 700 * kHop, 1000},
      {"a sample past it: the next step", fitted, 700 * kHop + 1, 1250},
      {"a part frame counts whole", fitted, 701 * kHop - 1, 1250},
      {"on a step edge", fitted, 1200 * kHop, 1500},
      {"just past a step edge", fitted, 1200 * kHop + kHop, 1750},
      {"24 s: the last step under the cap", fitted, 2400 * kHop, 2750},
      {"past its edge: the cap", fitted, 2451 * kHop, 3000},
      {"28 s: capped at 30 s", fitted, 28 * 16000, 3000},
      {"over 30 s: capped", fitted, 40 * 16000, 3000},
      {"the whole window whatever the length", models::WhisperWindow{}, 16000, 3000},
      {"no tail, steps of one frame", {200, 0, 1}, 250 * kHop + 1, 251},
      {"a floor above any step", {3000, 100, 500}, 16000, 3000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fitted_window_frames(c.window, c.samples), c.frames);
  }
}

// A sentence's confidence is its tokens' sureness times the chance of speech; a short utterance's
// is its tokens' sureness alone (the no-speech rule has judged its chance of speech). Whisper tiny
// heard espeak-ng's "Gegner hinter dir!" so: under tiny's threshold of 0.20 as a sentence, over it
// as the callout it is.
TEST(WhisperConfidence, IsTheTokensSurenessTimesTheChanceOfSpeechForASentenceAndTheSurenessForACallout) {
  const struct {
    const char* what;
    float avg_logprob, no_speech_prob;
    bool short_utterance;
    float confidence;
    float floor = 0.0f;
  } cases[] = {
      {"a sure sentence", -0.1f, 0.02f, false, 0.8867f},
      {"a caption written on music: sure tokens, no speech", -0.2f, 0.8f, false, 0.1637f},
      {"an unsure sentence", -1.5f, 0.1f, false, 0.2008f},
      {"no speech at all", -0.1f, 1.0f, false, 0.0f},
      {"a short callout heard as a sentence would be", -1.284f, 0.336f, false, 0.1839f},
      {"the same short callout", -1.284f, 0.336f, true, 0.2769f},
      {"a short callout of unsure words", -2.185f, 0.231f, true, 0.1125f},
      // Heard the same in a second window: at least the gate's threshold (here 0.31).
      {"a short callout of unsure words heard alike twice", -2.185f, 0.231f, true, 0.31f, 0.31f},
      {"a sure short callout heard alike twice", -0.1f, 0.1f, true, 0.9048f, 0.31f},
      {"a sentence is not judged so", -2.185f, 0.231f, false, 0.0865f, 0.31f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DecodeResult decoded;
    decoded.avg_logprob = c.avg_logprob;
    decoded.no_speech_prob = c.no_speech_prob;
    decoded.short_utterance = c.short_utterance;
    decoded.confidence_floor = c.floor;
    EXPECT_NEAR(whisper_confidence(decoded), c.confidence, 1e-4f);
  }
}

TEST(WhisperLogMel, TheWindowIsPaddedWithSilenceAtTheFloor) {
  const auto x = fixed_signal();
  const LogMelFrontEnd front{80};
  const LogMel heard = front.compute(x, 50);
  const LogMel window = front.compute(x);
  ASSERT_EQ(window.frames, kWindowFrames);
  float top = -100.0f;
  for (const float v : window.values) top = std::max(top, v);
  // The signal's frames are the same; those wholly past it sit 8 units (2 once scaled) below its top.
  for (std::size_t m = 0; m < 80; ++m) {
    for (std::size_t t = 0; t + 2 < 50; ++t) ASSERT_NEAR(window.at(m, t), heard.at(m, t), 1e-5) << m << "," << t;
    for (std::size_t t = 53; t < kWindowFrames; t += 97) ASSERT_FLOAT_EQ(window.at(m, t), top - 2.0f) << m << "," << t;
  }
  // More than the window is cut to it; nothing at all is all floor, not NaN.
  std::vector<float> long_audio(kWindowSamples + 16000, 0.1f);
  EXPECT_EQ(front.compute(long_audio).frames, kWindowFrames);
  const LogMel empty = front.compute({});
  EXPECT_EQ(empty.values.size(), 80u * kWindowFrames);
  EXPECT_FLOAT_EQ(empty.values.front(), (-10.0f + 4.0f) / 4.0f);
}

fs::path write_tokens(const fs::path& dir, const std::string& text) {
  const fs::path path = dir / "tokens.txt";
  std::ofstream{path, std::ios::binary} << text;
  return path;
}

TEST(WhisperTokens, BytePairsMergeInRankOrderAndDecodeBack) {
  auto dir = testing::TempDir::create("kavrel-whisper-tokens-");
  ASSERT_TRUE(dir) << dir.error();
  // Bytes a b c and space (ids 0-3), then merges: "ab" before "bc", " ab" after both.
  const auto path = write_tokens(dir->path(), "YQ== 0\nYg== 1\nYw== 2\nIA== 3\nYWI= 4\nYmM= 5\nIGFi 6\n= 7\n");
  auto tokens = Tokens::load(path);
  ASSERT_TRUE(tokens) << tokens.error();
  EXPECT_EQ(tokens->size(), 8u);
  const struct {
    const char* text;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {"abc", {4, 2}},        // "ab" (4) outranks "bc" (5)
      {"bc", {5}},
      {" abc", {6, 2}},       // the space stays with its word
      {"cab ab", {2, 4, 6}},  // two words
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tokens->encode(c.text), c.ids);
    EXPECT_EQ(tokens->decode(c.ids), c.text);
  }
  // Ids past the text tokens (the special ones) are skipped.
  EXPECT_EQ(tokens->decode(std::vector<std::int64_t>{4, 50257, -1, 2}), "abc");

  const struct {
    const char* text;
    const char* says;
  } bad[] = {{"YQ==\n", "line 1"}, {"YQ== 0\n!!! 1\n", "line 2"}, {"YQ== x\n", "line 1"}, {"", "holds no tokens"}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    auto refused = Tokens::load(write_tokens(dir->path(), b.text));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find(b.says), std::string::npos) << refused.error();
  }
}

TEST(WhisperTokens, TheRealVocabularyRoundTripsText) {
  const fs::path path = fs::path{KAVREL_DEPS_DIR} / "real-models" / "whisper-tiny" / "tokens.txt";
  auto tokens = Tokens::load(path);
  ASSERT_TRUE(tokens) << tokens.error();
  EXPECT_EQ(tokens->size(), 50257u);
  for (const char* text : {" Meet me at the north tower, it's 3:45!", " ¿Dónde está el enemigo?",
                           " Über die Brücke  laufen\nwir", " 敵が来ている", " émoji 🎮 OK"}) {
    SCOPED_TRACE(text);
    const auto ids = tokens->encode(text);
    EXPECT_EQ(tokens->decode(ids), text);
    EXPECT_LT(ids.size(), std::string_view{text}.size()) << "merged, not byte by byte";
  }
  EXPECT_EQ(tokens->encode(" the").size(), 1u);
  // A decode cut inside a character keeps only whole characters.
  const auto game = tokens->encode(" 🎮");
  ASSERT_GT(game.size(), 1u);
  EXPECT_EQ(tokens->decode(std::span{game}.first(game.size() - 1)), " ");
}

TEST(WhisperPrompt, HotwordLinesBecomeOneListWithoutTheirScores) {
  const struct {
    const char* hotwords;
    const char* prompt;
  } cases[] = {
      {"Zorvath\nKavrel Peak :2.5\n", "Zorvath, Kavrel Peak"},
      {"  spaced out  \n\n\r\nlast :1", "spaced out, last"},
      {"ratio :x\n", "ratio :x"},  // not a score
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(prompt_text(c.hotwords), c.prompt) << c.hotwords;
}

// The decode prompted with the vocabulary gives only the words that spell one of its phrases;
// everything else it heard differently stays as heard without the prompt.
TEST(WhisperPrompt, OnlyTheVocabularysWordsAreTakenFromThePromptedText) {
  const Vocabulary vocabulary("Zephyra\nIron Vale :2\nSkarn\n");
  const struct {
    const char* plain;
    const char* prompted;
    const char* kept;
  } cases[] = {
      // A name the plain decode misspelt is taken, with the words the alignment pairs with it.
      {"Zafira is flanking from the left", "Zephyra is flanking from the left", "Zephyra is flanking from the left"},
      {"push into iron veil with me.", "Push into Iron Vale with me.", "push into Iron Vale with me."},
      {"watch out for the scarn behind the rocks", "Watch out for the Skarn, behind the rocks",
       "watch out for the Skarn, behind the rocks"},
      // The prompt lost the first words and changed others, no name among them: nothing taken.
      {"Drop me a rifle.", "Tropemia rifle.", "Drop me a rifle."},
      {"Heal up before the next fight.", "heal up before the next fight", "Heal up before the next fight."},
      // A name where none was heard without the prompt, and a lost first word elsewhere.
      {"Drop me a rifle at the gate", "Tropemia rifle at the Skarn gate", "Drop me a rifle at the Skarn gate"},
      // Half of a phrase is no phrase; a name the plain decode had right needs nothing.
      {"the vale is ours", "the Vale is ours", "the vale is ours"},
      {"Skarn is down", "Skarn's down", "Skarn is down"},
      {"More decaying the first turret", "Skarn's first turret", "Skarn's first turret"},
      {"", "Zephyra", "Zephyra"},
      {"Zephyra", "", "Zephyra"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keep_vocabulary_words(c.plain, c.prompted, vocabulary), c.kept) << c.plain << " / " << c.prompted;
  }
  EXPECT_EQ(keep_vocabulary_words("Zafira is here", "Zephyra is here", {}), "Zafira is here");
  EXPECT_EQ(prompt_phrases("Zephyra :2\n\n Iron Vale \n"), (std::vector<std::string>{"Zephyra", "Iron Vale"}));
}

// The vocabulary's phrases are split into the words a decode compares once, as it is set.
TEST(WhisperPrompt, TheVocabularyHoldsEachPhraseInTheWordsItIsComparedBy) {
  using Phrases = std::vector<std::vector<std::string>>;
  const struct {
    const char* hotwords;
    Phrases phrases;
  } cases[] = {
      {"Zephyra :2\n\n Iron  Vale \n", {{"zephyra"}, {"iron", "vale"}}},
      {"\"Skarn's\" Keep!\nO'Brien\n", {{"skarn's", "keep"}, {"o'brien"}}},
      {"Iron - Vale\n...\nZephyra", {{"zephyra"}}},  // a word that is only punctuation spells nothing
      {"Straße\nÉCLAIR\n", {{"straße"}, {"Éclair"}}},  // only ASCII letters are lower-cased
      {"", {}},
  };
  for (const auto& c : cases) {
    const Vocabulary vocabulary(c.hotwords);
    EXPECT_EQ(vocabulary.phrases(), c.phrases) << c.hotwords;
    EXPECT_EQ(vocabulary.empty(), c.phrases.empty()) << c.hotwords;
  }
}

TEST(WhisperLoopGuards, ARepeatedPhraseIsCutToOneCopy) {
  using T = std::vector<std::int64_t>;
  const struct {
    const char* name;
    T tokens;
    std::optional<std::size_t> keep;
  } cases[] = {
      {"a phrase three times", {9, 1, 2, 3, 4, 5, 1, 2, 3, 4, 5, 1, 2, 3, 4, 5}, 6},
      {"a phrase twice", {1, 2, 3, 4, 5, 1, 2, 3, 4, 5}, std::nullopt},
      {"two words five times", {7, 8, 7, 8, 7, 8, 7, 8, 7, 8}, 2},
      {"two words four times", {7, 8, 7, 8, 7, 8, 7, 8}, std::nullopt},
      {"one word ten times", T(10, 3), 1},
      {"one word nine times", T(9, 3), std::nullopt},
      {"no repeat", {1, 2, 3, 4, 5, 6}, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(repeated_tail(c.tokens), c.keep) << c.name;

  // A text that is one sentence said again, as the larger checkpoints say a short line in the
  // fitted window, keeps its first copy; a sentence said once among others, a lone word said
  // twice and copies that differ stay as heard.
  const struct {
    const char* text;
    std::optional<std::size_t> keep;
  } sentences[] = {
      {"Nice shot! Nice shot!", 10},
      {"Nice shot!  Nice shot!", 10},
      {"Nice shot!Nice shot!", 10},
      {"Push B now. Push B now. Push B now.", 11},
      {"Push now. Go left. Push now. Go left.", 18},
      {"¡Buen tiro! ¡Buen tiro!", 12},
      {"Ich komme. Ich komme.", 10},
      {"Nice shot! Nice shot", std::nullopt},
      {"Nice shot! Nice shot! Nice", std::nullopt},
      {"Nice shot! nice shot!", std::nullopt},
      {"Nice shot! Thanks, nice shot!", std::nullopt},
      {"Go! Go!", std::nullopt},
      {"Nice shot nice shot", std::nullopt},
      {"Nice shot!", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : sentences) EXPECT_EQ(repeated_sentence(c.text), c.keep) << c.text;

  EXPECT_EQ(compression_ratio(""), 0.0f);
  EXPECT_LT(compression_ratio("Meet me at tilted towers after the first circle."), kCompressionRatioThreshold);
  std::string loop;
  for (int i = 0; i < 12; ++i) loop += "Meet me at tilted towers. ";
  EXPECT_GT(compression_ratio(loop), kCompressionRatioThreshold);
}

DecoderConfig generated(const std::string& decoder, std::string language = "en") {
  test::use_bundled_onnxruntime();
  const fs::path dir = test::test_model_dir("whisper");
  DecoderConfig config;
  config.encoder = dir / "encoder.onnx";
  config.decoder = dir / decoder;
  config.tokens = dir / "tokens.txt";
  config.language = std::move(language);
  return config;
}

std::vector<float> two_seconds() {
  std::vector<float> audio(32000);
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
  return audio;
}

// The no-speech rule needs both a likely <|nospeech|> and an unsure text; the
// repeat cap ends a decoder that never stops, and a text said twice is cut to one.
// The no-speech rule of a sentence: a likely no-speech start is silence unless the tokens after it
// are sure. That of a short utterance (text heard in at most 2.5 s): a likely no-speech
// start is silence however sure the tokens are (Whisper writes a few sure words on music and
// shots), and a less likely one is not, however unsure they are.
TEST(WhisperDecoder, TheNoSpeechRuleAndTheRepeatCapOnTheGeneratedModel) {
  const struct {
    const char* decoder;
    double seconds;
    const char* text;
    bool silence, repeat_cut, short_utterance;
  } cases[] = {
      {"decoder.onnx", 3, "hi there", false, false, false},
      {"decoder.onnx", 2, "hi there", false, false, true},
      {"decoder_nospeech_sure.onnx", 3, "hi there", false, false, false},
      {"decoder_nospeech_sure.onnx", 2, "", true, false, true},
      {"decoder_nospeech_unsure.onnx", 3, "", true, false, false},
      {"decoder_nospeech_unsure.onnx", 2, "", true, false, true},
      {"decoder_unsure.onnx", 2, "hi", false, false, true},
      {"decoder_loop.onnx", 3, "hi there", false, true, false},
      {"decoder_twice.onnx", 3, "hi there!", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.decoder) + ", " + std::to_string(c.seconds) + " s");
    auto decoder = Decoder::open(generated(c.decoder));
    ASSERT_TRUE(decoder) << decoder.error();
    std::vector<float> audio = two_seconds();
    audio.resize(static_cast<std::size_t>(c.seconds * kSampleRate), 0.05f);
    auto result = (*decoder)->decode(audio);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->text, c.text);
    EXPECT_EQ(result->silence, c.silence);
    EXPECT_EQ(result->repeat_cut, c.repeat_cut);
    EXPECT_EQ(result->short_utterance, c.short_utterance);
    EXPECT_EQ(result->language, "en");
    EXPECT_EQ(result->temperature, 0.0f);
    const bool likely_no_speech = std::string_view{c.decoder}.find("nospeech") != std::string_view::npos;
    EXPECT_EQ(result->no_speech_prob > kShortNoSpeechThreshold, likely_no_speech) << result->no_speech_prob;
    const bool unsure = std::string_view{c.decoder}.find("unsure") != std::string_view::npos;
    EXPECT_EQ(result->avg_logprob < kLogProbThreshold, unsure) << result->avg_logprob;
  }
}

TEST(WhisperDecoder, AShortUtteranceIsTextHeardInAtMostTwoAndAHalfSeconds) {
  const struct {
    const char* text;
    std::size_t samples;
    bool short_utterance;
  } cases[] = {
      {"Grenade!", 24'000, true},
      {"Gegner hinter dir!", 40'000, true},
      {"Gegner hinter dir!", 40'001, false},
      {"Ach, so, da, da, da.", 33'000, true},  // more words written than were said
      {" ", 20'000, false},
      {"", 20'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_short_utterance(c.text, c.samples), c.short_utterance);
  }
}

// Two decodes hear the same words when only letter case and the punctuation around words differ.
TEST(WhisperDecoder, TwoDecodesHearTheSameWordsWhateverTheirCaseAndPunctuation) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"Five at mid.", "five at mid!", true},
      {"J'arrive.", "J'arrive", true},
      {"Médecin !", "Médecin!", true},
      {"Lass es fallen.", "Rachest fallen", false},
      {"In Untermex", "In Untermix.", false},
      {"Reloading", "Reloading now", false},
      {"...", "...", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(same_words(c.a, c.b), c.same);
  }
}

// A short final less sure than the model's gate is decoded again in another window (the fitted
// one after the whole one, the whole one after a fitted one); heard as the same words, it is as
// sure as the gate asks. A sure one, a sentence, an interim or a decoder without a gate is not
// decoded again.
TEST(WhisperDecoder, AnUnsureShortFinalIsHeardAgainInAnotherWindow) {
  const struct {
    const char* what;
    const char* decoder;
    double seconds;
    std::optional<float> threshold;
    std::size_t window;
    Pass pass;
    std::size_t again;
  } cases[] = {
      {"unsure, the whole window", "decoder_unsure.onnx", 2, 0.9f, kWindowFrames, Pass::Final, 1000},
      {"unsure, a fitted window", "decoder_unsure.onnx", 2, 0.9f, 1000, Pass::Final, kWindowFrames},
      {"no gate", "decoder_unsure.onnx", 2, std::nullopt, kWindowFrames, Pass::Final, 0},
      {"an interim", "decoder_unsure.onnx", 2, 0.9f, kWindowFrames, Pass::Interim, 0},
      {"sure", "decoder.onnx", 2, 0.2f, kWindowFrames, Pass::Final, 0},
      {"a sentence", "decoder.onnx", 3, 0.99f, kWindowFrames, Pass::Final, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DecoderConfig config = generated(c.decoder);
    config.confidence_threshold = c.threshold;
    auto decoder = Decoder::open(config);
    ASSERT_TRUE(decoder) << decoder.error();
    std::vector<float> audio = two_seconds();
    audio.resize(static_cast<std::size_t>(c.seconds * kSampleRate), 0.05f);
    auto result = (*decoder)->decode(audio, c.window, c.pass);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->heard_again_frames, c.again);
    // The generated model writes the same words in any window.
    EXPECT_EQ(result->heard_alike, c.again > 0);
    EXPECT_EQ(result->confidence_floor, c.again > 0 ? *c.threshold : 0.0f);
    if (c.again > 0) {
      EXPECT_LT(std::exp(result->avg_logprob), *c.threshold);
      EXPECT_NEAR(whisper_confidence(*result), *c.threshold, 1e-6f);
    }
  }
}

TEST(WhisperDecoder, TheTokenLimitFollowsTheAudiosLength) {
  // " hi there" for ever.
  auto decoder = Decoder::open(generated("decoder_loop.onnx"));
  ASSERT_TRUE(decoder) << decoder.error();
  const std::vector<float> blip(1600, 0.1f);  // 0.1 s: 10 + 2 tokens
  auto result = (*decoder)->decode(blip);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->token_limit, 12u);
  EXPECT_LE(result->tokens.size(), result->token_limit);
  auto longer = (*decoder)->decode(std::vector<float>(10 * kSampleRate, 0.1f));
  ASSERT_TRUE(longer) << longer.error();
  EXPECT_EQ(longer->token_limit, 32u) << "half the generated model's 64-token context";
}

TEST(WhisperDecoder, ALanguageOrTaskTheModelCannotDoIsRefused) {
  auto unknown = Decoder::open(generated("decoder.onnx", "ja"));
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("does not know the language `ja`"), std::string::npos) << unknown.error();
  auto task = generated("decoder.onnx");
  task.task = "summarise";
  EXPECT_FALSE(Decoder::open(task));
  // Empty: the language is the model's pick; here its table favours neither, so the first code.
  auto detected = Decoder::open(generated("decoder.onnx", ""));
  ASSERT_TRUE(detected) << detected.error();
  auto result = (*detected)->decode(two_seconds());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->language, "en");
}

}  // namespace
}  // namespace kavrel::asr::whisper
