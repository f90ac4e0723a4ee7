#pragma once
// The Korean and Cyrillic secondary recognition passes of the OCR service:
// after the main recognition of a read they look again at doubtful lines and
// replace a line's text only when their reading scores clearly better. In the
// continuous reads of the automatic screen OCR they remember lines not worth
// another look, and a pass that keeps finding nothing runs only on every tenth
// frame unless the session's languages make it expected.
//
// The passes here decide; reading the crops is the service's (a PassReader).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/ocr/measure/incremental.h"

namespace kavrel::ocr {

struct PassProbe {
  std::uint32_t misses = 0;         // judged frames in a row without a replacement (saturating)
  std::uint32_t frame_counter = 0;  // throttled frames
  bool active = false;              // runs on every frame
  bool sticky = true;               // a replacement makes the pass active
};

struct SecondaryPassState {
  std::unordered_set<std::string> korean_keys;    // lines the Korean pass read without result
  std::unordered_set<std::string> cyrillic_keys;  // lines whose Cyrillic reading was not Cyrillic enough
  PassProbe korean_probe;
  PassProbe cyrillic_probe;
};

namespace service {

// The text reduced to its letters and digits, case kept.
std::string alphanumeric_key(std::string_view text);
// 0 for white space, 1 for a wide (CJK, Hangul, fullwidth) character, 0.5 for any other.
float text_width(std::string_view text);
// The width in characters a crop of w x h pixels can hold.
float expected_width(std::uint32_t w, std::uint32_t h);
// How much of a crop the text fills, at most 1.
float fill(std::string_view text, std::uint32_t w, std::uint32_t h);
// Kana, CJK ideographs or halfwidth katakana (Hangul excluded).
bool has_cjk(std::string_view text);
// The columns [x0, x1) of a crop `width` pixels wide (at least 1) that the width fractions
// [start, end) cover: x0 = floor(start * width) within [0, width - 1], x1 = ceil(end * width)
// within [x0 + 1, width].
std::pair<std::uint32_t, std::uint32_t> piece_columns(float start, float end, std::uint32_t width);

}  // namespace service

// One line of the read as the passes see it.
struct PassLine {
  std::optional<TextScore> text;  // the main recognition's reading
  std::uint32_t crop_width = 0;
  std::uint32_t crop_height = 0;
};

// Reads the crops of the given line indices again; one optional reading per index.
using PassReader = std::function<std::expected<std::vector<std::optional<TextScore>>, std::string>(
    std::span<const std::size_t> indices)>;

// A replaced line: its index and its new text.
using Replacement = std::pair<std::size_t, TextScore>;

// The passes' state of one OCR service, under its own lock.
class SecondaryPasses {
 public:
  // A fresh state whose passes are active when the languages include Korean or a Cyrillic
  // language (primary subtags, ASCII case folded).
  void reset_for_languages(std::span<const std::string> languages);

  // The Korean pass over the lines recognised in this read (`recognised`, in their order).
  // `has_model` is false when the read offers no Korean model; the pass then ends after
  // its throttling. A reader failure is logged and replaces nothing.
  std::vector<Replacement> korean(std::span<const PassLine> lines, std::span<const std::size_t> recognised,
                                  bool continuous, bool has_model, const PassReader& read);

  // The Cyrillic pass; lines replaced by the Korean pass are left out. Run only when the read
  // offers a Cyrillic pack.
  std::vector<Replacement> cyrillic(std::span<const PassLine> lines, std::span<const std::size_t> recognised,
                                    std::span<const Replacement> korean_replaced, bool continuous,
                                    const PassReader& read);

  SecondaryPassState snapshot() const;

  static constexpr std::size_t kMaxKeys = 512;

 private:
  mutable std::mutex m_;
  SecondaryPassState state_;
};

}  // namespace kavrel::ocr
