/*
 * Picks the recognised lines that deserve another reading by a Korean or Cyrillic model and
 * decides which of those readings replace the first text. Both passes take the same path: choose
 * candidates by confidence and fill, let the probe throttle the frame, call the reader, then weigh
 * confidence times fill of the new text against the old. In continuous reads the learned keys and
 * the probes carry over between frames in state_, guarded by m_, which is not held while the
 * reader runs. The Cyrillic pass needs the Korean replacements, so it comes second.
 */
#include "engine/ocr/service/secondary_pass.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <unicode/uchar.h>

#include "core/log/log.h"
#include "core/text/utf8.h"
#include "core/text/white_space.h"
#include "engine/ocr/models/catalog.h"

namespace kavrel::ocr {
namespace {

// A byte that does not decode is passed on as U+FFFD and skipped alone, so the scan picks up again
// at the next byte.
template <class F>
void each_code_point(std::string_view text, F&& f) {
  for (std::size_t i = 0; i < text.size();) {
    const auto ch = text::decode_utf8_at(text, i);
    f(ch ? ch->code_point : U'\uFFFD');
    i += ch ? ch->length : 1;
  }
}

// The range is half open: with 0x400 and 0x530, U+052F is in and U+0530 is out.
bool in(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c < hi; }

bool alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0; }

// Letter numbers such as Ⅳ and other numbers such as ² count too, not just decimal digits.
bool numeric(char32_t c) {
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

// No code point from 128 to 169 is alphabetic, so the ICU lookup starts at 170 (ª).
bool letter(char32_t c) { return ascii_letter(c) || (c >= 170 && alphabetic(c)); }

// The letter test keeps out signs of these blocks that are not alphabetic, such as the thousands
// sign U+0482.
bool cyrillic_letter(char32_t c) {
  return letter(c) && (in(c, 0x400, 0x530) || in(c, 0xA640, 0xA6A0) || in(c, 0x1C80, 0x1C90) || in(c, 0x2DE0, 0x2E00));
}

bool double_space(std::string_view text) { return text.find("  ") != std::string_view::npos; }

float line_fill(const PassLine& line, std::string_view text) {
  return service::fill(text, line.crop_width, line.crop_height);
}

// Counts a throttled frame; whether the pass runs on this one.
bool throttle(PassProbe& probe) {
  // The caller holds the mutex that guards the probe. An active probe, or one with fewer than
  // three misses, runs without touching the counter.
  if (probe.active || probe.misses < 3) return true;
  // From the third miss on, nine calls give false, and the tenth gives true and restarts the
  // count.
  if (++probe.frame_counter == 10) {
    probe.frame_counter = 0;
    return true;
  }
  return false;
}

// Call with the state's mutex held; the strings in `fresh` are moved out.
void learn(std::unordered_set<std::string>& keys, std::vector<std::string>& fresh) {
  // The set is emptied rather than trimmed: 500 keys and 12 fresh ones fit in 512, but with 13 the
  // old 500 go and the 13 stay. The first test keeps the subtraction from wrapping below zero.
  if (fresh.size() > SecondaryPasses::kMaxKeys || keys.size() > SecondaryPasses::kMaxKeys - fresh.size()) keys.clear();
  for (auto& k : fresh) keys.insert(std::move(k));
}

void judged(PassProbe& probe, bool replaced) {
  // A replacement ends the throttling at once and, for a sticky probe, makes the pass active until
  // reset_for_languages puts in a new state.
  if (replaced) {
    probe.frame_counter = 0;
    probe.active = probe.active || probe.sticky;
    probe.misses = 0;
  } else if (probe.misses < std::numeric_limits<std::uint32_t>::max()) {
    // The count stops at its maximum, because wrapping to 0 would lift the throttle.
    ++probe.misses;
  }
}

// The recognised lines with a main text that `is_candidate(i, text, confidence, fill)` accepts,
// in recognition order; in continuous reads those whose key was learned are dropped.
template <class Pred>
std::vector<std::size_t> pick(std::mutex& m, const std::unordered_set<std::string>& keys, bool continuous,
                              std::span<const PassLine> lines, std::span<const std::size_t> recognised,
                              Pred is_candidate) {
  std::vector<std::size_t> out;
  // A one-off read does not consult the learned keys, so it leaves the mutex alone.
  std::unique_lock lock(m, std::defer_lock);
  if (continuous) lock.lock();
  for (const std::size_t i : recognised) {
    if (i >= lines.size() || !lines[i].text) continue;
    const auto& [t, c] = *lines[i].text;
    if (!is_candidate(i, t, c, line_fill(lines[i], t))) continue;
    if (continuous && keys.contains(service::alphanumeric_key(t))) continue;
    out.push_back(i);
  }
  return out;
}

bool active_flag(std::mutex& m, const PassProbe& probe, bool continuous) {
  // One-off reads count as active, which gives them the wider fill limit of 0.8 in both passes.
  if (!continuous) return true;
  std::lock_guard lock(m);
  return probe.active;
}

// "ko-KR" gives "ko" and "RU_ru" gives "ru"; a code without a separator is taken whole.
std::string primary_subtag(std::string_view code) {
  std::string out(code.substr(0, code.find_first_of("_-")));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

namespace service {

// "Hello, 12!" becomes "Hello12", so a line whose punctuation or spacing flickers between frames
// keeps its key. Bytes that do not decode are dropped one at a time.
std::string alphanumeric_key(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto ch = text::decode_utf8_at(text, i);
    const std::size_t len = ch ? ch->length : 1;
    if (ch) {
      const char32_t c = ch->code_point;
      const bool keep = c < 128 ? (ascii_letter(c) || (c >= U'0' && c <= U'9'))
                                : ((c >= 170 && alphabetic(c)) || (c >= 178 && numeric(c)));
      if (keep) out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

// "한글 ab" measures 1 + 1 + 0 + 0.5 + 0.5 = 3. An undecodable byte arrives as U+FFFD and counts
// 0.5.
float text_width(std::string_view text) {
  float width = 0.0F;
  each_code_point(text, [&](char32_t c) {
    if (text::is_white_space(c)) return;
    const bool wide = in(c, 0x3000, 0x3040) || in(c, 0x3040, 0x3100) || in(c, 0x3400, 0x4DC0) ||
                      in(c, 0x4E00, 0xA000) || in(c, 0xAC00, 0xD7B0) || in(c, 0xFF00, 0xFFF0);
    width += wide ? 1.0F : 0.5F;
  });
  return width;
}

// Measured in crop heights: 480 x 48 gives 10 - 1.5 = 8.5. The lower bound of 0.5 keeps the
// divisor in `fill` positive for square or narrow crops, and a height of 0 is taken as 1.
float expected_width(std::uint32_t w, std::uint32_t h) {
  return std::max(static_cast<float>(w) / static_cast<float>(std::max<std::uint32_t>(h, 1)) - 1.5F, 0.5F);
}

// "abcd" is 2 wide, so in a 480 x 48 crop it fills 2 / 8.5, about 0.24.
float fill(std::string_view text, std::uint32_t w, std::uint32_t h) {
  return std::min(text_width(text) / expected_width(w, h), 1.0F);
}

bool has_cjk(std::string_view text) {
  bool found = false;
  each_code_point(text, [&](char32_t c) {
    found = found || in(c, 0x3040, 0x3100) || in(c, 0x3400, 0x4DC0) || in(c, 0x4E00, 0xA000) ||
            in(c, 0xF900, 0xFB00) || in(c, 0xFF66, 0xFFA0);
  });
  return found;
}

// For width 10, [0.25, 0.26) gives columns [2, 3), and a start of 1.0 is pulled back to column 9,
// so a piece is at least one column wide. With width 0 the clamp bounds would cross, which is why
// korean_pass skips such crops beforehand.
std::pair<std::uint32_t, std::uint32_t> piece_columns(float start, float end, std::uint32_t width) {
  const float w = static_cast<float>(width);
  const float x0 = std::clamp(std::floor(start * w), 0.0F, w - 1.0F);
  const float x1 = std::clamp(std::ceil(end * w), x0 + 1.0F, w);
  return {static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(x1)};
}

}  // namespace service

void SecondaryPasses::reset_for_languages(std::span<const std::string> languages) {
  // The new state is built before the lock is taken; moving it in also drops the learned keys and
  // the miss counts.
  SecondaryPassState fresh;
  for (const auto& code : languages) {
    const std::string primary = primary_subtag(code);
    if (primary == "ko") fresh.korean_probe.active = true;
    if (catalog::is_cyrillic_language(primary)) fresh.cyrillic_probe.active = true;
  }
  std::lock_guard lock(m_);
  state_ = std::move(fresh);
}

SecondaryPassState SecondaryPasses::snapshot() const {
  std::lock_guard lock(m_);
  return state_;
}

std::vector<Replacement> SecondaryPasses::korean(std::span<const PassLine> lines,
                                                 std::span<const std::size_t> recognised, bool continuous,
                                                 bool has_model, const PassReader& read) {
  const bool active = active_flag(m_, state_.korean_probe, continuous);
  const auto candidates = pick(m_, state_.korean_keys, continuous, lines, recognised,
                               [&](std::size_t, const std::string& t, float c, float f) {
                                 // A line with confidence 0.9 and fill 0.7 qualifies only while
                                 // the pass is active; CJK characters or a double space qualify a
                                 // line at whatever score.
                                 return c < 0.75F || f < 0.55F || service::has_cjk(t) || double_space(t) ||
                                        (f < 0.8F && active);
                               });
  // Frames without candidates return before the throttle, so they do not count towards the ten.
  if (candidates.empty()) return {};
  if (continuous) {
    std::lock_guard lock(m_);
    if (!throttle(state_.korean_probe)) return {};
  }
  if (!has_model) return {};
  // m_ is free here, so a slow reader does not block other users of the state.
  auto readings = read(candidates);
  // A failure teaches no keys and counts no miss, so the same lines can be tried again on the next
  // frame.
  if (!readings) {
    log::warn("[OCR] Korean pack unavailable: {}", readings.error());
    return {};
  }
  std::vector<Replacement> out;
  std::vector<std::string> fresh_keys;
  bool miss = false;
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    const std::size_t i = candidates[k];
    const auto& [t, c] = *lines[i].text;
    const bool doubtful_script = service::has_cjk(t) || double_space(t);
    // A reader that returns fewer entries than asked is treated as having no reading for the rest.
    const std::optional<TextScore> reading = k < readings->size() ? (*readings)[k] : std::nullopt;
    if (!reading) {
      fresh_keys.push_back(service::alphanumeric_key(t));
      // A line that qualified by its script and got no reading is remembered but does not push the
      // probe towards throttling.
      miss = miss || !doubtful_script;
      continue;
    }
    // With an old score of 0.8 * 0.5 = 0.40, an ordinary line needs more than 0.50 to be replaced,
    // while one with CJK or a double space needs only more than 0.35.
    const float bias = doubtful_script ? -0.05F : 0.1F;
    // A reading that loses here is not learned, so the line may be read again.
    if (reading->second * line_fill(lines[i], reading->first) > bias + c * line_fill(lines[i], t))
      out.emplace_back(i, *reading);
    else
      miss = true;
  }
  if (continuous) {
    std::lock_guard lock(m_);
    learn(state_.korean_keys, fresh_keys);
    // A frame that yielded only missing readings for doubtful-script lines leaves the probe as it
    // was.
    if (!out.empty() || miss) judged(state_.korean_probe, !out.empty());
  }
  return out;
}

std::vector<Replacement> SecondaryPasses::cyrillic(std::span<const PassLine> lines,
                                                   std::span<const std::size_t> recognised,
                                                   std::span<const Replacement> korean_replaced, bool continuous,
                                                   const PassReader& read) {
  const bool active = active_flag(m_, state_.cyrillic_probe, continuous);
  const auto candidates = pick(m_, state_.cyrillic_keys, continuous, lines, recognised,
                               [&](std::size_t i, const std::string&, float c, float f) {
                                 if (std::ranges::any_of(korean_replaced,
                                                         [&](const Replacement& r) { return r.first == i; }))
                                   return false;
                                 // The negation accepts confidence below 0.75, fill below 0.55, or
                                 // fill below 0.8 while active.
                                 return !(c >= 0.75F && f >= 0.55F && (f >= 0.8F || !active));
                               });
  if (candidates.empty()) return {};
  if (continuous) {
    std::lock_guard lock(m_);
    if (!throttle(state_.cyrillic_probe)) return {};
  }
  auto readings = read(candidates);
  if (!readings) {
    log::warn("[OCR] Cyrillic pack unavailable: {}", readings.error());
    return {};
  }
  std::vector<Replacement> out;
  std::vector<std::string> fresh_keys;
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    const std::size_t i = candidates[k];
    const auto& [t, c] = *lines[i].text;
    const std::optional<TextScore> reading = k < readings->size() ? (*readings)[k] : std::nullopt;
    std::size_t letters = 0, cyrillic = 0;
    if (reading)
      each_code_point(reading->first, [&](char32_t ch) {
        letters += letter(ch) ? 1 : 0;
        cyrillic += cyrillic_letter(ch) ? 1 : 0;
      });
    // At least 30% of the letters must be Cyrillic: of 10 letters, 4 pass and 2 do not. The test
    // for zero rejects a reading without letters, which would otherwise pass as 0 <= 0.
    if (reading && cyrillic > 0 && static_cast<float>(letters) * 0.3F <= static_cast<float>(cyrillic)) {
      // A reading that is Cyrillic enough but loses on score is not learned, so the line stays a
      // candidate.
      if (reading->second * line_fill(lines[i], reading->first) > c * line_fill(lines[i], t) + 0.1F)
        out.emplace_back(i, *reading);
    } else {
      // Lines without a reading end up here too.
      fresh_keys.push_back(service::alphanumeric_key(t));
    }
  }
  if (continuous) {
    std::lock_guard lock(m_);
    learn(state_.cyrillic_keys, fresh_keys);
    // Unlike in the Korean pass, every frame that gets this far without a replacement counts as a
    // miss.
    judged(state_.cyrillic_probe, !out.empty());
  }
  return out;
}

}  // namespace kavrel::ocr
