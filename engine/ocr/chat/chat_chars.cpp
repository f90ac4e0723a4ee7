/*
 * Turns UTF-8 into strings with one element per code point, so sizes and indexes count characters,
 * and turns the results back. Normal forms and non-ASCII case mapping pass through ICU's UTF-16
 * strings and return through one shared appender. split_lines and trim_white hand out views into
 * the caller's text, which must outlive them, while the conversions return strings of their own.
 */
#include "engine/ocr/chat/chat_chars.h"

#include <algorithm>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "core/text/utf8.h"
#include "core/text/white_space.h"

namespace kavrel::ocr::chat_chars {
namespace {

icu::UnicodeString icu_of(CharsView chars) {
  return icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(chars.data()),
                                       static_cast<int32_t>(chars.size()));
}

void append_icu(Chars& out, const icu::UnicodeString& s) {
  // char32At reads a whole surrogate pair, so the step is 2 units past U+FFFF and 1 otherwise; a
  // fixed step of 1 would add such a character twice.
  for (int32_t k = 0; k < s.length(); k += U16_LENGTH(s.char32At(k))) out += static_cast<char32_t>(s.char32At(k));
}

using Instance = const icu::Normalizer2* (*)(UErrorCode&);

// An ICU failure gives the input back unchanged; callers get no error, only text that may not be
// normalised.
Chars normalized(CharsView chars, Instance instance) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* form = instance(status);
  if (U_FAILURE(status)) return Chars(chars);
  const icu::UnicodeString done = form->normalize(icu_of(chars), status);
  if (U_FAILURE(status)) return Chars(chars);
  Chars out;
  out.reserve(chars.size());
  append_icu(out, done);
  return out;
}

Chars ascii_digits(CharsView chars) {
  Chars out;
  std::copy_if(chars.begin(), chars.end(), std::back_inserter(out), is_ascii_digit);
  return out;
}

}  // namespace

Chars to_chars(std::string_view utf8) {
  Chars out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto ch = text::decode_utf8_at(utf8, i);
    out.push_back(ch ? ch->code_point : U'\uFFFD');
    // A malformed byte moves on by 1, so the loop ends and the next character is still found: "a",
    // 0xFF, "b" gives three characters.
    i += ch ? ch->length : 1;
  }
  return out;
}

std::string to_utf8(CharsView chars) {
  std::string out;
  out.reserve(chars.size());
  for (const char32_t c : chars) text::append_utf8(out, c);
  return out;
}

Chars nfd(CharsView chars) { return normalized(chars, icu::Normalizer2::getNFDInstance); }
Chars nfkc(CharsView chars) { return normalized(chars, icu::Normalizer2::getNFKCInstance); }
std::string nfkc(std::string_view utf8) { return to_utf8(nfkc(to_chars(utf8))); }

void append_lower(Chars& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(c >= U'A' && c <= U'Z' ? c + 32 : c);
    return;
  }
  icu::UnicodeString mapped{static_cast<UChar32>(c)};
  // The mapping sees no neighbours, so a capital sigma gets the ordinary small form even at the
  // end of a word.
  mapped.toLower();
  append_icu(out, mapped);
}

bool is_white(char32_t c) { return text::is_white_space(c); }
bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool has_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0; }
bool has_numeric(char32_t c) {
  return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool is_letter_or_digit(char32_t c) {
  return is_ascii_letter(c) || is_ascii_digit(c) || (c > 0x7F && (has_alphabetic(c) || has_numeric(c)));
}

std::size_t weighted_length(CharsView chars) {
  std::size_t n = 0;
  // Two Hangul syllables followed by "ab" weigh 2 + 2 + 1 + 1 = 6.
  for (const char32_t c : chars) n += (c >= 0xAC00 && c <= 0xD7A3) ? 2 : 1;
  return n;
}

// Texts without ASCII digits agree with each other, while "+10" and "+1O" do not: "10" against
// "1".
bool digits_agree(CharsView a, CharsView b) { return ascii_digits(a) == ascii_digits(b); }

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // A carriage return at the end of the text, with no line feed after it, stays: "a\r\nb\r"
    // gives "a" and "b\r".
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

std::string collapse_white(std::string_view text) {
  std::string out;
  bool gap = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto ch = text::decode_utf8_at(text, i);
    const std::size_t len = ch ? ch->length : 1;
    if (ch && is_white(ch->code_point)) {
      // White space is only noted here and written before the next visible character, so none
      // appears at either end.
      gap = !out.empty();
    } else {
      if (gap) out.push_back(' ');
      gap = false;
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

CharsView trim_white(CharsView chars) {
  while (!chars.empty() && is_white(chars.front())) chars.remove_prefix(1);
  while (!chars.empty() && is_white(chars.back())) chars.remove_suffix(1);
  return chars;
}

}  // namespace kavrel::ocr::chat_chars
