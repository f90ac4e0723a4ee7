/*
 * Turns text into token ids and back, following a tokenizer.json. Loading rejects settings it
 * can't reproduce and fills tables that encoding and decoding only read. Encoding cuts out the
 * added tokens matched on raw text, normalizes what lies between them, cuts out the added tokens
 * matched on normalized text, splits the rest into words and hands each word to BPE merging or to
 * the Unigram best-path search. Through all these steps every byte carries its source range, so
 * token positions refer to the text given to encode.
 */
#include "engine/asr/tokenizer/tokenizer.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

// ICU before Oniguruma, whose header defines UChar as a macro of its own.
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
// Must come before the Oniguruma header: it keeps that header from defining UChar, which ICU
// already uses as a type. The code below therefore writes OnigUChar.
#define ONIG_ESCAPE_UCHAR_COLLISION 1
#include <oniguruma.h>

#include "core/text/base64.h"
#include "core/text/utf8.h"

namespace kavrel::asr::tokenizer {
namespace {

// Score of an unknown character: below every piece, as in trained Unigram models.
constexpr double kUnknownPenalty = 10.0;

// A missing or non-string type becomes an empty string, which matches no known type and so ends in
// the parsers' "unsupported" errors.
std::string tok_type_of(const nlohmann::json& node) {
  if (!node.is_object()) return {};
  auto it = node.find("type");
  return it != node.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

// Bytes that don't decode count as one character of length 1, so a loop that steps by this length
// always advances.
std::size_t tok_char_length(std::string_view s, std::size_t i) {
  auto c = text::decode_utf8_at(s, i);
  return c ? c->length : 1;
}

char32_t tok_char_at(std::string_view s, std::size_t i) {
  auto c = text::decode_utf8_at(s, i);
  return c ? c->code_point : U'\uFFFD';
}

bool tok_is_space(std::string_view s, std::size_t i) { return u_isUWhiteSpace(static_cast<UChar32>(tok_char_at(s, i))); }

using TokRegex = std::shared_ptr<OnigRegexType>;

// A pattern object of tokenizer.json ({"Regex": ...} or {"String": literal}) as
// an Oniguruma expression.
std::expected<TokRegex, std::string> tok_compile_pattern(const nlohmann::json* pattern, std::string_view what) {
  std::string source;
  if (pattern != nullptr && pattern->is_object() && pattern->contains("Regex") && (*pattern)["Regex"].is_string()) {
    source = (*pattern)["Regex"].get<std::string>();
  } else if (pattern != nullptr && pattern->is_object() && pattern->contains("String") &&
             (*pattern)["String"].is_string()) {
    // A literal: every character escaped.
    for (const char c : (*pattern)["String"].get<std::string>()) {
      // ASCII letters and digits must stay unescaped, because a backslash would give some of them
      // a meaning of their own, as in \d. "." becomes "\.", and the bytes of a multi-byte
      // character pass unchanged.
      if (static_cast<unsigned char>(c) < 0x80 && !std::isalnum(static_cast<unsigned char>(c))) source += '\\';
      source += c;
    }
  } else {
    return std::unexpected(std::string{what} + " pattern missing");
  }
  if (source.empty() || !text::is_valid_utf8(source)) {
    return std::unexpected(std::string{what} + " pattern is empty or not UTF-8");
  }
  // The library is initialised once, at the first pattern; a static local makes this hold across
  // threads too, and its result is kept for later calls.
  static const int onig_ready = [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    return onig_initialize(encodings, 1);
  }();
  if (onig_ready != ONIG_NORMAL) return std::unexpected("regular expressions unavailable");
  OnigRegex regex = nullptr;
  OnigErrorInfo info{};
  const auto* src = reinterpret_cast<const OnigUChar*>(source.data());
  const int rc = onig_new(&regex, src, src + source.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                          ONIG_SYNTAX_DEFAULT, &info);
  if (rc != ONIG_NORMAL) {
    std::array<OnigUChar, ONIG_MAX_ERROR_MESSAGE_LEN> message{};
    onig_error_code_to_str(message.data(), rc, &info);
    return std::unexpected(std::string{what} + " pattern does not compile: " +
                           std::string(reinterpret_cast<char*>(message.data())));
  }
  // Copies of the pointer share one compiled pattern, and the last one frees it.
  return TokRegex(regex, [](OnigRegexType* r) { onig_free(r); });
}

// Search limits of every pattern a tokenizer file brings: a pattern that backtracks without end
// gives up with an error instead of holding the caller. The text a pattern sees is at most a
// tokenizer's input, so ordinary patterns stay far below these.
constexpr unsigned long kRetryLimitInMatch = 1'000'000;
// The limit above bounds the attempt at one start position; this one bounds the sum over all start
// positions of a single search. tok_matches searches once per match, so each match gets a fresh
// budget.
constexpr unsigned long kRetryLimitInSearch = 10'000'000;
constexpr unsigned int kMatchStackLimit = 1U << 20;

// The non-empty matches of `regex` in `text`, left to right; the error when the pattern gave up.
std::expected<std::vector<std::pair<std::size_t, std::size_t>>, std::string> tok_matches(const TokRegex& regex,
                                                                                        std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> matches;
  const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = begin + text.size();
  std::unique_ptr<OnigRegion, void (*)(OnigRegion*)> region(onig_region_new(),
                                                            [](OnigRegion* r) { onig_region_free(r, 1); });
  std::unique_ptr<OnigMatchParam, void (*)(OnigMatchParam*)> param(onig_new_match_param(), onig_free_match_param);
  if (!region || !param) return std::unexpected("tokenizer pattern gave up: out of memory");
  onig_initialize_match_param(param.get());
  onig_set_retry_limit_in_match_of_match_param(param.get(), kRetryLimitInMatch);
  onig_set_retry_limit_in_search_of_match_param(param.get(), kRetryLimitInSearch);
  onig_set_match_stack_limit_size_of_match_param(param.get(), kMatchStackLimit);
  for (std::size_t at = 0; at <= text.size();) {
    // The search starts at `at` but is given the whole text, so lookbehinds and word boundaries
    // still see the characters before it.
    const auto found =
        onig_search_with_param(regex.get(), begin, end, begin + at, end, region.get(), ONIG_OPTION_NONE, param.get());
    if (found == ONIG_MISMATCH) break;
    // Any negative result other than a mismatch is an error, such as a reached limit. Matches
    // found so far are dropped with it, since a partial split would give wrong tokens.
    if (found < 0) {
      std::array<OnigUChar, ONIG_MAX_ERROR_MESSAGE_LEN> message{};
      onig_error_code_to_str(message.data(), static_cast<int>(found));
      return std::unexpected("tokenizer pattern gave up: " + std::string(reinterpret_cast<char*>(message.data())));
    }
    const auto m_begin = static_cast<std::size_t>(region->beg[0]);
    const auto m_end = static_cast<std::size_t>(region->end[0]);
    if (m_end > m_begin) matches.emplace_back(m_begin, m_end);
    // An empty match must still move the search on by one whole character, or it would be found
    // again without end. At the end of the text the step of 1 takes `at` past the size and ends
    // the loop.
    at = m_end > m_begin ? m_end : m_end + (m_end < text.size() ? tok_char_length(text, m_end) : 1);
  }
  return matches;
}

// The printable stand-in of each byte used by byte-level vocabularies: bytes
// that are printable Latin-1 stay themselves, the rest map to U+0100 onwards.
const std::array<std::string, 256>& tok_byte_chars() {
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> t;
    char32_t next = 256;
    for (std::uint32_t b = 0; b < 256; ++b) {
      const bool kept = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      text::append_utf8(t[b], kept ? static_cast<char32_t>(b) : next++);
    }
    return t;
  }();
  return table;
}

}  // namespace

// A piece of pre-tokenized text and, for each of its bytes, the source byte range.
struct Tokenizer::Word {
  // The two vectors hold one entry for each byte of `text`, so the three must grow together. A
  // pair begins[i], ends[i] is a half-open byte range of the text given to encode.
  std::string text;
  std::vector<std::size_t> begins;
  std::vector<std::size_t> ends;

  // Gives every added byte the same source range. Passing b equal to e marks bytes that were
  // inserted and have no source of their own.
  void append(std::string_view bytes, std::size_t b, std::size_t e) {
    text.append(bytes);
    begins.insert(begins.end(), bytes.size(), b);
    ends.insert(ends.end(), bytes.size(), e);
  }
  // `bytes` in place of w's bytes [from, to): each gets the whole span's source range.
  void append_replacing(std::string_view bytes, const Word& w, std::size_t from, std::size_t to) {
    // Needs to > from, since it reads the last replaced byte. If bytes 2 to 4 cover source 2 to 5,
    // every new byte gets the range [2, 5), however many there are. Empty `bytes` delete the span.
    append(bytes, w.begins[from], w.ends[to - 1]);
  }
  // Copies the ranges along with the bytes, so positions survive any number of splitting and
  // normalizing steps.
  void append_from(const Word& w, std::size_t from, std::size_t to) {
    text.append(w.text, from, to - from);
    begins.insert(begins.end(), w.begins.begin() + static_cast<std::ptrdiff_t>(from),
                  w.begins.begin() + static_cast<std::ptrdiff_t>(to));
    ends.insert(ends.end(), w.ends.begin() + static_cast<std::ptrdiff_t>(from),
                w.ends.begin() + static_cast<std::ptrdiff_t>(to));
  }
};

// One splitting step. The parser sets at most one of the three mode flags; with none set the step
// is a Split, which needs `regex`. After parsing the object is shared as const.
struct Tokenizer::PreTokenizer {
  enum class Behavior : std::uint8_t { isolated, removed, merged_with_previous, merged_with_next };
  // Metaspace
  bool metaspace = false;
  bool prefix_space = false;
  std::string replacement = "\xE2\x96\x81";  // U+2581
  bool metaspace_split = true;
  bool prefix_first_only = false;  // prepend only to the text's first section
  // Split
  TokRegex regex;
  Behavior behavior = Behavior::isolated;
  // WhitespaceSplit
  bool whitespace_split = false;
  // ByteLevel: optional GPT-2 split (regex), then every byte as its printable stand-in.
  bool byte_level = false;
  bool byte_prefix_space = false;

  // The pieces of `w`; the error when the Split or ByteLevel pattern gave up.
  std::expected<std::vector<Word>, std::string> apply(const Word& w) const;
};

// Cuts one word by the mode set in the object. Whitespace and removed matches vanish from the
// pieces; everything else keeps its source range.
std::expected<std::vector<Tokenizer::Word>, std::string> Tokenizer::PreTokenizer::apply(const Word& w) const {
  std::vector<Word> out;
  if (whitespace_split) {
    for (std::size_t i = 0; i < w.text.size();) {
      while (i < w.text.size() && tok_is_space(w.text, i)) i += tok_char_length(w.text, i);
      const std::size_t start = i;
      while (i < w.text.size() && !tok_is_space(w.text, i)) i += tok_char_length(w.text, i);
      if (i > start) out.emplace_back().append_from(w, start, i);
    }
    return out;
  }
  if (byte_level) {
    Word spaced;
    const Word* src = &w;
    // The added blank gets the empty range at the start of the word. For "hi" at offset 0 the text
    // becomes " hi", and a token that covers it all still spans source bytes 0 to 2.
    if (byte_prefix_space && !w.text.empty() && w.text.front() != ' ') {
      spaced.append(" ", w.begins.front(), w.begins.front());
      spaced.append_from(w, 0, w.text.size());
      src = &spaced;
    }
    // Without a pattern the whole text is one part.
    std::vector<std::pair<std::size_t, std::size_t>> parts{{0, src->text.size()}};
    if (regex) {
      parts.clear();
      std::size_t last = 0;
      const auto matches = tok_matches(regex, src->text);
      if (!matches) return std::unexpected(matches.error());
      for (const auto& [b, e] : *matches) {
        // Text between matches becomes a part of its own, so no byte is lost whatever the pattern
        // covers.
        if (b > last) parts.emplace_back(last, b);
        parts.emplace_back(b, e);
        last = e;
      }
      if (last < src->text.size()) parts.emplace_back(last, src->text.size());
    }
    const auto& chars = tok_byte_chars();
    for (const auto& [b, e] : parts) {
      Word& piece = out.emplace_back();
      for (std::size_t i = b; i < e; ++i) {
        // Each source byte keeps its own range even within a multi-byte character, so a byte-level
        // token may begin or end in the middle of one.
        piece.append(chars[static_cast<unsigned char>(src->text[i])], src->begins[i], src->ends[i]);
      }
    }
    return out;
  }
  if (metaspace) {
    Word t;
    // Decided by the source offset, not by the order of calls: text that follows an added token
    // starts beyond 0 and gets no mark under the "first" scheme.
    const bool first_section = !w.begins.empty() && w.begins.front() == 0;
    // A leading space becomes the replacement below, so it counts as one already there.
    // A leading space becomes the replacement below, so it counts as one already there.
    if (prefix_space && (!prefix_first_only || first_section) && !w.text.starts_with(replacement) &&
        !w.text.starts_with(' ')) {
      // Like the byte-level blank, the inserted mark has an empty source range, so it doesn't
      // widen the token's position.
      t.append(replacement, w.begins.empty() ? 0 : w.begins.front(), w.begins.empty() ? 0 : w.begins.front());
    }
    for (std::size_t i = 0; i < w.text.size();) {
      const std::size_t len = tok_char_length(w.text, i);
      // Only U+0020 turns into the mark; tabs and other blanks stay in the word.
      if (w.text[i] == ' ') {
        t.append(replacement, w.begins[i], w.ends[i]);
      } else {
        t.append_from(w, i, i + len);
      }
      i += len;
    }
    if (!metaspace_split) {
      if (!t.text.empty()) out.push_back(std::move(t));
      return out;
    }
    // Each replacement starts a new word.
    std::size_t start = 0;
    for (std::size_t b = 0; b < t.text.size(); b += tok_char_length(t.text, b)) {
      // b > start keeps a mark at the beginning of a word from cutting off an empty one. With
      // U+2581 written as _, "_hi_you" gives "_hi" and "_you", and "__a" gives "_" and "_a".
      if (b > start && std::string_view(t.text).substr(b).starts_with(replacement)) {
        out.emplace_back().append_from(t, start, b);
        start = b;
      }
    }
    if (start < t.text.size()) out.emplace_back().append_from(t, start, t.text.size());
    return out;
  }

  // Split: the matches of the expression and the text between them.
  const auto matches = tok_matches(regex, w.text);
  if (!matches) return std::unexpected(matches.error());
  std::size_t last = 0;
  std::size_t pending_from = 0;  // start of text kept for the next piece (merged with next)
  auto emit = [&](std::size_t from, std::size_t to) {
    if (to > from) out.emplace_back().append_from(w, from, to);
  };
  for (const auto& [m_begin, m_end] : *matches) {
    // For "a-b-c" split at "-": isolated gives a, -, b, -, c; removed gives a, b, c; merged with
    // previous gives a-, b-, c; merged with next gives a, -b, -c.
    switch (behavior) {
      case Behavior::isolated:
        emit(last, m_begin);
        emit(m_begin, m_end);
        break;
      case Behavior::removed:
        emit(last, m_begin);
        break;
      case Behavior::merged_with_previous:
        emit(last, m_end);
        break;
      case Behavior::merged_with_next:
        emit(pending_from, m_begin);
        // The match is not emitted yet: it starts the next piece, which ends where the following
        // match begins or at the end of the text.
        pending_from = m_begin;
        break;
    }
    last = m_end;
  }
  if (behavior == Behavior::merged_with_next) {
    emit(pending_from, w.text.size());
  } else {
    emit(last, w.text.size());
  }
  return out;
}

// Builds one step from its JSON node. An option that would change the split and isn't implemented
// is an error, so a file either loads with its own rules or not at all.
std::expected<std::shared_ptr<const Tokenizer::PreTokenizer>, std::string> Tokenizer::parse_pre_tokenizer(
    const nlohmann::json& node) {
  auto pre = std::make_shared<PreTokenizer>();
  const std::string type = tok_type_of(node);
  if (type == "Metaspace") {
    pre->metaspace = true;
    if (auto r = node.find("replacement"); r != node.end() && r->is_string()) {
      pre->replacement = r->get<std::string>();
      if (pre->replacement.empty() || !text::is_valid_utf8(pre->replacement)) {
        return std::unexpected("Metaspace replacement is not one character");
      }
    }
    const std::string scheme = node.value("prepend_scheme", std::string{});
    pre->metaspace_split = node.value("split", true);
    // A prepend_scheme decides alone when it is there; add_prefix_space counts only without it and
    // defaults to true.
    if (!scheme.empty()) {
      if (scheme != "always" && scheme != "never" && scheme != "first") {
        return std::unexpected("unsupported Metaspace prepend_scheme: " + scheme);
      }
      pre->prefix_space = scheme != "never";
      pre->prefix_first_only = scheme == "first";
    } else {
      pre->prefix_space = node.value("add_prefix_space", true);
    }
    return pre;
  }
  if (type == "WhitespaceSplit") {
    pre->whitespace_split = true;
    return pre;
  }
  if (type == "ByteLevel") {
    pre->byte_level = true;
    pre->byte_prefix_space = node.value("add_prefix_space", true);
    // With use_regex false the pattern stays null, and apply then treats the whole word as one
    // part. This suits files that split with a step of their own before ByteLevel.
    if (node.value("use_regex", true)) {
      // The GPT-2 word pattern.
      const nlohmann::json pattern = {
          {"Regex", R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)"}};
      auto regex = tok_compile_pattern(&pattern, "ByteLevel");
      if (!regex) return std::unexpected(regex.error());
      pre->regex = std::move(*regex);
    }
    return pre;
  }
  if (type != "Split") return std::unexpected("unsupported pre_tokenizer: " + type);
  // Inverting would swap matches and gaps, which apply has no branch for.
  if (node.value("invert", false)) return std::unexpected("unsupported Split invert");
  const std::string behavior = node.value("behavior", std::string{});
  if (behavior == "Isolated") {
    pre->behavior = PreTokenizer::Behavior::isolated;
  } else if (behavior == "Removed") {
    pre->behavior = PreTokenizer::Behavior::removed;
  } else if (behavior == "MergedWithPrevious") {
    pre->behavior = PreTokenizer::Behavior::merged_with_previous;
  } else if (behavior == "MergedWithNext") {
    pre->behavior = PreTokenizer::Behavior::merged_with_next;
  } else {
    return std::unexpected("unsupported Split behavior: " + behavior);
  }
  auto pattern = node.find("pattern");
  auto regex = tok_compile_pattern(pattern != node.end() ? &*pattern : nullptr, "Split");
  if (!regex) return std::unexpected(regex.error());
  pre->regex = std::move(*regex);
  return pre;
}

// One normalizing step; `kind` decides which of the other fields are in use. The steps of a
// tokenizer run in file order, each on the output of the one before.
struct Tokenizer::Normalizer {
  enum class Kind : std::uint8_t { replace, lowercase, unicode, strip, precompiled };
  Kind kind = Kind::lowercase;
  // Replace
  TokRegex regex;
  std::string content;
  // NFC, NFKC
  const icu::Normalizer2* unicode = nullptr;
  // Strip
  bool left = false;
  bool right = false;
  // Precompiled: a double-array trie of source strings whose values are
  // offsets of their replacements (NUL-terminated) in `replacements`.
  std::vector<std::uint32_t> trie;
  std::string replacements;

  // The normalised text; the error when the Replace pattern gave up.
  std::expected<Word, std::string> apply(const Word& w) const;
  // Length of the longest trie key at the start of `s` and its replacement.
  std::optional<std::pair<std::size_t, std::string_view>> longest_key(std::string_view s) const;
};

// Walks the trie one byte at a time and remembers the last key that ended on the way, so a longer
// key replaces a shorter one. When the walk stops for any reason, the best key so far is returned,
// or nothing.
std::optional<std::pair<std::size_t, std::string_view>> Tokenizer::Normalizer::longest_key(std::string_view s) const {
  // Unit layout: label in bits 0-7 (bit 31 set on value units), has-leaf bit 8,
  // child offset in bits 10-30, shifted left by 8 more when bit 9 is set.
  auto offset = [](std::uint32_t u) { return (u >> 10) << ((u & (1U << 9)) >> 6); };
  std::optional<std::pair<std::size_t, std::string_view>> best;
  if (trie.empty()) return best;
  // The root is unit 0; its offset gives the base with which the first byte is combined by XOR to
  // find its child.
  std::size_t pos = offset(trie[0]);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto byte = static_cast<unsigned char>(s[i]);
    if (byte == 0) break;  // no key holds a NUL; an empty unit's label is 0
    pos ^= byte;
    // Positions come from the file's own numbers, so each one is compared with the trie size
    // before it is used as an index.
    if (pos >= trie.size()) break;
    const std::uint32_t unit = trie[pos];
    // The mask keeps the label and bit 31. A value unit has that bit set and so never equals a
    // plain byte.
    if ((unit & ((1U << 31) | 0xFFU)) != byte) break;
    pos ^= offset(unit);
    if (pos >= trie.size()) break;
    // The has-leaf bit says that a key ends here. Its value unit is the child with label 0, which
    // sits exactly at `pos` after the XOR above.
    if ((unit >> 8) & 1U) {
      const std::size_t value = trie[pos] & ((1U << 31) - 1);
      if (value >= replacements.size()) break;
      // A replacement without a closing NUL runs to the end of the table, because substr cuts an
      // oversized length. An empty one is a valid hit and deletes the key from the text.
      const std::size_t stop = replacements.find('\0', value);
      best.emplace(i + 1, std::string_view(replacements).substr(value, stop - value));
    }
  }
  return best;
}

// Each branch builds a new word from the old one: unchanged bytes are copied with their own
// ranges, and changed ones get the range of the whole span they replace.
std::expected<Tokenizer::Word, std::string> Tokenizer::Normalizer::apply(const Word& w) const {
  Word out;
  const std::string_view text = w.text;
  switch (kind) {
    case Kind::replace: {
      std::size_t last = 0;
      const auto matches = tok_matches(regex, text);
      if (!matches) return std::unexpected(matches.error());
      for (const auto& [b, e] : *matches) {
        out.append_from(w, last, b);
        // The content is inserted literally, with no group references; an empty content removes
        // the match.
        out.append_replacing(content, w, b, e);
        last = e;
      }
      out.append_from(w, last, text.size());
      return out;
    }
    case Kind::lowercase:
      for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = tok_char_length(text, i);
        std::string lower;
        // The root locale makes the result the same on every system. Each character is lowered
        // alone, so context rules such as the word-final sigma don't apply. One character may
        // become several: U+0130 gives "i" and a combining dot, three bytes that share the
        // two-byte source range.
        icu::UnicodeString(static_cast<UChar32>(tok_char_at(text, i))).toLower(icu::Locale::getRoot()).toUTF8String(lower);
        if (lower == text.substr(i, len)) {
          out.append_from(w, i, i + len);
        } else {
          out.append_replacing(lower, w, i, i + len);
        }
        i += len;
      }
      return out;
    case Kind::unicode: {
      // Normalised chunk by chunk between normalisation boundaries, so that a
      // changed chunk maps to its own source range only.
      auto flush = [&](std::size_t from, std::size_t to) {
        if (to <= from) return;
        const std::string_view chunk = text.substr(from, to - from);
        UErrorCode status = U_ZERO_ERROR;
        const auto source = icu::UnicodeString::fromUTF8(
            icu::StringPiece(chunk.data(), static_cast<std::int32_t>(chunk.size())));
        std::string normal;
        unicode->normalize(source, status).toUTF8String(normal);
        // A failed conversion leaves the chunk as it was. An unchanged chunk is copied so that its
        // bytes keep their exact positions instead of one common range.
        if (U_FAILURE(status) || normal == chunk) {
          out.append_from(w, from, to);
        } else {
          out.append_replacing(normal, w, from, to);
        }
      };
      std::size_t start = 0;
      for (std::size_t i = 0; i < text.size(); i += tok_char_length(text, i)) {
        // A combining mark has no boundary before it and stays with its base: "e" and U+0301 form
        // one three-byte chunk. NFC turns it into a single two-byte character whose bytes both map
        // to those three source bytes.
        if (i > start && unicode->hasBoundaryBefore(static_cast<UChar32>(tok_char_at(text, i)))) {
          flush(start, i);
          start = i;
        }
      }
      flush(start, text.size());
      return out;
    }
    case Kind::strip: {
      std::size_t from = 0;
      std::size_t to = text.size();
      if (left) {
        while (from < to && tok_is_space(text, from)) from += tok_char_length(text, from);
      }
      if (right) {
        // Scans forward, since characters can't be decoded backwards here, until a run of blanks
        // reaches the end. In "a b  " the run at 1 stops at "b"; the run at 3 reaches 5, so `to`
        // becomes 3.
        for (std::size_t i = from; i < to; i += tok_char_length(text, i)) {
          std::size_t j = i;
          while (j < to && tok_is_space(text, j)) j += tok_char_length(text, j);
          if (j == to) {
            to = i;
            break;
          }
          i = j;
        }
      }
      out.append_from(w, from, to);
      return out;
    }
    case Kind::precompiled:
      // At each position the longest source string is replaced; text that
      // matches none is kept one character at a time.
      for (std::size_t i = 0; i < text.size();) {
        if (auto hit = longest_key(text.substr(i))) {
          out.append_replacing(hit->second, w, i, i + hit->first);
          i += hit->first;
        } else {
          const std::size_t len = tok_char_length(text, i);
          out.append_from(w, i, i + len);
          i += len;
        }
      }
      return out;
  }
  return w;
}

// Builds one step from its JSON node; an unknown type is an error, because leaving a step out
// would change the ids without notice.
std::expected<std::shared_ptr<const Tokenizer::Normalizer>, std::string> Tokenizer::parse_normalizer(
    const nlohmann::json& node) {
  auto norm = std::make_shared<Normalizer>();
  const std::string type = tok_type_of(node);
  if (type == "Lowercase") {
    norm->kind = Normalizer::Kind::lowercase;
    return norm;
  }
  if (type == "NFC" || type == "NFKC") {
    UErrorCode status = U_ZERO_ERROR;
    norm->kind = Normalizer::Kind::unicode;
    // ICU owns these instances and shares them, so the step keeps a plain pointer and never
    // deletes it.
    norm->unicode = type == "NFC" ? icu::Normalizer2::getNFCInstance(status) : icu::Normalizer2::getNFKCInstance(status);
    if (U_FAILURE(status) || norm->unicode == nullptr) return std::unexpected(type + " normalizer unavailable");
    return norm;
  }
  if (type == "Strip") {
    norm->kind = Normalizer::Kind::strip;
    norm->left = node.value("strip_left", false);
    norm->right = node.value("strip_right", false);
    return norm;
  }
  if (type == "Replace") {
    norm->kind = Normalizer::Kind::replace;
    auto content = node.find("content");
    if (content == node.end() || !content->is_string() || !text::is_valid_utf8(content->get<std::string>())) {
      return std::unexpected("Replace content missing or not UTF-8");
    }
    norm->content = content->get<std::string>();
    auto pattern = node.find("pattern");
    auto regex = tok_compile_pattern(pattern != node.end() ? &*pattern : nullptr, "Replace");
    if (!regex) return std::unexpected(regex.error());
    norm->regex = std::move(*regex);
    return norm;
  }
  if (type == "Precompiled") {
    norm->kind = Normalizer::Kind::precompiled;
    auto map = node.find("precompiled_charsmap");
    if (map == node.end() || map->is_null()) return norm;  // no map: text unchanged
    if (!map->is_string()) return std::unexpected("Precompiled charsmap is not a string");
    auto blob = text::decode_base64(map->get<std::string>(), text::Base64Alphabet::standard);
    if (!blob) return std::unexpected("Precompiled charsmap is not base64");
    if (blob->empty()) return norm;
    // Trie size in bytes (32-bit little-endian), the trie's 32-bit units, then the replacements.
    auto u32 = [&](std::size_t at) {
      std::uint32_t v = 0;
      // Puts the number together byte by byte, so the result doesn't depend on the byte order of
      // the machine.
      for (std::size_t k = 0; k < 4; ++k) v |= static_cast<std::uint32_t>(static_cast<unsigned char>((*blob)[at + k])) << (8 * k);
      return v;
    };
    if (blob->size() < 4) return std::unexpected("Precompiled charsmap is truncated");
    const std::size_t trie_bytes = u32(0);
    // The size is compared with what follows the four header bytes; the check above ensures that
    // the subtraction can't wrap. A blob of 20 bytes allows a trie of at most 16, that is 4 units.
    if (trie_bytes % 4 != 0 || trie_bytes == 0 || trie_bytes > blob->size() - 4) {
      return std::unexpected("Precompiled charsmap is truncated");
    }
    for (std::size_t at = 4; at < 4 + trie_bytes; at += 4) norm->trie.push_back(u32(at));
    norm->replacements = blob->substr(4 + trie_bytes);
    return norm;
  }
  return std::unexpected("unsupported normalizer: " + type);
}

// Reads the list in file order, which matters later: for equal contents or equal ids the earlier
// entry wins.
std::expected<void, std::string> Tokenizer::read_added_tokens(const nlohmann::json& list) {
  if (!list.is_array()) return std::unexpected("added_tokens is not a list");
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& entry = list[i];
    if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_number_integer() || !entry.contains("content") ||
        !entry["content"].is_string()) {
      return std::unexpected("added token " + std::to_string(i) + " lacks its id or content");
    }
    AddedToken t;
    t.content = entry["content"].get<std::string>();
    t.id = entry["id"].get<std::int64_t>();
    if (t.id < 0 || t.content.empty() || !text::is_valid_utf8(t.content)) {
      return std::unexpected("added token " + std::to_string(i) + " has a negative id or empty content");
    }
    t.single_word = entry.value("single_word", false);
    t.lstrip = entry.value("lstrip", false);
    t.rstrip = entry.value("rstrip", false);
    t.special = entry.value("special", false);
    // Special tokens are by default looked for in the raw text, the others in the normalized text.
    // The flag decides which of the two split_added passes of encode sees the token.
    t.normalized = entry.value("normalized", !t.special);
    added_.push_back(std::move(t));
  }
  return {};
}

// Cuts the added tokens of one pass out of `w` and hands the text between them to `rest`. Tokens
// and callbacks come strictly in text order; as the callback appends to the same `out`, the ids
// end up in order as well.
void Tokenizer::split_added(const Word& w, bool normalized, std::vector<Token>& out,
                            const std::function<void(const Word&)>& rest) const {
  const std::string_view text = w.text;
  auto word_char = [&](std::size_t i) {
    const auto c = static_cast<UChar32>(tok_char_at(text, i));
    return u_isalnum(c) || c == '_';
  };
  std::size_t last = 0;  // start of the text not yet handed on
  for (std::size_t i = 0; i < text.size();) {
    const AddedToken* best = nullptr;
    for (const auto& t : added_) {
      if (t.normalized != normalized || !text.substr(i).starts_with(t.content)) continue;
      // The longest content at a position wins, and the earlier entry when two are equally long.
      if (best != nullptr && best->content.size() >= t.content.size()) continue;
      const std::size_t end = i + t.content.size();
      if (t.single_word) {
        std::size_t prev = i;  // start of the character before the match
        // Continuation bytes have the form 10xxxxxx, so this steps back to the first byte of the
        // preceding character.
        while (prev > 0 && (static_cast<unsigned char>(text[--prev]) & 0xC0) == 0x80) {
        }
        // A single-word token must not touch a letter, digit or underscore: "cat" matches in "a
        // cat!" but not in "cats".
        if ((i > 0 && word_char(prev)) || (end < text.size() && word_char(end))) continue;
      }
      best = &t;
    }
    if (best == nullptr) {
      i += tok_char_length(text, i);
      continue;
    }
    std::size_t from = i;
    std::size_t to = i + best->content.size();
    if (best->lstrip) {
      // `last` is the limit, so blanks already swallowed by the previous token's rstrip aren't
      // taken twice.
      while (from > last) {
        std::size_t prev = from - 1;
        while (prev > last && (static_cast<unsigned char>(text[prev]) & 0xC0) == 0x80) --prev;
        if (!tok_is_space(text, prev)) break;
        from = prev;
      }
    }
    if (best->rstrip) {
      while (to < text.size() && tok_is_space(text, to)) to += tok_char_length(text, to);
    }
    if (from > last) {
      Word before;
      before.append_from(w, last, from);
      rest(before);
    }
    // The range includes the blanks taken on either side, so it can be wider than the token's
    // content.
    out.push_back(Token{best->id, w.begins[from], w.ends[to - 1]});
    last = i = to;
  }
  if (last < text.size()) {
    Word tail;
    tail.append_from(w, last, text.size());
    rest(tail);
  }
}

// Fills the piece and merge tables. Options that would alter pieces or their spelling are refused,
// apart from a null or empty prefix or suffix, which changes nothing.
std::expected<void, std::string> Tokenizer::read_bpe(const nlohmann::json& model) {
  bpe_ = true;
  if (model.value("byte_fallback", false)) return std::unexpected("unsupported BPE byte_fallback");
  for (const char* key : {"continuing_subword_prefix", "end_of_word_suffix"}) {
    auto it = model.find(key);
    if (it != model.end() && !it->is_null() && !(it->is_string() && it->get<std::string>().empty())) {
      return std::unexpected(std::string("unsupported BPE ") + key);
    }
  }
  fuse_unk_ = model.value("fuse_unk", false);
  auto vocab = model.find("vocab");
  if (vocab == model.end() || !vocab->is_object() || vocab->empty()) return std::unexpected("BPE vocab missing");
  for (const auto& [piece, id] : vocab->items()) {
    if (!id.is_number_integer() || id.get<std::int64_t>() < 0) {
      return std::unexpected("BPE vocab id of \"" + piece + "\" is not a non-negative integer");
    }
    pieces_.try_emplace(piece, Piece{id.get<std::int64_t>(), 0.0});
    // BPE has no scores; the zeros keep one entry for each vocabulary item, as the Unigram loader
    // does.
    scores_.push_back(0.0);
  }
  auto merges = model.find("merges");
  if (merges != model.end() && !merges->is_array()) return std::unexpected("BPE merges are not a list");
  std::size_t rank = 0;
  for (const auto& m : merges != model.end() ? *merges : nlohmann::json::array()) {
    std::pair<std::string, std::string> pair;
    if (m.is_string()) {
      // A merge is written either as one string with a blank between the pieces or as a list of
      // two strings. Only the list form can hold a piece that contains a blank itself.
      const auto text = m.get<std::string>();
      const auto space = text.find(' ');
      if (space == std::string::npos || space == 0 || space + 1 >= text.size()) {
        return std::unexpected("BPE merge " + std::to_string(rank) + " is not two pieces");
      }
      pair = {text.substr(0, space), text.substr(space + 1)};
    } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
      pair = {m[0].get<std::string>(), m[1].get<std::string>()};
    } else {
      return std::unexpected("BPE merge " + std::to_string(rank) + " is not two pieces");
    }
    // The position in the list is the priority, with 0 the strongest. A repeated pair keeps its
    // first rank, but still uses up a number.
    merges_.try_emplace(std::move(pair), rank++);
  }
  // -1 stands for "no unknown token"; encode_bpe_word tests for it.
  unk_id_ = -1;
  if (auto unk = model.find("unk_token"); unk != model.end() && unk->is_string()) {
    auto it = pieces_.find(unk->get<std::string>());
    if (it == pieces_.end()) return std::unexpected("BPE unk_token is not in the vocab");
    unk_id_ = it->second.id;
  }
  return {};
}

// Starts with one symbol per character and merges neighbours until no pair is in the merge table.
// Symbols are adjacent byte ranges of the word, so a merge only moves an end.
void Tokenizer::encode_bpe_word(const Word& w, std::vector<Token>& out) const {
  struct Symbol {
    std::size_t from;
    std::size_t to;  // byte range in w.text
  };
  std::vector<Symbol> symbols;
  for (std::size_t i = 0; i < w.text.size(); i += tok_char_length(w.text, i)) {
    symbols.push_back(Symbol{i, i + tok_char_length(w.text, i)});
  }
  auto piece = [&](const Symbol& s) { return w.text.substr(s.from, s.to - s.from); };
  // Repeatedly merge the leftmost adjacent pair of the lowest rank.
  while (symbols.size() > 1) {
    std::size_t best = symbols.size();
    std::size_t best_rank = 0;
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      auto it = merges_.find({piece(symbols[i]), piece(symbols[i + 1])});
      // The strict comparison leaves the leftmost of equal ranks in place. With the merges "l o"
      // at rank 0 and "lo w" at rank 1, "low" goes from l, o, w to lo, w and then to low.
      if (it != merges_.end() && (best == symbols.size() || it->second < best_rank)) {
        best = i;
        best_rank = it->second;
      }
    }
    if (best == symbols.size()) break;
    symbols[best].to = symbols[best + 1].to;
    // Each round removes one symbol, so the loop ends after at most one round less than there are
    // characters.
    symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(best) + 1);
  }
  for (const auto& s : symbols) {
    // Only the source range of this token is used; its id of 0 is a placeholder.
    const Token tok{0, w.begins[s.from], w.ends[s.to - 1]};
    auto it = pieces_.find(piece(s));
    if (it != pieces_.end()) {
      out.push_back(Token{it->second.id, tok.begin, tok.end});
    } else if (unk_id_ >= 0) {
      // Fuses only tokens that touch in the source. `out` reaches back beyond this word, so an
      // unknown piece can also join one that ended the word before, while a blank that was split
      // away keeps them apart.
      if (fuse_unk_ && !out.empty() && out.back().id == unk_id_ && out.back().end == tok.begin) {
        out.back().end = tok.end;
      } else {
        out.push_back(Token{unk_id_, tok.begin, tok.end});
      }
    }
    // Without an unknown token an unknown piece is left out.
  }
}

namespace {
std::string too_large(std::string_view what) {
  return std::string(what) + " is larger than " + std::to_string(kMaxTokenizerFileBytes >> 20) + " MiB";
}
}  // namespace

// Reads the whole file and leaves all parsing to from_json. The size query is an early exit only:
// if it fails, the limit is enforced while reading.
std::expected<Tokenizer, std::string> Tokenizer::load(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + file.string());
  std::error_code ec;
  if (const auto size = std::filesystem::file_size(file, ec); !ec && size > kMaxTokenizerFileBytes) {
    return std::unexpected(too_large(file.string()));
  }
  // Read to one byte past the cap whatever size the file reports: a device or a file that grows
  // is cut off there.
  std::string text;
  std::array<char, 1 << 16> chunk{};
  while (text.size() <= kMaxTokenizerFileBytes) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // The last read usually comes up short and sets the fail state, so its bytes are appended by
    // gcount before the stream is tested.
    text.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
    if (!in) break;
  }
  // Reaching the end also stops the loop, but only a real read error sets the bad state.
  if (in.bad()) return std::unexpected("cannot read " + file.string());
  if (text.size() > kMaxTokenizerFileBytes) return std::unexpected(too_large(file.string()));
  return from_json(text);
}

// Builds the tokenizer in an order that matters: added tokens, normalizers, pre-tokenizers and the
// model come before read_post_processing, which indexes the vocabulary and the added tokens by id.
std::expected<Tokenizer, std::string> Tokenizer::from_json(std::string_view json_text) {
  if (json_text.size() > kMaxTokenizerFileBytes) return std::unexpected(too_large("tokenizer text"));
  auto doc = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected("not a JSON object");

  Tokenizer t;
  // Both would change the number of ids, and encoding implements neither; only null or absent is
  // accepted.
  for (const char* key : {"truncation", "padding"}) {
    if (auto it = doc.find(key); it != doc.end() && !it->is_null()) return std::unexpected(std::string("unsupported ") + key);
  }
  if (auto added = doc.find("added_tokens"); added != doc.end() && !added->is_null()) {
    if (auto read = t.read_added_tokens(*added); !read) return std::unexpected(read.error());
  }
  if (auto norm = doc.find("normalizer"); norm != doc.end() && !norm->is_null()) {
    // A single step is treated as a list of one. The pointers refer into `doc`, which outlives
    // them. Only the outermost Sequence is unfolded; one nested inside it fails as an unsupported
    // type.
    std::vector<const nlohmann::json*> steps{&*norm};
    if (tok_type_of(*norm) == "Sequence") {
      steps.clear();
      auto list = norm->find("normalizers");
      if (list == norm->end() || !list->is_array()) return std::unexpected("Sequence normalizer without a list");
      for (const auto& step : *list) steps.push_back(&step);
    }
    for (const auto* step : steps) {
      auto parsed = parse_normalizer(*step);
      if (!parsed) return std::unexpected(parsed.error());
      t.normalizers_.push_back(std::move(*parsed));
    }
  }
  if (auto pre = doc.find("pre_tokenizer"); pre != doc.end() && !pre->is_null()) {
    std::vector<const nlohmann::json*> steps{&*pre};
    if (tok_type_of(*pre) == "Sequence") {
      steps.clear();
      auto list = pre->find("pretokenizers");
      if (list == pre->end() || !list->is_array()) return std::unexpected("Sequence pre_tokenizer without a list");
      for (const auto& step : *list) steps.push_back(&step);
    }
    for (const auto* step : steps) {
      auto parsed = parse_pre_tokenizer(*step);
      if (!parsed) return std::unexpected(parsed.error());
      t.pre_tokenizers_.push_back(std::move(*parsed));
    }
  }

  auto model = doc.find("model");
  if (model == doc.end() || !model->is_object()) return std::unexpected("no model");
  const std::string type = tok_type_of(*model);
  if (type == "BPE") {
    if (auto read = t.read_bpe(*model); !read) return std::unexpected(read.error());
    if (auto read = t.read_post_processing(doc); !read) return std::unexpected(read.error());
    return t;
  }
  if (type != "Unigram") return std::unexpected("unsupported model type: " + type);
  if (model->value("byte_fallback", false)) return std::unexpected("unsupported Unigram byte_fallback");
  auto vocab = model->find("vocab");
  if (vocab == model->end() || !vocab->is_array() || vocab->empty()) return std::unexpected("Unigram vocab missing");

  // Starts at infinity so that the first score always replaces it; the vocabulary was checked to
  // be non-empty.
  double min_score = std::numeric_limits<double>::infinity();
  t.scores_.reserve(vocab->size());
  for (std::size_t i = 0; i < vocab->size(); ++i) {
    const auto& entry = (*vocab)[i];
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number()) {
      return std::unexpected("Unigram vocab entry " + std::to_string(i) + " is not [piece, score]");
    }
    auto piece = entry[0].get<std::string>();
    const double score = entry[1].get<double>();
    if (piece.empty() || !text::is_valid_utf8(piece)) {
      return std::unexpected("Unigram vocab entry " + std::to_string(i) + " is empty or not UTF-8");
    }
    // Limits the inner loop of encode_word: no longer substring can be a piece.
    t.max_piece_bytes_ = std::max(t.max_piece_bytes_, piece.size());
    min_score = std::min(min_score, score);
    // Added for repeated pieces as well, so an entry's index stays its id and the size equals the
    // vocabulary's, which the unk_id check below relies on.
    t.scores_.push_back(score);
    // A repeated piece keeps its first id.
    t.pieces_.try_emplace(std::move(piece), Piece{static_cast<std::int64_t>(i), score});
  }
  auto unk = model->find("unk_id");
  if (unk == model->end() || !unk->is_number_integer()) return std::unexpected("Unigram unk_id missing");
  t.unk_id_ = unk->get<std::int64_t>();
  if (t.unk_id_ < 0 || static_cast<std::size_t>(t.unk_id_) >= t.scores_.size()) {
    return std::unexpected("Unigram unk_id out of range");
  }
  // With a lowest score of -12.5 an unknown character costs -22.5, so the path search avoids it
  // where known pieces cover the same text for less.
  t.unk_score_ = min_score - kUnknownPenalty;
  if (auto read = t.read_post_processing(doc); !read) return std::unexpected(read.error());
  return t;
}

// Reduces the template for a single text to two id lists, one for before the sequence and one for
// after it. Special tokens around the sequence as in [CLS] text [SEP] put the first token's ids in
// front and the last one's behind. On an error the lists may be partly filled; the caller empties
// them.
std::expected<void, std::string> Tokenizer::read_template(const nlohmann::json& post) {
  const std::string type = tok_type_of(post);
  if (type != "TemplateProcessing") return std::unexpected("unsupported post_processor: " + type);
  auto single = post.find("single");
  if (single == post.end() || !single->is_array()) return std::unexpected("TemplateProcessing without single");
  auto specials = post.find("special_tokens");
  bool seen_sequence = false;
  for (const auto& piece : *single) {
    if (piece.contains("Sequence")) {
      // Two sequences would need the text twice, which two lists can't express.
      if (seen_sequence) return std::unexpected("TemplateProcessing single holds two sequences");
      seen_sequence = true;
      continue;
    }
    auto special = piece.find("SpecialToken");
    if (special == piece.end() || !special->is_object() || !special->contains("id") || !(*special)["id"].is_string()) {
      return std::unexpected("TemplateProcessing piece is neither a sequence nor a special token");
    }
    const auto name = (*special)["id"].get<std::string>();
    if (specials == post.end() || !specials->is_object() || !specials->contains(name) ||
        !(*specials)[name].contains("ids") || !(*specials)[name]["ids"].is_array()) {
      return std::unexpected("TemplateProcessing special token " + name + " has no ids");
    }
    for (const auto& id : (*specials)[name]["ids"]) {
      if (!id.is_number_integer() || id.get<std::int64_t>() < 0) {
        return std::unexpected("TemplateProcessing special token " + name + " has a bad id");
      }
      (seen_sequence ? template_after_ : template_before_).push_back(id.get<std::int64_t>());
    }
  }
  if (!seen_sequence) return std::unexpected("TemplateProcessing single holds no sequence");
  return {};
}

// Runs last in loading. Problems with the template or the decoder are stored instead of returned,
// so a tokenizer that can encode still loads and only the call that needs the broken part fails.
std::expected<void, std::string> Tokenizer::read_post_processing(const nlohmann::json& doc) {
  // Texts by id: the vocabulary's, and the added tokens' over them.
  id_text_.reserve(pieces_.size());
  for (const auto& [piece, entry] : pieces_) id_text_.try_emplace(entry.id, piece);
  // Holds indexes into added_, so that list must not be reordered or shortened afterwards.
  for (std::size_t i = 0; i < added_.size(); ++i) added_by_id_.try_emplace(added_[i].id, i);

  if (auto post = doc.find("post_processor"); post != doc.end() && !post->is_null()) {
    // Only encode_with_special_tokens() needs it: a template it cannot apply fails that call alone.
    if (auto read = read_template(*post); !read) {
      post_processor_error_ = read.error();
      template_before_.clear();
      template_after_.clear();
    }
  }

  // A Metaspace decoder also drops the word mark of the first piece; without one,
  // decode() follows the pre-tokenizer (byte-level stand-ins, Metaspace marks).
  if (auto dec = doc.find("decoder"); dec != doc.end() && !dec->is_null() && tok_type_of(*dec) == "Metaspace") {
    const auto replacement = dec->find("replacement");
    const auto scheme = dec->find("prepend_scheme");
    const auto prefix = dec->find("add_prefix_space");
    if (replacement != dec->end() && (!replacement->is_string() || replacement->get<std::string>().empty())) {
      decoder_error_ = "Metaspace decoder replacement is not a text";
    } else {
      decoder_metaspace_ = true;
      if (replacement != dec->end()) decoder_replacement_ = replacement->get<std::string>();
      if (scheme != dec->end() && scheme->is_string()) {
        // Any scheme but "never" drops the first mark; without a scheme only an explicit false in
        // add_prefix_space keeps it.
        decoder_strip_first_ = scheme->get<std::string>() != "never";
      } else {
        decoder_strip_first_ = prefix == dec->end() || !prefix->is_boolean() || prefix->get<bool>();
      }
    }
  }
  return {};
}

// Surrounds the plain encoding with the template's ids. No padding is added, so the mask is 1 for
// each id.
std::expected<Tokenizer::Encoding, std::string> Tokenizer::encode_with_special_tokens(std::string_view text) const {
  if (!post_processor_error_.empty()) return std::unexpected(post_processor_error_);
  auto tokens = encode(text);
  if (!tokens) return std::unexpected(tokens.error());
  Encoding out;
  out.ids.reserve(template_before_.size() + tokens->size() + template_after_.size());
  out.ids.insert(out.ids.end(), template_before_.begin(), template_before_.end());
  for (const auto& t : *tokens) out.ids.push_back(t.id);
  out.ids.insert(out.ids.end(), template_after_.begin(), template_after_.end());
  out.attention_mask.assign(out.ids.size(), 1);
  return out;
}

// Added tokens are searched first, so their id wins over a vocabulary piece of the same spelling.
std::optional<std::int64_t> Tokenizer::token_to_id(std::string_view token) const {
  for (const auto& added : added_) {
    if (added.content == token) return added.id;
  }
  if (auto it = pieces_.find(std::string(token)); it != pieces_.end()) return it->second.id;
  return std::nullopt;
}

std::expected<std::string, std::string> Tokenizer::decode(std::span<const std::int64_t> ids, bool skip_special) const {
  if (!decoder_error_.empty()) return std::unexpected(decoder_error_);
  bool byte_level = false;
  bool metaspace = false;
  std::string replacement;
  for (const auto& pre : pre_tokenizers_) {
    byte_level = byte_level || pre->byte_level;
    if (pre->metaspace) {
      metaspace = true;
      // With several Metaspace steps the last one's mark counts.
      replacement = pre->replacement;
    }
  }
  if (decoder_metaspace_) {
    // An explicit Metaspace decoder overrules what the pre-tokenizers suggest, byte-level mapping
    // included.
    byte_level = false;
    metaspace = true;
    replacement = decoder_replacement_;
  }
  static const std::unordered_map<std::string, char> byte_of = [] {
    std::unordered_map<std::string, char> map;
    const auto& chars = tok_byte_chars();
    for (std::size_t b = 0; b < chars.size(); ++b) map.emplace(chars[b], static_cast<char>(b));
    return map;
  }();
  std::string out;
  bool first = true;
  for (const std::int64_t id : ids) {
    if (const auto added = added_by_id_.find(id); added != added_by_id_.end()) {
      // Skipping leaves `first` set, so the piece after a skipped start token still loses its
      // leading mark. When the special token is written out, the mark of the next piece becomes a
      // blank instead.
      if (skip_special && added_[added->second].special) continue;
      out += added_[added->second].content;
      first = false;
      continue;
    }
    const auto piece = id_text_.find(id);
    if (piece == id_text_.end()) return std::unexpected("unknown token id " + std::to_string(id));
    const std::string& text = piece->second;
    // The Metaspace decoder drops the word mark that starts the text.
    const bool strip = first && decoder_strip_first_ && !replacement.empty() && text.starts_with(replacement);
    first = false;
    if (byte_level) {
      for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = tok_char_length(text, i);
        const auto byte = byte_of.find(text.substr(i, len));
        if (byte == byte_of.end()) {
          out.append(text, i, len);
        } else {
          out += byte->second;
        }
        i += len;
      }
    } else if (metaspace && !replacement.empty()) {
      // With U+2581 written as _, "_a_b" gives " a b", or "a b" when the first mark is stripped,
      // because the search then starts just behind it.
      for (std::size_t at = strip ? replacement.size() : 0;;) {
        const std::size_t hit = text.find(replacement, at);
        out.append(text, at, hit == std::string::npos ? std::string::npos : hit - at);
        if (hit == std::string::npos) break;
        out += ' ';
        at = hit + replacement.size();
      }
    } else {
      out += text;
    }
  }
  return out;
}

// Runs the two passes over added tokens with the normalizers between them. An empty text gives no
// tokens, and invalid UTF-8 is refused before any step sees it.
std::expected<std::vector<Token>, std::string> Tokenizer::encode(std::string_view text) const {
  if (auto bad = text::find_invalid_utf8(text); bad != std::string_view::npos) {
    return std::unexpected("text is not valid UTF-8 at byte " + std::to_string(bad));
  }
  std::vector<Token> out;
  if (text.empty()) return out;

  Word whole;
  // Every byte starts with its own range [i, i + 1); later steps copy or widen these ranges but
  // don't compute new ones.
  for (std::size_t i = 0; i < text.size(); ++i) whole.append(text.substr(i, 1), i, i + 1);
  // The callbacks return nothing, so an error is parked here. Callbacks that come after it do
  // nothing, and the tokens gathered so far are dropped at the end.
  std::optional<std::string> failure;
  split_added(whole, false, out, [&](const Word& section) {
    if (failure) return;
    Word normal = section;
    for (const auto& step : normalizers_) {
      auto next = step->apply(normal);
      if (!next) {
        failure = std::move(next.error());
        return;
      }
      normal = std::move(*next);
    }
    split_added(normal, true, out, [&](const Word& part) {
      if (failure) return;
      if (auto done = encode_section(part, out); !done) failure = std::move(done.error());
    });
  });
  if (failure) return std::unexpected(std::move(*failure));
  return out;
}

// Takes the section as one word and lets each pre-tokenizer split the pieces of the one before.
// Without pre-tokenizers the whole section goes to the model as a single word.
std::expected<void, std::string> Tokenizer::encode_section(const Word& section, std::vector<Token>& out) const {
  std::vector<Word> words{section};
  for (const auto& step : pre_tokenizers_) {
    std::vector<Word> next;
    for (const auto& w : words) {
      auto pieces = step->apply(w);
      if (!pieces) return std::unexpected(std::move(pieces.error()));
      for (auto& piece : *pieces) next.push_back(std::move(piece));
    }
    words = std::move(next);
  }
  for (const auto& w : words) {
    if (w.text.empty()) continue;
    if (bpe_) {
      encode_bpe_word(w, out);
    } else {
      encode_word(w, out);
    }
  }
  return {};
}

// Finds the split of the word with the highest sum of piece scores by dynamic programming over
// byte positions, then walks back from the end. For "ab" with scores a -2, b -2 and ab -1, the
// path through "ab" wins with -1 over -4.
void Tokenizer::encode_word(const Word& w, std::vector<Token>& out) const {
  const std::string_view word = w.text;
  const std::size_t n = word.size();
  auto src_begin = [&](std::size_t b) { return w.begins[b]; };
  auto src_end = [&](std::size_t b) { return w.ends[b]; };

  struct Node {
    double score = -std::numeric_limits<double>::infinity();
    std::size_t from = 0;
    std::int64_t id = -1;
  };
  // best[j] describes the best cover of the first j bytes: its score, the start of its last piece
  // and that piece's id. Minus infinity marks positions not reached, such as the inside of a
  // character.
  std::vector<Node> best(n + 1);
  best[0].score = 0.0;
  for (std::size_t i = 0; i < n;) {
    const std::size_t char_len = tok_char_length(word, i);
    // Pieces only lead forward, so best[i] is final by the time the loop gets to i.
    if (best[i].score > -std::numeric_limits<double>::infinity()) {
      bool single_char_piece = false;
      // Candidate pieces end at character boundaries up to the longest piece.
      for (std::size_t j = i + char_len; j <= n && j - i <= max_piece_bytes_; j += tok_char_length(word, j)) {
        auto it = pieces_.find(std::string(word.substr(i, j - i)));
        if (it != pieces_.end()) {
          if (j == i + char_len) single_char_piece = true;
          const double s = best[i].score + it->second.score;
          // On equal scores the path found first stays. Starts are tried from left to right, so
          // that is the one with the longer last piece.
          if (s > best[j].score) best[j] = Node{s, i, it->second.id};
        }
        // Leaves before the loop's step would ask for the length of a character at the end of the
        // word.
        if (j == n) break;
      }
      // The unknown step exists only where the character is no piece itself. Either way the next
      // character boundary is reached, so the end has a path and the walk back arrives at 0.
      if (!single_char_piece) {
        const double s = best[i].score + unk_score_;
        if (s > best[i + char_len].score) best[i + char_len] = Node{s, i, unk_id_};
      }
    }
    i += char_len;
  }

  std::vector<Token> word_tokens;
  // Follows the starts from the end of the word, which yields the tokens in reverse order.
  for (std::size_t j = n; j > 0; j = best[j].from) {
    const auto& node = best[j];
    word_tokens.push_back(Token{node.id, src_begin(node.from), src_end(j - 1)});
  }
  std::ranges::reverse(word_tokens);
  // Neighbouring unknown characters of a word become one unknown token.
  const std::size_t first = out.size();
  for (const auto& tok : word_tokens) {
    // `first` confines the merging to this word: an unknown token at the end of the previous word
    // stays separate.
    if (tok.id == unk_id_ && out.size() > first && out.back().id == unk_id_) {
      out.back().end = tok.end;
    } else {
      out.push_back(tok);
    }
  }
}

}  // namespace kavrel::asr::tokenizer
