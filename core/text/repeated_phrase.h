#pragma once
// Phrases said again and again in a row: "the symbiosis of the symbiosis of the symbiosis" holds
// "symbiosis of the" three times running. A translation that does so where its source does not is
// a decoding that ran away, not a meaning.
//
// Words are the runs between white space, compared by their letters and digits alone with case
// folded ("Back," and "back" are one word); a text of ideographs, kana or other letters written
// without spaces counts each such character as a word of its own.

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::text {

// The most copies in a row of any run of `items` (0 for none): 3 for "a b a b a b", 2 for
// "a b a b a" (a copy counts only whole).
template <class T>
std::size_t most_copies_in_a_row(std::span<const T> items) {
  const std::size_t n = items.size();
  if (n == 0) return 0;
  std::size_t most = 1;
  for (std::size_t period = 1; period * 2 <= n; ++period) {
    // Items equal to the one a period before, in a row: `run` of them make run / period more copies.
    std::size_t run = 0;
    for (std::size_t i = period; i < n; ++i) {
      run = items[i] == items[i - period] ? run + 1 : 0;
      most = std::max(most, 1 + run / period);
    }
  }
  return most;
}

// The words of `utf8` as the comparison sees them (folded, punctuation dropped), in order.
std::vector<std::string> comparable_words(std::string_view utf8);

// The most times any phrase of one or more words comes in a row in `utf8`: 1 for a text that
// repeats nothing (and 0 for one with no word), 3 for "go go go", 3 for "fall back fall back fall
// back". A phrase counts only whole: "a b a b a" holds "a b" twice.
std::size_t most_repeats_in_a_row(std::string_view utf8);

// The fewest times in a row that make a repeated phrase a runaway.
inline constexpr std::size_t kRunawayRepeats = 3;

// The words every layer says such a translation's refusal with (errors, the service's answers).
inline constexpr std::string_view kRepeatedItselfText = "The translation repeated itself";

// Whether `translation` repeats a phrase kRunawayRepeats times or more in a row, and more times
// than any phrase of `source` comes in a row: "no no no" may be translated "nein nein nein".
bool repeats_more_than_source(std::string_view source, std::string_view translation);

}  // namespace kavrel::text
