/*
 * Per-stream helpers that share no state with each other: the gain lives in an object the caller
 * owns, and the decoder context in one thread-local slot that other threads can't see. The gain
 * step measures a chunk, moves a smoothed factor and scales the samples in place. The transcript
 * tail is cut on code points and encoded at the end, so no character is split. The vote compares
 * token lists and picks a text from the newest member of the winning group.
 */
#include "engine/asr/text/stream_helpers.h"

#include <algorithm>
#include <cmath>

#include "core/text/white_space.h"
#include "engine/asr/text/chars.h"

namespace kavrel::asr {

float AutoGain::apply(std::span<float> chunk, float reference_level) {
  if (chunk.empty() || !enabled) return 1.0F;
  double sum = 0.0;
  for (float v : chunk) {
    if (std::isfinite(v)) sum += static_cast<double>(v) * v;
  }
  // Samples that are not finite add nothing to the sum but still count in the divisor, so they
  // lower the measured level.
  const double rms = std::sqrt(sum / static_cast<double>(chunk.size()));
  // The 0.0001 floor keeps the gate above zero for a reference level of 0, so an all-zero chunk
  // returns below and target_rms is not divided by 0.
  const double gate = std::max(static_cast<double>(reference_level) * gate_ratio, 0.0001);
  if (rms < gate) {
    gain += release * (1.0F - gain);
    return gain;
  }
  const float aimed = std::clamp(static_cast<float>(target_rms / rms), min_gain, max_gain);
  // With the defaults and a gain of 1.0, a level of 0.05 aims at 2.0 and rises to 1.5; a level of
  // 0.2 aims at 0.5 and falls only to 0.95.
  gain += (aimed > gain ? attack : release) * (aimed - gain);
  for (float& v : chunk) v = std::isfinite(v) ? std::clamp(v * gain, -1.0F, 1.0F) : 0.0F;
  return gain;
}

std::optional<std::string> transcript_tail(std::string_view input) {
  const std::u32string t = text::decode(kavrel::text::trim_white_space(input));
  auto last = std::find_if(t.rbegin(), t.rend(), text::is_alnum);
  if (last == t.rend()) return std::nullopt;

  std::u32string tail;
  if (text::is_no_space_script(*last)) {
    tail = t.size() > 24 ? t.substr(t.size() - 24) : t;
  } else {
    std::vector<std::u32string_view> words;
    std::u32string_view rest(t);
    while (!rest.empty()) {
      std::size_t i = 0;
      while (i < rest.size() && kavrel::text::is_white_space(rest[i])) ++i;
      std::size_t j = i;
      while (j < rest.size() && !kavrel::text::is_white_space(rest[j])) ++j;
      if (j > i) words.push_back(rest.substr(i, j - i));
      rest.remove_prefix(j);
    }
    // With 12 words, from is 2 and words 2 to 11 are kept.
    const std::size_t from = words.size() > 10 ? words.size() - 10 : 0;
    for (std::size_t k = from; k < words.size(); ++k) {
      if (k > from) tail.push_back(U' ');
      tail.append(words[k]);
    }
  }
  const auto first = std::find_if(tail.begin(), tail.end(), text::is_alnum);
  if (first == tail.end()) return std::nullopt;
  return text::encode(std::u32string_view(&*first, static_cast<std::size_t>(tail.end() - first)));
}

namespace {
thread_local std::optional<std::string> t_decoder_context;
}  // namespace

std::optional<std::string> current_decoder_context() { return t_decoder_context; }

void set_decoder_context(std::optional<std::string> context) { t_decoder_context = std::move(context); }

std::optional<Consensus> consensus_hypothesis(std::uint64_t min_support, std::uint64_t min_length,
                                              std::span<const Hypothesis> window, std::uint64_t window_value) {
  if (window.empty()) return std::nullopt;
  std::size_t best = 0;
  std::uint64_t best_count = 0;
  for (std::size_t i = 0; i < window.size(); ++i) {
    const auto count = static_cast<std::uint64_t>(std::count_if(
        window.begin(), window.end(), [&](const Hypothesis& h) { return h.tokens == window[i].tokens; }));
    // The strict comparison keeps the earliest group on a tie.
    if (count > best_count) {
      best = i;
      best_count = count;
    }
  }
  if (best_count < min_support) return std::nullopt;
  const auto& tokens = window[best].tokens;
  const auto latest = std::find_if(window.rbegin(), window.rend(),
                                   [&](const Hypothesis& h) { return h.tokens == tokens; });
  if (tokens.size() < min_length) return std::nullopt;
  return Consensus{window_value, tokens.size(), latest->text};
}

}  // namespace kavrel::asr
