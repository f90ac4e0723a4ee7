/*
 * Builds the language header lines and narrows candidate token sequences one token at a time.
 * live_candidates creates the set, next_token_choices lists the tokens allowed next, and choose
 * applies the picked one, until it answers false.
 */
#include "engine/asr/qwen/prompt.h"

#include <algorithm>
#include <iterator>

#include "core/text/white_space.h"

namespace kavrel::asr::qwen::prompt {

std::vector<std::string> language_prefixes(const std::vector<std::string>& names) {
  std::vector<std::string> out{"language None"};
  for (const auto& name : names) {
    const std::string_view trimmed = kavrel::text::trim_white_space(name);
    if (trimmed.empty()) continue;
    std::string line = "language " + std::string(trimmed);
    if (std::ranges::find(out, line) == out.end()) out.push_back(std::move(line));
  }
  return out;
}

std::optional<CandidateSet> live_candidates(const std::vector<TokenSequence>& sequences) {
  CandidateSet set;
  std::ranges::copy_if(sequences, std::back_inserter(set.sequences), [](const auto& s) { return !s.empty(); });
  if (set.sequences.empty()) return std::nullopt;
  return set;
}

std::vector<std::int32_t> next_token_choices(const CandidateSet& set) {
  std::vector<std::int32_t> out;
  for (const auto& s : set.sequences) {
    if (s.size() <= set.position) continue;
    if (std::ranges::find(out, s[set.position]) == out.end()) out.push_back(s[set.position]);
  }
  return out;
}

bool CandidateSet::choose(std::int32_t token) {
  // With {1,5,9} and {1,7} at position 1, choosing 5 keeps {1,5,9} and answers true. Choosing 7
  // keeps {1,7}, which has no token at position 2, so steering ends.
  std::erase_if(sequences, [&](const auto& s) { return s.size() <= position || s[position] != token; });
  ++position;
  if (sequences.empty()) return false;
  return std::ranges::all_of(sequences, [&](const auto& s) { return s.size() > position; });
}

}  // namespace kavrel::asr::qwen::prompt
