/*
 * Filters recognised texts, groups their boxes into lines and builds the full text with averaged
 * confidences.
 */
#include "engine/ocr/engine.h"

#include <algorithm>

#include "core/text/white_space.h"

namespace kavrel::ocr::engine {

AssembledText assemble_lines(const std::vector<Quad>& quads,
                             const std::vector<std::pair<std::string, float>>& texts) {
  std::vector<Quad> kept_quads;
  std::vector<const std::pair<std::string, float>*> kept_texts;
  const std::size_t n = std::min(quads.size(), texts.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Written as a negated comparison so that a NaN confidence is dropped too.
    if (text::is_blank(texts[i].first) || !(texts[i].second >= geometry::kMinLineConfidence)) continue;
    kept_quads.push_back(quads[i]);
    // Both lists grow together, so an index from group_lines fits either; the pointers refer to
    // the caller's texts, which outlive this call.
    kept_texts.push_back(&texts[i]);
  }
  AssembledText out;
  float sum = 0;
  for (const auto& members : geometry::group_lines(kept_quads)) {
    std::vector<std::string> parts;
    float confidence = 0;
    geometry::Bounds box = geometry::bounds_of(kept_quads[members.front()]);
    for (const std::size_t i : members) {
      parts.push_back(kept_texts[i]->first);
      confidence += kept_texts[i]->second;
      const geometry::Bounds b = geometry::bounds_of(kept_quads[i]);
      box = {std::min(box.min_x, b.min_x), std::min(box.min_y, b.min_y), std::max(box.max_x, b.max_x),
             std::max(box.max_y, b.max_y)};
    }
    std::string joined = geometry::join_line_texts(parts);
    // Skipped before the sum, so an empty line doesn't weigh on the overall average.
    if (joined.empty()) continue;
    OcrLine line;
    line.text = std::move(joined);
    line.confidence = confidence / static_cast<float>(members.size());
    line.bbox = Quad{Point{box.min_x, box.min_y}, Point{box.max_x, box.min_y}, Point{box.max_x, box.max_y},
                     Point{box.min_x, box.max_y}};
    sum += line.confidence;
    out.lines.push_back(std::move(line));
  }
  for (std::size_t i = 0; i < out.lines.size(); ++i) {
    if (i > 0) out.text.push_back('\n');
    out.text += out.lines[i].text;
  }
  // An average over lines, not pieces: one piece at 0.6 on the first line and three at 1.0 on the
  // second give 0.8.
  if (!out.lines.empty()) out.confidence = sum / static_cast<float>(out.lines.size());
  return out;
}

}  // namespace kavrel::ocr::engine
