#pragma once
// Long source texts for the on-device translation model, cut into segments of
// about a byte limit that are translated together and joined again with
// spaces. (The white-space normalisation that comes first lives with the
// model's input text.) Pure: no state, no lock, no failure.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::mt::encdec {

// Cuts an already normalised text into segments, in text order:
//  1. words are packed while a segment stays within `limit` bytes (a single
//     longer word stands alone), and a segment of at least limit / 2 bytes
//     closes after a sentence end (. ! ? ！ ； ？ 。);
//  2. a lone segment over 2 × limit bytes is cut into pieces of `limit`
//     characters, each ending after the last space, comma or 。 among its
//     final 20 characters when there is one;
//  3. of several segments, one shorter than limit / 4 bytes is joined with a
//     space to its neighbour.
// Segments may be longer than `limit`. An empty text gives no segment.
std::vector<std::string> split_long_text(std::string_view text, std::size_t limit);

}  // namespace kavrel::mt::encdec
