// The prior-context prompt: the context cut from the front to the token budget.

#include "engine/asr/qwen/context.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/asr/tokenizer/tokenizer.h"

namespace kavrel::asr::qwen::vulkan_backend {
namespace {

// One token per letter-word and per CJK character; the chat markers are added tokens.
tokenizer::Tokenizer letters() {
  std::string vocab = "{";
  int id = 0;
  for (char c = 'a'; c <= 'z'; ++c) {
    vocab += (id ? ", \"" : "\"") + std::string(1, c) + "\": " + std::to_string(id);
    ++id;
  }
  for (const char* cjk : {"\xE4\xBD\xA0", "\xE5\xA5\xBD"}) vocab += ", \"" + std::string(cjk) + "\": " + std::to_string(id++);
  vocab += ", \"<unk>\": " + std::to_string(id++) + "}";
  const std::string json = R"({"added_tokens": [{"id": 100, "content": "<|im_start|>"}, {"id": 101, "content": "<|im_end|>"}],
      "pre_tokenizer": {"type": "WhitespaceSplit"},
      "model": {"type": "BPE", "unk_token": "<unk>", "vocab": )" + vocab + R"(, "merges": []}})";
  auto tok = tokenizer::Tokenizer::from_json(json);
  EXPECT_TRUE(tok.has_value()) << tok.error();
  return std::move(*tok);
}

std::size_t tokens_of(const tokenizer::Tokenizer& tok, const std::string& text) { return tok.encode(text)->size(); }

TEST(ContextPrompt, FortyWordsAreCutAWordAtATimeFromTheFront) {
  const auto tok = letters();
  std::string context;
  for (int i = 0; i < 40; ++i) context += std::string(i ? " " : "") + static_cast<char>('a' + i % 26);
  auto prompt = build_context_prompt(tok, context, "");
  ASSERT_TRUE(prompt.has_value());
  EXPECT_EQ(tokens_of(tok, prompt->context), 32u);
  EXPECT_TRUE(context.ends_with(prompt->context));
  EXPECT_EQ(prompt->context.front(), 'i') << "the first eight words went";
  // System text = the context alone; the prefix frames it with the chat markers.
  EXPECT_EQ(prompt->tokens.front(), 100);
  EXPECT_EQ(prompt->tokens.size(), 1 + 6 + 32 + 1 + 1 + 4) << "<|im_start|> system ctx <|im_end|> <|im_start|> user";
}

TEST(ContextPrompt, NoSpaceScriptIsCutACharacterAtATime) {
  const auto tok = letters();
  std::string context;
  for (int i = 0; i < 20; ++i) context += "\xE4\xBD\xA0\xE5\xA5\xBD";  // 40 characters, one token each
  context += " tail";
  auto prompt = build_context_prompt(tok, context, "zed");
  ASSERT_TRUE(prompt.has_value());
  EXPECT_EQ(tokens_of(tok, prompt->context), 32u);
  EXPECT_TRUE(prompt->context.ends_with(" tail"));
  // The biasing text comes first, then a line feed, then the context.
  EXPECT_EQ(prompt->tokens.size(), 1 + 6 + 3 + 32 + 1 + 1 + 4);
}

TEST(ContextPrompt, ShortOrUntokenisableContexts) {
  const auto tok = letters();
  auto short_one = build_context_prompt(tok, "  a b c", "");
  ASSERT_TRUE(short_one.has_value());
  EXPECT_EQ(short_one->context, "  a b c") << "within the budget the text stays as given";
  EXPECT_FALSE(build_context_prompt(tok, std::string("a \xFF b"), "").has_value()) << "invalid UTF-8 drops the context";
}

}  // namespace
}  // namespace kavrel::asr::qwen::vulkan_backend
