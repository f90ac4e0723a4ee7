#pragma once
// Qwen3-ASR biasing: the comma-separated term list placed in the decoder's system prompt, cut to a
// token budget (the estimated cost of each term, the three-pass builder that sizes a list up front
// from prioritised entries, the fitter every backend applies to the list it is given); the class of
// a candidate term; and the languages the decoder recognises.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::asr::qwen {

struct BiasingBudget {
  unsigned context_tokens = 512;       // decoder context the prompt must fit in
  unsigned audio_reserve = 300;        // kept free for the audio segments
  unsigned prompt_reserve = 16;        // kept free for the fixed prompt pieces
  unsigned cap = 80;                   // largest biasing allowance
  unsigned second_pass_allowance = 24; // what the second pass may add beyond the first
  unsigned first_pass_cap = 24;        // what the first pass may use

  // min(cap, max(max(context - audio, 0) - prompt, 0)).
  unsigned allowance() const;
};

// One candidate term of the up-front builder. Class 0 is offered first, class 2 second, every class
// in the third pass.
struct BiasingEntry {
  std::string text;
  float score = 1.0f;
  std::uint8_t cls = 0;
};

// The fitter's answer: the biasing text, the non-empty pieces offered (repeats included) and the
// terms kept.
struct FittedList {
  std::string text;
  std::size_t given = 0;
  std::size_t kept = 0;

  bool over_budget() const { return kept < given; }
};

namespace context {

// The budget every caller uses: 512, 300, 16, 80, 24, 24.
inline constexpr BiasingBudget kSessionBudget{};

// Commas become blanks; white space is trimmed at both ends.
std::string normalize_term(std::string_view text);

// The estimated token cost of a term: one per kana, CJK ideograph or Hangul syllable, one per
// started group of three other characters, one for the separator.
unsigned term_cost(std::string_view term);

// Offers one term: kept when, normalised, it is not empty, not already kept, and its cost added to
// `running_cost` stays within `limit`.
void add_term(std::string_view term, unsigned limit, unsigned& running_cost, std::vector<std::string>& kept);

// The pieces of a biasing text kept in order while they fit the budget's allowance; a piece that
// does not fit is skipped so that a later, cheaper one can still enter.
FittedList fit_to_budget(std::string_view biasing_text, const BiasingBudget& budget);

// The terms of the entries, by class then score, in three passes; none when nothing was kept.
std::optional<std::string> build_context(std::span<const BiasingEntry> entries, const BiasingBudget& budget);

// The class of a dictionary term: 4 for "vrchat" and "discord" and 5 (left out) for any other term
// of the categories game, tech, social, content and platform; otherwise 1 for a term with ASCII
// letters in a Chinese, Japanese, Korean or Cantonese language, else 3.
std::uint8_t term_class(std::string_view term, const std::optional<std::string>& category, std::string_view language);

// The warnings of a fitted list that dropped terms: the short one of a live replacement, the long
// one of a backend's construction.
std::string over_budget_note(const FittedList& fitted);
std::string over_budget_construction_note(const FittedList& fitted);

}  // namespace context

// Whether the decoder recognises the code's primary subtag: the full set, and the set it serves in
// the Legacy tier.
bool language_supported(std::string_view code);
bool language_supported_extended(std::string_view code);

}  // namespace kavrel::asr::qwen
