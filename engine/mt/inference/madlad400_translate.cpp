// Single-text translation on the on-device translator.
#include <chrono>

#include "core/lang/language_codes.h"
#include "core/log/redacted.h"
#include "core/text/white_space.h"
#include "engine/mt/inference/madlad400.h"
#include "engine/mt/inference/madlad400_log.h"

namespace kavrel::mt {

namespace {

// Whole milliseconds, truncated: 1.9 ms gives 1. A count that is not positive gives 0, so the cast
// to unsigned never sees a negative value.
std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  return d.count() <= 0 ? 0
                        : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// "<2{tag}>" of build_input, for the vocabulary check.
std::string tag_token(std::string_view target) {
  // Must pick the tag just as build_input does, since the check is only useful when it looks up
  // the token the input will start with.
  return "<2" + std::string(lang::script_of_code(target) ? std::string_view("zh") : target) + ">";
}

}  // namespace

boost::asio::awaitable<std::expected<TranslationOutput, InferenceError>> Madlad400Translator::translate(
    std::string text, std::string source, std::string target) const {
  const auto start = std::chrono::steady_clock::now();
  // `model` refers into what this slot holds, so the slot has to live until the last inference
  // step is done.
  auto slot = co_await engine->read();
  if (!slot->has_value()) co_return std::unexpected(InferenceError::model_not_loaded());
  const Madlad400Engine& model = **slot;

  // Measured on the raw bytes, before the text is scanned at all. A text of exactly kMaxInputBytes
  // passes.
  if (text.size() > madlad::kMaxInputBytes) {
    co_return std::unexpected(InferenceError::tokenization_failed(
        fmt::format("Tokenization failed: text of {} bytes is over the limit of {} bytes", text.size(),
                    madlad::kMaxInputBytes)));
  }
  // Comes before the tag check, so a blank text succeeds with an empty translation whatever the
  // target, and the totals in stats stay as they were.
  if (text::is_blank(text)) {
    co_return TranslationOutput{{}, std::move(source), std::move(target), ms_since(start), 0, 0};
  }
  // The model writes only languages it has a tag token for; any other tag would
  // be cut into pieces and give no translation into that language.
  if (!model.tokenizer.token_to_id(tag_token(target))) {
    co_return std::unexpected(InferenceError::unsupported_language(target));
  }

  // For the target "zh" and the text "  good   game " the input is "<2zh> good game".
  const std::string input = madlad::build_input(text, target);
  auto encoding = model.tokenizer.encode_with_special_tokens(input);
  if (!encoding) {
    co_return std::unexpected(InferenceError::tokenization_failed("Tokenization failed: " + encoding.error()));
  }
  const std::uint64_t input_tokens = encoding->ids.size();
  auto hidden = madlad::encode(model, encoding->ids, encoding->attention_mask);
  if (!hidden) co_return std::unexpected(hidden.error());
  auto generated = model.decoder_with_past
                       ? madlad::decode_with_past(model, max_decode_length, *hidden, encoding->attention_mask)
                       : madlad::decode_without_past(model, max_decode_length, *hidden, encoding->attention_mask);
  if (!generated) co_return std::unexpected(generated.error());
  // Counted before decoding skips the special tokens, so it can be higher than the number of
  // tokens seen in the text.
  const std::uint64_t output_tokens = generated->size();
  auto translation = model.tokenizer.decode(*generated, /*skip_special=*/true);
  if (!translation) {
    co_return std::unexpected(InferenceError::decoding_failed("Decoding failed: " + translation.error()));
  }
  // Taken before the wait for stats, which is therefore not counted; the wait for the engine at
  // the top is.
  const std::uint64_t time_ms = ms_since(start);
  {
    // The inner block gives up the write access before the logging. Failures have returned by now,
    // so the totals cover completed translations only.
    auto totals = co_await stats->write();
    totals->translations += 1;
    totals->input_tokens += input_tokens;
    totals->output_tokens += output_tokens;
    totals->total_ms += time_ms;
  }
  // Lengths only: the source and its translation are the user's text.
  KLOG_INFO(MADLAD_TAG "Translation complete: {} -> {} ({}ms, {} -> {} tokens)", log::Redacted(text),
            log::Redacted(*translation), time_ms, input_tokens, output_tokens);
  co_return TranslationOutput{std::move(*translation), std::move(source), std::move(target),
                              time_ms, input_tokens, output_tokens};
}

}  // namespace kavrel::mt
