#pragma once
// The edit distance of two sequences (Levenshtein): the fewest insertions, deletions and
// substitutions of one element each that turn one into the other. Elements compare with ==,
// so the one function counts the bytes of two strings, the code points of two UTF-32 texts
// and the words of two lists of words. Time: the product of the two lengths; memory: one
// row as long as the shorter sequence.
//
// Pass views, not string literals: a character array is a range that holds its final NUL.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <ranges>
#include <vector>

namespace kavrel::text {

namespace edit_distance_rows {

// One row per element of `longer`, one column per element of `shorter`.
template <class Longer, class Shorter>
std::size_t distance(const Longer& longer, const Shorter& shorter) {
  std::vector<std::size_t> row(std::ranges::size(shorter) + 1);
  for (std::size_t j = 0; j < row.size(); ++j) row[j] = j;
  std::size_t i = 0;
  for (const auto& x : longer) {
    std::size_t diagonal = row[0];
    row[0] = ++i;
    std::size_t j = 1;
    for (const auto& y : shorter) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x == y ? 0 : 1)});
      diagonal = above;
      ++j;
    }
  }
  return row.back();
}

}  // namespace edit_distance_rows

template <std::ranges::sized_range A, std::ranges::sized_range B>
  requires std::equality_comparable_with<std::ranges::range_reference_t<const A&>,
                                         std::ranges::range_reference_t<const B&>>
std::size_t edit_distance(const A& a, const B& b) {
  // The distance is the same both ways round; the row follows the shorter one.
  if (std::ranges::size(a) < std::ranges::size(b)) return edit_distance_rows::distance(b, a);
  return edit_distance_rows::distance(a, b);
}

}  // namespace kavrel::text
