#pragma once
// Word-level text helpers of the local Qwen3-ASR recognition.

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

}  // namespace kavrel::asr::qwen
