#pragma once
// Texts of the recognition tier decision: the one-line video-memory budget,
// the printed reason why a machine cannot run a tier, and the languages the
// tier decision and the settings checks treat specially.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kavrel::asr {

namespace vram {

enum class BudgetSource : std::uint8_t { nvml = 0, dxgi_adapter0 = 1, unknown = 2 };

struct Budget {
  std::uint64_t free_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::optional<std::uint64_t> own_bytes;  // the process's own use, when known
  BudgetSource source = BudgetSource::unknown;
};

// "free=6144 MiB(nvml) total=8192 MiB(nvml) self=unknown needed=3072 MiB";
// nullopt without a budget.
std::optional<std::string> describe_budget(const std::optional<Budget>& budget);

}  // namespace vram

// The printed form of a reason (its formatter), nullopt without one.
template <typename Reason>
std::optional<std::string> incapable_reason_text(const std::optional<Reason>& reason) {
  if (!reason) return std::nullopt;
  return fmt::format("{}", *reason);
}

namespace tier {
// Whether the tag's primary subtag is one of pt, ko, id, th, tr, hi, ms, sv,
// da, fi, cs, tl, el, hu, mk, ro or yue (case-insensitive).
bool language_listed(std::string_view tag);
}  // namespace tier

}  // namespace kavrel::asr
