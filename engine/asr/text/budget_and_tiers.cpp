/*
 * Formats a video-memory budget as one line of text and tests a language tag against a fixed list.
 * The two parts share no state, and each result depends on the arguments alone.
 */
#include "engine/asr/text/budget_and_tiers.h"

#include <algorithm>
#include <array>


namespace kavrel::asr {

namespace vram {

namespace {
constexpr std::uint64_t kMiB = 1'048'576;

std::string_view source_name(BudgetSource s) {
  switch (s) {
    case BudgetSource::nvml: return "nvml";
    case BudgetSource::dxgi_adapter0: return "dxgi-adapter0";
    case BudgetSource::unknown: break;
  }
  return "unknown";
}
}  // namespace

// Sizes are rounded down to whole MiB, so 1,572,864 bytes print as 1. An own use that is not known
// prints as unknown, not as 0.
std::optional<std::string> describe_budget(const std::optional<Budget>& b) {
  if (!b) return std::nullopt;
  const std::string_view src = source_name(b->source);
  const std::string own = b->own_bytes ? fmt::format("{} MiB(dxgi-adapter0)", *b->own_bytes / kMiB) : "unknown";
  return fmt::format("free={} MiB({}) total={} MiB({}) self={} needed=3072 MiB", b->free_bytes / kMiB, src,
                     b->total_bytes / kMiB, src, own);
}

}  // namespace vram

namespace tier {

bool language_listed(std::string_view tag) {
  // find gives npos, the largest value, for an absent separator, so the smaller result is the
  // first separator present. pt_BR and PT-br both end up as pt and are listed, while en-US becomes
  // en and is not.
  const auto cut = std::min(tag.find('-'), tag.find('_'));
  std::string_view primary = tag.substr(0, std::min(cut, tag.size()));
  while (!primary.empty() && (primary.front() == ' ' || (primary.front() >= '\t' && primary.front() <= '\r')))
    primary.remove_prefix(1);
  while (!primary.empty() && (primary.back() == ' ' || (primary.back() >= '\t' && primary.back() <= '\r')))
    primary.remove_suffix(1);
  if (primary.empty()) return false;
  std::string lower(primary);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (lower == "auto") return false;
  static constexpr std::array<std::string_view, 16> kTwo = {"pt", "ko", "id", "th", "tr", "hi", "ms", "sv",
                                                            "da", "fi", "cs", "tl", "el", "hu", "mk", "ro"};
  if (lower.size() == 2) return std::find(kTwo.begin(), kTwo.end(), lower) != kTwo.end();
  return lower == "yue";
}

}  // namespace tier
}  // namespace kavrel::asr
