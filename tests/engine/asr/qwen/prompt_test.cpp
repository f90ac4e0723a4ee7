// The decoder's language lines, the steering among candidate token sequences, and the transcript
// inside the decoder's raw answer.

#include "engine/asr/qwen/prompt.h"

#include <gtest/gtest.h>

#include "engine/asr/qwen/qwen_text.h"

namespace kavrel::asr::qwen {
namespace {

using Strings = std::vector<std::string>;

TEST(QwenPrompt, LanguagePrefixes) {
  EXPECT_EQ(prompt::language_prefixes({"English", " English ", "", "None"}),
            (Strings{"language None", "language English"}));
  EXPECT_EQ(prompt::language_prefixes({}), Strings{"language None"});
  EXPECT_EQ(prompt::language_prefixes({"Japanese", "\xe3\x80\x80" "Chinese\t"}),
            (Strings{"language None", "language Japanese", "language Chinese"}));
}

TEST(QwenPrompt, SteeringAmongCandidates) {
  EXPECT_FALSE(prompt::live_candidates({{}, {}}));
  EXPECT_FALSE(prompt::live_candidates({}));

  auto set = prompt::live_candidates({{5, 7}, {5, 9}, {}});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->sequences.size(), 2u);
  EXPECT_EQ(prompt::next_token_choices(*set), (std::vector<std::int32_t>{5}));
  EXPECT_TRUE(set->choose(5));
  EXPECT_EQ(set->position, 1u);
  EXPECT_EQ(prompt::next_token_choices(*set), (std::vector<std::int32_t>{7, 9}));
  EXPECT_FALSE(set->choose(9));  // the kept sequence has no token at position 2
  EXPECT_EQ(set->sequences, (std::vector<prompt::TokenSequence>{{5, 9}}));

  // A shorter sequence ends steering as soon as it is kept and exhausted.
  auto mixed = prompt::live_candidates({{3}, {3, 4}, {8, 1}});
  ASSERT_TRUE(mixed);
  EXPECT_EQ(prompt::next_token_choices(*mixed), (std::vector<std::int32_t>{3, 8}));
  EXPECT_FALSE(mixed->choose(3));
}

TEST(QwenTranscript, ParseAsrOutput) {
  const struct {
    const char* raw;
    const char* transcript;
  } cases[] = {
      {"language English<asr_text>hello<|im_end|>", "hello"},
      {"hello", "hello"},
      {"language None<asr_text>", ""},
      {"a<asr_text>b<asr_text>c", "b<asr_text>c"},
      {"x <|foo|> y", "x  y"},
      {"x <|foo", "x"},
      {"x<|>y", "xy"},
      {"language English<asr_text> good game <|endoftext|>junk<|im_end|>", "good game"},
      {"<asr_text>one<|audio_end|>two", "one"},
      {"<asr_text>\xe3\x80\x80wide blank\xe3\x80\x80", "wide blank"},
      {"<|a|><|b|>", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::parse_asr_output(c.raw), c.transcript) << c.raw;
}

TEST(QwenTranscript, BiasingEchoAndMention) {
  const struct {
    const char* transcript;
    const char* terms;
    bool echo;
  } echoes[] = {
      {"a b c", "a, b, c", false},
      {"alpha beta gamma delta", "alpha, beta, gamma, delta", true},
      {"alpha beta x delta gamma", "alpha, beta, gamma, delta", false},
      {"Alpha beta gamma delta", "alpha, beta, gamma, delta", false},
      // The run restarts after a missing term and four later terms still make an echo.
      {"b c d e f", "a, x, b, c, d, e", true},
      // Each term must follow the end of the one before.
      {"aa", "a, a, a, a", false},
      {"aaaa", "a,,a, a ,a", true},
  };
  for (const auto& c : echoes) EXPECT_EQ(text::echoes_biasing_terms(c.transcript, c.terms), c.echo) << c.transcript;

  const struct {
    const char* transcript;
    const char* terms;
    bool mention;
  } mentions[] = {
      {"the DRAGON flies", " Dragon ,,", true},
      {"drag on", " Dragon ,,", false},
      {"anything", "", false},
      {"ÉCLAIR time", "éclair", true},
      {"grüße", "GRÜSSE", false},
  };
  for (const auto& c : mentions) EXPECT_EQ(text::mentions_any_term(c.transcript, c.terms), c.mention) << c.transcript;
}

}  // namespace
}  // namespace kavrel::asr::qwen
