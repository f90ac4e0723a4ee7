// Tokenizer files are untrusted input: a pattern that backtracks without end and a file of any size
// each end with their error instead of holding or ending the process.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/asr/tokenizer/tokenizer.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::asr::tokenizer {
namespace {

std::string with_split(std::string_view regex) {
  return R"({"pre_tokenizer": {"type": "Split", "behavior": "Isolated", "pattern": {"Regex": ")" + std::string(regex) +
         R"("}}, "model": {"type": "Unigram", "unk_id": 0, "vocab": [["<unk>", 0.0], ["a", -1.0], ["b", -1.0]]}})";
}

std::string with_replace(std::string_view regex) {
  return R"({"normalizer": {"type": "Replace", "pattern": {"Regex": ")" + std::string(regex) +
         R"("}, "content": "b"}, "model": {"type": "Unigram", "unk_id": 0, "vocab": [["<unk>", 0.0], ["a", -1.0], ["b", -1.0]]}})";
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(TokenizerLimits, CatastrophicPatternEndsWithItsError) {
  const struct {
    const char* name;
    std::string json;
    std::string text;
  } cases[] = {
      // Exponential backtracking at one position.
      {"split, one position", with_split("(a+)+$"), std::string(40, 'a') + "b"},
      {"replace, one position", with_replace("(a+)+$"), std::string(40, 'a') + "b"},
      // Each position backtracks below the per-position limit; together they pass the search's.
      {"split, many positions", with_split("(a+)+c"), repeat(std::string(17, 'a') + "b", 200)},
  };
  for (const auto& c : cases) {
    auto t = Tokenizer::from_json(c.json);
    ASSERT_TRUE(t.has_value()) << c.name << ": " << t.error();
    auto got = t->encode(c.text);
    if (got.has_value()) {
      ADD_FAILURE() << c.name << ": encoded to " << got->size() << " tokens";
      continue;
    }
    EXPECT_NE(got.error().find("tokenizer pattern gave up"), std::string::npos) << c.name << ": " << got.error();
    // The tokenizer stays usable for text the pattern handles.
    auto fine = t->encode("ab");
    ASSERT_TRUE(fine.has_value()) << c.name << ": " << fine.error();
    EXPECT_FALSE(fine->empty()) << c.name;
  }
}

TEST(TokenizerLimits, OrdinaryPatternsStayWithinTheLimitsOnLongText) {
  // The split expression of byte-level vocabularies, on a long text with long blank runs.
  const std::string pattern =
      R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+)";
  auto t = Tokenizer::from_json(with_split(pattern));
  ASSERT_TRUE(t.has_value()) << t.error();
  std::string text = repeat("We'll meet at 10:30, okay?\n", 2000) + std::string(5000, ' ') + "end " +
                     repeat("\xe6\x97\xa5\xe6\x9c\xac ", 2000);
  auto got = t->encode(text);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_GT(got->size(), 10000u);
}

TEST(TokenizerLimits, FilesOverTheSizeCapAreRefusedUnread) {
  auto dir = kavrel::testing::TempDir::create();
  ASSERT_TRUE(dir.has_value());
  const auto big = dir->path() / "tokenizer.json";
  {
    std::ofstream(big) << "{";
  }
  // Sparse: no disk is used for the hole.
  std::filesystem::resize_file(big, kMaxTokenizerFileBytes + 1);
  const struct {
    const char* name;
    std::filesystem::path file;
  } files[] = {
      {"regular file", big},
      // Reports no size and never ends: the reading stops at the cap.
      {"endless device", "/dev/zero"},
  };
  for (const auto& f : files) {
    auto got = Tokenizer::load(f.file);
    if (got.has_value()) {
      ADD_FAILURE() << f.name << ": loaded";
      continue;
    }
    EXPECT_NE(got.error().find("larger than"), std::string::npos) << f.name << ": " << got.error();
  }
  auto text = Tokenizer::from_json(std::string(kMaxTokenizerFileBytes + 1, ' '));
  ASSERT_FALSE(text.has_value());
  EXPECT_NE(text.error().find("larger than"), std::string::npos) << text.error();
}

}  // namespace
}  // namespace kavrel::asr::tokenizer
