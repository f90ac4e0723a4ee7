/*
 * Turns the preceding text into the token prefix of a decode. The text is encoded whole, cut once
 * at the front and encoded again until it fits, and the surviving part is then encoded together
 * with the chat markers. The limit covers the context alone; biasing text and markers come on top
 * of it.
 */
#include "engine/asr/qwen/context.h"

#include "core/text/utf8.h"
#include "core/text/white_space.h"
#include "engine/asr/text/chars.h"
#include "engine/asr/tokenizer/tokenizer.h"

namespace kavrel::asr::qwen::vulkan_backend {
namespace {

std::optional<std::size_t> token_count(const tokenizer::Tokenizer& tok, std::string_view text) {
  auto ids = tok.encode(text);
  if (!ids) return std::nullopt;
  return ids->size();
}

std::string_view trim_front(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto ch = kavrel::text::decode_utf8_at(text, at);
    if (!ch || !kavrel::text::is_white_space(ch->code_point)) break;
    at += ch->length;
  }
  return text.substr(at);
}

// One step of shortening from the front.
std::string_view cut_front(std::string_view text) {
  auto first = kavrel::text::decode_utf8_at(text, 0);
  const std::size_t first_len = first ? first->length : 1;
  // "hello big world" becomes "big world", while text starting in a no-space script loses one
  // character. A single word without white space after it also falls through to losing its first
  // character. An undecodable byte counts as length 1, so each cut of non-empty text removes
  // something.
  if (first && !asr::text::is_no_space_script(first->code_point)) {
    for (std::size_t at = 0; at < text.size();) {
      auto ch = kavrel::text::decode_utf8_at(text, at);
      const std::size_t len = ch ? ch->length : 1;
      if (ch && kavrel::text::is_white_space(ch->code_point)) return trim_front(text.substr(at));
      at += len;
    }
  }
  return trim_front(text.substr(first_len));
}

}  // namespace

std::optional<ContextPrompt> build_context_prompt(const tokenizer::Tokenizer& tok, std::string_view context,
                                                  std::string_view biasing_text) {
  std::string_view kept = context;
  for (;;) {
    auto count = token_count(tok, kept);
    if (!count) return std::nullopt;
    // The empty test ends the loop even if an empty text encoded above the limit, and keeps
    // cut_front from being called on empty text.
    if (*count <= kContextTokenLimit || kept.empty()) break;
    kept = cut_front(kept);
  }
  ContextPrompt prompt;
  prompt.context = std::string(kept);
  std::string system = biasing_text.empty() ? prompt.context : std::string(biasing_text) + "\n" + prompt.context;
  auto ids = tok.encode("<|im_start|>system\n" + system + "<|im_end|>\n<|im_start|>user\n");
  if (!ids) return std::nullopt;
  prompt.tokens.reserve(ids->size());
  for (const auto& token : *ids) prompt.tokens.push_back(static_cast<std::int32_t>(token.id));
  return prompt;
}

}  // namespace kavrel::asr::qwen::vulkan_backend
