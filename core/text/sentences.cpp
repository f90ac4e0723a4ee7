/*
 * Cuts a text into views of its sentences by scanning for end marks from left to right. Wide marks
 * cut at once, while ASCII marks and the ellipsis cut only before white space or the end of the
 * text, and not after an abbreviation. Two offsets drive the loop: the start of the open sentence,
 * which moves only on a cut, and the scan position, which moves on every turn.
 */
#include "core/text/sentences.h"

#include <array>
#include <cstddef>

#include "core/text/white_space.h"

namespace kavrel::text {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // …
// Ends that need no white space after them: 。！？
constexpr std::array<std::string_view, 3> kWideEnds = {"\xE3\x80\x82", "\xEF\xBC\x81", "\xEF\xBC\x9F"};
constexpr std::array<std::string_view, 6> kTitles = {"Mr", "Mrs", "Ms", "Dr", "St", "vs"};

bool ascii_end(char c) { return c == '.' || c == '!' || c == '?'; }
bool closer(char c) { return c == '"' || c == '\'' || c == ')' || c == ']'; }
bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool space_at(std::string_view s, std::size_t i) { return i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r'); }

// The length of the sentence end starting at `i`, or 0.
std::size_t end_run(std::string_view s, std::size_t i) {
  // Mixed marks make one run: "?!" with an ellipsis after it is 1 + 1 + 3 = 5 bytes.
  std::size_t j = i;
  while (j < s.size()) {
    if (ascii_end(s[j])) {
      ++j;
    } else if (s.substr(j).starts_with(kEllipsis)) {
      j += kEllipsis.size();
    } else {
      break;
    }
  }
  return j - i;
}

// The word that stands right before offset `i` (letters and full stops back to white space).
std::string_view word_before(std::string_view s, std::size_t i) {
  std::size_t b = i;
  while (b > 0 && !space_at(s, b - 1)) --b;
  return s.substr(b, i - b);
}

// A single full stop at `i` that closes an abbreviation rather than a sentence.
bool abbreviation(std::string_view s, std::size_t i) {
  const std::string_view word = word_before(s, i);
  // Tested at the last stop of "e.g.", where the word is "e.g"; the first stop has a letter after
  // it and is passed over before this check.
  if (word.size() >= 3 && word[word.size() - 2] == '.' && lower(word.back())) return true;  // "e.g", "i.e"
  for (std::string_view title : kTitles) {
    if (word == title) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string_view> split_sentences(std::string_view text) {
  std::vector<std::string_view> out;
  auto push = [&](std::size_t from, std::size_t to) {
    // Blank pieces are dropped here, so callers may push an empty range, as the last push does
    // when the text ends with a mark.
    const std::string_view piece = trim_white_space(text.substr(from, to - from));
    if (!piece.empty()) out.push_back(piece);
  };
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    bool wide = false;
    for (std::string_view end : kWideEnds) {
      if (text.substr(i).starts_with(end)) {
        i += end.size();
        wide = true;
        break;
      }
    }
    if (wide) {
      while (i < text.size() && closer(text[i])) ++i;
      push(start, i);
      start = i;
      continue;
    }
    const std::size_t run = end_run(text, i);
    if (run == 0) {
      // Moving by single bytes is fine in UTF-8: a continuation byte matches neither an ASCII mark
      // nor the first byte of a wide one.
      ++i;
      continue;
    }
    std::size_t after = i + run;
    while (after < text.size() && closer(text[after])) ++after;
    // Keeps "3.14" in one piece: the scan goes on and start stays where it is.
    if (after < text.size() && !space_at(text, after)) {
      i = after;
      continue;
    }
    std::size_t next_word = after;
    while (space_at(text, next_word)) ++next_word;
    // In "Ask Dr. Lee. Go." the stop after "Dr" is passed over, and the one after "Lee" cuts "Ask
    // Dr. Lee.".
    const bool lone_stop = run == 1 && text[i] == '.';
    if (next_word < text.size() && lone_stop && abbreviation(text, i)) {
      i = after;
      continue;
    }
    push(start, after);
    start = after;
    i = after;
  }
  push(start, text.size());
  return out;
}

}  // namespace kavrel::text
