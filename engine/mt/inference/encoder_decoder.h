#pragma once
// The on-device encoder-decoder translator: a model folder turned into ONNX
// Runtime sessions (encoder, decoder and, when present, the decoder that takes
// the key/value cache of earlier steps) and a tokenizer, and the single-text,
// encoder and decoder operations that run on them. Two kinds of model run on
// it: MADLAD-400, told the target by a language tag, and T5, told the
// pair by a task prefix; the folder's config.json gives the end and
// start tokens, the number of cached layers and, without language tags, the
// task prefixes.
//
// The translator is cheap to copy: copies share the engine slot and the
// statistics. Lock order: the engine slot before the statistics.
// Log lines carry lengths, counts and ids; user text never reaches the log.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/async_rwlock.h"
#include "core/text/repeated_phrase.h"
#include "engine/asr/tokenizer/tokenizer.h"
#include "engine/inference/inference_error.h"
#include "engine/inference/ort/session.h"

namespace kavrel::mt {

using inference::InferenceError;

// The precision layout of a model folder.
enum class ModelPrecision : std::uint8_t { FP16 = 0, INT4 = 1, INT8 = 2, FP32 = 3 };

// "FP16 (half precision)", "INT4 quantized", "INT8 quantized", "FP32 (full precision)".
std::string_view display_name(ModelPrecision type) noexcept;

struct TranslationStats {
  std::uint64_t translations = 0;  // texts translated
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t total_ms = 0;
  friend bool operator==(const TranslationStats&, const TranslationStats&) = default;
};

namespace encdec {
inline constexpr std::int64_t DECODER_START_TOKEN = 0;
inline constexpr std::int64_t EOS_TOKEN = 2;
inline constexpr std::size_t CACHE_LAYERS = 32;
}  // namespace encdec

// What the model folder's config.json says about decoding and the model input.
// A folder without config.json, or whose config.json leaves a value out, gets
// MADLAD-400's. A T5 folder whose vocabulary has no language tags frames its
// input with the task prefix of the pair instead of the "<2xx> " tag.
struct ModelSpec {
  std::int64_t decoder_start_token = encdec::DECODER_START_TOKEN;  // "decoder_start_token_id"
  std::int64_t eos_token = encdec::EOS_TOKEN;                      // "eos_token_id"
  std::size_t cache_layers = encdec::CACHE_LAYERS;                 // "num_decoder_layers", else "num_layers"
  bool task_prefixes = false;  // input framed by `prefixes` rather than by a language tag
  // "translation_{source}_to_{target}" of "task_specific_params" -> its "prefix".
  std::map<std::string, std::string, std::less<>> prefixes;
  friend bool operator==(const ModelSpec&, const ModelSpec&) = default;
};

// The kind of model a folder holds, told apart by its input framing: language
// tags (MADLAD-400) or task prefixes (T5).
enum class ModelKind : std::uint8_t { Madlad400 = 0, T5 = 1 };

// "MADLAD-400", "T5": the model's name in log lines.
std::string_view display_name(ModelKind kind) noexcept;

constexpr ModelKind model_kind(const ModelSpec& spec) noexcept {
  return spec.task_prefixes ? ModelKind::T5 : ModelKind::Madlad400;
}

// A loaded model. Sessions may be run by several translations at once.
struct EncoderDecoderEngine {
  ModelSpec spec;
  asr::tokenizer::Tokenizer tokenizer;
  std::unique_ptr<inference::Session> encoder;
  std::unique_ptr<inference::Session> decoder;
  std::unique_ptr<inference::Session> decoder_with_past;  // null: decoding runs without the cache
  bool needs_decoder_attention_mask = false;              // the decoder takes "decoder_attention_mask"
  ModelPrecision model_type = ModelPrecision::FP32;
};

// The result of one translated text.
struct TranslationOutput {
  std::string translation;
  std::string source_lang;  // the codes as given
  std::string target_lang;
  std::uint64_t time_ms = 0;
  std::uint64_t input_tokens = 0;   // tokens of the model input
  std::uint64_t output_tokens = 0;  // generated tokens
  // How sure the translator is of it, 0 to 1 (text::translation_confidence(): the decoder's mean
  // log-probability, the lengths, repeats, unsaid profanity); a text of several pieces gets the
  // least of theirs.
  float confidence = 1.0F;
  friend bool operator==(const TranslationOutput&, const TranslationOutput&) = default;
};

// The encoder's "last_hidden_state", [batch, source length, hidden size], in
// the element type the model returned. Never converted between the two.
struct EncoderOutput {
  enum class Kind : std::uint8_t { F32, F16 };
  Kind kind = Kind::F32;
  std::vector<std::int64_t> shape;
  std::vector<float> f32;          // Kind::F32
  std::vector<std::uint16_t> f16;  // Kind::F16: IEEE 754 binary16 bit patterns
};

using EngineSlot = runtime::AsyncRwLock<std::optional<EncoderDecoderEngine>>;
using StatsSlot = runtime::AsyncRwLock<TranslationStats>;

struct EncoderDecoderTranslator {
  std::filesystem::path model_dir;
  std::uint64_t max_decode_length = 256;  // the most tokens one decoding produces
  // Beams of a text's decoding (with the decoder with past): 1 decodes greedily, and a task-prefix
  // model again with `fallback_beams` beams (0: not again) where the greedy decoding gives nothing.
  std::size_t num_beams = 1;
  std::size_t fallback_beams = 4;
  // With num_beams over 1: the most tokens of a model input decoded with beams (0: any); a
  // longer one is decoded greedily.
  std::uint64_t beams_up_to_input_tokens = 0;
  unsigned num_threads = 1;               // intra-op threads of every session
  bool use_gpu = false;                   // wish for the DirectML provider (CPU where it is absent)
  std::uint8_t memory_optimization_level = 0;  // 0 none, 1 balanced, 2 aggressive; reported only
  std::shared_ptr<EngineSlot> engine = std::make_shared<EngineSlot>();  // empty until a load succeeds
  std::shared_ptr<StatsSlot> stats = std::make_shared<StatsSlot>();

  // One text of at most kMaxInputBytes bytes: model input, encoder, decoder, text, statistics.
  // Errors: ModelNotLoaded (empty engine slot), UnsupportedLanguage (a target the model
  // has no tag token for, or a pair a task-prefix model has no prefix for), TokenizationFailed (also for a text over the length cap),
  // DecodingFailed (also text::kRepeatedItselfText for a translation that says a phrase three
  // times or more in a row, more often than the text: text::repeats_more_than_source), and the
  // InferenceFailed of the encoder or decoder. A text that is
  // empty or white space only translates to the empty text without running the model.
  boost::asio::awaitable<std::expected<TranslationOutput, InferenceError>> translate(std::string text,
                                                                                     std::string source,
                                                                                     std::string target) const;

  // The long-text path: the white space normalised; a text still over
  // kLongTextLimit bytes is cut into segments, translated as one batch and the
  // translations joined with spaces (a shorter one goes to translate()).
  // Refuses a text over kMaxInputBytes as translate() does.
  boost::asio::awaitable<std::expected<TranslationOutput, InferenceError>> translate_long(
      std::string text, std::string source, std::string target) const;
  // Where translate_text() holds a text to kMaxInputBytes.
  enum class InputCap : std::uint8_t {
    whole_text,    // the whole text, as every other path does
    each_sentence  // for a task-prefix model, each of its sentences: a text of any length is taken
  };
  // The text as the engine's service hands it over: a model framed by
  // language tags (MADLAD-400) takes it whole, through translate() up to
  // kLongTextLimit bytes and translate_long() above; a task-prefix model (the
  // T5 family) works on one sentence at a time and drops what follows the
  // first, so a text of several sentences is translated sentence by sentence
  // (a sentence over kLongTextLimit bytes cut as translate_long() cuts it) and
  // the translations joined with spaces. Refuses what translate() refuses,
  // with the cap held where `cap` says (a model framed by language tags holds
  // the whole text to it either way); the first failed sentence ends the
  // translation, and a sentence over the cap refuses the text before any runs.
  boost::asio::awaitable<std::expected<TranslationOutput, InferenceError>> translate_text(
      std::string text, std::string source, std::string target, InputCap cap = InputCap::whole_text) const;
  // Several texts through one encoder run and one batched decoding, in order,
  // alone on the engine (one text goes to translate()). Each entry's time_ms is
  // its share of the batch time at its decoding. Errors: ModelNotLoaded,
  // TokenizationFailed (a text over the cap; "Failed to tokenize batch text: ",
  // "Failed to decode batch output: "), UnsupportedLanguage, and the encoder's
  // and decoder's own; nothing is counted then.
  boost::asio::awaitable<std::expected<std::vector<TranslationOutput>, InferenceError>> translate_batch(
      std::vector<std::string> texts, std::string source, std::string target) const;
};

namespace encdec {

// The copies of one phrase a decoding may give where its model input repeats nothing more often,
// by the rule of core/text/repeated_phrase.h (in a row, or with a token or two between): a greedy
// decoding whose next token would begin a third copy stops there and keeps one copy ("The
// symbiosis of the symbiosis of the symbiosis" ends as "The symbiosis of the"); a beam that would
// is not followed. A model input that says a phrase more often ("no no no") lets the translation
// say it as often.
inline constexpr std::size_t kPhraseCopies = 2;
// The fewest tokens of a phrase whose copies count with tokens between them: a word and its
// ending, or two short words ("of the"), come back between other words in plain sentences.
inline constexpr std::size_t kFewestSpacedTokens = 3;
// The beams the translator out of English decodes a short line with, and the most tokens of its
// model input for that (longer lines are decoded greedily): t5-small keeps the negation of "I need
// ammo" and scores higher with them, at a few hundred milliseconds a line.
inline constexpr std::size_t kShortLineBeams = 4;
inline constexpr std::uint64_t kShortLineTokens = 24;
// The most tokens of the second decoding, with beams, of a text whose greedy decoding by a
// task-prefix model (the T5 family) gave nothing (no letter or digit, also once cut at a
// repetition): four for each token of the model input and eight more.
inline constexpr std::uint64_t kFallbackTokensPerInput = 4;
inline constexpr std::uint64_t kFallbackExtraTokens = 8;
// The largest text (UTF-8 bytes, as given) the translator accepts, on the
// single-text, long-text and batch paths alike.
inline constexpr std::size_t kMaxInputBytes = 4096;
// Texts up to this many bytes go to the model whole; a longer one is cut into
// segments of about this size and translated as one batch.
inline constexpr std::size_t kLongTextLimit = 200;

inline constexpr std::string_view kLogTarget = "kavrel_sdk::mt::inference::encoder_decoder";

// ---- model files and sessions

ModelPrecision detect_model_type(const std::filesystem::path& folder);
bool looks_fp16(const std::filesystem::path& folder);
bool looks_int4(const std::filesystem::path& folder);
bool looks_int8(const std::filesystem::path& folder);
std::string encoder_file(const std::filesystem::path& folder);
std::string decoder_file(const std::filesystem::path& folder);
std::optional<std::string> decoder_with_past_file(const std::filesystem::path& folder);
// The chosen encoder and decoder files and "tokenizer.json" all exist.
bool model_files_present(const std::filesystem::path& folder);
// The model a folder holds, by its config.json, for the log: "MADLAD-400 3B" for MADLAD-400's
// vocabulary, else "T5" (feed-forward "relu") or "FLAN-T5" (gated GELU) with its size by its
// width ("small", "base", "large"); "On-device translator" when the file does not tell.
std::string folder_model_name(const std::filesystem::path& folder);

// A session on the CPU (or DirectML when `use_cpu` is false), graph optimisation
// level 3, `num_threads` intra-op threads. `name` ("encoder", "decoder",
// "decoder_with_past") goes into the ModelLoadFailed texts.
std::expected<std::unique_ptr<inference::Session>, InferenceError> session_for(bool use_cpu, unsigned num_threads,
                                                                               const std::filesystem::path& path,
                                                                               std::string_view name);

// The decoding values and input framing of `folder` (its config.json, when
// there is one; `tokenizer` tells a T5 folder with language tags from one
// without). A config.json that is not a JSON object, or whose values have the
// wrong type or range, is a ModelLoadFailed naming the value.
std::expected<ModelSpec, InferenceError> read_model_spec(const std::filesystem::path& folder,
                                                         const asr::tokenizer::Tokenizer& tokenizer);

// Loads the translator's model folder and stores the engine in its slot (the
// previous engine is dropped). On failure the slot is left as it was.
boost::asio::awaitable<std::expected<void, InferenceError>> load(const EncoderDecoderTranslator& translator);

// ---- text

// Every maximal run of white space becomes one ASCII space; runs at both ends go.
std::string normalize_whitespace(std::string_view text);
// "<2{tag}> " + the normalised text; the tag is "zh" for any Chinese target,
// else the target as given.
std::string build_input(std::string_view text, std::string_view target);

// The model input of `text` for the pair: build_input() when the model is
// framed by language tags and has the target's tag token; the pair's task
// prefix + the normalised text for a task-prefix model. None when the model
// has no framing for the pair.
std::optional<std::string> model_input(const EncoderDecoderEngine& engine, std::string_view text, std::string_view source,
                                       std::string_view target);

// ---- encoder

std::expected<EncoderOutput, InferenceError> encode(const EncoderDecoderEngine& engine, std::span<const std::int64_t> ids,
                                                    std::span<const std::int64_t> mask);
std::expected<EncoderOutput, InferenceError> encode_batch(const EncoderDecoderEngine& engine,
                                                          const std::vector<std::vector<std::int64_t>>& ids,
                                                          const std::vector<std::vector<std::int64_t>>& masks);

// ---- decoding (greedy)

// The copies of one phrase a decoding of `input_ids` may give: the most copies of any phrase of the
// ids themselves by the same rule, and at least kPhraseCopies.
std::size_t phrase_copies(std::span<const std::int64_t> input_ids);
// The tokens that, after `tokens`, would begin copy `copies` + 1 of a phrase by the rule of
// core/text/repeated_phrase.h (kFewestSpacedTokens for copies with tokens between), into `banned`.
void tokens_past_copies(std::span<const std::int64_t> tokens, std::size_t copies, std::vector<std::int64_t>& banned);
// Where a greedy decoding stops when `t` follows `tokens`: the phrase `t` would begin one copy too
// many of (text::copy_too_many(), in a row first, shortest first) and how many tokens stay; none
// when `t` begins no copy too many.
std::optional<text::CopyTooMany> copy_too_many(std::span<const std::int64_t> tokens, std::size_t copies,
                                               std::int64_t t);

// The greedy choice over the last V values of a logits tensor (V its last
// dimension): the largest, the later index on ties and on any NaN; EOS_TOKEN when V is 0.
// The decodings below answer the engine's own end token when V is 0.
std::int64_t pick_token(std::span<const float> logits, std::int64_t vocab);
std::int64_t pick_token_f16(std::span<const std::uint16_t> logits, std::int64_t vocab);

// Every decoding below gives at most `copies` copies of one phrase (in a row or with a token or two
// between, by the rule of core/text/repeated_phrase.h): a greedy one stops at a copy too many and
// keeps the phrase once (the tokens up to the end of its first copy), a beam search follows no beam
// into one.
//
// `mean_log_probability`, when given, receives the mean natural log-probability of the tokens the
// decoding chose (the end token among them when it came; NaN for none): how sure the decoder was.
//
// One text; the first step on the decoder, later ones on the decoder with past. `repeated`, when
// given, tells whether the decoding stopped on a repetition (the tokens before it are returned).
std::expected<std::vector<std::int64_t>, InferenceError> decode_with_past(const EncoderDecoderEngine& engine,
                                                                          std::uint64_t max_decode_length,
                                                                          const EncoderOutput& encoder_output,
                                                                          std::span<const std::int64_t> mask,
                                                                          bool* repeated = nullptr,
                                                                          std::size_t copies = kPhraseCopies,
                                                                          double* mean_log_probability = nullptr);
// One text by beam search over `beams` beams (the decoder with past needed): the finished
// translation of the best mean log-probability per token (those still going at the length limit
// count as finished); a beam that would begin a copy too many is not followed, nor one whose first
// token is one of `not_first`. `ended`, when given, tells whether
// that translation ended with the end token.
std::expected<std::vector<std::int64_t>, InferenceError> decode_beams(const EncoderDecoderEngine& engine,
                                                                      std::uint64_t max_decode_length,
                                                                      const EncoderOutput& encoder_output,
                                                                      std::span<const std::int64_t> mask,
                                                                      std::size_t beams, bool* ended = nullptr,
                                                                      std::span<const std::int64_t> not_first = {},
                                                                      std::size_t copies = kPhraseCopies,
                                                                      double* mean_log_probability = nullptr);
// One text; every step runs the decoder on the whole sequence.
std::expected<std::vector<std::int64_t>, InferenceError> decode_without_past(const EncoderDecoderEngine& engine,
                                                                             std::uint64_t max_decode_length,
                                                                             const EncoderOutput& encoder_output,
                                                                             std::span<const std::int64_t> mask,
                                                                             std::size_t copies = kPhraseCopies,
                                                                             double* mean_log_probability = nullptr);
// Several texts, one decoder run per step for the whole batch; the results in input order. Text i
// gives at most copies[i] copies in a row of a phrase (kPhraseCopies where `copies` has no entry).
std::expected<std::vector<std::vector<std::int64_t>>, InferenceError> decode_batch(
    std::uint64_t max_decode_length, const EncoderDecoderEngine& engine, const EncoderOutput& encoder_output,
    const std::vector<std::vector<std::int64_t>>& masks, std::span<const std::size_t> copies = {});

}  // namespace encdec
}  // namespace kavrel::mt
