// The class of a biasing candidate and the budgeted selection of the biasing text.

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/asr/qwen/bias_terms.h"

namespace kavrel::asr::qwen::context {
namespace {

// Bytes of multi-byte UTF-8 characters lie outside A-Z and pass through unchanged, whatever the
// locale.
char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ascii_ci(std::string_view a, std::string_view b) noexcept {
  // The size test must come first: this form of std::equal reads as many bytes from b as a holds.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Decodes one UTF-8 sequence at `i` (advancing it); a malformed byte reads as itself.
char32_t next_code_point(std::string_view s, std::size_t& i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length. A stray continuation byte gets length 1 and is returned as
  // itself.
  const std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 1;
  // Every path advances i by at least one byte, so callers' loops end even on a sequence cut off
  // by the end of the text. The caller must pass i below s.size().
  if (len == 1 || i + len > s.size()) {
    ++i;
    return b0;
  }
  // The mask keeps the payload bits of the lead byte. E3 82 AB has length 3: 0xE3 & 0x0F is 3, and
  // the two following bytes bring it to 0x30AB.
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      // Only the lead byte is consumed, so the byte that broke the sequence is decoded afresh on
      // the next call.
      ++i;
      return b0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += len;
  return cp;
}

bool is_dense(char32_t c) noexcept {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF);
}

bool is_space(char32_t c) noexcept {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Commas become blanks; white space is trimmed from both ends.
std::string normalize_term(std::string_view text) {
  std::string s(text);
  std::replace(s.begin(), s.end(), ',', ' ');
  // Code-point boundaries of the first and last non-space characters.
  std::size_t begin = s.size();
  // Starting with begin at the size and end at 0 makes text without any non-space character come
  // out empty below.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    if (!is_space(next_code_point(s, i))) {
      begin = std::min(begin, at);
      end = i;
    }
  }
  return begin >= end ? std::string{} : s.substr(begin, end - begin);
}

// Estimates a term's cost: one per dense character, a third of the others rounded up, plus one per
// term. "VRChat" costs 0 + 2 + 1 = 3, and two ideographs cost 2 + 0 + 1 = 3.
unsigned term_cost(std::string_view term) noexcept {
  unsigned dense = 0;
  unsigned other = 0;
  for (std::size_t i = 0; i < term.size();) {
    if (is_dense(next_code_point(term, i))) {
      ++dense;
    } else {
      ++other;
    }
  }
  return dense + (other + 2) / 3 + 1;
}

unsigned allowance(const Budget& b) noexcept {
  // Both subtractions stop at zero, since an unsigned difference would wrap to a huge allowance.
  // With b starting 1000, 300, 100, 400 the remainder is 600 and the cap b[3] brings it to 400.
  const unsigned after_audio = b[0] > b[1] ? b[0] - b[1] : 0;
  const unsigned after_prompt = after_audio > b[2] ? after_audio - b[2] : 0;
  return std::min(b[3], after_prompt);
}

void add_term(std::string_view text, unsigned limit, unsigned& cost, std::vector<std::string>& kept) {
  std::string term = normalize_term(text);
  if (term.empty() || std::find(kept.begin(), kept.end(), term) != kept.end()) return;
  const unsigned next = cost + term_cost(term);
  // A term that does not fit is skipped without ending the pass, so a cheaper one later may still
  // get in. The cost grows only together with kept.
  if (next > limit) return;
  kept.push_back(std::move(term));
  cost = next;
}

// A weight that is not a number sorts last within its class (and keeps the ordering strict).
float weight_key(float w) noexcept { return std::isnan(w) ? -std::numeric_limits<float>::infinity() : w; }

}  // namespace

// Returns 1, 3, 4 or 5, never the 0 and 2 that the first two passes of select_bias_terms pick out.
// Lower classes are placed earlier there.
std::uint8_t classify_term(std::string_view text, const std::optional<std::string>& context_text,
                           const std::optional<std::string>& qualifier, std::string_view language) {
  // The term's category: its context when it has one, else the dictionary's qualifier.
  const std::optional<std::string>& category = context_text ? context_text : qualifier;
  // A context outside the five names falls through to the language rule, and the qualifier is not
  // consulted even if it would match.
  if (category) {
    constexpr std::string_view kCategories[] = {"game", "tech", "social", "content", "platform"};
    if (std::find(std::begin(kCategories), std::end(kCategories), *category) != std::end(kCategories)) {
      return (equals_ascii_ci(text, "vrchat") || equals_ascii_ci(text, "discord")) ? 4 : 5;
    }
  }
  // "zh-Hant" and "zh_TW" both reduce to "zh"; without a separator the whole code is taken.
  std::string_view primary = language.substr(0, language.find_first_of("_-"));
  std::string subtag(primary);
  std::transform(subtag.begin(), subtag.end(), subtag.begin(), ascii_lower);
  if (subtag.empty()) return 3;
  const bool cjk = subtag == "zh" || subtag == "ja" || subtag == "ko" || subtag == "yue";
  const bool has_ascii_letter = std::any_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
  // "Python" is class 1 under "ja" but class 3 under "en"; a term written only in kana is class 3
  // under both.
  return cjk && has_ascii_letter ? 1 : 3;
}

// Fills one list in three passes that share cost and kept. The output order is the order of
// acceptance, not of the entries.
std::optional<std::string> select_bias_terms(const std::vector<BiasEntry>& entries, const Budget& budget) {
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorts indices by rising class, then falling weight; being stable, it leaves ties in input
  // order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (entries[a].cls != entries[b].cls) return entries[a].cls < entries[b].cls;
    return weight_key(entries[a].weight) > weight_key(entries[b].weight);
  });
  const unsigned limit = allowance(budget);
  unsigned cost = 0;
  std::vector<std::string> kept;
  for (const auto i : order) {
    if (entries[i].cls == 0) add_term(entries[i].text, std::min(limit, budget[5]), cost, kept);
  }
  // The second limit counts from what the first pass spent: with cost 40, budget[4] 30 and limit
  // 200, class 2 terms may bring the total to 70.
  const unsigned second_limit = std::min(limit, cost + budget[4]);
  for (const auto i : order) {
    if (entries[i].cls == 2) add_term(entries[i].text, second_limit, cost, kept);
  }
  // Goes over all entries again. Terms already kept drop out as duplicates, while those refused by
  // a smaller limit get another try under the full one.
  for (const auto i : order) add_term(entries[i].text, limit, cost, kept);
  if (kept.empty()) return std::nullopt;
  std::string out = kept.front();
  for (std::size_t k = 1; k < kept.size(); ++k) out += "," + kept[k];
  return out;
}

}  // namespace kavrel::asr::qwen::context
