// Translation on the on-device translator: one text, a long text cut into
// segments, and several texts in one batch.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <numeric>

#include "core/log/redacted.h"
#include "core/text/repeated_phrase.h"
#include "core/text/sentences.h"
#include "core/text/sureness.h"
#include "core/text/white_space.h"
#include "engine/mt/inference/encoder_decoder.h"
#include "engine/mt/inference/encoder_decoder_log.h"
#include "engine/mt/inference/text_segments.h"

namespace kavrel::mt {

namespace {

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  return d.count() <= 0 ? 0
                        : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The refusal of a text over the input cap, counted in UTF-8 bytes as given.
std::optional<InferenceError> over_cap(std::string_view text) {
  if (text.size() <= encdec::kMaxInputBytes) return std::nullopt;
  return InferenceError::tokenization_failed(fmt::format(
      "Tokenization failed: text of {} bytes is over the limit of {} bytes", text.size(), encdec::kMaxInputBytes));
}

// A language-tag model names the target it has no tag for; a task-prefix model names the pair.
InferenceError unsupported(const EncoderDecoderEngine& model, std::string_view source, std::string_view target) {
  if (!model.spec.task_prefixes) return InferenceError::unsupported_language(std::string(target));
  return InferenceError::unsupported_language(fmt::format("{} -> {}", source, target));
}

// Whether a translation says nothing: no letter or digit in it (white space and punctuation
// alone). Any byte outside ASCII counts as part of a letter.
bool says_nothing(std::string_view translation) {
  return std::ranges::none_of(translation, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || std::isalnum(u) != 0;
  });
}

// Whether the model's vocabulary holds a piece of `text` besides the word mark: for a text of
// letters it lacks (only unknown tokens), beams would make a sentence up.
bool knows_a_piece(const EncoderDecoderEngine& model, std::string_view text) {
  auto encoding = model.tokenizer.encode_with_special_tokens(encdec::normalize_whitespace(text));
  if (!encoding) return false;
  const std::optional<std::int64_t> mark = model.tokenizer.token_to_id("\u2581");
  return std::ranges::any_of(encoding->ids, [&](std::int64_t id) {
    return id != model.tokenizer.unk_id() && id != model.spec.eos_token && (!mark || id != *mark);
  });
}

}  // namespace

boost::asio::awaitable<std::expected<TranslationOutput, InferenceError>> EncoderDecoderTranslator::translate(
    std::string text, std::string source, std::string target) const {
  const auto start = std::chrono::steady_clock::now();
  auto slot = co_await engine->read();
  if (!slot->has_value()) co_return std::unexpected(InferenceError::model_not_loaded());
  const EncoderDecoderEngine& model = **slot;

  if (auto refused = over_cap(text)) co_return std::unexpected(std::move(*refused));
  if (text::is_blank(text)) {
    co_return TranslationOutput{{}, std::move(source), std::move(target), ms_since(start), 0, 0};
  }
  const std::optional<std::string> input = encdec::model_input(model, text, source, target);
  if (!input) co_return std::unexpected(unsupported(model, source, target));
  auto encoding = model.tokenizer.encode_with_special_tokens(*input);
  if (!encoding) {
    co_return std::unexpected(InferenceError::tokenization_failed("Tokenization failed: " + encoding.error()));
  }
  const std::uint64_t input_tokens = encoding->ids.size();
  auto hidden = encdec::encode(model, encoding->ids, encoding->attention_mask);
  if (!hidden) co_return std::unexpected(hidden.error());
  bool repeated = false;
  // The second decoding said a phrase over and over (and was not taken).
  bool beams_repeated = false;
  // A translation repeats a phrase no more often in a row than its model input does (twice at least).
  const std::size_t copies = encdec::phrase_copies(encoding->ids);
  const bool beams = model.decoder_with_past && num_beams > 1 &&
                     (beams_up_to_input_tokens == 0 || input_tokens <= beams_up_to_input_tokens);
  // The decoder's mean log-probability of the tokens of the translation taken.
  double mean_log_probability = std::nan("");
  auto generated =
      beams ? encdec::decode_beams(model, max_decode_length, *hidden, encoding->attention_mask, num_beams, nullptr, {},
                                   copies, &mean_log_probability)
      : model.decoder_with_past
          ? encdec::decode_with_past(model, max_decode_length, *hidden, encoding->attention_mask, &repeated, copies,
                                     &mean_log_probability)
          : encdec::decode_without_past(model, max_decode_length, *hidden, encoding->attention_mask, copies,
                                        &mean_log_probability);
  if (!generated) co_return std::unexpected(generated.error());
  auto translation = model.tokenizer.decode(*generated, /*skip_special=*/true);
  if (!translation) {
    co_return std::unexpected(InferenceError::decoding_failed("Decoding failed: " + translation.error()));
  }
  // A T5-family model's greedy decoding that gave nothing (at once, or nothing but dots and
  // spaces before it repeated itself) or that ran into a repetition is decoded again with beams,
  // for a translation that ends as translations do; where the beams end no better, what came
  // before the repetition stays as the translation. A decoding that gives nothing starts with the
  // end, the unknown token or the bare word mark (FLAN-T5 large, also in its own library, answers
  // "Gegner hinter dir!" with the word mark and the unknown token over and over): the beams start
  // with a word.
  if (model.decoder_with_past && model.spec.task_prefixes && !beams && fallback_beams > 0 &&
      (repeated || says_nothing(*translation)) && knows_a_piece(model, text)) {
    const std::uint64_t most =
        std::min(max_decode_length, encdec::kFallbackTokensPerInput * input_tokens + encdec::kFallbackExtraTokens);
    bool ended = false;
    double searched_log_probability = std::nan("");
    std::vector<std::int64_t> not_first{model.spec.eos_token};
    if (model.tokenizer.unk_id() >= 0) not_first.push_back(model.tokenizer.unk_id());
    if (const auto mark = model.tokenizer.token_to_id("\u2581")) not_first.push_back(*mark);
    auto searched = encdec::decode_beams(model, most, *hidden, encoding->attention_mask, fallback_beams, &ended,
                                         not_first, copies, &searched_log_probability);
    if (!searched) co_return std::unexpected(searched.error());
    auto again = model.tokenizer.decode(*searched, /*skip_special=*/true);
    if (!again) co_return std::unexpected(InferenceError::decoding_failed("Decoding failed: " + again.error()));
    beams_repeated = text::repeats_more_than_source(text, *again);
    const bool taken = ended && !says_nothing(*again) && !beams_repeated;
    KLOG_INFO(ENCDEC_TAG "Greedy decoding {}; decoded again with {} beams: {} tokens{}",
              repeated ? "ran into a repetition" : "gave nothing", fallback_beams, searched->size(),
              taken ? "" : ", not taken");
    if (taken) {
      *generated = std::move(*searched);
      *translation = std::move(*again);
      mean_log_probability = searched_log_probability;
    }
  }
  // What still says a phrase over and over where the text does not (the beams can alternate
  // marks between the copies), or nothing where the beams said one over and over, is no
  // translation.
  if (text::repeats_more_than_source(text, *translation) || (beams_repeated && says_nothing(*translation))) {
    KLOG_WARN(ENCDEC_TAG "Translation refused: a phrase {} times in a row, the text at most {} ({} tokens)",
              text::most_repeats_in_a_row(*translation), text::most_repeats_in_a_row(text), generated->size());
    co_return std::unexpected(InferenceError::decoding_failed(std::string(text::kRepeatedItselfText)));
  }
  const std::uint64_t output_tokens = generated->size();
  const float confidence = text::translation_confidence(
      text, *translation,
      std::isnan(mean_log_probability) ? std::nullopt : std::optional<double>(mean_log_probability));
  const std::uint64_t time_ms = ms_since(start);
  {
    auto totals = co_await stats->write();
    totals->translations += 1;
    totals->input_tokens += input_tokens;
    totals->output_tokens += output_tokens;
    totals->total_ms += time_ms;
  }
  // Lengths only: the source and its translation are the user's text.
  KLOG_INFO(ENCDEC_TAG "Translation complete: {} -> {} ({}ms, {} -> {} tokens, confidence {:.2f})",
            log::Redacted(text), log::Redacted(*translation), time_ms, input_tokens, output_tokens, confidence);
  co_return TranslationOutput{std::move(*translation), std::move(source), std::move(target),
                              time_ms, input_tokens, output_tokens, confidence};
}

boost::asio::awaitable<std::expected<TranslationOutput, InferenceError>> EncoderDecoderTranslator::translate_long(
    std::string text, std::string source, std::string target) const {
  const auto start = std::chrono::steady_clock::now();
  // The cap holds for the whole text: a long one would otherwise become one
  // batch of any size.
  if (auto refused = over_cap(text)) co_return std::unexpected(std::move(*refused));
  std::string normalized = encdec::normalize_whitespace(text);
  if (normalized.size() <= encdec::kLongTextLimit) {
    auto one = co_await translate(std::move(normalized), std::move(source), std::move(target));
    co_return one;
  }
  std::vector<std::string> segments = encdec::split_long_text(normalized, encdec::kLongTextLimit);
  const std::size_t count = segments.size();
  // The message says chars; the figure is the normalised text's byte length.
  KLOG_INFO(ENCDEC_TAG "Long sentence ({} chars) split into {} segments for batch translation", normalized.size(),
            count);
  auto outputs = co_await translate_batch(std::move(segments), source, target);
  if (!outputs) co_return std::unexpected(std::move(outputs.error()));

  TranslationOutput joined;
  for (std::size_t i = 0; i < outputs->size(); ++i) {
    const TranslationOutput& out = (*outputs)[i];
    if (i > 0) joined.translation.push_back(' ');
    joined.translation += out.translation;
    joined.input_tokens += out.input_tokens;
    joined.output_tokens += out.output_tokens;
    joined.confidence = std::min(joined.confidence, out.confidence);
  }
  joined.source_lang = std::move(source);
  joined.target_lang = std::move(target);
  joined.time_ms = ms_since(start);
  KLOG_INFO(ENCDEC_TAG "Long sentence translation complete: {} segments, {} input tokens, {} output tokens in {}ms",
            count, joined.input_tokens, joined.output_tokens, joined.time_ms);
  co_return joined;
}

boost::asio::awaitable<std::expected<TranslationOutput, InferenceError>> EncoderDecoderTranslator::translate_text(
    std::string text, std::string source, std::string target, InputCap cap) const {
  const auto start = std::chrono::steady_clock::now();
  if (cap == InputCap::whole_text) {
    if (auto refused = over_cap(text)) co_return std::unexpected(std::move(*refused));
  }
  bool by_sentence = false;
  {
    auto slot = co_await engine->read();
    if (!slot->has_value()) co_return std::unexpected(InferenceError::model_not_loaded());
    by_sentence = (**slot).spec.task_prefixes;
  }
  if (!by_sentence) {
    if (text.size() <= encdec::kLongTextLimit) {
      auto one = co_await translate(std::move(text), std::move(source), std::move(target));
      co_return one;
    }
    auto long_one = co_await translate_long(std::move(text), std::move(source), std::move(target));
    co_return long_one;
  }
  const std::string normalized = encdec::normalize_whitespace(text);
  std::vector<std::string> pieces;
  for (std::string_view sentence : text::split_sentences(normalized)) {
    if (auto refused = over_cap(sentence)) co_return std::unexpected(std::move(*refused));
    if (sentence.size() <= encdec::kLongTextLimit) {
      pieces.emplace_back(sentence);
    } else {
      for (std::string& part : encdec::split_long_text(sentence, encdec::kLongTextLimit)) pieces.push_back(std::move(part));
    }
  }
  if (pieces.size() <= 1) {
    std::string only;
    if (!pieces.empty()) only = std::move(pieces.front());
    auto one = co_await translate(std::move(only), std::move(source), std::move(target));
    co_return one;
  }
  TranslationOutput joined;
  for (std::string& piece : pieces) {
    auto out = co_await translate(std::move(piece), source, target);
    if (!out) co_return std::unexpected(std::move(out.error()));
    if (out->translation.empty()) continue;
    if (!joined.translation.empty()) joined.translation.push_back(' ');
    joined.translation += out->translation;
    joined.input_tokens += out->input_tokens;
    joined.output_tokens += out->output_tokens;
    joined.confidence = std::min(joined.confidence, out->confidence);
  }
  joined.source_lang = std::move(source);
  joined.target_lang = std::move(target);
  joined.time_ms = ms_since(start);
  KLOG_INFO(ENCDEC_TAG "Translated {} sentences one by one: {} input tokens, {} output tokens in {}ms", pieces.size(),
            joined.input_tokens, joined.output_tokens, joined.time_ms);
  co_return joined;
}

boost::asio::awaitable<std::expected<std::vector<TranslationOutput>, InferenceError>>
EncoderDecoderTranslator::translate_batch(std::vector<std::string> texts, std::string source, std::string target) const {
  using Outputs = std::vector<TranslationOutput>;
  if (texts.empty()) co_return Outputs{};
  const auto start = std::chrono::steady_clock::now();
  if (texts.size() == 1) {
    auto one = co_await translate(std::move(texts.front()), std::move(source), std::move(target));
    if (!one) co_return std::unexpected(std::move(one.error()));
    co_return Outputs{std::move(*one)};
  }
  const std::size_t n = texts.size();
  KLOG_INFO(ENCDEC_TAG "Batch translating {} texts ({} -> {}) using GPU batching", n, source, target);

  // Alone on the engine for the whole batch; released on every return.
  auto slot = co_await engine->write();
  if (!slot->has_value()) co_return std::unexpected(InferenceError::model_not_loaded());
  const EncoderDecoderEngine& model = **slot;
  // The same refusals as one text gets: over the cap, or a pair the model has no framing for.
  for (const auto& text : texts) {
    if (auto refused = over_cap(text)) co_return std::unexpected(std::move(*refused));
  }
  std::vector<std::vector<std::int64_t>> ids;
  std::vector<std::vector<std::int64_t>> masks;
  std::vector<std::size_t> copies;
  ids.reserve(n);
  masks.reserve(n);
  copies.reserve(n);
  for (const auto& text : texts) {
    // The framing depends on the pair alone: the first text answers for all.
    const std::optional<std::string> input = encdec::model_input(model, text, source, target);
    if (!input) co_return std::unexpected(unsupported(model, source, target));
    auto encoding = model.tokenizer.encode_with_special_tokens(*input);
    if (!encoding) {
      co_return std::unexpected(InferenceError::tokenization_failed("Failed to tokenize batch text: " + encoding.error()));
    }
    copies.push_back(encdec::phrase_copies(encoding->ids));
    ids.push_back(std::move(encoding->ids));
    masks.push_back(std::move(encoding->attention_mask));
  }
  auto hidden = encdec::encode_batch(model, ids, masks);
  if (!hidden) co_return std::unexpected(std::move(hidden.error()));
  auto generated = encdec::decode_batch(max_decode_length, model, *hidden, masks, copies);
  if (!generated) co_return std::unexpected(std::move(generated.error()));

  Outputs outputs;
  outputs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto translation = model.tokenizer.decode((*generated)[i], /*skip_special=*/true);
    if (!translation) {
      co_return std::unexpected(
          InferenceError::tokenization_failed("Failed to decode batch output: " + translation.error()));
    }
    // The batch's decoding measures no log-probability: the two texts alone say how sure it is.
    const float confidence = text::translation_confidence(texts[i], *translation, std::nullopt);
    outputs.push_back(TranslationOutput{std::move(*translation), source, target, ms_since(start) / n, ids[i].size(),
                                        (*generated)[i].size(), confidence});
  }
  const std::uint64_t total = ms_since(start);
  const std::uint64_t in = std::accumulate(outputs.begin(), outputs.end(), std::uint64_t{0},
                                           [](std::uint64_t s, const TranslationOutput& o) { return s + o.input_tokens; });
  const std::uint64_t out = std::accumulate(
      outputs.begin(), outputs.end(), std::uint64_t{0},
      [](std::uint64_t s, const TranslationOutput& o) { return s + o.output_tokens; });
  {
    auto totals = co_await stats->write();
    totals->translations += n;
    totals->input_tokens += in;
    totals->output_tokens += out;
    totals->total_ms += total;
  }
  KLOG_INFO(ENCDEC_TAG "Batch translation complete: {} texts in {}ms ({}ms/text avg, {} input tokens, {} output tokens)",
            n, total, total / n, in, out);
  co_return outputs;
}

}  // namespace kavrel::mt
