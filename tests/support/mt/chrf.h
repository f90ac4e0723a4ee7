/*
 * Scores a translation by the character n-grams it shares with a reference. add_sentence strips
 * white space, counts n-grams per order and adds the totals to an NgramCounts; chrf turns those
 * sums into a score from 0 to 100. Adding several sentences to one NgramCounts before calling chrf
 * gives the corpus score, which is not the mean of the sentence scores.
 */
#pragma once
// chrF as sacrebleu's default computes it: character n-grams of orders 1..6, beta 2, no word
// n-grams, white space left out; counts summed over a corpus, or of one sentence alone.

#include <algorithm>
#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/utf8.h"

namespace kavrel::testing::chrf {

constexpr int kOrder = 6;
constexpr double kBeta = 2.0;

struct NgramCounts {
  std::array<double, kOrder> hyp{}, ref{}, match{};
};

inline std::vector<std::u32string> ngrams_of(const std::u32string& s, int n) {
  std::vector<std::u32string> out;
  // Adding n on the left keeps the unsigned arithmetic from wrapping when s is shorter than n;
  // such a string yields no n-grams.
  for (std::size_t i = 0; i + static_cast<std::size_t>(n) <= s.size(); ++i) out.push_back(s.substr(i, n));
  return out;
}

inline std::u32string without_space(std::string_view text) {
  std::u32string out;
  for (char32_t c : kavrel::text::scalars_of(text)) {
    if (c != U' ' && c != U'\t' && c != U'\n' && c != U'\r') out.push_back(c);
  }
  return out;
}

inline void add_sentence(NgramCounts& counts, std::string_view hypothesis, std::string_view reference) {
  const std::u32string h = without_space(hypothesis);
  const std::u32string r = without_space(reference);
  for (int n = 1; n <= kOrder; ++n) {
    std::map<std::u32string, int> hc, rc;
    for (auto& g : ngrams_of(h, n)) ++hc[g];
    for (auto& g : ngrams_of(r, n)) ++rc[g];
    double match = 0;
    for (const auto& [g, c] : hc) {
      // Matches are clipped to the reference's count: "aaa" against "aa" scores min(3, 2) = 2 for
      // order 1.
      if (auto it = rc.find(g); it != rc.end()) match += std::min(c, it->second);
    }
    counts.hyp[n - 1] += static_cast<double>(h.size() >= static_cast<std::size_t>(n) ? h.size() - n + 1 : 0);
    counts.ref[n - 1] += static_cast<double>(r.size() >= static_cast<std::size_t>(n) ? r.size() - n + 1 : 0);
    counts.match[n - 1] += match;
  }
}

inline double chrf(const NgramCounts& c) {
  constexpr double kEps = 1e-16;
  const double factor = kBeta * kBeta;
  double score = 0;
  int effective = 0;
  for (int i = 0; i < kOrder; ++i) {
    // Only orders present on both sides enter the divisor, so identical three-character texts
    // score 100 from orders 1 to 3.
    if (c.hyp[i] > 0 && c.ref[i] > 0) ++effective;
    const double prec = c.hyp[i] > 0 ? c.match[i] / c.hyp[i] : kEps;
    const double rec = c.ref[i] > 0 ? c.match[i] / c.ref[i] : kEps;
    const double denom = factor * prec + rec;
    // Recall weighs more than precision: precision 1 with recall 0.5 gives 2.5 / 4.5 = 0.56, the
    // reverse 2.5 / 3 = 0.83.
    score += denom > 0 ? (1 + factor) * prec * rec / denom : kEps;
  }
  return effective > 0 ? 100.0 * score / effective : 0.0;
}

// The chrF of one translation against its reference.
inline double sentence_chrf(std::string_view hypothesis, std::string_view reference) {
  NgramCounts counts;
  add_sentence(counts, hypothesis, reference);
  return chrf(counts);
}

}  // namespace kavrel::testing::chrf
