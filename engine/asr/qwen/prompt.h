#pragma once
// The language header lines the Qwen3-ASR decoder may be steered to, and the steering of its
// first tokens among candidate token sequences.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavrel::asr::qwen::prompt {

// "language None" first, then "language <name>" for each trimmed, non-empty name not already
// listed.
std::vector<std::string> language_prefixes(const std::vector<std::string>& names);

using TokenSequence = std::vector<std::int32_t>;

// The non-empty candidate sequences and the position the next choice is made at.
struct CandidateSet {
  std::vector<TokenSequence> sequences;
  std::size_t position = 0;

  // Keeps the sequences whose token at the current position is `token` and moves to the next
  // position; false when steering ends (no kept sequence has a token there, or none was kept).
  bool choose(std::int32_t token);
};

// The non-empty sequences in their order; none when every sequence is empty.
std::optional<CandidateSet> live_candidates(const std::vector<TokenSequence>& sequences);

// The distinct tokens at the set's position, in first-seen order.
std::vector<std::int32_t> next_token_choices(const CandidateSet& set);

}  // namespace kavrel::asr::qwen::prompt
