#pragma once
// Composing one line of Korean text from two readings of the same crop: the
// Korean recognizer's, trusted for Hangul syllables, and the main
// recognizer's, trusted for Latin letters, digits, punctuation and CJK
// characters. The Hangul marks of the Korean reading are kept where they are
// credible; the pieces of the crop between them are planned for reading again
// with the main recognizer, and the line is then put together from the marks,
// those readings and the main reading, left to right with spaces.
//
// Positions are in crop heights: a character at fractions (start, end) of a
// crop of aspect a stands at a * (start + end) / 2. Whole characters are
// composed, not conjoining jamo (which are skipped when a span is classed).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/ocr/recognition/recognizer.h"

namespace kavrel::ocr::hangul {

// One character of the Korean reading and its position.
struct Mark {
  CharSpan span;
  float position = 0;
};

struct LineAnalysis {
  std::vector<Mark> hangul_marks;                  // credible Hangul, in order
  std::vector<Mark> weak_marks;                    // Hangul read with probability in [0.3, 0.5)
  std::vector<std::pair<float, float>> cjk_windows;  // where the main reading's CJK is trusted
  float pitch = 0.85F;                             // character pitch in crop heights
};

// A piece of the crop to read again: the gap (from, to) and the wider range read, in crop heights.
struct Piece {
  float from = 0;
  float to = 0;
  float read_from = 0;
  float read_to = 0;
};

// A character that may go into the composed line.
struct Candidate {
  float position = 0;
  CharSpan span;  // start and end as fractions of the crop width
};

// W / max(H, 1), at least the float epsilon.
float aspect_of(std::uint32_t crop_width, std::uint32_t crop_height);

// Character classes of a span: every character (conjoining jamo aside for Hangul) in the class.
bool is_hangul(std::string_view text);
bool is_cjk(std::string_view text);
bool is_printable_ascii(std::string_view text);

LineAnalysis analyse(const RecognizedText& main, const RecognizedText& korean, float aspect);
std::vector<Piece> reread_pieces(const LineAnalysis& analysis, float aspect);

// The pieces to read again with the main recognizer, as (start, end) fractions of the crop width;
// empty when the Korean reading holds no credible Hangul.
std::vector<std::pair<float, float>> plan_rereads(const RecognizedText& main, const RecognizedText& korean,
                                                  float aspect);

// The composed line, given the main recognizer's readings of the planned pieces in plan order;
// nothing when the Korean reading holds no credible Hangul (the caller keeps the main reading).
std::optional<RecognizedText> compose_line(const RecognizedText& main, const RecognizedText& korean,
                                           const std::vector<RecognizedText>& piece_readings, float aspect);

// Whether a non-mark character at position x may go into the line.
bool may_insert(const LineAnalysis& analysis, const CharSpan& span, float x);

// Whether a space stands between neighbours a and b (positions in crop heights).
bool needs_space(const Candidate& a, const Candidate& b, std::span<const float> spaces, float threshold);

}  // namespace kavrel::ocr::hangul
