/*
 * Keeps the starting languages in one constant table, from which the list is copied and against
 * which a candidate is compared, so both answers stay in step.
 */
#include "core/lang/default_languages.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace kavrel::session {
namespace {

constexpr std::array<std::string_view, 5> kDefaultEnabled{"en", "zh", "ja", "ko", "vi"};

}  // namespace

std::vector<std::string> default_enabled_languages() {
  return {kDefaultEnabled.begin(), kDefaultEnabled.end()};
}

bool is_default_enabled_languages(std::span<const std::string> languages) {
  return std::equal(languages.begin(), languages.end(), kDefaultEnabled.begin(), kDefaultEnabled.end());
}

}  // namespace kavrel::session
