#include "engine/pipeline/results/script_class.h"

#include <algorithm>
#include <array>

namespace kavrel::pipeline::results {
namespace {

struct ScriptRange {
  char32_t first;
  char32_t last;
  Script script;
};

// In the order the classes are tested; the ranges do not overlap.
constexpr std::array kScriptRanges{
    ScriptRange{U'A', U'Z', Script::Latin},          ScriptRange{U'a', U'z', Script::Latin},
    ScriptRange{0x00C0, 0x024F, Script::Latin},      ScriptRange{0x1E00, 0x1EFF, Script::Latin},
    ScriptRange{0x0370, 0x03FF, Script::Greek},      ScriptRange{0x0400, 0x04FF, Script::Cyrillic},
    ScriptRange{0x0530, 0x058F, Script::Armenian},   ScriptRange{0x0590, 0x05FF, Script::Hebrew},
    ScriptRange{0x0600, 0x06FF, Script::Arabic},     ScriptRange{0x0750, 0x077F, Script::Arabic},
    ScriptRange{0x0900, 0x097F, Script::Devanagari}, ScriptRange{0x0E00, 0x0E7F, Script::Thai},
    ScriptRange{0x10A0, 0x10FF, Script::Georgian},   ScriptRange{0x3040, 0x30FF, Script::Kana},
    ScriptRange{0x1100, 0x11FF, Script::Hangul},     ScriptRange{0x3160, 0x317F, Script::Hangul},
    ScriptRange{0xAC00, 0xD7AF, Script::Hangul},     ScriptRange{0x3400, 0x4DBF, Script::Han},
    ScriptRange{0x4E00, 0x9FFF, Script::Han},        ScriptRange{0xF900, 0xFAFF, Script::Han},
};

constexpr std::array kLatin{Script::Latin};
constexpr std::array kHan{Script::Han};
constexpr std::array kJapanese{Script::Han, Script::Kana};
constexpr std::array kKorean{Script::Hangul, Script::Han};
constexpr std::array kCyrillic{Script::Cyrillic};
constexpr std::array kArabic{Script::Arabic};
constexpr std::array kHebrew{Script::Hebrew};
constexpr std::array kThai{Script::Thai};
constexpr std::array kDevanagari{Script::Devanagari};
constexpr std::array kGreek{Script::Greek};
constexpr std::array kArmenian{Script::Armenian};
constexpr std::array kGeorgian{Script::Georgian};

struct LanguageScripts {
  std::string_view subtag;
  std::span<const Script> scripts;
};

constexpr std::array kLanguageScripts{
    LanguageScripts{"en", kLatin},     LanguageScripts{"vi", kLatin},      LanguageScripts{"es", kLatin},
    LanguageScripts{"fr", kLatin},     LanguageScripts{"de", kLatin},      LanguageScripts{"it", kLatin},
    LanguageScripts{"pt", kLatin},     LanguageScripts{"nl", kLatin},      LanguageScripts{"pl", kLatin},
    LanguageScripts{"hr", kLatin},     LanguageScripts{"id", kLatin},      LanguageScripts{"tr", kLatin},
    LanguageScripts{"ms", kLatin},     LanguageScripts{"sv", kLatin},      LanguageScripts{"da", kLatin},
    LanguageScripts{"fi", kLatin},     LanguageScripts{"cs", kLatin},      LanguageScripts{"tl", kLatin},
    LanguageScripts{"hu", kLatin},     LanguageScripts{"ro", kLatin},      LanguageScripts{"zh", kHan},
    LanguageScripts{"yue", kHan},      LanguageScripts{"ja", kJapanese},   LanguageScripts{"ko", kKorean},
    LanguageScripts{"ru", kCyrillic},  LanguageScripts{"be", kCyrillic},   LanguageScripts{"uk", kCyrillic},
    LanguageScripts{"mk", kCyrillic},  LanguageScripts{"ar", kArabic},     LanguageScripts{"fa", kArabic},
    LanguageScripts{"he", kHebrew},    LanguageScripts{"th", kThai},       LanguageScripts{"hi", kDevanagari},
    LanguageScripts{"el", kGreek},     LanguageScripts{"hy", kArmenian},   LanguageScripts{"ka", kGeorgian},
};

}  // namespace

std::optional<Script> script_of_char(char32_t c) noexcept {
  for (const auto& range : kScriptRanges) {
    if (c >= range.first && c <= range.last) return range.script;
  }
  return std::nullopt;
}

std::optional<std::span<const Script>> expected_scripts(std::string_view code) noexcept {
  const std::string_view subtag = code.substr(0, code.find_first_of("-_"));
  const auto same = [subtag](std::string_view known) {
    return std::ranges::equal(subtag, known, [](char a, char b) {
      return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
  };
  for (const auto& entry : kLanguageScripts) {
    if (same(entry.subtag)) return entry.scripts;
  }
  return std::nullopt;
}

}  // namespace kavrel::pipeline::results
