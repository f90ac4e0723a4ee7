#include "engine/mt/local/canned.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace kavrel::mt {
namespace {

// Full Unicode lower-casing (root locale).
std::string canned_lower(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace

std::string lookup_canned(const PhraseTable& table, const std::pair<std::string, std::string>& pair,
                          std::string_view target, std::string_view text) {
  if (const auto it = table.find(pair); it != table.end()) {
    std::string lowered;
    bool have_lowered = false;
    for (const CannedEntry& entry : it->second) {
      if (entry.source == text) return entry.translation;
      if (!have_lowered) {
        lowered = canned_lower(text);
        have_lowered = true;
      }
      if (canned_lower(entry.source) == lowered) return entry.translation;
    }
  }
  return translating_placeholder(text, target);
}

std::string translating_placeholder(std::string_view text, std::string_view language) {
  std::string_view prefix = "[Translating] ";
  if (language == "zh") {
    prefix = "[翻译中] ";
  } else if (language == "ja") {
    prefix = "[翻訳中] ";
  } else if (language == "ko") {
    prefix = "[번역 중] ";
  }
  std::string out;
  out.reserve(prefix.size() + text.size());
  out.append(prefix).append(text);
  return out;
}

}  // namespace kavrel::mt
