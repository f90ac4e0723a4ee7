/*
 * Answers membership questions by an exact linear search of the header's code tables, folding the
 * text first for the desktop and native checks and taking it as given for the other two.
 */
#include "core/lang/language_sets.h"

#include <algorithm>
#include <string>

#include "core/lang/language_codes.h"

namespace kavrel::language {
namespace {

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view code) noexcept {
  return std::ranges::find(table, code) != table.end();
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view text) noexcept {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

}  // namespace

bool is_supported_desktop_language(std::string_view code) {
  return listed(kDesktopLanguages, lang::normalize_language_code(code));
}

bool is_supported_native_language(std::string_view code) {
  if (listed(kNativeLanguages, lang::normalize_language_code(code))) return true;
  // "ZH-HANT" has no folded code and keeps its case, so the exact search misses it; lowering both
  // sides finds "zh-Hant".
  const std::string wanted = ascii_lower(trim(code));
  return std::ranges::any_of(kNativeLanguages, [&](std::string_view entry) { return ascii_lower(entry) == wanted; });
}

bool in_extended_set(std::string_view code) noexcept { return listed(kExtendedLanguages, code); }

bool uses_rescore_rnnlm(std::string_view code) noexcept {
  // Every entry has two letters, so the length test just spares the search for other codes such as
  // "yue".
  return code.size() == 2 && listed(kRescoreRnnlmLanguages, code);
}

}  // namespace kavrel::language
