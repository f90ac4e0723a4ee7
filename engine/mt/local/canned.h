#pragma once
// The mock translator's canned answers: a phrase table per language pair and
// the placeholder shown while a real translation is pending.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavrel::mt {

struct CannedEntry {
  std::string source;
  std::string translation;
};

// (source code, target code) -> entries, searched in order.
using PhraseTable = std::map<std::pair<std::string, std::string>, std::vector<CannedEntry>, std::less<>>;

// The translation of the first entry of `pair` whose source equals `text`,
// exactly or after Unicode lower-casing of both; otherwise the placeholder
// of `text` for `target`.
std::string lookup_canned(const PhraseTable& table, const std::pair<std::string, std::string>& pair,
                          std::string_view target, std::string_view text);

// `text` behind the pending prefix of `language`: "[翻译中] " for "zh",
// "[翻訳中] " for "ja", "[번역 중] " for "ko" (exact codes only), else
// "[Translating] ".
std::string translating_placeholder(std::string_view text, std::string_view language);

}  // namespace kavrel::mt
