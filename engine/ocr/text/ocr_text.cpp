/*
 * Folds recognised lines into comparison keys, reads dictionary tokens out of YAML and gathers ink
 * colours around a text line. Both folds run on the same case-mapping walk but differ in case
 * direction and look-alike table, so a key from one can't be compared with a key from the other.
 * The ink walk reserves its buffer from the bound function, and both take their rows from one
 * helper, so a change to the scanned rows reaches the two together.
 */
#include "engine/ocr/text/ocr_text.h"

#include <algorithm>
#include <regex>

#include <unicode/unistr.h>
#include <yaml-cpp/yaml.h>

#include "core/text/utf8.h"
#include "core/text/white_space.h"

namespace kavrel::ocr {
namespace {

enum class Case { Upper, Lower };

// Calls `out` with each code point of the text's full case mapping, in order.
template <class Out>
void case_mapped(std::string_view text, Case to, Out&& out) {
  for (std::size_t i = 0; i < text.size();) {
    // A byte that doesn't decode moves the walk on by one, so the loop can't stall and three bad
    // bytes give three U+FFFD.
    auto ch = text::decode_utf8_at(text, i);
    const char32_t cp = ch ? ch->code_point : U'\uFFFD';
    i += ch ? ch->length : 1;
    // Each code point is mapped without its neighbours. One may become several: "ß" in upper case
    // reaches `out` as two calls with "S".
    icu::UnicodeString one(static_cast<UChar32>(cp));
    if (to == Case::Upper)
      one.toUpper();
    else
      one.toLower();
    for (int32_t k = 0; k < one.length();) {
      const UChar32 mapped = one.char32At(k);
      out(static_cast<char32_t>(mapped));
      // ICU strings are UTF-16, so a mapped character beyond U+FFFF takes up two units and the
      // step must skip both.
      k += U16_LENGTH(mapped);
    }
  }
}

// YAML 1.2 core-schema forms of a plain scalar that is not a text.
bool is_plain_non_text(const std::string& s) {
  // Built once, on the first call. The match must cover the whole scalar, so "12" is a number but
  // "12a" stays a text.
  static const std::regex forms(
      "~|null|Null|NULL|true|True|TRUE|false|False|FALSE"
      "|[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+"
      "|[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?"
      "|[-+]?\\.(inf|Inf|INF)|\\.nan|\\.NaN|\\.NAN");
  return std::regex_match(s, forms);
}

}  // namespace

std::u32string fold_for_chat_grammar(std::string_view text) {
  std::u32string out;
  case_mapped(text, Case::Upper, [&](char32_t c) {
    if (text::is_white_space(c) || c == U'.' || c == U'\u00B7') return;
    // The cases see characters that are already upper case, so a small "l" arrives as "L" and a
    // small "i" as "I". "Il 0.5" therefore folds to "LLOS".
    switch (c) {
      case U'0': c = U'O'; break;
      case U'1':
      case U'I':
      case U'|': c = U'L'; break;
      case U'5': c = U'S'; break;
      case U'8': c = U'B'; break;
      default: break;
    }
    out += c;
  });
  return out;
}

std::u32string fold_for_line_delta(std::string_view text) {
  std::u32string out;
  case_mapped(text, Case::Lower, [&](char32_t c) {
    if (text::is_white_space(c)) return;
    // Here the characters are already lower case, so "I" and "O" match through "i" and "o": "IO!"
    // and "l01" both fold to "101".
    switch (c) {
      case U'!':
      case U'i':
      case U'l':
      case U'|':
      case U'\u0131': c = U'1'; break;
      case U'o': c = U'0'; break;
      default: break;
    }
    out += c;
  });
  return out;
}

std::expected<std::string, std::string> dictionary_token(const YAML::Node& entry) {
  // A tag only names the value under it; what counts is that value.
  if (!entry.IsScalar() || entry.Scalar().empty()) return std::unexpected(std::string(kInvalidDictionaryToken));
  const std::string& tag = entry.Tag();
  // yaml-cpp gives a quoted scalar the tag "!", so a quoted "1" is taken as a text while a plain 1
  // is refused as a number.
  const bool text_by_form = tag == "!" || tag == "tag:yaml.org,2002:str";
  if (!text_by_form && is_plain_non_text(entry.Scalar()))
    return std::unexpected(std::string(kInvalidDictionaryToken));
  return entry.Scalar();
}

std::expected<std::vector<std::string>, std::string> dictionary_tokens(const YAML::Node& list) {
  if (!list.IsSequence()) return std::unexpected(std::string(kInvalidDictionaryToken));
  std::vector<std::string> tokens;
  tokens.reserve(list.size());
  for (const auto& entry : list) {
    auto token = dictionary_token(entry);
    if (!token) return std::unexpected(std::move(token.error()));
    tokens.push_back(std::move(*token));
  }
  return tokens;
}

namespace {

struct Band {
  std::size_t first = 0, end = 0;
};

// The rows scanned around the box: up to three above it and three from its bottom row on.
std::pair<Band, Band> scanned_rows(const RgbView& image, std::size_t top, std::size_t bottom) {
  const std::size_t h = image.height;
  Band above{top >= 3 ? top - 3 : 0, std::min(top, h)};
  Band below{std::min(bottom, h), std::min(bottom + 3, h)};
  // With top 110 and height 100 the band would be 107 to 100. Pulling `first` back to 100 makes it
  // empty; otherwise the unsigned row count in line_ink_bound would wrap.
  if (above.first > above.end) above.first = above.end;
  return {above, below};
}

std::size_t scanned_columns(const RgbView& image, std::size_t col_begin, std::size_t col_end, std::size_t step) {
  col_end = std::min(col_end, image.width);
  if (col_begin >= col_end) return 0;
  // Rounds up, because the first column is read even when the range is no multiple of the step: 10
  // to 20 by 4 reads 10, 14 and 18, and (10 + 3) / 4 is 3. `step` must not be 0 here; the callers
  // raise it.
  return (col_end - col_begin + step - 1) / step;
}

}  // namespace

std::vector<std::uint32_t> line_ink_samples(const RgbView& image, const std::vector<SamplePoint>& coarse,
                                            std::size_t top, std::size_t bottom, std::size_t col_begin,
                                            std::size_t col_end, std::size_t step, const InkTest& is_ink) {
  // A step of 0 would keep the column loop below on the same x forever.
  step = std::max<std::size_t>(step, 1);
  const SampleBound bound = line_ink_bound(image, coarse.size(), top, bottom, col_begin, col_end, step);
  std::vector<std::uint32_t> out;
  out.reserve(bound.upper);
  for (const auto& p : coarse) {
    // Coarse points come unchecked from the caller, while the bands and `col_end` are cut to the
    // image. A coarse point that also lies in a scanned row can add its colour twice.
    if (p.x >= image.width || p.y >= image.height) continue;
    if (std::uint32_t c = image.packed(p.x, p.y); is_ink(c)) out.push_back(c);
  }
  const auto [above, below] = scanned_rows(image, top, bottom);
  col_end = std::min(col_end, image.width);
  for (const Band& band : {above, below})
    for (std::size_t y = band.first; y < band.end; ++y)
      for (std::size_t x = col_begin; x < col_end; x += step)
        if (std::uint32_t c = image.packed(x, y); is_ink(c)) out.push_back(c);
  return out;
}

SampleBound line_ink_bound(const RgbView& image, std::size_t coarse_points, std::size_t top, std::size_t bottom,
                           std::size_t col_begin, std::size_t col_end, std::size_t step) {
  step = std::max<std::size_t>(step, 1);
  const auto [above, below] = scanned_rows(image, top, bottom);
  const std::size_t rows = (above.end - above.first) + (below.end - below.first);
  // The lower bound is 0 since the ink test may reject every pixel. The upper one counts all
  // coarse points, even those outside the image.
  return {0, coarse_points + rows * scanned_columns(image, col_begin, col_end, step)};
}

}  // namespace kavrel::ocr
