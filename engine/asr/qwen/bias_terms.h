#pragma once
// Qwen3-ASR biasing: the class of a candidate term and the budgeted selection
// that turns weighted terms into the comma-separated biasing text; and the
// languages the decoder recognises.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::asr::qwen {

struct BiasEntry {
  std::string text;
  float weight = 1.0f;
  std::uint8_t cls = 0;
};

namespace context {
// The class of a term for biasing; 5 means the term is not usable.
std::uint8_t classify_term(std::string_view text, const std::optional<std::string>& context_text,
                           const std::optional<std::string>& qualifier, std::string_view language);
// The budget: 512, 300, 16, 80, 24, 24.
using Budget = std::array<unsigned, 6>;
inline constexpr Budget kSessionBudget{512, 300, 16, 80, 24, 24};
// The selected terms joined by ",", or none when nothing was admitted.
std::optional<std::string> select_bias_terms(const std::vector<BiasEntry>& entries, const Budget& budget);
}  // namespace context

// Whether the decoder recognises the code's primary subtag: the full set, and the set it serves in
// the Legacy tier.
bool language_supported(std::string_view code);
bool language_supported_extended(std::string_view code);

}  // namespace kavrel::asr::qwen
