/*
 * Builds tokenizers from small JSON texts held in memory, or from a file on disk, and checks the
 * tokens they give as an id with a byte range in the source text. Loading, encoding and decoding
 * each return either a value or an error text, so the tests look at has_value() before they use a
 * result they need. The first group covers Unigram and BPE segmentation, splitting, refused input
 * and files, and decoding. The second group, in the reopened namespace, covers templates that add
 * special tokens and decoding that skips them.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "engine/asr/tokenizer/tokenizer.h"
#include "tests/support/models/test_models.h"

namespace kavrel::asr::tokenizer {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Token
// and outside the unnamed one. Without it a failed comparison would not print tokens as {id,
// begin, end}.
void PrintTo(const Token& t, std::ostream* os) { *os << "{" << t.id << ", " << t.begin << ", " << t.end << "}"; }

namespace {

// ids: 0 <unk>, 1 ▁, 2 ▁we, 3 ▁will, 4 w, 5 e, 6 i, 7 l, 8 ▁wi, 9 ll, 10 日
constexpr std::string_view kSmall = R"({
  "normalizer": null,
  "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always"},
  "model": {"type": "Unigram", "unk_id": 0, "byte_fallback": false, "vocab": [
    ["<unk>", 0.0], ["\u2581", -3.0], ["\u2581we", -2.0], ["\u2581will", -2.0],
    ["w", -5.0], ["e", -5.0], ["i", -5.0], ["l", -5.0], ["\u2581wi", -2.5], ["ll", -2.5],
    ["\u65e5", -4.0]]}
})";

Tokenizer small() {
  auto t = Tokenizer::from_json(kSmall);
  EXPECT_TRUE(t.has_value()) << t.error();
  return *t;
}

TEST(Tokenizer, UnigramPicksTheBestSegmentationWithSourceOffsets) {
  struct Case {
    std::string name;
    std::string text;
    // Each token is an id, its first byte and the byte after its last one, counted in the source
    // text and not in the text with the boundary marks.
    std::vector<Token> want;
  };
  // Scores add up and the highest sum wins. "wile" becomes "▁wile": "▁wi", "l" and "e" give -2.5 -
  // 5 - 5 = -12.5, against -23 for five single characters. A prepended mark has no source bytes,
  // so on its own it shows as the empty range 0 to 0, while a mark made from a real space covers
  // that space.
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"whole words", "we will", {{2, 0, 2}, {3, 2, 7}}},
      // "▁will" (-2) beats "▁wi"+"ll" (-5) and the single characters.
      {"best path", "will we", {{3, 0, 4}, {2, 4, 7}}},
      {"pieces", "wile", {{8, 0, 2}, {7, 2, 3}, {5, 3, 4}}},
      {"double space", "we  we", {{2, 0, 2}, {1, 2, 3}, {2, 3, 6}}},
      // Unknown characters of a word are one unknown token; known ones stay apart.
      {"unknown run", "wxyz", {{1, 0, 0}, {4, 0, 1}, {0, 1, 4}}},
      {"unknown multibyte", "we \xC3\xA9\xC3\xA9", {{2, 0, 2}, {1, 2, 3}, {0, 3, 7}}},
      {"known multibyte", "\xE6\x97\xA5\xE6\x97\xA5", {{1, 0, 0}, {10, 0, 3}, {10, 3, 6}}},
      // The leading space is the word's own boundary mark: no second one is prepended.
      {"leading space", " we", {{2, 0, 3}}},
  };
  const auto t = small();
  for (const auto& c : cases) {
    auto got = t.encode(c.text);
    // GoogleTest evaluates the streamed message only when the check fails, so error() is not read
    // on a result that holds a value.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// The vocabulary is built so that only the split decides. Over the unsplit text, "we." "will" "!"
// and "we" ".will" "!" would both score -5. "we." can appear only if the full stop stays with the
// word before it, and ".will" only if it goes to the word after it.
TEST(Tokenizer, SplitBehavioursDecideWhichWordsTheMatchesJoin) {
  // ids: 0 <unk>, 1 we., 2 we, 3 ., 4 will, 5 !, 6 .will
  struct Case {
    std::string behavior;
    std::string pattern;
    std::vector<Token> want;
  };
  // Removed drops the matches but keeps the source offsets, so bytes 2 and 7 belong to no token.
  // Under MergedWithPrevious the second word is "will!", which the vocabulary lacks as one piece,
  // so it still comes out as two tokens.
  const std::vector<Case> cases = {
      {"Isolated", R"({"Regex": "[.!]"})", {{2, 0, 2}, {3, 2, 3}, {4, 3, 7}, {5, 7, 8}}},
      {"Removed", R"({"Regex": "[.!]"})", {{2, 0, 2}, {4, 3, 7}}},
      {"MergedWithPrevious", R"({"Regex": "[.!]"})", {{1, 0, 3}, {4, 3, 7}, {5, 7, 8}}},
      {"MergedWithNext", R"({"Regex": "[.!]"})", {{2, 0, 2}, {6, 2, 7}, {5, 7, 8}}},
      // A literal pattern matches itself only, not as a regular expression.
      {"Isolated", R"({"String": "."})", {{2, 0, 2}, {3, 2, 3}, {4, 3, 7}, {5, 7, 8}}},
  };
  for (const auto& c : cases) {
    // The behavior is pasted between quotes, while the pattern is already a complete JSON object
    // and goes in as it is.
    const std::string json = R"({"pre_tokenizer": {"type": "Sequence", "pretokenizers": [
        {"type": "Split", "behavior": ")" + c.behavior + R"(", "invert": false, "pattern": )" + c.pattern + R"(}]},
      "model": {"type": "Unigram", "unk_id": 0, "vocab": [["<unk>", 0.0], ["we.", -1.0], ["we", -2.0],
        [".", -2.0], ["will", -2.0], ["!", -2.0], [".will", -1.0]]}})";
    auto t = Tokenizer::from_json(json);
    ASSERT_TRUE(t.has_value()) << c.behavior << ": " << t.error();
    auto got = t->encode("we.will!");
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want) << c.behavior << " " << c.pattern;
  }
}

TEST(Tokenizer, BpeMergesByRankAndMarksUnknownPieces) {
  // Merges apply lowest rank first: "l o" before "h e", then "he lo" and "lo w".
  const std::string vocab = R"("vocab": {"<unk>": 0, "h": 1, "e": 2, "l": 3, "o": 4, "he": 5, "lo": 6, "helo": 7,
      "low": 8, "w": 9, "\u2581": 10, "\u2581low": 11, "\u65e5": 12})";
  // The rank is the position in this list. A merge may be written as one string with a space or as
  // an array of two pieces, and both forms are mixed here. The joined result of each merge is in
  // the vocabulary above.
  const std::string merges = R"("merges": ["l o", "h e", ["he", "lo"], "lo w", "\u2581 low"])";
  struct Case {
    std::string name;
    // Pasted directly after the merges list, so a non-empty value has to start with a comma.
    std::string options;
    std::string text;
    std::vector<Token> want;
  };
  // "helow" goes h e l o w, then h e lo w, he lo w, helo w. By then "lo" is used up and "lo w" can
  // no longer apply. Without an unknown token the "x" of "hxe" gives no token and leaves a gap at
  // byte 1, and "h" and "e" do not merge across it.
  const std::vector<Case> cases = {
      {"merged", R"(, "unk_token": "<unk>")", "helo", {{7, 0, 4}}},
      // "lo" is made first, so "he"+"lo" wins over any later pairing.
      {"rank order", R"(, "unk_token": "<unk>")", "helow", {{7, 0, 4}, {9, 4, 5}}},
      {"unknown", R"(, "unk_token": "<unk>")", "hxxe", {{1, 0, 1}, {0, 1, 2}, {0, 2, 3}, {2, 3, 4}}},
      {"unknown fused", R"(, "unk_token": "<unk>", "fuse_unk": true)", "hxxe", {{1, 0, 1}, {0, 1, 3}, {2, 3, 4}}},
      {"no unknown token", "", "hxe", {{1, 0, 1}, {2, 2, 3}}},
      {"multibyte", R"(, "unk_token": "<unk>")", "\xE6\x97\xA5\xC3\xA9", {{12, 0, 3}, {0, 3, 5}}},
      {"empty", "", "", {}},
  };
  for (const auto& c : cases) {
    auto t = Tokenizer::from_json(R"({"model": {"type": "BPE", )" + vocab + ", " + merges + c.options + "}}");
    ASSERT_TRUE(t.has_value()) << c.name << ": " << t.error();
    auto got = t->encode(c.text);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // With Metaspace the words carry the replacement character.
  auto spaced = Tokenizer::from_json(R"({"pre_tokenizer": {"type": "Metaspace", "prepend_scheme": "always"},
      "model": {"type": "BPE", )" + vocab + ", " + merges + "}}");
  ASSERT_TRUE(spaced.has_value()) << spaced.error();
  // The prepended mark takes part in merging: ▁ l o w, ▁ lo w, ▁ low, ▁low. The result has id 11
  // and covers just the three source bytes.
  EXPECT_EQ(spaced->encode("low"), (std::vector<Token>{{11, 0, 3}}));
}

// The four inputs are a sequence cut off at the end, a byte that UTF-8 never uses, an encoded
// surrogate and an overlong form. The whole text is refused even where valid characters come
// first.
TEST(Tokenizer, InvalidUtf8IsRefused) {
  const auto t = small();
  for (std::string_view bad : {"we \xC3", "\xFFwe", "we \xED\xA0\x80", "\xC0\xAF"}) {
    auto got = t.encode(bad);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().find("not valid UTF-8"), std::string::npos) << got.error();
  }
}

TEST(Tokenizer, UnsupportedOrBrokenFilesAreRefusedWithTheirReason) {
  struct Case {
    std::string json;
    // Only a part of the error text, found by substring search, so the wording around it may
    // change without breaking the test.
    std::string reason;
  };
  // Many rows carry an empty model, or none, next to the part under test. They pass only while
  // that part is checked and reported before the model is, so reordering the checks in the loader
  // would change these errors.
  const std::vector<Case> cases = {
      {"not json", "not a JSON object"},
      {R"({"model": {"type": "WordPiece", "vocab": {}}})", "unsupported model type: WordPiece"},
      {R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": ["a"]}})", "BPE merge 0 is not two pieces"},
      {R"({"model": {"type": "BPE", "vocab": {"a": 0}, "unk_token": "<unk>"}})", "unk_token is not in the vocab"},
      {R"({"model": {"type": "BPE", "vocab": {"a": 0}, "continuing_subword_prefix": "##"}})",
       "continuing_subword_prefix"},
      {R"({"normalizer": {"type": "BertNormalizer"}, "model": {}})", "unsupported normalizer: BertNormalizer"},
      {R"({"normalizer": {"type": "Sequence", "normalizers": [{"type": "NFC"}, {"type": "NFD"}]}, "model": {}})",
       "unsupported normalizer: NFD"},
      {R"({"normalizer": {"type": "Sequence"}, "model": {}})", "Sequence normalizer without a list"},
      {R"({"normalizer": {"type": "Replace", "pattern": {"Regex": "["}, "content": ""}, "model": {}})",
       "Replace pattern does not compile"},
      {R"({"normalizer": {"type": "Replace", "pattern": {"String": "a"}}, "model": {}})", "Replace content missing"},
      {R"({"normalizer": {"type": "Precompiled", "precompiled_charsmap": "@@@"}, "model": {}})", "not base64"},
      // The trie claims 256 bytes; 4 follow.
      {R"({"normalizer": {"type": "Precompiled", "precompiled_charsmap": "AAEAAAAAAAA="}, "model": {}})",
       "charsmap is truncated"},
      {R"({"pre_tokenizer": {"type": "Punctuation"}, "model": {}})", "unsupported pre_tokenizer: Punctuation"},
      {R"({"truncation": {"max_length": 512}, "model": {}})", "unsupported truncation"},
      {R"({"padding": {"strategy": "BatchLongest"}, "model": {}})", "unsupported padding"},
      {R"({"added_tokens": [{"content": "<s>"}], "model": {}})", "added token 0 lacks its id or content"},
      {R"({"added_tokens": [{"id": 1, "content": ""}], "model": {}})", "added token 0 has a negative id or empty"},
      {R"({"pre_tokenizer": {"type": "Split", "behavior": "Isolated", "pattern": {"Regex": "("}}, "model": {}})",
       "Split pattern does not compile"},
      {R"({"pre_tokenizer": {"type": "Split", "behavior": "Isolated"}, "model": {}})", "Split pattern missing"},
      {R"({"pre_tokenizer": {"type": "Split", "behavior": "Contiguous", "pattern": {"String": "."}}})",
       "unsupported Split behavior: Contiguous"},
      {R"({"pre_tokenizer": {"type": "Sequence", "pretokenizers": [{"type": "Metaspace"}, {"type": "Digits"}]}})",
       "unsupported pre_tokenizer: Digits"},
      {R"({"model": {"type": "Unigram", "unk_id": 0, "vocab": []}})", "vocab missing"},
      {R"({"model": {"type": "Unigram", "unk_id": 5, "vocab": [["a", 0.0]]}})", "unk_id out of range"},
      {R"({"model": {"type": "Unigram", "unk_id": 0, "vocab": [["a"]]}})", "entry 0"},
      {R"({"model": {"type": "Unigram", "unk_id": 0, "byte_fallback": true, "vocab": [["a", 0.0]]}})",
       "byte_fallback"},
  };
  for (const auto& c : cases) {
    auto got = Tokenizer::from_json(c.json);
    ASSERT_FALSE(got.has_value()) << c.json;
    EXPECT_NE(got.error().find(c.reason), std::string::npos) << got.error();
  }
  // The error of a file that cannot be read has to name its path.
  auto missing = Tokenizer::load("/nonexistent/tokenizer.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("/nonexistent/tokenizer.json"), std::string::npos);
}

TEST(Tokenizer, GeneratedSegmenterTokenizerLoadsAndSplitsWords) {
  auto t = Tokenizer::load(test::test_model_dir("sat_segmenter") / "tokenizer.json");
  ASSERT_TRUE(t.has_value()) << t.error();
  const std::string text = "hello world. then";
  auto got = t->encode(text);
  ASSERT_TRUE(got.has_value()) << got.error();
  std::vector<std::string> spans;
  // Offsets count bytes, so they can cut the source string directly. The cut pieces show that a
  // space belongs to the word after it.
  for (const auto& tok : *got) spans.push_back(text.substr(tok.begin, tok.end - tok.begin));
  EXPECT_EQ(spans, (std::vector<std::string>{"hello", " world", ".", " then"}));
  EXPECT_EQ(got->back().id, 4 + 8);  // "▁then": after the four specials
}

TEST(Tokenizer, DecodeTurnsIdsBackIntoTheEncodedText) {
  // A byte-level vocabulary holding every byte's stand-in, so any text encodes; added markers
  // come back as written.
  std::string vocab = "{";
  int next = 256;
  // Has to run in ascending byte order, because bytes without a printable form take the next free
  // code point from 256 on. Byte 0 gets U+0100, and the space, byte 32, gets U+0120.
  for (int b = 0; b < 256; ++b) {
    std::string stand_in;
    const bool kept = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
    const char32_t cp = kept ? static_cast<char32_t>(b) : static_cast<char32_t>(next++);
    if (cp < 0x80) {
      stand_in = std::string(1, static_cast<char>(cp));
    } else {
      // Two UTF-8 bytes are enough: 68 byte values are remapped, so the highest code point is 256
      // + 67 = 323, far below the two-byte limit of 0x7FF.
      stand_in = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    }
    // The quote and the backslash stand for themselves in the byte mapping, but inside a JSON
    // string they need an escape.
    if (stand_in == "\"" || stand_in == "\\") stand_in = "\\" + stand_in;
    // The id equals the byte value, so the bytes take 0 to 255 and the added marker can have 256.
    vocab += (b ? ", \"" : "\"") + stand_in + "\": " + std::to_string(b);
  }
  vocab += "}";
  // With no merges each byte outside the marker stays its own token. add_prefix_space must be off,
  // or encoding would put in a space that the source text does not have.
  const std::string json = R"({"added_tokens": [{"id": 256, "content": "<|im_start|>", "special": true}],
      "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": false, "use_regex": true},
      "model": {"type": "BPE", "vocab": )" + vocab + R"(, "merges": []}})";
  auto t = Tokenizer::from_json(json);
  ASSERT_TRUE(t.has_value()) << t.error();
  // The texts cover a marker, two-byte characters, an empty text and repeated blanks, all of which
  // must come back byte for byte.
  for (const std::string text : {"<|im_start|>system\nh\xC3\xA9llo w\xC3\xB6rld", "", "  two  blanks\t"}) {
    auto tokens = t->encode(text);
    ASSERT_TRUE(tokens.has_value());
    std::vector<std::int64_t> ids;
    for (const auto& token : *tokens) ids.push_back(token.id);
    auto back = t->decode(ids);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, text);
  }
  const std::int64_t unknown[] = {9999};
  EXPECT_EQ(t->decode(unknown).error(), "unknown token id 9999");
}

}  // namespace
}  // namespace kavrel::asr::tokenizer

namespace kavrel::asr::tokenizer {
namespace {

// Both arguments are complete JSON values and are pasted unquoted. The ids of the added tokens
// repeat their positions in the vocabulary: "▁we" is 3, "▁will" is 4 and "<2de>" is 5. "<2de>" is
// an added token but not a special one, so skipping specials must leave it in.
std::string with_post(const std::string& post, const std::string& decoder) {
  return R"({
  "added_tokens": [
    {"id": 0, "content": "<pad>", "normalized": false, "special": true},
    {"id": 2, "content": "</s>", "normalized": false, "special": true},
    {"id": 5, "content": "<2de>", "normalized": false, "special": false}],
  "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always"},
  "post_processor": )" + post + R"(,
  "decoder": )" + decoder + R"(,
  "model": {"type": "Unigram", "unk_id": 1, "vocab": [
    ["<pad>", 0.0], ["<unk>", 0.0], ["</s>", 0.0], ["\u2581we", -2.0], ["\u2581will", -2.0], ["<2de>", 0.0]]}
})";
}

// Puts the encoded text first and "</s>" after it. The id to append comes from the "ids" list
// under special_tokens.
const std::string kTemplate = R"({"type": "TemplateProcessing",
    "single": [{"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}}],
    "special_tokens": {"</s>": {"id": "</s>", "ids": [2], "tokens": ["</s>"]}}})";
const std::string kMetaspace = R"({"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always"})";

TEST(TokenizerSpecials, TemplateAddsItsTokensAndDecodingSkipsThem) {
  auto t = Tokenizer::from_json(with_post(kTemplate, kMetaspace));
  ASSERT_TRUE(t.has_value()) << t.error();
  auto enc = t->encode_with_special_tokens("<2de> we will");
  ASSERT_TRUE(enc.has_value()) << enc.error();
  // The added token gives 5, " we" gives 3 with its space as the boundary mark, " will" gives 4,
  // and the template appends 2. The mask holds a 1 for each id, the appended one included.
  EXPECT_EQ(enc->ids, (std::vector<std::int64_t>{5, 3, 4, 2}));
  EXPECT_EQ(enc->attention_mask, (std::vector<std::int64_t>{1, 1, 1, 1}));
  // The true asks for special tokens to be skipped. The space before "we" survives here because
  // "<2de>" comes first; in the next check "▁we" opens the text and its mark is dropped.
  EXPECT_EQ(t->decode(enc->ids, true), "<2de> we will");
  EXPECT_EQ(t->decode(std::vector<std::int64_t>{3, 4, 2, 0}, true), "we will");
  EXPECT_EQ(t->decode(std::vector<std::int64_t>{3, 2}, false), "we</s>");
  EXPECT_EQ(t->token_to_id("<2de>"), 5);
  EXPECT_EQ(t->token_to_id("\xE2\x96\x81will"), 4);
  // An unknown piece gives nullopt and not the id of "<unk>", so a caller can tell that it is
  // missing.
  EXPECT_EQ(t->token_to_id("<2xx>"), std::nullopt);
  // One unknown id fails the whole call, even though the id before it can be decoded.
  auto bad = t->decode(std::vector<std::int64_t>{3, 99}, true);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "unknown token id 99");
}

// A post-processor or Metaspace decoder the reader cannot apply fails only the call that needs it.
TEST(TokenizerSpecials, UnsupportedStepsFailOnlyTheirOwnCall) {
  auto t = Tokenizer::from_json(with_post(R"({"type": "RobertaProcessing"})", R"({"type": "ByteLevel"})"));
  ASSERT_TRUE(t.has_value()) << t.error();
  EXPECT_TRUE(t->encode("we").has_value());
  EXPECT_EQ(t->encode_with_special_tokens("we").error(), "unsupported post_processor: RobertaProcessing");
  // Another decoder kind leaves decoding to the pre-tokenizer's rule.
  EXPECT_EQ(t->decode(std::vector<std::int64_t>{3}, true), " we");
  auto no_ids = Tokenizer::from_json(with_post(
      R"({"type": "TemplateProcessing", "single": [{"Sequence": {"id": "A"}}, {"SpecialToken": {"id": "</s>"}}], "special_tokens": {}})",
      R"({"type": "Metaspace", "replacement": 7})"));
  // Loading succeeds although the template names a token without ids and the replacement is a
  // number. Each of the two errors appears only in the call that needs that part.
  ASSERT_TRUE(no_ids.has_value()) << no_ids.error();
  EXPECT_EQ(no_ids->encode_with_special_tokens("we").error(), "TemplateProcessing special token </s> has no ids");
  EXPECT_EQ(no_ids->decode(std::vector<std::int64_t>{3}, true).error(), "Metaspace decoder replacement is not a text");
}

}  // namespace
}  // namespace kavrel::asr::tokenizer
