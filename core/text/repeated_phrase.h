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
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::text {

// One rule for a text, or a decoding, that says a phrase again and again: a phrase comes back when
// its next copy follows at once ("go go go") or after at most kMostBetweenCopies items ("the
// symbiosis of the symbiosis and the symbiosis"). Copies with items between count only for a
// phrase of `fewest_spaced` items or more (one word said again with a word between is language:
// "go left, go right, go back"). The same rule stops a decoding at the token that would begin one
// copy too many (copy_too_many()) and judges a whole answer (most_copies(), most_repeats_in_a_row()).
inline constexpr std::size_t kMostBetweenCopies = 2;
// The longest phrase whose copies are looked for with items between (copies in a row: any length).
inline constexpr std::size_t kLongestSpacedPhrase = 8;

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

// Whether items [a, a + length) equal items [b, b + length).
template <class T>
bool same_run(std::span<const T> items, std::size_t a, std::size_t b, std::size_t length) {
  return std::equal(items.begin() + static_cast<std::ptrdiff_t>(a),
                    items.begin() + static_cast<std::ptrdiff_t>(a + length),
                    items.begin() + static_cast<std::ptrdiff_t>(b));
}

// The most copies of any phrase of `items` by the rule above: in a row, or (for a phrase of
// `fewest_spaced` to kLongestSpacedPhrase items that `counts` takes) with at most
// kMostBetweenCopies items between each copy and the next. 0 for no item.
// Any phrase may come back with items between its copies.
struct AnyPhrase {
  template <class T>
  bool operator()(std::span<const T>) const {
    return true;
  }
};

template <class T, class Counts = AnyPhrase>
std::size_t most_copies(std::span<const T> items, std::size_t fewest_spaced, Counts counts = {}) {
  std::size_t most = most_copies_in_a_row(items);
  const std::size_t n = items.size();
  fewest_spaced = std::max<std::size_t>(fewest_spaced, 2);
  for (std::size_t length = fewest_spaced; length <= kLongestSpacedPhrase && length * 2 <= n; ++length) {
    for (std::size_t start = 0; start + length <= n; ++start) {
      std::size_t copies = 1;
      std::size_t at = start + length;  // where the copy found last ends
      for (bool found = true; found;) {
        found = false;
        for (std::size_t between = 0; between <= kMostBetweenCopies && at + between + length <= n; ++between) {
          if (same_run(items, start, at + between, length)) {
            at += between + length;
            found = true;
            ++copies;
            break;
          }
        }
      }
      if (copies > most && counts(items.subspan(start, length))) most = copies;
    }
  }
  return most;
}

// Where a decoding that has given `items` stops when `t` comes next: `t` would begin copy
// `copies` + 1 of a phrase by the rule above. `keep` is how many items stay (up to the end of the
// first of those copies); `length` the phrase's. Copies in a row are looked for first, shortest
// phrase first; then copies with items between.
struct CopyTooMany {
  std::size_t length = 0;
  std::size_t keep = 0;
  friend bool operator==(const CopyTooMany&, const CopyTooMany&) = default;
};

// Calls `found(CopyTooMany, first item of the phrase)` for every phrase whose next copy would be
// one too many after `items` (in a row first, shortest first); stops when it returns true.
template <class T, class Found>
void each_copy_too_many(std::span<const T> items, std::size_t copies, std::size_t fewest_spaced, Found found) {
  copies = std::max<std::size_t>(copies, 1);
  const std::size_t n = items.size();
  // In a row: the items end with `copies` copies of the phrase.
  for (std::size_t length = 1; length * copies <= n; ++length) {
    bool whole = true;
    for (std::size_t i = n - (length * copies) + length; i < n && whole; ++i) whole = items[i] == items[i - length];
    if (whole && found(CopyTooMany{length, n - (length * (copies - 1))}, items[n - (length * copies)])) return;
  }
  // With items between: the last copy ends `after` items before the end, each earlier one at most
  // kMostBetweenCopies items before the next (at least one gap somewhere, else it is the case above).
  fewest_spaced = std::max<std::size_t>(fewest_spaced, 2);
  for (std::size_t length = fewest_spaced; length <= kLongestSpacedPhrase && length * copies <= n; ++length) {
    for (std::size_t after = 0; after <= kMostBetweenCopies && after + length <= n; ++after) {
      const std::size_t last = n - after - length;  // where the last copy begins
      std::size_t begin = last;                     // where the earliest copy found begins
      std::size_t count = 1;
      bool spaced = after > 0;
      while (count < copies) {
        bool matched = false;
        for (std::size_t between = 0; between <= kMostBetweenCopies && begin >= between + length; ++between) {
          if (same_run(items, begin - between - length, last, length)) {
            begin -= between + length;
            spaced = spaced || between > 0;
            matched = true;
            break;
          }
        }
        if (!matched) break;
        ++count;
      }
      if (count == copies && spaced && found(CopyTooMany{length, begin + length}, items[last])) return;
    }
  }
}

// The stop for `t` after `items` (none when `t` begins no copy too many).
template <class T>
std::optional<CopyTooMany> copy_too_many(std::span<const T> items, std::size_t copies, const T& t,
                                         std::size_t fewest_spaced) {
  std::optional<CopyTooMany> out;
  each_copy_too_many(items, copies, fewest_spaced, [&](const CopyTooMany& c, const T& first) {
    if (first == t) out = c;
    return out.has_value();
  });
  return out;
}

// The fewest words of a phrase whose copies count with words between them.
inline constexpr std::size_t kFewestSpacedWords = 2;

// The words of `utf8` as the comparison sees them (folded, punctuation dropped), in order.
std::vector<std::string> comparable_words(std::string_view utf8);

// The most copies of any phrase of one or more words in `utf8` by the rule above: 1 for a text
// that repeats nothing (and 0 for one with no word), 3 for "go go go", 3 for "fall back fall back
// fall back", 4 for "the symbiosis of the symbiosis and the symbiosis of the symbiosis". A phrase
// counts only whole: "a b a b a" holds "a b" twice. Copies with words between count for a phrase
// of kFewestSpacedWords words or more with a word of four letters or more ("of the" may come back
// with a word between any number of times).
std::size_t most_repeats_in_a_row(std::string_view utf8);

// The fewest times in a row that make a repeated phrase a runaway.
inline constexpr std::size_t kRunawayRepeats = 3;

// The words every layer says such a translation's refusal with (errors, the service's answers).
inline constexpr std::string_view kRepeatedItselfText = "The translation repeated itself";

// Whether `translation` says a phrase kRunawayRepeats times or more (most_repeats_in_a_row()), and
// more times than any phrase of `source` comes back: "no no no" may be translated "nein nein nein".
bool repeats_more_than_source(std::string_view source, std::string_view translation);

}  // namespace kavrel::text
