// Character error rate of recognised text against the text that was drawn.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::testing::chat_screens {

// Edits (insertions, deletions, substitutions of Unicode characters) that turn `got`
// into `expected`, and the number of characters of `expected`. White space runs count
// as one space and the ends are trimmed, and full-width ASCII forms count as their ASCII
// twins, so only what a reader sees is compared.
struct CharErrors {
  std::size_t edits = 0;
  std::size_t chars = 0;
  double rate() const { return chars == 0 ? (edits == 0 ? 0.0 : 1.0) : static_cast<double>(edits) / chars; }
  CharErrors& operator+=(const CharErrors& o) {
    edits += o.edits;
    chars += o.chars;
    return *this;
  }
};

CharErrors char_errors(std::string_view expected, std::string_view got);

// The rows of a screen against the lines read from it, both joined with "\n".
CharErrors line_errors(const std::vector<std::string>& expected, const std::vector<std::string>& got);

// The accented letters of `expected` (Latin letters beyond ASCII) and how many of them a
// reader gave right: aligned with `got` by the fewest edits (the same comparison as
// char_errors), those that stand against the same letter.
struct AccentHits {
  std::size_t right = 0;
  std::size_t total = 0;
  AccentHits& operator+=(const AccentHits& o) {
    right += o.right;
    total += o.total;
    return *this;
  }
};
AccentHits accent_hits(std::string_view expected, std::string_view got);
AccentHits line_accent_hits(const std::vector<std::string>& expected, const std::vector<std::string>& got);

}  // namespace kavrel::testing::chat_screens
