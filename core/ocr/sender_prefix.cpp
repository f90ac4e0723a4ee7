/*
 * Finds the run of time stamps and speaker names that opens a UTF-8 chat line, and reports the
 * names and the byte offset where the run ends. redaction_prefix drives a loop: at the current
 * offset it tries a time stamp, then a bracketed name or a plain name ended by a colon, and each
 * success moves the offset forward. Candidates become names only once is_plausible_name accepts
 * them, so other text with brackets or colons can stay in the message. Nothing is kept between
 * calls.
 */
#include "core/ocr/sender_prefix.h"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace kavrel::ocr::sender_prefix {
namespace {

// Time stamps use up passes too: "[21:04] [Guild] Alice: hi" takes three, and a fourth finds no
// token in "hi" and stops.
constexpr std::size_t kMaxPasses = 6;
constexpr std::size_t kMaxNameChars = 64;
constexpr std::size_t kMaxPlainNameWords = 3;

struct Char {
  UChar32 c;        // U+FFFD for bytes that are not well-formed UTF-8
  std::size_t len;  // bytes taken, at least 1
};

// The character at byte offset `pos` (< text.size()).
Char char_at(std::string_view text, std::size_t pos) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const std::size_t len = text.size();
  std::size_t i = pos;
  UChar32 c;
  // The macro moves `i` past at least one byte even for malformed input, so loops that add `len`
  // always advance. It reads the first byte without a bounds check, hence the precondition on
  // `pos`.
  U8_NEXT_OR_FFFD(p, i, len, c);
  return {c, i - pos};
}

bool is_space(UChar32 c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return u_isUWhiteSpace(c) != 0;
}

bool is_alnum(UChar32 c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (u_isUAlphabetic(c)) return true;
  const auto type = static_cast<UCharCategory>(u_charType(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_colon(UChar32 c) { return c == 0x3A || c == 0x2236 || c == 0xFE13 || c == 0xFE55 || c == 0xFF1A; }

bool is_bullet(UChar32 c) { return c == 0x00B7 || c == 0x00BB || c == 0x2022; }

bool is_digit(char b) { return b >= '0' && b <= '9'; }

bool is_digit_at(std::string_view text, std::size_t pos) { return pos < text.size() && is_digit(text[pos]); }

// The closing bracket of a time stamp opened by `c`, or 0.
UChar32 timestamp_closer(UChar32 c) {
  switch (c) {
    case '(': return ')';
    case '[': return ']';
    case 0x3010: return 0x3011;  // 【 】
    case 0xFF08: return 0xFF09;  // （ ）
    case 0xFF3B: return 0xFF3D;  // ［ ］
    default: return 0;
  }
}

std::size_t skip_space(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    const Char ch = char_at(text, pos);
    if (!is_space(ch.c)) break;
    pos += ch.len;
  }
  return pos;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = skip_space(s, 0);
  // If the text is all white space, `begin` is already its length and the result is empty. The
  // walk goes forward because a white space character may take several bytes.
  std::size_t end = begin;
  // Walk forward, remembering the end of the last character that is not white space.
  for (std::size_t pos = begin; pos < s.size();) {
    const Char ch = char_at(s, pos);
    pos += ch.len;
    if (!is_space(ch.c)) end = pos;
  }
  return s.substr(begin, end - begin);
}

std::size_t count_words(std::string_view s) {
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t pos = 0; pos < s.size();) {
    const Char ch = char_at(s, pos);
    pos += ch.len;
    const bool space = is_space(ch.c);
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

// Only `a` is lowered, so `b` must already be in lower case.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// Offset of the colon that ends a plain name, searching from `pos`: the first
// colon that is neither between two ASCII digits (12:30) nor followed by "//"
// (a web address). Sets `colon_len` to its byte length.
std::optional<std::size_t> find_name_colon(std::string_view line, std::size_t pos, std::size_t& colon_len) {
  while (pos < line.size()) {
    const Char ch = char_at(line, pos);
    if (is_colon(ch.c)) {
      const std::size_t after = pos + ch.len;
      // In "Room 12:30: hi" the colon at offset 7 sits between digits and is passed over, and the
      // one at offset 10 is returned. Looking one byte back is enough, since no byte of a
      // multi-byte character can equal an ASCII digit.
      const bool clock = pos > 0 && is_digit(line[pos - 1]) && is_digit_at(line, after);
      const bool address = line.substr(after, 2) == "//";
      if (!clock && !address) {
        colon_len = ch.len;
        return pos;
      }
    }
    pos += ch.len;
  }
  return std::nullopt;
}

// `name` points into the scanned line and is valid only as long as that text; `end` is an offset
// in the same line, past the closing bracket or colon.
struct NameToken {
  std::string_view name;  // untrimmed
  std::size_t end;
};

// A name in brackets at `pos`: "<name>", "[name]", "【name】" or "［name］".
std::optional<NameToken> bracketed_name(std::string_view line, std::size_t pos, UChar32 opener,
                                        std::size_t opener_len) {
  std::string_view closer;
  switch (opener) {
    case '<': closer = ">"; break;
    case '[': closer = "]"; break;
    case 0x3010: closer = "\u3011"; break;
    case 0xFF3B: closer = "\uFF3D"; break;
    default: return std::nullopt;
  }
  const std::size_t inner = pos + opener_len;
  // The first closer ends the name, so brackets do not nest: "[a[b]c]" gives "a[b". A byte search
  // cannot hit the middle of another character in well-formed UTF-8.
  const std::size_t close = line.find(closer, inner);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view name = line.substr(inner, close - inner);
  if (!is_plausible_name(name, true)) return std::nullopt;
  std::size_t end = close + closer.size();
  if (opener != '<') {
    // "[Guild] : hi" takes the colon into the token; "<Bob>: hi" does not.
    const std::size_t next = skip_space(line, end);
    // Without a colon, `end` stays right behind the bracket and the white space is not taken in.
    // In "[Guild] : hi" it moves from 7 to 9.
    if (next < line.size()) {
      const Char ch = char_at(line, next);
      if (is_colon(ch.c)) end = next + ch.len;
    }
  }
  return NameToken{name, end};
}

}  // namespace

std::optional<std::size_t> timestamp_len(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t pos = 0;
  const Char first = char_at(text, 0);
  const UChar32 closer = timestamp_closer(first.c);
  if (closer != 0) pos = first.len;
  // The first digit must not be the text's last character.
  if (!is_digit_at(text, pos) || pos + 1 >= text.size()) return std::nullopt;

  // Groups of one or two digits separated by single colons, at most two colons.
  std::size_t colons = 0;
  std::size_t group_digits = 0;
  std::size_t end = pos;
  while (pos < text.size()) {
    if (is_digit(text[pos])) {
      // In "12:345" the groups are 12 and 34; the 5 stops the loop and the last test of the
      // function then refuses the whole text.
      if (group_digits == 2) break;  // a third digit ends the reading
      ++group_digits;
      // Only a digit moves `end`, so a separator that was stepped over is not part of the length
      // unless digits follow it.
      end = ++pos;
      continue;
    }
    if (group_digits == 0 || colons == 2) break;
    const Char ch = char_at(text, pos);
    if (!is_colon(ch.c)) break;
    ++colons;
    group_digits = 0;
    pos += ch.len;
  }
  // Refuses a bare number such as "12 apples" and a number whose colon has no digits after it,
  // such as "12: hi".
  if (colons == 0 || group_digits == 0) return std::nullopt;

  const std::size_t after_digits = skip_space(text, end);
  const std::string_view meridiem = text.substr(after_digits, 2);
  // For "9:30 PM" the digits end at 4 and the marker starts at 5, so `end` becomes 7. Without a
  // marker `end` stays before the white space.
  if (meridiem == "AM" || meridiem == "PM" || meridiem == "am" || meridiem == "pm") end = after_digits + 2;

  if (closer != 0) {
    const std::size_t next = skip_space(text, end);
    if (next >= text.size()) return std::nullopt;
    const Char ch = char_at(text, next);
    // An opened stamp needs the matching closer, with nothing but white space before it: "[12:30)"
    // is refused.
    if (ch.c != closer) return std::nullopt;
    end = next + ch.len;
  }
  // A letter or digit directly behind the stamp means it is part of a longer word or number.
  if (end < text.size() && is_alnum(char_at(text, end).c)) return std::nullopt;
  return end;
}

bool is_plausible_name(std::string_view candidate, bool bracketed) {
  const std::string_view name = trim(candidate);
  if (name.empty()) return false;
  std::size_t chars = 0;
  bool any_alnum = false;
  for (std::size_t pos = 0; pos < name.size();) {
    const Char ch = char_at(name, pos);
    pos += ch.len;
    // The limit counts characters, not bytes, so names in scripts with multi-byte characters get
    // the same length as ASCII ones.
    if (++chars > kMaxNameChars) return false;
    if (ch.c < 0x20 || (ch.c >= 0x7F && ch.c <= 0x9F) || ch.c == '/' || ch.c == '=' || ch.c == '\\') {
      return false;
    }
    any_alnum = any_alnum || is_alnum(ch.c);
  }
  // Punctuation alone, such as "--", is not a name.
  if (!any_alnum) return false;
  for (std::string_view scheme : {"www", "http", "https", "file"}) {
    // The whole name is compared, without regard to ASCII case: "HTTP" is refused, "httpbob" is
    // not.
    if (iequals_ascii(name, scheme)) return false;
  }
  return bracketed || count_words(name) <= kMaxPlainNameWords;
}

std::size_t skip_separators(std::string_view line, std::size_t start) {
  if (start >= line.size()) return line.size();
  std::size_t pos = start;
  if (pos == 0) {
    const Char ch = char_at(line, 0);
    if (is_bullet(ch.c)) pos = ch.len;
  }
  return skip_space(line, pos);
}

std::optional<SenderPrefix> redaction_prefix(std::string_view line) {
  std::optional<SenderPrefix> result;
  std::vector<std::string> names;
  std::size_t pos = skip_separators(line, 0);
  for (std::size_t pass = 0; pass < kMaxPasses; ++pass) {
    // `pos` never exceeds the line's length, so substr cannot throw. At the end of the line
    // timestamp_len gets empty text and gives nothing, which lets the end test follow it.
    if (const auto stamp = timestamp_len(line.substr(pos))) {
      // A stamp moves `pos` but leaves `result` alone. A line with only a stamp therefore yields
      // nothing, and in "Alice: 12:30" the prefix still ends at 6.
      pos = skip_space(line, pos + *stamp);
      continue;
    }
    if (pos >= line.size()) break;

    const Char ch = char_at(line, pos);
    std::optional<NameToken> token;
    if (ch.c == '<' || ch.c == '[' || ch.c == 0x3010 || ch.c == 0xFF3B) {
      // A bracket that fails here is not tried again as a plain name; the scan ends.
      token = bracketed_name(line, pos, ch.c, ch.len);
    } else {
      std::size_t colon_len = 0;
      const auto colon = find_name_colon(line, pos, colon_len);
      if (colon) {
        const std::string_view name = line.substr(pos, *colon - pos);
        if (is_plausible_name(name, false)) token = NameToken{name, *colon + colon_len};
      }
    }
    if (!token) break;

    const std::string_view name = trim(token->name);
    // After the first name, three or more words are taken as message text: "Bob: note to self:
    // milk" keeps only Bob. The first name is exempt, so a line may open with a three-word
    // speaker.
    if (result && count_words(name) >= 3) break;
    names.emplace_back(name);
    // Rebuilt from all names so far at each token, so whichever later test stops the loop, the
    // result matches the last accepted name.
    result = SenderPrefix{names, token->end};
    pos = skip_separators(line, token->end);
  }
  return result;
}

}  // namespace kavrel::ocr::sender_prefix
