/*
 * Drops timed tokens that fall in or near a span and joins the rest before turning word marks into
 * spaces, so a mark is found even when its bytes are split between two kept tokens.
 */
#include "engine/pipeline/npc/span_mask.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string_view>

#include <fmt/format.h>

#include "core/text/white_space.h"

namespace kavrel::pipeline::npc {
namespace {

constexpr std::string_view kWordMark = "\u2581";

bool masked(float t_ms, std::span<const NpcSpan> spans) {
  if (std::isnan(t_ms)) return false;
  return std::ranges::any_of(spans, [t_ms](const NpcSpan& s) {
    // Both ends are widened and inclusive: a span of 1200 to 1850 masks 1050 through 2000 ms.
    const float start = static_cast<float>(s.start_ms) - kMaskMarginMs;
    const float end = static_cast<float>(s.end_ms) + kMaskMarginMs;
    return start <= t_ms && t_ms <= end;
  });
}

}  // namespace

std::string mask_tokens(const loop::TokenTiming& timing, std::span<const NpcSpan> spans) {
  // The shorter list bounds the loop, so both indexes stay in range when the counts differ.
  const std::size_t n = std::min(timing.tokens.size(), timing.times.size());
  std::string joined;
  for (std::size_t i = 0; i < n; ++i) {
    // Token times are in seconds and spans in milliseconds: 1.2 becomes 1200.
    const float t_ms = timing.times[i] * 1000.0F;
    if (!masked(t_ms, spans)) joined += timing.tokens[i];
  }
  std::string spaced;
  spaced.reserve(joined.size());
  for (std::size_t i = 0; i < joined.size();) {
    if (std::string_view(joined).substr(i).starts_with(kWordMark)) {
      spaced += ' ';
      // Skips the whole multi-byte mark.
      i += kWordMark.size();
    } else {
      spaced += joined[i++];
    }
  }
  return std::string(text::trim_white_space(spaced));
}

std::string span_list(std::span<const NpcSpan> spans) {
  std::string out = "[";
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("({}, {})", spans[i].start_ms, spans[i].end_ms);
  }
  out += "]";
  return out;
}

}  // namespace kavrel::pipeline::npc
