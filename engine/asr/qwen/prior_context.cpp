/*
 * Finds where recognised text repeats the context that preceded it, and supplies small measures
 * and log lines for decoding. The unit-based comparisons split both texts in one mode taken from
 * the context, so their units can be matched directly. The repetition test works on normalised
 * characters instead. No state is kept between calls.
 */
#include "engine/asr/qwen/prior_context.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "core/log/log.h"
#include "core/log/redacted.h"
#include "engine/asr/text/chars.h"
#include "engine/asr/text/prefix_trim.h"

namespace kavrel::asr::qwen::vulkan_backend {
namespace {

std::string one_char(char32_t c) { return asr::text::encode(std::u32string_view(&c, 1)); }

}  // namespace

// Only the last normalised character decides, so mixed text follows the script it ends in. Text
// that normalises to nothing answers false.
bool is_no_space_script(std::string_view text) {
  const std::u32string norm = asr::prefix_trim::normalize(text);
  return !norm.empty() && asr::text::is_no_space_script(norm.back());
}

UnitMode unit_mode(std::string_view context) {
  return is_no_space_script(context) ? UnitMode::Character : UnitMode::Word;
}

std::vector<std::string> text_units(std::string_view text, UnitMode mode) {
  std::vector<std::string> out;
  if (mode == UnitMode::Character) {
    for (const char32_t c : asr::prefix_trim::normalize(text)) out.push_back(one_char(c));
    return out;
  }
  std::u32string run;
  auto flush = [&] {
    if (run.empty()) return;
    // Runs are cut at non-alphanumeric characters before normalising: "good day, sir" yields three
    // runs. A run that normalises to nothing is dropped.
    const std::u32string lowered = asr::prefix_trim::normalize(asr::text::encode(run));
    if (!lowered.empty()) out.push_back(asr::text::encode(lowered));
    run.clear();
  };
  for (const char32_t c : asr::text::decode(text)) {
    if (asr::text::is_alnum(c)) run.push_back(c);
    else flush();
  }
  // The last run has no separator after it, so it is flushed here.
  flush();
  return out;
}

BigramSet bigram_set(std::string_view text, UnitMode mode) {
  const auto units = text_units(text, mode);
  BigramSet out;
  // Writing i + 1 < size avoids the wrap-around of size - 1 on an empty list; fewer than two units
  // give no pairs.
  for (std::size_t i = 0; i + 1 < units.size(); ++i) out.emplace(units[i], units[i + 1]);
  return out;
}

BigramSet shared_bigrams(std::string_view output, std::string_view context) {
  const UnitMode mode = unit_mode(context);
  const BigramSet c = bigram_set(context, mode);
  const BigramSet o = bigram_set(output, mode);
  BigramSet out;
  // set_intersection needs both inputs in sorted order, so BigramSet must remain an ordered
  // container.
  std::ranges::set_intersection(c, o, std::inserter(out, out.end()));
  return out;
}

std::vector<std::string> leading_overlap(std::string_view output, std::string_view context) {
  const UnitMode mode = unit_mode(context);
  const auto o = text_units(output, mode);
  const auto c = text_units(context, mode);
  // One shared character is too weak a sign of overlap, so character mode asks for two, while one
  // whole word is enough.
  const std::size_t least = mode == UnitMode::Character ? 2 : 1;
  // Tries the longest overlap first. For output a b c d and context x a b, n = 3 fails and n = 2
  // matches, giving a b.
  for (std::size_t n = std::min(o.size(), c.size()); n >= least && n > 0; --n) {
    if (std::equal(o.begin(), o.begin() + static_cast<std::ptrdiff_t>(n), c.end() - static_cast<std::ptrdiff_t>(n))) {
      return {o.begin(), o.begin() + static_cast<std::ptrdiff_t>(n)};
    }
  }
  return {};
}

bool starts_with_units(std::string_view text, std::span<const std::string> units, std::string_view context) {
  const auto t = text_units(text, unit_mode(context));
  // An empty `units` matches any text.
  return t.size() >= units.size() && std::equal(units.begin(), units.end(), t.begin());
}

bool repeats_context(std::string_view output, std::string_view context) {
  const std::u32string o = asr::prefix_trim::normalize(output);
  const std::u32string c = asr::prefix_trim::normalize(context);
  if (o.empty() || c.empty()) return false;
  // The shortest overlap that counts, in characters: 5 when the context ends in a no-space script,
  // otherwise 10.
  const std::size_t m = asr::text::is_no_space_script(c.back()) ? 5 : 10;
  // A context of any length counts when the output begins with all of it, even below that minimum.
  if (o.starts_with(c)) return true;
  if (c.ends_with(o) && o.size() >= std::min(c.size(), m)) return true;
  // Looks for an end of the context that begins the output. With a minimum of 10, a shared stretch
  // of 9 characters is ignored.
  for (std::size_t len = m; len <= std::min(o.size(), c.size()); ++len) {
    if (std::u32string_view(o).substr(0, len) == std::u32string_view(c).substr(c.size() - len)) return true;
  }
  return false;
}

double segment_seconds(std::size_t samples, std::uint32_t sample_rate) {
  // Rates 0 and 1 both divide by 1, so a zero rate cannot cause a division by zero.
  return static_cast<double>(samples) / static_cast<double>(sample_rate < 2 ? 1 : sample_rate);
}

bool low_confidence(std::span<const float> logprobs) {
  if (logprobs.empty()) return false;
  double sum = 0.0;
  for (const float x : logprobs) sum += x;
  // The exponential of the mean is the geometric mean of the probabilities: 0.5 and 0.125 give
  // 0.25.
  return std::exp(sum / static_cast<double>(logprobs.size())) < kLowConfidence;
}

std::int32_t margin_cnats(double margin) {
  // Converts to hundredths, so 1.234 becomes 123. NaN and out-of-range values are handled before
  // the cast, which would be undefined for them; infinities end at the limits.
  const double cnats = std::round(margin * 100.0);
  if (std::isnan(cnats)) return 0;
  if (cnats >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (cnats <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(cnats);
}

// Here and in the two functions below, recognised text reaches the log only through log::Redacted.
void log_repeated_context(std::string_view raw) {
  KLOG_INFO("[ASR] Qwen output repeated the prior context; re-decoding without it: {}", log::Redacted(raw));
}

void log_biasing_echo(std::string_view raw) {
  KLOG_WARN("[ASR] Qwen echoed the biasing prompt; re-decoding without it: {}", log::Redacted(raw));
}

void log_invented_speech(double seconds, std::string_view biased_raw) {
  KLOG_WARN("[ASR] Qwen biasing invented speech on a {:.1f}s segment the unbiased decode hears as silence; dropping: {}",
            seconds, log::Redacted(biased_raw));
}

}  // namespace kavrel::asr::qwen::vulkan_backend
