// What a tokenizer.json declares around its model: normalizers (including a
// SentencePiece character map built here in its binary form), added tokens and
// the ByteLevel and WhitespaceSplit pre-tokenizers. Offsets always point into
// the caller's text, however the normalizers changed it.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/asr/tokenizer/tokenizer.h"

namespace kavrel::asr::tokenizer {
namespace {

// A double-array trie in the 32-bit unit layout a precompiled character map
// uses: label in bits 0-7, has-leaf in bit 8, child offset from bit 10; a value
// unit (bit 31 set) sits where a child labelled 0 would.
std::vector<std::uint32_t> double_array(const std::map<std::string, std::uint32_t>& entries) {
  // A plain tree with one level per key byte. The value is set where a key ends, which may also be
  // an inner node: with the keys "a" and "ab" the node for "a" has both a value and a child.
  struct Node {
    std::map<unsigned char, std::unique_ptr<Node>> kids;
    std::optional<std::uint32_t> value;
  };
  Node root;
  for (const auto& [key, value] : entries) {
    Node* n = &root;
    for (const char c : key) {
      // The first visit inserts an empty pointer, which the next line fills. The key byte is cast
      // to unsigned because char may be signed, and labels have to lie in 0 to 255.
      auto& kid = n->kids[static_cast<unsigned char>(c)];
      if (!kid) kid = std::make_unique<Node>();
      n = kid.get();
    }
    n->value = value;
  }
  // Unit 0 is the root and counts as taken from the start, so no child can be placed on it.
  std::vector<std::uint32_t> units(1, 0);
  std::vector<bool> used(1, true);
  // Grows both vectors together, so used has an entry for each unit. The reference it returns is
  // valid only until a later call makes units grow, so use it within the same statement.
  auto at = [&](std::size_t p) -> std::uint32_t& {
    if (p >= units.size()) {
      units.resize(p + 1, 0);
      used.resize(p + 1, false);
    }
    return units[p];
  };
  std::vector<std::pair<const Node*, std::size_t>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [node, pos] = todo.back();
    todo.pop_back();
    std::vector<unsigned char> labels;
    // Label 0 reserves the slot for the value, so a key must not contain a NUL byte, which would
    // claim the same slot.
    if (node->value) labels.push_back(0);
    for (const auto& [label, kid] : node->kids) labels.push_back(label);
    // Only the root of an empty map has neither a value nor children.
    if (labels.empty()) continue;
    // Looks for the smallest offset at which all slots of this node are free. It starts at 1
    // because offset 0 with label 0 would point back at the node itself. Different labels give
    // different slots under XOR, so a node cannot collide with itself.
    std::uint32_t offset = 1;
    for (;; ++offset) {
      bool free = true;
      for (const auto l : labels) {
        const std::size_t q = pos ^ offset ^ l;
        // Called for its growth alone, so that used[q] exists on the next line.
        at(q);
        if (used[q]) free = false;
      }
      if (free) break;
    }
    // The bits are added with OR because the parent has already stored this node's label here. For
    // the single key "a" with value 0, the root gets offset 1 and "a" lands on 0 ^ 1 ^ 97 = 96.
    // Unit 96 then becomes 97 + 256 + 1024 = 1377, and its value goes to unit 97.
    at(pos) |= (offset << 10) | (node->value ? (1U << 8) : 0U);
    // All slots are claimed before any child is handled, otherwise a child could place its own
    // children on a sibling's slot.
    for (const auto l : labels) used[pos ^ offset ^ l] = true;
    // Bit 31 marks the unit as a value, so the value itself has to stay below 2^31.
    if (node->value) at(pos ^ offset) = *node->value | (1U << 31);
    for (const auto& [label, kid] : node->kids) {
      // Storing the label lets a lookup check that the slot really belongs to the byte it
      // followed. The child's own offset is added when it is taken from the stack.
      at(pos ^ offset ^ label) |= label;
      todo.emplace_back(kid.get(), pos ^ offset ^ label);
    }
  }
  return units;
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Three bytes form 24 bits, read as four groups of six. The single byte "A" is 65, which gives
    // the groups 16 and 16 and so "QQ==". The unsigned casts keep bytes from 0x80 up from spilling
    // ones into the higher bits.
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// A precompiled character map: trie size, trie units, NUL-terminated replacements.
std::string charsmap(const std::vector<std::pair<std::string, std::string>>& rules) {
  std::string pool;
  std::map<std::string, std::uint32_t> entries;
  for (const auto& [from, to] : rules) {
    // The value is the pool size before the replacement is added, so it points at its first byte.
    // With the replacements "A" and "" the offsets are 0 and 2. If a key occurs twice, the later
    // rule wins.
    entries[from] = static_cast<std::uint32_t>(pool.size());
    pool += to;
    // The terminator also stands for an empty replacement, which is how a character gets dropped.
    pool += '\0';
  }
  const auto units = double_array(entries);
  std::string blob;
  // Writes the low byte first whatever the byte order of the machine.
  auto put = [&](std::uint32_t v) {
    for (int k = 0; k < 4; ++k) blob += static_cast<char>((v >> (8 * k)) & 0xFF);
  };
  // The size is in bytes, four for each unit, and does not count this field itself. The pool
  // follows the units directly, so its offsets start where the trie ends.
  put(static_cast<std::uint32_t>(units.size() * 4));
  for (const auto u : units) put(u);
  return base64(blob + pool);
}

// Single characters only, so each token is one character of the normalized text.
const std::vector<std::string> kChars = {"<unk>", "a", "b", "c", "e", "f", "i", "h", "l", "o", "A", "B", "C", "Q", " ",
                                         "\xC3\xA9", "x", "\xE2\x96\x81", "w", "r", "d", "<s>", "</s>", "<mask>"};

// A piece's id is its position in the list. All scores are equal, so a segmentation with fewer
// pieces wins. Pieces go into the JSON unescaped and must not contain a quote or a backslash.
std::string unigram(const std::vector<std::string>& pieces) {
  std::string vocab;
  for (const auto& p : pieces) {
    vocab += (vocab.empty() ? "" : ", ") + std::string("[\"") + p + "\", -1.0]";
  }
  return R"({"type": "Unigram", "unk_id": 0, "vocab": [)" + vocab + "]}";
}

// "piece[begin,end)" for each token, pieces named from `pieces`.
std::string spans(const Tokenizer& t, std::string_view text, const std::vector<std::string>& pieces = kChars) {
  auto got = t.encode(text);
  // An encoding error becomes the returned text, so the comparison fails and prints the reason.
  if (!got) return "error: " + got.error();
  std::string out;
  for (const auto& tok : *got) {
    if (!out.empty()) out += ' ';
    // The list has to match the vocabulary in order, since the id is used as an index. at() throws
    // for an id beyond the list.
    out += pieces.at(static_cast<std::size_t>(tok.id)) + "[" + std::to_string(tok.begin) + "," +
           std::to_string(tok.end) + ")";
  }
  return out;
}

TEST(TokenizerNormalizers, ChangeTheTextButNotTheOffsets) {
  const std::string map = charsmap({{"\xEF\xBC\xA1", "A"},           // fullwidth A
                                    {"\xEF\xAC\x81", "fi"},          // fi ligature
                                    {"e\xCC\x81", "\xC3\xA9"},       // e + combining acute: composed
                                    {"\xE2\x80\x8B", ""},            // zero-width space: dropped
                                    {"a", "b"},
                                    {"ab", "C"}});                   // longest key wins
  struct Case {
    const char* name;
    std::string normalizer;
    std::string text;
    std::string want;
  };
  // No pre-tokenizer is set, so a space stays a token of its own. One source character may give
  // several tokens with the same range, as the ligature does with "f" and "i" at 3 to 6. In the
  // Precompiled row "ab" becomes "C" and not "b" twice, and the dropped character leaves a gap
  // from 10 to 13.
  const std::vector<Case> cases = {
      {"Lowercase", R"({"type": "Lowercase"})", "ABC\xC3\x89", "a[0,1) b[1,2) c[2,3) \xC3\xA9[3,5)"},
      {"NFC composes", R"({"type": "NFC"})", "xe\xCC\x81x", "x[0,1) \xC3\xA9[1,4) x[4,5)"},
      {"NFKC folds width and ligatures", R"({"type": "NFKC"})", "\xEF\xBC\xA1\xEF\xAC\x81",
       "A[0,3) f[3,6) i[3,6)"},
      {"Strip both sides", R"({"type": "Strip", "strip_left": true, "strip_right": true})",
       " \xE3\x80\x80" "a b\t ", "a[4,5)  [5,6) b[6,7)"},
      {"Strip right only", R"({"type": "Strip", "strip_left": false, "strip_right": true})", " a ",
       " [0,1) a[1,2)"},
      {"Replace regex", R"({"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "})", "a   b",
       "a[0,1)  [1,4) b[4,5)"},
      {"Replace literal with nothing", R"({"type": "Replace", "pattern": {"String": "."}, "content": ""})",
       "a.b", "a[0,1) b[2,3)"},
      {"Precompiled", R"({"type": "Precompiled", "precompiled_charsmap": ")" + map + R"("})",
       "\xEF\xBC\xA1" "ab a ac\xE2\x80\x8B" "e\xCC\x81" "e",
       "A[0,3) C[3,5)  [5,6) b[6,7)  [7,8) b[8,9) c[9,10) \xC3\xA9[13,16) e[16,17)"},
      // A NUL byte matches no key and does not hide the one after it.
      {"Precompiled after a NUL", R"({"type": "Precompiled", "precompiled_charsmap": ")" + map + R"("})",
       std::string("x\0a", 3), "x[0,1) <unk>[1,2) b[2,3)"},
      {"Precompiled without a map", R"({"type": "Precompiled", "precompiled_charsmap": null})", "ab",
       "a[0,1) b[1,2)"},
      {"Sequence in order", R"({"type": "Sequence", "normalizers": [{"type": "NFKC"}, {"type": "Lowercase"}]})",
       "\xEF\xBC\xA1" "B", "a[0,3) b[3,4)"},
      {"empty text", R"({"type": "Lowercase"})", "", ""},
  };
  for (const auto& c : cases) {
    auto t = Tokenizer::from_json(R"({"normalizer": )" + c.normalizer + R"(, "model": )" + unigram(kChars) + "}");
    ASSERT_TRUE(t.has_value()) << c.name << ": " << t.error();
    EXPECT_EQ(spans(*t, c.text), c.want) << c.name;
  }
}

// Expected names are looked up in kChars by id, not taken from the token's own content: "<S>" with
// id 21 prints as "<s>", and "ab" with id 22 prints as "</s>".
TEST(TokenizerAddedTokens, AreCutOutBeforeOrAfterNormalizing) {
  struct Case {
    const char* name;
    // One or more JSON objects separated by commas, pasted into the list.
    std::string added;
    std::string text;
    std::string want;
  };
  // Stripped blanks count as part of the token. In the lstrip row the space and the three-byte
  // blank fill bytes 1 to 5 and the marker 5 to 11, so the token covers 1 to 11. In the
  // single-word row the "ab" inside "cab" is split into letters, and only the one standing alone
  // matches.
  const std::vector<Case> cases = {
      // Special tokens are matched in the raw text, so the lowercase step never sees them.
      {"special, raw", R"({"id": 21, "content": "<S>", "special": true})", "a<S>b",
       "a[0,1) <s>[1,4) b[4,5)"},
      {"normalized, after lowercase", R"({"id": 23, "content": "<mask>", "normalized": true})", "A<MASK>",
       "a[0,1) <mask>[1,7)"},
      {"lstrip takes the spaces before", R"({"id": 23, "content": "<MASK>", "lstrip": true, "special": true})",
       "a \xE3\x80\x80<MASK>b", "a[0,1) <mask>[1,11) b[11,12)"},
      {"rstrip takes the spaces after", R"({"id": 22, "content": "</S>", "rstrip": true, "special": true})",
       "a</S>  b", "a[0,1) </s>[1,7) b[7,8)"},
      {"single word: inside a word it is text",
       R"({"id": 22, "content": "ab", "single_word": true, "normalized": false})", "cab ab",
       "c[0,1) a[1,2) b[2,3)  [3,4) </s>[4,6)"},
      {"longest token wins", R"({"id": 21, "content": "<S", "special": true}, {"id": 22, "content": "<S>", "special": true})",
       "<S>", "</s>[0,3)"},
      {"only a token", R"({"id": 21, "content": "<S>", "special": true})", "<S><S>", "<s>[0,3) <s>[3,6)"},
  };
  for (const auto& c : cases) {
    auto t = Tokenizer::from_json(R"({"added_tokens": [)" + c.added +
                                  R"(], "normalizer": {"type": "Lowercase"}, "model": )" + unigram(kChars) + "}");
    ASSERT_TRUE(t.has_value()) << c.name << ": " << t.error();
    EXPECT_EQ(spans(*t, c.text), c.want) << c.name;
  }
}

TEST(TokenizerPreTokenizers, ByteLevelMapsBytesAndWhitespaceSplitDropsSpaces) {
  // Byte-level BPE: "Ġ" stands for the space byte, "Ã©" for the two bytes of "é".
  const std::vector<std::string> pieces = {"h", "i", "\xC4\xA0", "\xC4\xA0h", "\xC4\xA0hi", "hi", "\xC3\x83",
                                           "\xC2\xA9", "\xC3\x83\xC2\xA9", "!"};
  std::string vocab;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    vocab += (i ? ", \"" : "\"") + pieces[i] + "\": " + std::to_string(i);
  }
  // The order of the merges matters. "Ġ h" ranks before "h i", so " hi" goes Ġ h i, Ġh i, Ġhi. If
  // "h i" came first, the result would stop at "Ġ" and "hi", as no merge joins those two.
  const std::string model = R"({"type": "BPE", "vocab": {)" + vocab +
                            R"(}, "merges": ["\u0120 h", "h i", "\u0120h i", "\u00c3 \u00a9"]})";
  struct Case {
    const char* name;
    std::string pre;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"words and punctuation", R"({"type": "ByteLevel", "add_prefix_space": false})", "hi hi!",
       "hi[0,2) \xC4\xA0hi[2,5) ![5,6)"},
      {"prefix space has no width", R"({"type": "ByteLevel", "add_prefix_space": true})", "hi",
       "\xC4\xA0hi[0,2)"},
      {"two bytes of one character", R"({"type": "ByteLevel", "add_prefix_space": false})", "\xC3\xA9hi",
       "\xC3\x83\xC2\xA9[0,2) hi[2,4)"},
      {"without the word pattern", R"({"type": "ByteLevel", "add_prefix_space": false, "use_regex": false})",
       "hi hi", "hi[0,2) \xC4\xA0hi[2,5)"},
      {"empty", R"({"type": "ByteLevel"})", "", ""},
  };
  for (const auto& c : cases) {
    auto t = Tokenizer::from_json(R"({"pre_tokenizer": )" + c.pre + R"(, "model": )" + model + "}");
    ASSERT_TRUE(t.has_value()) << c.name << ": " << t.error();
    EXPECT_EQ(spans(*t, c.text, pieces), c.want) << c.name;
  }

  auto split = Tokenizer::from_json(R"({"pre_tokenizer": {"type": "Sequence", "pretokenizers": [
      {"type": "WhitespaceSplit"}, {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always"}]},
      "model": )" + unigram(kChars) + "}");
  ASSERT_TRUE(split.has_value()) << split.error();
  // Both words get a mark with an empty range at the word's start, 1 and 6, because the blanks
  // around them were removed first. Mark and letter stay apart since the vocabulary has no piece
  // that joins them.
  EXPECT_EQ(spans(*split, " a\t\xE3\x80\x80" "b "), "\xE2\x96\x81[1,1) a[1,2) \xE2\x96\x81[6,6) b[6,7)");
}

TEST(TokenizerPreTokenizers, MetaspaceFirstSchemePrependsToTheTextsFirstSectionOnly) {
  auto t = Tokenizer::from_json(R"({"added_tokens": [{"id": 21, "content": "<s>", "special": true}],
      "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "first", "split": false},
      "model": )" + unigram(kChars) + "}");
  ASSERT_TRUE(t.has_value()) << t.error();
  // Only "a" opens the text. "b" starts a new section after the added token and gets no mark.
  EXPECT_EQ(spans(*t, "a<s>b"), "\xE2\x96\x81[0,0) a[0,1) <s>[1,4) b[4,5)");
}

// The layout of a multilingual SentencePiece tokenizer.json as the SaT models
// ship it: specials as added tokens, a character map followed by a space
// squeeze, Metaspace, and a post-processor and decoder that encoding without
// special tokens does not use.
TEST(TokenizerFiles, MultilingualUnigramFileEncodesWithSourceOffsets) {
  const std::string map = charsmap({{"\xEF\xBC\xA1", "A"}, {"\xE2\x80\x8B", ""}});
  const std::string json = R"({
  "version": "1.0",
  "truncation": null,
  "padding": null,
  "added_tokens": [
    {"id": 0, "content": "<s>", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 1, "content": "<pad>", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 2, "content": "</s>", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 3, "content": "<unk>", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 11, "content": "<mask>", "single_word": false, "lstrip": true, "rstrip": false, "normalized": false, "special": true}
  ],
  "normalizer": {"type": "Sequence", "normalizers": [
    {"type": "Precompiled", "precompiled_charsmap": ")" + map + R"("},
    {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "}]},
  "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": true},
  "post_processor": {"type": "TemplateProcessing",
    "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
               {"SpecialToken": {"id": "</s>", "type_id": 0}}],
    "pair": [], "special_tokens": {}},
  "decoder": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": true},
  "model": {"type": "Unigram", "unk_id": 3, "byte_fallback": false, "vocab": [
    ["<s>", 0.0], ["<pad>", 0.0], ["</s>", 0.0], ["<unk>", 0.0], ["\u2581", -3.0], ["\u2581A", -2.0],
    ["\u2581we", -2.0], ["\u2581will", -2.5], ["wi", -4.0], ["ll", -4.0], [".", -3.0], ["<mask>", 0.0]]}
})";
  // Repeats the vocabulary above in the same order, because spans names the tokens by id.
  const std::vector<std::string> pieces = {"<s>", "<pad>", "</s>", "<unk>", "\xE2\x96\x81", "\xE2\x96\x81" "A",
                                           "\xE2\x96\x81we", "\xE2\x96\x81will", "wi", "ll", ".", "<mask>"};
  auto t = Tokenizer::from_json(json);
  ASSERT_TRUE(t.has_value()) << t.error();
  // The three blanks are squeezed into one, which keeps the whole source range 6 to 9, so "▁will"
  // runs from 6 to 13. As one piece it scores -2.5, against -11 for "▁", "wi" and "ll".
  EXPECT_EQ(spans(*t, "\xEF\xBC\xA1 we   will.", pieces),
            "\xE2\x96\x81" "A[0,3) \xE2\x96\x81we[3,6) \xE2\x96\x81will[6,13) .[13,14)");
  EXPECT_EQ(spans(*t, "we\xE2\x80\x8B <mask></s>", pieces), "\xE2\x96\x81we[0,2) <mask>[5,12) </s>[12,16)");
  // Empty text gives no token at all, not even a lone boundary mark, although the scheme is
  // "always".
  EXPECT_EQ(spans(*t, "", pieces), "");
  // Calls encode directly because the error itself is checked. The text ends after two bytes of a
  // four-byte character.
  auto bad = t->encode("we \xF0\x9F");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("not valid UTF-8"), std::string::npos);
}

}  // namespace
}  // namespace kavrel::asr::tokenizer
