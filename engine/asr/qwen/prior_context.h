#pragma once
// The checks that catch a Qwen3-ASR decode copying prompt text instead of hearing the audio: the
// prior context (the text of the preceding utterance) and the biasing list. The text rules are pure
// functions; the re-decodes they call for are run by the decode through the callbacks it passes,
// so every pass and scoring pass is its own (with its own timing accounting).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text/white_space.h"
#include "engine/asr/qwen/backend.h"
#include "engine/asr/qwen/errors.h"
#include "engine/asr/qwen/qwen_text.h"

namespace kavrel::asr::qwen::vulkan_backend {

// Character mode for a context in a script written without blanks, word mode otherwise.
enum class UnitMode : std::uint8_t { Character, Word };

// Whether the last letter or digit of the text is in a no-space script (false for none).
bool is_no_space_script(std::string_view text);
UnitMode unit_mode(std::string_view context);

// Character mode: each letter or digit, lowercased, as one unit. Word mode: the maximal runs of
// letters and digits, lowercased.
std::vector<std::string> text_units(std::string_view text, UnitMode mode);

using Bigram = std::pair<std::string, std::string>;
using BigramSet = std::set<Bigram>;
BigramSet bigram_set(std::string_view text, UnitMode mode);

// The pairs the output shares with the context (mode from the context).
BigramSet shared_bigrams(std::string_view output, std::string_view context);

// The longest run of the output's first units that equals the context's last units: at least two
// units in character mode, one in word mode; empty when there is none.
std::vector<std::string> leading_overlap(std::string_view output, std::string_view context);

// Whether the text's units (mode from the context) begin with `units`.
bool starts_with_units(std::string_view text, std::span<const std::string> units, std::string_view context);

// Whether the output repeated the context: it begins with the whole context, or the context ends
// with the whole output (long enough), or the output opens with at least m of the context's last
// characters (m = 5 after a no-space-script character, else 10). Compared on letters and digits,
// lowercased.
bool repeats_context(std::string_view output, std::string_view context);

// The segment's length: samples / rate, a rate below 2 counting as 1.
double segment_seconds(std::size_t samples, std::uint32_t sample_rate);
inline constexpr double kShortSegmentSeconds = 4.0;
inline constexpr double kCopyMarginNats = 4.0;
inline constexpr double kLowConfidence = 0.8;

// exp(mean log-probability) below 0.8; false without log-probabilities.
bool low_confidence(std::span<const float> logprobs);

// The margin in hundredths of a nat to the nearest integer, saturating at the i32 range.
std::int32_t margin_cnats(double margin);

// The log lines of the re-decodes; raw outputs appear redacted.
void log_repeated_context(std::string_view raw);
void log_biasing_echo(std::string_view raw);
void log_invented_speech(double seconds, std::string_view biased_raw);

// Which prefix a re-decode runs with: Base keeps the biasing text and drops the context; Unbiased
// drops both.
enum class Prefix : std::uint8_t { Base, Unbiased };

// A pass carries `raw` (the detokenised output), `logprobs` and `tokens`.
template <typename Pass>
using RunPass = std::function<std::expected<Pass, QwenError>(Prefix)>;
// The sum of the log-probabilities of the tokens under the base prefix.
using ScoreTokens = std::function<std::expected<float, QwenError>(std::span<const std::int32_t>)>;

namespace detail {
inline float sum(std::span<const float> v) {
  float s = 0.0f;
  for (const float x : v) s += x;
  return s;
}
inline bool silent(std::string_view raw) { return kavrel::text::trim_white_space(text::parse_asr_output(raw)).empty(); }
}  // namespace detail

// The prior-context checks on pass 1 of a decode that used a context, then the low-confidence test
// of short segments. Sets `prior`, `passes` and `prior_delta_cnats`; returns the pass kept. A failing
// pass or scoring pass fails the whole check.
template <typename Pass>
std::expected<Pass, QwenError> check_prior_context(Pass pass1, std::string_view context, double seconds,
                                                   DecodeStages& stages, const RunPass<Pass>& run,
                                                   const ScoreTokens& score) {
  const std::string out1 = text::parse_asr_output(pass1.raw);
  if (repeats_context(out1, context)) {
    log_repeated_context(pass1.raw);
    auto again = run(Prefix::Base);
    if (!again) return std::unexpected(std::move(again.error()));
    stages.prior = PriorOutcome::EchoRetried;
    stages.passes = 2;
    return std::move(*again);
  }
  stages.prior = PriorOutcome::Used;
  std::optional<Pass> pass2;
  if (!shared_bigrams(out1, context).empty() || !leading_overlap(out1, context).empty()) {
    auto second = run(Prefix::Base);
    if (!second) return std::unexpected(std::move(second.error()));
    pass2 = std::move(*second);
    stages.passes = 2;
    const std::string out2 = text::parse_asr_output(pass2->raw);
    const auto overlap = leading_overlap(out1, context);
    const auto d1 = shared_bigrams(out1, context);
    const auto d2 = shared_bigrams(out2, context);
    const bool covered = std::ranges::all_of(d1, [&](const Bigram& b) { return d2.contains(b); });
    if (!covered || !(overlap.empty() || starts_with_units(out2, overlap, context))) {
      auto s = score(pass1.tokens);
      if (!s) return std::unexpected(std::move(s.error()));
      const double margin = static_cast<double>(detail::sum(pass2->logprobs)) - static_cast<double>(*s);
      stages.passes = 3;
      stages.prior_delta_cnats = margin_cnats(margin);
      if (margin > kCopyMarginNats) {
        stages.prior = PriorOutcome::CopyRejected;
        return std::move(*pass2);
      }
      stages.prior = PriorOutcome::CopyKept;
    }
  }
  if (seconds <= kShortSegmentSeconds && low_confidence(pass1.logprobs)) {
    if (!pass2) {
      auto second = run(Prefix::Base);
      if (!second) return std::unexpected(std::move(second.error()));
      pass2 = std::move(*second);
      ++stages.passes;
    }
    if (detail::silent(pass2->raw)) {
      stages.prior = PriorOutcome::NoSpeechRejected;
      return std::move(*pass2);
    }
  }
  return pass1;
}

// The biasing checks on the pass chosen so far, when the backend decodes with a biasing text: an
// output that echoes the list is decoded again without it; on a short segment, an output naming a
// term that the unbiased decode hears as silence is dropped for the silent one.
template <typename Pass>
std::expected<Pass, QwenError> check_biasing(Pass chosen, std::string_view biasing_text, double seconds,
                                             DecodeStages& stages, const RunPass<Pass>& run) {
  if (biasing_text.empty()) return chosen;
  const std::string t = text::parse_asr_output(chosen.raw);
  if (text::echoes_biasing_terms(t, biasing_text)) {
    log_biasing_echo(chosen.raw);
    auto again = run(Prefix::Unbiased);
    if (!again) return std::unexpected(std::move(again.error()));
    ++stages.passes;
    return std::move(*again);
  }
  if (seconds <= kShortSegmentSeconds && text::mentions_any_term(t, biasing_text)) {
    auto unbiased = run(Prefix::Unbiased);
    if (!unbiased) return std::unexpected(std::move(unbiased.error()));
    ++stages.passes;
    if (detail::silent(unbiased->raw)) {
      log_invented_speech(seconds, chosen.raw);
      return std::move(*unbiased);
    }
  }
  return chosen;
}

}  // namespace kavrel::asr::qwen::vulkan_backend
