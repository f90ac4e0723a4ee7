#pragma once
// Text cut into its sentences, for translation models that work on one
// sentence at a time and drop what follows the first one. Pure: no state, no
// failure.

#include <string_view>
#include <vector>

namespace kavrel::text {

// The sentences of `text` in order, each trimmed of white space at both ends.
// A sentence ends after a run of . ! ? … (and closing quotes or brackets right
// after it) that is followed by white space, and after 。！？ wherever they
// stand. A full stop that closes "e.g."-like abbreviations or one of the short
// titles "Mr", "Mrs", "Ms", "Dr", "St", "vs" does not end a sentence. A blank
// text has no sentence; a text without an end is one sentence. The views point
// into `text`.
std::vector<std::string_view> split_sentences(std::string_view text);

}  // namespace kavrel::text
