/*
 * Cuts a text in three passes: words are packed greedily, a lone oversized result is recut by
 * characters, and short neighbours are merged. The helpers read UTF-8 one character at a time and
 * take a malformed byte as a character of its own, so the scans keep moving forward. Lengths are
 * bytes when packing and merging, but characters when recutting. Only white space is ever dropped.
 */
#include "engine/mt/inference/text_segments.h"

#include <algorithm>
#include <optional>

#include "core/text/utf8.h"
#include "core/text/white_space.h"

namespace kavrel::mt::encdec {
namespace {

// One character of a text: its code point (none for a byte that is not
// well-formed UTF-8) and where its bytes lie.
struct Char {
  char32_t code_point;
  bool valid;
  std::size_t offset;
  std::size_t length;
};

Char char_at(std::string_view text, std::size_t i) {
  if (auto c = text::decode_utf8_at(text, i)) return Char{c->code_point, true, i, c->length};
  return Char{0, false, i, 1};
}

bool white(const Char& c) { return c.valid && text::is_white_space(c.code_point); }

bool sentence_end(char32_t cp) {
  return cp == U'.' || cp == U'!' || cp == U'?' || cp == U'\uFF01' || cp == U'\uFF1B' || cp == U'\uFF1F' ||
         cp == U'\u3002';
}

bool cut_char(const Char& c) { return c.valid && (c.code_point == U' ' || c.code_point == U',' || c.code_point == U'\u3002'); }

// The code point of the last character of a non-empty text.
std::optional<char32_t> last_code_point(std::string_view text) {
  // Steps back over continuation bytes, at most three, since a UTF-8 character has up to four
  // bytes. For "a。" (4 bytes) start goes from 3 to 1.
  std::size_t start = text.size() - 1;
  const std::size_t floor = text.size() >= 4 ? text.size() - 4 : 0;
  while (start > floor && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  const Char c = char_at(text, start);
  // The character must end exactly where the text ends; "a" followed by a stray continuation byte
  // gives none.
  if (!c.valid || c.offset + c.length != text.size()) return std::nullopt;
  return c.code_point;
}

// The views point into `text`, which must outlive them. A malformed byte is not white space, so it
// stays part of its word.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  std::size_t word_start = std::string_view::npos;
  while (i < text.size()) {
    const Char c = char_at(text, i);
    if (white(c)) {
      if (word_start != std::string_view::npos) words.push_back(text.substr(word_start, i - word_start));
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = i;
    }
    i += c.length;
  }
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

void push_trimmed(std::vector<std::string>& out, std::string_view segment) {
  const std::string_view trimmed = text::trim_white_space(segment);
  if (!trimmed.empty()) out.emplace_back(trimmed);
}

// Pass 2: one oversized segment cut by characters.
std::vector<std::string> cut_by_characters(std::string_view segment, std::size_t limit) {
  // A limit of 0 would make no progress: pieces are then one character long.
  limit = std::max<std::size_t>(limit, 1);
  constexpr std::size_t kLookBack = 20;
  std::vector<Char> chars;
  for (std::size_t i = 0; i < segment.size();) {
    chars.push_back(char_at(segment, i));
    i += chars.back().length;
  }
  std::vector<std::string> pieces;
  const std::size_t u = chars.size();
  std::size_t v = 0;
  while (v < u) {
    std::size_t w = std::min(u, v + limit);
    if (v + limit < u) {
      // With v 0 and limit 50, characters 49 down to 30 are tried; a comma at 40 makes w 41, so
      // the comma stays with this piece. The bound at v keeps w above v, without which the outer
      // loop could stall.
      for (std::size_t back = 1; back <= kLookBack && w >= back && w - back >= v; ++back) {
        if (cut_char(chars[w - back])) {
          w = w - back + 1;
          break;
        }
      }
    }
    const std::size_t from = chars[v].offset;
    const std::size_t to = chars[w - 1].offset + chars[w - 1].length;
    push_trimmed(pieces, segment.substr(from, to - from));
    v = w;
  }
  return pieces;
}

}  // namespace

std::vector<std::string> split_long_text(std::string_view text, std::size_t limit) {
  const std::size_t sentence_threshold = limit / 2;
  const std::size_t short_threshold = limit / 4;

  // Pass 1: words packed into segments.
  std::vector<std::string> segments;
  std::string current;
  for (const std::string_view word : words_of(text)) {
    // The 1 is the joining space: with limit 10, "hello" and "world" would make 11 bytes, so
    // "world" opens a new segment.
    if (!current.empty() && current.size() + 1 + word.size() > limit) {
      push_trimmed(segments, current);
      current.assign(word);
      continue;
    }
    if (!current.empty()) current.push_back(' ');
    current.append(word);
    if (current.size() >= sentence_threshold) {
      // Only the end of the last word is tested, so the point inside "3.5" closes nothing.
      if (const auto last = last_code_point(current); last && sentence_end(*last)) {
        push_trimmed(segments, current);
        current.clear();
      }
    }
  }
  if (!current.empty()) push_trimmed(segments, current);

  // Pass 2: a lone oversized segment.
  if (segments.size() == 1 && segments.front().size() > 2 * limit) {
    segments = cut_by_characters(segments.front(), limit);
  }

  // Pass 3: short segments merged into their neighbours.
  if (segments.size() <= 1) return segments;
  std::vector<std::string> merged;
  std::string pending = std::move(segments.front());
  for (std::size_t i = 1; i < segments.size(); ++i) {
    std::string& next = segments[i];
    // One short side is enough. With limit 40, sizes 30, 5 and 35 become 36 and 35.
    if (pending.size() < short_threshold || next.size() < short_threshold) {
      pending.push_back(' ');
      pending.append(next);
    } else {
      merged.push_back(std::move(pending));
      pending = std::move(next);
    }
  }
  // The loop stores a segment only once its successor has arrived, so the last one is added here.
  if (!pending.empty()) merged.push_back(std::move(pending));
  return merged;
}

}  // namespace kavrel::mt::encdec
