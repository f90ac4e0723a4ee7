/*
 * Merges two readings of one line crop into a single reading that mixes Hangul with other
 * characters. analyse sorts the Korean reading's Hangul into strong and weak marks, estimates
 * their pitch and removes marks that the main reading contradicts. plan_rereads turns the gaps
 * between the remaining marks into ranges to read again, and compose_line builds the line from the
 * marks, those readings and the main reading. Both call analyse and reread_pieces themselves, and
 * readings are matched to pieces by index, so both need the same main reading, Korean reading and
 * aspect.
 */
#include "engine/ocr/recognition/hangul.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/text/utf8.h"

namespace kavrel::ocr::hangul {
namespace {

// Syllables, compatibility jamo and U+D7B0 to U+D7FF count as Hangul. The ranges of
// conjoining_jamo are kept apart because is_hangul skips them instead of counting them.
bool hangul_char(char32_t c) {
  return (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0x3130 && c <= 0x318F) || (c >= 0xD7B0 && c <= 0xD7FF);
}
bool conjoining_jamo(char32_t c) { return (c >= 0x1100 && c <= 0x11FF) || (c >= 0xA960 && c <= 0xA97F); }
// Kana are in this class together with ideographs, so a run that mixes the two is weighed as one
// in analyse.
bool cjk_char(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF66 && c <= 0xFF9F);
}
bool ascii_punctuation(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}
// Fullwidth digits and letters fall in the holes between these ranges and are not punctuation.
bool wide_punctuation(char32_t c) {
  return (c >= 0x3000 && c <= 0x303F) || (c >= 0xFF01 && c <= 0xFF0F) || (c >= 0xFF1A && c <= 0xFF20) ||
         (c >= 0xFF3B && c <= 0xFF40) || (c >= 0xFF5B && c <= 0xFF65);
}

// A byte that does not decode becomes U+FFFD and the scan moves on by one byte. U+FFFD is in none
// of the classes above, so a span with malformed text counts as non-Hangul.
std::u32string chars_of(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = text::decode_utf8_at(text, i);
    out.push_back(c ? c->code_point : U'\uFFFD');
    i += c ? c->length : 1;
  }
  return out;
}

// Empty text is in no class; without the check, all_of over nothing would answer true.
template <typename Test>
bool all_of(std::string_view text, Test test) {
  const std::u32string chars = chars_of(text);
  return !chars.empty() && std::ranges::all_of(chars, test);
}

// Holds a character that is not Hangul (conjoining jamo are neither).
bool holds_non_hangul(std::string_view text) {
  return std::ranges::any_of(chars_of(text), [](char32_t c) { return !hangul_char(c) && !conjoining_jamo(c); });
}

bool single_space(const CharSpan& s) { return s.text == " "; }
float middle(const CharSpan& s) { return (s.start + s.end) / 2.0F; }
// Turns a fraction of the crop width into crop heights: a span from 0.25 to 0.35 in a crop of
// aspect 10 stands at 3.0.
float position_of(const CharSpan& s, float aspect) { return aspect * middle(s); }

// Both ends are excluded, so a character exactly on the border between a mark and a gap belongs to
// neither.
bool inside_open(float x, float from, float to) { return x > from && x < to; }

float mean_of(const std::vector<float>& values) {
  if (values.empty()) return 0;
  double sum = 0;
  for (const float v : values) sum += v;
  return static_cast<float>(sum / static_cast<double>(values.size()));
}

// Gathers the probabilities of the marks of both lists inside [from, to]; removes them when `drop` says so.
template <typename Decide>
void weigh_marks(LineAnalysis& a, float from, float to, Decide decide) {
  const auto inside = [&](const Mark& m) { return m.position >= from && m.position <= to; };
  std::vector<float> gathered;
  for (const Mark& m : a.hangul_marks) {
    if (inside(m)) gathered.push_back(m.span.probability);
  }
  for (const Mark& m : a.weak_marks) {
    if (inside(m)) gathered.push_back(m.span.probability);
  }
  double sum = 0;
  for (const float p : gathered) sum += p;
  // The decision is asked for even when nothing was gathered (sum 0, count 0). The CJK pass in
  // analyse depends on that, since it sets its own flag inside the callback.
  if (!decide(static_cast<float>(sum), gathered.size())) return;
  std::erase_if(a.hangul_marks, inside);
  std::erase_if(a.weak_marks, inside);
}

// Signs that compose_line keeps right after a Hangul syllable even when they were read with low
// probability.
constexpr bool is_closing(char32_t c) {
  return c == U')' || c == U':' || c == U'>' || c == U']' || c == U'\uFF1A' || c == U'\u3011';
}

}  // namespace

// The result is above zero even for a crop of width 0, which keeps the later divisions by the
// aspect finite.
float aspect_of(std::uint32_t crop_width, std::uint32_t crop_height) {
  const float a = static_cast<float>(crop_width) / static_cast<float>(std::max<std::uint32_t>(crop_height, 1));
  return std::max(a, std::numeric_limits<float>::epsilon());
}

// Conjoining jamo neither qualify nor disqualify a span, but a span of nothing else is not Hangul
// because `any` stays false.
bool is_hangul(std::string_view text) {
  const std::u32string chars = chars_of(text);
  bool any = false;
  for (const char32_t c : chars) {
    if (conjoining_jamo(c)) continue;
    if (!hangul_char(c)) return false;
    any = true;
  }
  return any;
}
bool is_cjk(std::string_view text) { return all_of(text, cjk_char); }
bool is_printable_ascii(std::string_view text) {
  return all_of(text, [](char32_t c) { return c >= 0x21 && c <= 0x7E; });
}

// The order of the passes matters: the pitch comes from all strong marks before any is dropped,
// and the later passes use it for their windows. Hangul read below 0.3 is ignored altogether.
LineAnalysis analyse(const RecognizedText& main, const RecognizedText& korean, float aspect) {
  LineAnalysis a;
  for (const CharSpan& s : korean.chars) {
    if (!is_hangul(s.text)) continue;
    if (s.probability >= 0.5F) {
      a.hangul_marks.push_back({s, position_of(s, aspect)});
    } else if (s.probability >= 0.3F) {
      a.weak_marks.push_back({s, position_of(s, aspect)});
    }
  }
  // Pitch: the median of the plausible steps between neighbouring marks.
  std::vector<float> steps;
  for (std::size_t i = 1; i < a.hangul_marks.size(); ++i) {
    const float d = a.hangul_marks[i].position - a.hangul_marks[i - 1].position;
    if (d > 0.34F && d < 0.9775F) steps.push_back(d);
  }
  // With fewer than two usable steps the default pitch stays. Marks at 1.0, 1.8, 2.7 and 4.2 give
  // steps 0.8, 0.9 and 1.5; the last is out of range, and of the two left the upper one, 0.9,
  // becomes the pitch.
  if (steps.size() >= 2) {
    std::ranges::sort(steps);
    a.pitch = steps[steps.size() / 2];
  }

  // Confident CJK runs of the main reading win over weak Korean marks under them.
  const auto& m = main.chars;
  for (std::size_t i = 0; i < m.size();) {
    if (!is_cjk(m[i].text)) {
      ++i;
      continue;
    }
    std::vector<float> probabilities;
    float first = position_of(m[i], aspect);
    float last = first;
    std::size_t j = i;
    // Spaces inside the run are stepped over without being counted, so CJK text with gaps is still
    // weighed as one run.
    for (; j < m.size(); ++j) {
      if (single_space(m[j])) continue;
      if (!is_cjk(m[j].text)) break;
      probabilities.push_back(m[j].probability);
      last = position_of(m[j], aspect);
    }
    i = j;
    const float run_mean = mean_of(probabilities);
    // The run is bounded by character centres; half a pitch on either side also catches marks
    // centred slightly beyond them.
    const float h = std::max(a.pitch / 2.0F, 0.25F);
    const float from = first - h;
    const float to = last + h;
    const std::size_t length = probabilities.size();
    bool trusted = false;
    weigh_marks(a, from, to, [&](float sum, std::size_t gathered) {
      // The marks' sum is divided by the larger of the two counts, so marks fewer than the
      // characters lose weight. Three characters with mean 0.8 against two marks of 0.6 give 1.2 /
      // 3 + 0.15 = 0.55, and the marks go. Against three marks of 0.7 the bar is 0.85, and they
      // stay.
      trusted = run_mean >= 0.7F &&
                run_mean > sum / static_cast<float>(std::max(length, gathered)) + 0.15F;
      return trusted;
    });
    // The window is kept even if no mark lay in it, because may_insert admits CJK characters only
    // inside such windows.
    if (trusted) a.cjk_windows.emplace_back(from, to);
  }

  // Confident runs of Latin letters, digits and ASCII signs win likewise.
  const auto soft_space_between = [&](const CharSpan& prev, const CharSpan& cur) {
    return std::ranges::any_of(main.soft_spaces, [&](float s) { return inside_open(s, middle(prev), middle(cur)); });
  };
  for (std::size_t i = 0; i < m.size();) {
    if (!is_printable_ascii(m[i].text)) {
      ++i;
      continue;
    }
    std::vector<float> probabilities{m[i].probability};
    std::size_t j = i + 1;
    // A space character ends the run since it is not in the printable class; a soft space between
    // two centres ends it too.
    for (; j < m.size() && is_printable_ascii(m[j].text) && !soft_space_between(m[j - 1], m[j]); ++j) {
      probabilities.push_back(m[j].probability);
    }
    const float first = position_of(m[i], aspect);
    const float last = position_of(m[j - 1], aspect);
    i = j;
    const float run_mean = mean_of(probabilities);
    if (run_mean < 0.9F || probabilities.size() < 2) continue;
    // Here the marks are averaged over their own number, with 1 as the least divisor for an empty
    // window. A run with mean 0.92 removes marks averaging up to about 0.97.
    weigh_marks(a, first - 0.25F, last + 0.25F, [&](float sum, std::size_t gathered) {
      return run_mean + 0.05F >= sum / static_cast<float>(std::max<std::size_t>(gathered, 1));
    });
  }

  // A mark that lands on confident ASCII of the main reading is dropped.
  std::erase_if(a.hangul_marks, [&](const Mark& mark) {
    // A mark's slot reaches further right than left: at pitch 0.85, a mark at 2.0 holds 1.7025 to
    // 2.4675. reread_pieces, may_insert and compose_line use the same factors, and they have to
    // change together.
    const float lo = mark.position - 0.35F * a.pitch;
    const float hi = mark.position + 0.55F * a.pitch;
    std::vector<float> near;
    for (const CharSpan& s : m) {
      if (single_space(s) || !inside_open(position_of(s, aspect), lo, hi)) continue;
      // A single character in the slot that is neither a space nor ASCII is enough to keep the
      // mark.
      if (!is_printable_ascii(s.text)) return false;
      near.push_back(s.probability);
    }
    if (near.empty()) return false;
    const float mean = mean_of(near);
    const float p = mark.span.probability;
    // One ASCII character cannot displace a mark. Two need a mean of at least 0.9 and 0.2 above
    // the mark, so 0.95 against a mark of 0.75; three or more need only 0.6.
    return (near.size() >= 2 && mean >= std::max(p + 0.2F, 0.9F)) || (near.size() > 2 && mean >= 0.6F);
  });
  return a;
}

std::vector<Piece> reread_pieces(const LineAnalysis& analysis, float aspect) {
  // Edges alternate between the start and the end of a gap: the crop's start, then each mark's
  // left and right edge, then the crop's end. Their number is therefore even, and the loop below
  // takes them in pairs.
  std::vector<float> edges{0.0F};
  for (const Mark& m : analysis.hangul_marks) {
    edges.push_back(m.position - 0.35F * analysis.pitch);
    edges.push_back(m.position + 0.55F * analysis.pitch);
  }
  edges.push_back(aspect);
  std::vector<Piece> pieces;
  for (std::size_t i = 0; i + 1 < edges.size(); i += 2) {
    const float b = edges[i];
    const float e = edges[i + 1];
    // Gaps too narrow for a character are left out, as are the negative widths that overlapping
    // slots give. At the start of the line a narrower gap is enough.
    const bool wide = e - b >= 0.4F || (b <= 0.0F && e - b >= 0.15F);
    if (!wide) continue;
    // The reading range has a margin of 0.2 clipped to the crop, while compose_line accepts only
    // characters centred in the unpadded gap.
    pieces.push_back({b, e, std::max(b - 0.2F, 0.0F), std::min(e + 0.2F, aspect)});
  }
  return pieces;
}

std::vector<std::pair<float, float>> plan_rereads(const RecognizedText& main, const RecognizedText& korean,
                                                  float aspect) {
  const LineAnalysis a = analyse(main, korean, aspect);
  std::vector<std::pair<float, float>> plan;
  if (a.hangul_marks.empty()) return plan;
  for (const Piece& p : reread_pieces(a, aspect)) plan.emplace_back(p.read_from / aspect, p.read_to / aspect);
  return plan;
}

// Inside a mark's slot only a confident colon passes. Elsewhere CJK needs a trusted window and
// other non-Hangul text passes.
bool may_insert(const LineAnalysis& analysis, const CharSpan& span, float x) {
  if (single_space(span)) return false;
  const float pitch = analysis.pitch;
  const auto on_mark = std::ranges::find_if(analysis.hangul_marks, [&](const Mark& m) {
    return inside_open(x, m.position - 0.35F * pitch, m.position + 0.55F * pitch);
  });
  if (on_mark != analysis.hangul_marks.end()) {
    const bool colon = (span.text == ":" || span.text == "\uFF1A") && span.probability >= 0.9F;
    // A colon has to stand right of the mark's centre; in the left part of any slot, or on the
    // centre, it is refused.
    const bool before_a_mark = std::ranges::any_of(analysis.hangul_marks, [&](const Mark& m) {
      return x > m.position - 0.35F * pitch && x <= m.position;
    });
    return colon && !before_a_mark;
  }
  if (holds_non_hangul(span.text)) {
    const std::u32string chars = chars_of(span.text);
    if (std::ranges::any_of(chars, cjk_char)) {
      return std::ranges::any_of(analysis.cjk_windows,
                                 [&](const auto& w) { return x >= w.first && x <= w.second; });
    }
    return true;
  }
  // Hangul from the main recognizer ends here and is refused, as syllables come from the marks
  // alone.
  return false;
}

bool needs_space(const Candidate& a, const Candidate& b, std::span<const float> spaces, float threshold) {
  const float lo = std::min(a.position, b.position);
  const float hi = std::max(a.position, b.position);
  // A recorded space between the two centres decides at once. Distance counts only when neither
  // side holds non-Hangul text, so widely set Latin letters or digits get no space from it.
  if (std::ranges::any_of(spaces, [&](float s) { return inside_open(s, lo, hi); })) return true;
  if (holds_non_hangul(a.span.text) || holds_non_hangul(b.span.text)) return false;
  return hi - lo > threshold;
}

std::optional<RecognizedText> compose_line(const RecognizedText& main, const RecognizedText& korean,
                                           const std::vector<RecognizedText>& piece_readings, float aspect) {
  const LineAnalysis a = analyse(main, korean, aspect);
  if (a.hangul_marks.empty()) return std::nullopt;
  const float pitch = a.pitch;

  std::vector<float> spaces;
  for (const float s : main.soft_spaces) spaces.push_back(s * aspect);
  for (const CharSpan& s : main.chars) {
    if (single_space(s)) spaces.push_back(position_of(s, aspect));
  }

  std::vector<Candidate> candidates;
  const auto offer = [&](const CharSpan& span, float x) {
    if (may_insert(a, span, x)) candidates.push_back({x, span});
  };

  // Characters of the pieces read again.
  const std::vector<Piece> pieces = reread_pieces(a, aspect);
  // Extra readings are ignored. A piece without a reading still hides the main characters centred
  // in it, apart from the punctuation offered later.
  for (std::size_t k = 0; k < std::min(pieces.size(), piece_readings.size()); ++k) {
    const Piece& piece = pieces[k];
    const float range = piece.read_to - piece.read_from;
    const auto map = [&](float f) { return piece.read_from + f * range; };
    for (const CharSpan& c : piece_readings[k].chars) {
      const float x = map(middle(c));
      if (!inside_open(x, piece.from, piece.to)) continue;
      if (single_space(c)) {
        spaces.push_back(x);
        continue;
      }
      CharSpan mapped = c;
      // Fractions of the piece become fractions of the whole crop: with a piece read from 2 to 4
      // in a crop of aspect 10, 0.5 maps to 3.0 and is stored as 0.3.
      mapped.start = map(c.start) / aspect;
      mapped.end = map(c.end) / aspect;
      offer(mapped, x);
    }
    for (const float s : piece_readings[k].soft_spaces) {
      if (inside_open(map(s), piece.from, piece.to)) spaces.push_back(map(s));
    }
  }
  // Main characters outside the pieces.
  for (const CharSpan& c : main.chars) {
    const float x = position_of(c, aspect);
    const bool in_piece = std::ranges::any_of(pieces, [&](const Piece& p) { return inside_open(x, p.from, p.to); });
    if (!in_piece) offer(c, x);
  }
  // Confident punctuation of the main reading where nothing else stands.
  for (const CharSpan& c : main.chars) {
    if (c.probability < 0.8F) continue;
    const std::u32string chars = chars_of(c.text);
    const bool punctuation = !chars.empty() && (std::ranges::all_of(chars, ascii_punctuation) ||
                                                std::ranges::all_of(chars, wide_punctuation));
    if (!punctuation) continue;
    const float x = position_of(c, aspect);
    // The distance test also stops a sign that was already accepted from entering twice, since it
    // would find itself at distance 0.
    const bool crowded =
        std::ranges::any_of(candidates, [&](const Candidate& other) { return std::abs(other.position - x) <= 0.3F; });
    if (!crowded) offer(c, x);
  }
  // Weak marks, unless a confident character stands there.
  std::vector<Mark> weak_added;
  const bool none_yet = candidates.empty();
  for (const Mark& w : a.weak_marks) {
    const float lo = w.position - 0.35F * pitch;
    const float hi = w.position + 0.55F * pitch;
    const bool held = !none_yet && std::ranges::any_of(candidates, [&](const Candidate& c) {
      return c.span.probability >= 0.8F && c.position >= lo && c.position < hi;
    });
    if (!held) weak_added.push_back(w);
  }
  // The weak marks were all chosen before the list changes, and they are added only after the
  // erasing, so one weak mark cannot push out another.
  for (const Mark& w : weak_added) {
    std::erase_if(candidates, [&](const Candidate& c) {
      return inside_open(c.position, w.position - 0.35F * pitch, w.position + 0.55F * pitch);
    });
  }
  for (const Mark& w : weak_added) candidates.push_back({w.position, w.span});
  for (const Mark& m : a.hangul_marks) candidates.push_back({m.position, m.span});

  // Stable sorting keeps characters at equal positions in the order they were added, strong marks
  // last.
  std::ranges::stable_sort(candidates, [](const Candidate& x, const Candidate& y) { return x.position < y.position; });
  const float threshold = 1.3F * pitch;
  std::vector<Candidate> kept;
  for (const Candidate& c : candidates) {
    // Drops a doubtful non-Hangul character that follows a syllable without a space: a comma at
    // 0.7 goes, a closing bracket at 0.7 stays. The comparison is with the last character kept, so
    // several doubtful ones in a row can all go.
    if (!kept.empty() && is_hangul(kept.back().span.text) && !needs_space(kept.back(), c, spaces, threshold) &&
        !is_hangul(c.span.text) && c.span.probability < 0.8F &&
        std::ranges::none_of(chars_of(c.span.text), is_closing)) {
      continue;
    }
    kept.push_back(c);
  }

  RecognizedText out;
  double sum = 0;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) {
      const Candidate& prev = kept[i - 1];
      const Candidate& cur = kept[i];
      const bool mixed = (is_hangul(prev.span.text) && is_cjk(cur.span.text)) ||
                         (is_cjk(prev.span.text) && is_hangul(cur.span.text));
      // Hangul and CJK neighbours are separated whatever their distance. The space goes into the
      // text only, so `chars` and the confidence do not count it.
      if (needs_space(prev, cur, spaces, threshold) || mixed) out.text.push_back(' ');
    }
    out.text += kept[i].span.text;
    out.chars.push_back(kept[i].span);
    sum += kept[i].span.probability;
  }
  std::ranges::sort(spaces);
  for (const float s : spaces) out.soft_spaces.push_back(s / aspect);
  if (!kept.empty()) out.confidence = static_cast<float>(sum / static_cast<double>(kept.size()));
  return out;
}

}  // namespace kavrel::ocr::hangul
