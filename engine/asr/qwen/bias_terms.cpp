/*
 * Builds comma-separated biasing lists that stay within an estimated token budget, and tells which
 * language codes are supported. build_context ranks scored entries by class and fills the list in
 * passes, while fit_to_budget trims a list that is already joined and keeps its order. Both
 * normalize terms, drop exact duplicates and charge term_cost against BiasingBudget::allowance.
 * The functions keep no state between calls.
 */
#include "engine/asr/qwen/bias_terms.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <string>

#include "core/text/ascii.h"
#include "core/text/utf8.h"
#include "core/text/white_space.h"

namespace kavrel::asr::qwen {

namespace {

// Kana, CJK ideographs (with extension A and the compatibility forms) and Hangul syllables.
bool dense_script(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF);
}

std::string join(const std::vector<std::string>& terms) {
  std::string out;
  for (const auto& t : terms) {
    // Testing the output instead of an index is enough because callers pass only non-empty terms.
    if (!out.empty()) out += ',';
    out += t;
  }
  return out;
}

// Compares just the primary subtag, ignoring case: "pt-BR" matches "pt", and " KO_kr" matches
// "ko". A code with an empty primary part matches nothing.
bool in_set(std::string_view code, std::initializer_list<std::string_view> set) {
  auto primary = [&] {
    std::size_t end = code.find_first_of("-_");
    std::string_view p = code.substr(0, end);
    while (!p.empty() && std::isspace(static_cast<unsigned char>(p.front()))) p.remove_prefix(1);
    while (!p.empty() && std::isspace(static_cast<unsigned char>(p.back()))) p.remove_suffix(1);
    return p;
  }();
  if (primary.empty()) return false;
  return std::ranges::any_of(set, [&](std::string_view s) {
    return s.size() == primary.size() && std::ranges::equal(s, primary, [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
  });
}

}  // namespace

unsigned BiasingBudget::allowance() const {
  // Each reserve is subtracted only when something is left over, because unsigned values would
  // wrap. A context of 2048 with reserves of 1500 and 600 leaves 548, then 0.
  const unsigned after_audio = context_tokens > audio_reserve ? context_tokens - audio_reserve : 0;
  return std::min(cap, after_audio > prompt_reserve ? after_audio - prompt_reserve : 0);
}

namespace context {

std::string normalize_term(std::string_view text) {
  std::string s(text);
  // Commas separate terms in the joined list, so none may remain inside one. Replacing before
  // trimming also clears commas at the ends: ",foo," becomes "foo" and "a,b" becomes "a b".
  std::ranges::replace(s, ',', ' ');
  return std::string(kavrel::text::trim_white_space(s));
}

unsigned term_cost(std::string_view term) {
  unsigned dense = 0;
  unsigned other = 0;
  for (std::size_t i = 0; i < term.size();) {
    const auto ch = kavrel::text::decode_utf8_at(term, i);
    // A byte that starts no well-formed character counts as one other character.
    if (ch && dense_script(ch->code_point)) ++dense;
    else ++other;
    // Stepping one byte past a malformed one keeps the loop moving and picks up the next
    // well-formed character.
    i += ch ? ch->length : 1;
  }
  // Four kana followed by "bar" cost 4 + 1 + 1 = 6; the last 1 is charged once per term.
  return dense + (other + 2) / 3 + 1;
}

// running_cost and kept carry over between calls and change together, only when the term is
// accepted. Duplicates are found after normalization and are case-sensitive.
void add_term(std::string_view term, unsigned limit, unsigned& running_cost, std::vector<std::string>& kept) {
  std::string normalized = normalize_term(term);
  if (normalized.empty() || std::ranges::find(kept, normalized) != kept.end()) return;
  const unsigned cost = term_cost(normalized) + running_cost;
  if (cost > limit) return;
  kept.push_back(std::move(normalized));
  running_cost = cost;
}

// Keeps the terms that fit, in their given order. With ample budget "a,b,,a" yields given 3, kept
// 2 and the text "a,b": empty pieces are not counted, repeated ones are.
FittedList fit_to_budget(std::string_view biasing_text, const BiasingBudget& budget) {
  const unsigned allowance = budget.allowance();
  FittedList out;
  std::vector<std::string> kept;
  unsigned cost = 0;
  while (true) {
    const auto comma = biasing_text.find(',');
    std::string piece = normalize_term(biasing_text.substr(0, comma));
    if (!piece.empty()) {
      ++out.given;
      if (std::ranges::find(kept, piece) == kept.end()) {
        const unsigned piece_cost = term_cost(piece);
        // A piece too large for the remaining budget is passed over, and shorter ones after it are
        // still tried.
        if (cost + piece_cost <= allowance) {
          kept.push_back(std::move(piece));
          cost += piece_cost;
        }
      }
    }
    // The exit comes after the piece is handled, so the text behind the last comma is included.
    if (comma == std::string_view::npos) break;
    biasing_text.remove_prefix(comma + 1);
  }
  out.kept = kept.size();
  out.text = join(kept);
  return out;
}

std::optional<std::string> build_context(std::span<const BiasingEntry> entries, const BiasingBudget& budget) {
  const unsigned allowance = budget.allowance();
  // Pointers avoid copying the entries while sorting; they stay valid because the span is not
  // changed during the call.
  std::vector<const BiasingEntry*> ordered;
  ordered.reserve(entries.size());
  for (const auto& e : entries) ordered.push_back(&e);
  std::ranges::stable_sort(ordered, [](const BiasingEntry* a, const BiasingEntry* b) {
    if (a->cls != b->cls) return a->cls < b->cls;
    // A score that is not a number (user dictionaries may hold one) sorts last in its class.
    const bool a_nan = std::isnan(a->score);
    const bool b_nan = std::isnan(b->score);
    // A plain > is false both ways for NaN, which would make it tie with every score and break the
    // strict ordering the sort requires. Two NaNs do tie and keep their input order.
    if (a_nan || b_nan) return !a_nan && b_nan;
    return a->score > b->score;
  });

  std::vector<std::string> kept;
  unsigned cost = 0;
  for (const auto* e : ordered)
    if (e->cls == 0) add_term(e->text, std::min(allowance, budget.first_pass_cap), cost, kept);
  // Measured from the cost already reached, so budget left unused by class 0 does not enlarge the
  // share of class 2.
  const unsigned second_limit = std::min(allowance, cost + budget.second_pass_allowance);
  for (const auto* e : ordered)
    if (e->cls == 2) add_term(e->text, second_limit, cost, kept);
  // Offers every entry again under the full allowance; kept ones are refused as duplicates, so
  // only earlier rejects and the other classes can add to the list.
  for (const auto* e : ordered) add_term(e->text, allowance, cost, kept);
  if (kept.empty()) return std::nullopt;
  return join(kept);
}

std::uint8_t term_class(std::string_view term, const std::optional<std::string>& category, std::string_view language) {
  if (category) {
    static constexpr std::array<std::string_view, 5> kCategories{"game", "tech", "social", "content", "platform"};
    // The category must match exactly, case included; anything else falls through to the language
    // rule. Under "game", "Discord" gives 4 and "Unreal" gives 5.
    if (std::ranges::find(kCategories, std::string_view(*category)) != kCategories.end()) {
      const std::string lower = kavrel::text::ascii_lower(term);
      return lower == "vrchat" || lower == "discord" ? 4 : 5;
    }
  }
  const std::string primary = kavrel::text::ascii_lower(language.substr(0, language.find_first_of("-_")));
  if (primary.empty()) return 3;
  if (primary == "zh" || primary == "ja" || primary == "ko" || primary == "yue") {
    // Testing single bytes works because no byte of a multi-byte UTF-8 character falls in the
    // ASCII letter range.
    if (std::ranges::any_of(term, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); })) return 1;
  }
  return 3;
}

std::string over_budget_note(const FittedList& fitted) {
  return "[ASR] Qwen3-ASR biasing list over budget; kept " + std::to_string(fitted.kept) + " of " +
         std::to_string(fitted.given) + " terms.";
}

std::string over_budget_construction_note(const FittedList& fitted) {
  return over_budget_note(fitted) + " Build it with context::build_context to size it up front.";
}

}  // namespace context

bool language_supported_extended(std::string_view code) {
  return in_set(code, {"vi", "pt", "ko", "id", "th", "tr", "hi", "ms", "sv", "da", "fi", "cs", "tl", "el", "hu",
                       "mk", "ro", "yue"});
}

bool language_supported(std::string_view code) {
  // Accepts the extended codes plus nine more, so "en-US" passes here but not in
  // language_supported_extended.
  return language_supported_extended(code) || in_set(code, {"ar", "de", "en", "es", "fr", "it", "ja", "ru", "zh"});
}

}  // namespace kavrel::asr::qwen
