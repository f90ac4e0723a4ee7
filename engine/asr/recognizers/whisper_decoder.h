#pragma once
// Whisper decoded on ONNX Runtime over the encoder / decoder / tokens.txt
// export: the log-mel window (30 s, or fewer frames fitted to the utterance), the start sequence with the language (or
// the language the model detects), greedy decoding with the checkpoint's
// non-speech and special tokens suppressed, the no-speech rule and the guards
// against loops (a token limit fitted to the audio, a cap on repeated phrases,
// a text that says the same sentence again cut to one, the compression ratio
// with seeded temperature retries), and the player's
// vocabulary: a second decode with its phrases as the previous-text prompt,
// whose words are taken only where they spell one of the phrases.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/asr/recognizers/whisper_features.h"
#include "engine/asr/recognizers/whisper_tokens.h"

namespace kavrel::inference {
class Session;
}

namespace kavrel::asr::whisper {

struct DecoderConfig {
  std::filesystem::path encoder, decoder, tokens;
  std::string language;  // empty: the model detects it
  std::string task = "transcribe";
  int threads = 1;  // per session, at most the processors this process has
  // One phrase a line, each maybe ending in " :score": the vocabulary.
  std::string hotwords;
  // The confidence gate's threshold of the model (the family table's): a short final less sure
  // than it is decoded again in another window, and shown when both decodes heard the same words.
  std::optional<float> confidence_threshold;
};

// What one decode found, kept for logs and tests.
struct DecodeResult {
  std::string text;                 // empty when the audio is taken for silence
  std::vector<std::int64_t> tokens;  // the sampled text tokens (no end of text) of the decode
                                     // without the vocabulary
  bool vocabulary_words = false;    // the text took words of the decode with the vocabulary
  bool vocabulary_decoded = false;  // the decode with the vocabulary ran (finals only)
  std::string language;             // the language decoded in (given or detected)
  float no_speech_prob = 0.0f;      // of <|nospeech|> at the start token
  float avg_logprob = 0.0f;         // over the sampled tokens and the end of text
  std::vector<float> token_logprobs;  // of each sampled text token, in order
  float eot_logprob = 0.0f;         // of the end of text where the decode chose it
  float compression_ratio = 0.0f;   // the text's bytes over its zlib-compressed bytes
  float temperature = 0.0f;         // 0: greedy; higher after a loop was retried
  bool silence = false;             // the no-speech rule held
  bool short_utterance = false;     // is_short_utterance held for its audio and its text
  // A short final less sure than the gate's threshold, decoded again in another window
  // (heard_again_frames), heard as the same words (same_words): it was heard, whatever its few
  // tokens' sureness; whisper_confidence gives it at least `confidence_floor`, the threshold.
  bool heard_alike = false;
  std::size_t heard_again_frames = 0;  // 0: not decoded again
  float confidence_floor = 0.0f;
  bool repeat_cut = false;          // a repeated phrase, or the whole text said again, was cut to one copy
  std::size_t token_limit = 0;      // what the audio's length allowed
  std::size_t window_frames = 0;    // the encoder window the audio was padded to
};

// What a decode is for: a final (the utterance's text) or an interim (the words
// heard so far, shown until the final comes).
enum class Pass : std::uint8_t { Final, Interim };

// The end-of-text and no-speech thresholds.
inline constexpr float kNoSpeechThreshold = 0.6f;
inline constexpr float kLogProbThreshold = -1.0f;
inline constexpr float kCompressionRatioThreshold = 2.4f;

// A short utterance: a callout, some text heard in at most kShortUtteranceSamples of audio (1.6 s
// of speech with the lane's pre-roll and hangover around it; the words Whisper writes for it may
// be more than were said). Most of the window it is padded to is silence, which raises the
// no-speech probability of every short callout, and its few tokens weigh the end of text as much
// as a word: the measures of a sentence would take it for noise. So a short utterance is no speech
// only when the no-speech probability alone passes kShortNoSpeechThreshold (what Whisper gives
// noise, music and shots), and its confidence is its tokens' sureness alone (whisper_confidence).
inline constexpr std::size_t kShortUtteranceSamples = 40'000;  // 2.5 s
inline constexpr float kShortNoSpeechThreshold = 0.75f;
bool is_short_utterance(std::string_view text, std::size_t samples);

// Whether two decodes of one utterance heard the same words: the same words once letter case
// (ASCII) and the punctuation around each word are set aside, and at least one word.
bool same_words(std::string_view a, std::string_view b);

// zlib's ratio of `text`: its length over its compressed length (0 for empty text).
float compression_ratio(std::string_view text);
// The phrases of hotwords lines: each trimmed, a trailing " :score" removed,
// blank lines skipped.
std::vector<std::string> prompt_phrases(std::string_view hotwords);
// The prompt's text from hotwords lines: prompt_phrases joined by ", ".
std::string prompt_text(std::string_view hotwords);
// The player's vocabulary as a decode compares words with it: the phrases of
// hotwords lines (prompt_phrases), each split once, when the vocabulary is
// set, into its words in their compared form (ASCII letters lower-cased, the
// ASCII punctuation around a word dropped). A phrase with a word that is only
// punctuation is left out.
class Vocabulary {
 public:
  Vocabulary() = default;
  explicit Vocabulary(std::string_view hotwords);
  bool empty() const noexcept { return phrases_.empty(); }
  const std::vector<std::vector<std::string>>& phrases() const noexcept { return phrases_; }

 private:
  std::vector<std::vector<std::string>> phrases_;
};

// The text heard without the vocabulary (`plain`), with each stretch of words
// that the decode prompted with the vocabulary (`prompted`) heard differently
// taken from `prompted` where it spells one of its phrases (whole words, letter
// case and the punctuation around a word aside); every other stretch stays as
// `plain` has it, so the prompt changes no word but the vocabulary's.
std::string keep_vocabulary_words(std::string_view plain, std::string_view prompted, const Vocabulary& vocabulary);
// Where `tokens` ends in the same phrase (of 1 to half the tokens) said
// `times` times in a row or more, the count of tokens to keep so that one copy
// remains; none otherwise. Single tokens need more repeats than phrases.
std::optional<std::size_t> repeated_tail(std::span<const std::int64_t> tokens);
// Where `text` is nothing but one stretch of two words or more that ends a
// sentence (in '.', '!' or '?') said twice or more in a row ("Nice shot! Nice
// shot!"), the length of its first copy; none otherwise. The copies are the
// same bytes, white space between them aside.
std::optional<std::size_t> repeated_sentence(std::string_view text);

class Decoder {
 public:
  // Decoders of the same model files with the same thread count share its two sessions (the
  // runtime runs one session from several threads at once): the lanes that hear with one model
  // hold its weights and its working memory once. The sessions live while a decoder holds them.
  static std::expected<std::unique_ptr<Decoder>, std::string> open(const DecoderConfig& config);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // 16 kHz mono samples, padded with silence to `window_frames` log-mel frames
  // (at most the 30 s window the model was trained on; more audio is cut to it).
  // An interim is decoded once: the vocabulary's second decode is a final's.
  std::expected<DecodeResult, std::string> decode(std::span<const float> samples,
                                                  std::size_t window_frames = kWindowFrames, Pass pass = Pass::Final);

  // The work of a final of a short line, timed: `window_frames` frames of silence through the
  // encoder, then the start sequence and `tokens` steps of the decoder, each fed a fixed text
  // token. What it costs does not hang on what is heard, so two runs on one processor do the same
  // work. Seconds of wall time.
  std::expected<double, std::string> timed_fixed_decode(std::size_t window_frames, std::size_t tokens);

  std::size_t prompt_tokens() const noexcept { return prompt_.size(); }
  const Tokens& tokens() const noexcept { return tokens_; }

 private:
  struct Ids;
  struct Step;
  Decoder() = default;
  std::expected<void, std::string> run_encoder(const LogMel& mel);
  std::expected<std::int64_t, std::string> detect_language();
  std::expected<DecodeResult, std::string> sample(const std::vector<std::int64_t>& initial, std::size_t sot_index,
                                                  std::size_t limit, float temperature, std::uint32_t seed);

  DecoderConfig config_;
  // Shared with every decoder of the same model files (see open()).
  std::shared_ptr<inference::Session> encoder_, decoder_;
  std::unique_ptr<Ids> ids_;
  std::unique_ptr<LogMelFrontEnd> front_;
  Tokens tokens_;
  std::vector<std::int64_t> prompt_;  // the encoded hotwords, at most n_text_ctx / 2 - 1
  Vocabulary vocabulary_;
  std::unique_ptr<Step> step_;
};

}  // namespace kavrel::asr::whisper
