#pragma once
// Text helpers of the local Qwen3-ASR recognition: words and n-grams, the transcript inside the
// decoder's raw answer, and the checks run when a biasing term list was in force.

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::asr::qwen {

// The maximal runs of letters and numbers (ASCII letters and digits, every Unicode letter or
// number), in order; everything else separates words and is dropped.
std::vector<std::string> words(std::string_view text);

using Ngram = std::vector<std::string>;

// The members of `a`, in its order, that `b` also holds.
std::vector<Ngram> shared_ngrams(const std::set<Ngram>& a, const std::set<Ngram>& b);

namespace text {

// The transcript of a raw decoder answer ('language English<asr_text>good game<|im_end|>' gives
// 'good game'): the text after the first "<asr_text>", cut at the end markers, without special-token
// spans, trimmed of white space. May be empty.
std::string parse_asr_output(std::string_view raw);

// The non-empty trimmed terms of a comma-separated list, in order.
std::vector<std::string> split_terms(std::string_view term_list);

// True when four consecutive terms of the list appear in the transcript in list order, each after
// the end of the one before (exact, case-sensitive matching).
bool echoes_biasing_terms(std::string_view transcript, std::string_view term_list);

// True when any term of the list occurs in the transcript, ignoring case (full Unicode lower-casing).
bool mentions_any_term(std::string_view transcript, std::string_view term_list);

}  // namespace text

}  // namespace kavrel::asr::qwen
