#pragma once
// Small routines of the OCR engine and its chat-line layer: the look-alike
// folds that turn a recognised line into characters for comparison, the
// reader of one token of the recognition model's character dictionary, and
// the walk that collects ink samples around a text line.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/rgb_image.h"

namespace YAML {
class Node;
}

namespace kavrel::ocr {

// Chat grammar: upper case (full mapping), white space, "." and U+00B7 dropped; then
// 0->O, 1/I/|->L, 5->S, 8->B. Bytes that are not UTF-8 count as U+FFFD.
std::u32string fold_for_chat_grammar(std::string_view text);

// Line comparison: lower case (full mapping), white space dropped; then !/i/l/|/U+0131 -> 1, o -> 0.
std::u32string fold_for_line_delta(std::string_view text);

inline constexpr std::string_view kInvalidDictionaryToken = "OCR dictionary contains an invalid token";

// One entry of a "character_dict" list: a tag is looked through; a non-empty text is the
// token exactly as written; anything else (empty text, number, boolean, null, list,
// mapping) is kInvalidDictionaryToken.
std::expected<std::string, std::string> dictionary_token(const YAML::Node& entry);

// The whole list, entry by entry; the first invalid entry refuses it.
std::expected<std::vector<std::string>, std::string> dictionary_tokens(const YAML::Node& list);

// An RGB image as rows of 8-bit pixels, borrowed.
using ::kavrel::records::RgbView;

struct SamplePoint {
  std::size_t x = 0;
  std::size_t y = 0;
};

// The ink test is the chat-line layer's; it sees one pixel's packed 0xRRGGBB colour.
using InkTest = std::function<bool(std::uint32_t rgb)>;

// How many colours the walk can yield at least and at most.
struct SampleBound {
  std::size_t lower = 0;
  std::size_t upper = 0;
};

// Packed colours of ink around a line: the coarse points (in order) that pass the test, then
// up to three rows above the box [top-3, top) and three from the bottom row on
// [bottom, bottom+3), each cut to the image, scanned over [col_begin, col_end) every `step`
// columns (at least 1).
std::vector<std::uint32_t> line_ink_samples(const RgbView& image, const std::vector<SamplePoint>& coarse,
                                            std::size_t top, std::size_t bottom, std::size_t col_begin,
                                            std::size_t col_end, std::size_t step, const InkTest& is_ink);
SampleBound line_ink_bound(const RgbView& image, std::size_t coarse_points, std::size_t top, std::size_t bottom,
                           std::size_t col_begin, std::size_t col_end, std::size_t step);

}  // namespace kavrel::ocr
