// Words and shared n-grams of the local recognition.

#include "engine/asr/qwen/qwen_text.h"

#include <gtest/gtest.h>

namespace kavrel::asr::qwen {
namespace {

// Text is cut into words at punctuation, blanks and invalid bytes, with letters, digits and signs
// such as ½ or ² kept, and n-grams are intersected as whole sequences.
TEST(QwenText, Words) {
  const struct {
    const char* text;
    std::vector<std::string> words;
  } cases[] = {
      {"ab, cd-1ef", {"ab", "cd", "1ef"}},
      {"  ...  ", {}},
      {"Ünïcode ½ x²y 東京タワー!", {"Ünïcode", "½", "x²y", "東京タワー"}},
      {"a\xff" "b", {"a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(words(c.text), c.words) << c.text;
}

TEST(QwenText, SharedNgramsKeepTheFirstSetsOrder) {
  const std::set<Ngram> a = {{"a", "b"}, {"b", "c"}, {"c"}, {"x", "y"}};
  const std::set<Ngram> b = {{"x", "y"}, {"a", "b"}, {"c", "d"}, {"b"}};
  // {"c"} does not match {"c", "d"}, since a shared part is not enough.
  EXPECT_EQ(shared_ngrams(a, b), (std::vector<Ngram>{{"a", "b"}, {"x", "y"}}));
  EXPECT_TRUE(shared_ngrams(a, {}).empty());
}

}  // namespace
}  // namespace kavrel::asr::qwen
