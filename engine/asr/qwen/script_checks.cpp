/*
 * Judges whether recognised text or a reported language code fits the language that was expected.
 * For text, each character is mapped to a script through a range table, the scripts are counted,
 * and the most frequent one is looked up in the set that belongs to the language tag. For codes,
 * the pin is compared directly, without using scripts. Missing knowledge, such as an unlisted
 * language or text without classified letters, counts as no mismatch.
 */
#include "engine/asr/qwen/script_checks.h"

#include <algorithm>
#include <array>
#include <vector>

#include "core/text/ascii.h"
#include "core/text/utf8.h"

namespace kavrel::asr::qwen::backend {
namespace {

// Both ends are inclusive.
struct CharRange {
  char32_t first;
  char32_t last;
  Script script;
};

// The ranges do not overlap, so their order does not affect the result; a new range must keep that
// true, because the first hit wins. Hiragana and katakana share the single class Kana.
constexpr std::array kCharRanges{
    CharRange{U'A', U'Z', Script::Latin},     CharRange{U'a', U'z', Script::Latin},
    CharRange{0x00C0, 0x024F, Script::Latin}, CharRange{0x1E00, 0x1EFF, Script::Latin},
    CharRange{0x0370, 0x03FF, Script::Greek}, CharRange{0x0400, 0x04FF, Script::Cyrillic},
    CharRange{0x0530, 0x058F, Script::Armenian}, CharRange{0x0590, 0x05FF, Script::Hebrew},
    CharRange{0x0600, 0x06FF, Script::Arabic}, CharRange{0x0750, 0x077F, Script::Arabic},
    CharRange{0x0900, 0x097F, Script::Devanagari}, CharRange{0x0E00, 0x0E7F, Script::Thai},
    CharRange{0x10A0, 0x10FF, Script::Georgian}, CharRange{0x3040, 0x30FF, Script::Kana},
    CharRange{0x1100, 0x11FF, Script::Hangul}, CharRange{0xA960, 0xA97F, Script::Hangul},
    CharRange{0xAC00, 0xD7AF, Script::Hangul}, CharRange{0x3400, 0x4DBF, Script::Han},
    CharRange{0x4E00, 0x9FFF, Script::Han},   CharRange{0xF900, 0xFAFF, Script::Han},
};

// These arrays have static storage because the table below and the spans returned by
// scripts_of_language point into them.
constexpr Script kLatinOnly[] = {Script::Latin};
constexpr Script kHanOnly[] = {Script::Han};
// Han is included so that Japanese text written only in kanji is accepted.
constexpr Script kJapaneseScripts[] = {Script::Han, Script::Kana};
constexpr Script kKoreanScripts[] = {Script::Hangul, Script::Han};
constexpr Script kCyrillicOnly[] = {Script::Cyrillic};
constexpr Script kArabicOnly[] = {Script::Arabic};
constexpr Script kHebrewOnly[] = {Script::Hebrew};
constexpr Script kThaiOnly[] = {Script::Thai};
constexpr Script kDevanagariOnly[] = {Script::Devanagari};
constexpr Script kGreekOnly[] = {Script::Greek};
constexpr Script kArmenianOnly[] = {Script::Armenian};
constexpr Script kGeorgianOnly[] = {Script::Georgian};

struct SubtagScripts {
  std::string_view subtag;
  std::span<const Script> scripts;
};

// These languages share one script set, so a plain list of subtags is enough; a subtag belongs
// either here or in the table below.
constexpr std::string_view kLatinSubtags[] = {"en", "vi", "es", "fr", "de", "it", "pt", "nl", "pl", "hr",
                                              "id", "tr", "ms", "sv", "da", "fi", "cs", "tl", "hu", "ro"};
constexpr std::array kOtherSubtags{
    SubtagScripts{"zh", kHanOnly},        SubtagScripts{"yue", kHanOnly},      SubtagScripts{"ja", kJapaneseScripts},
    SubtagScripts{"ko", kKoreanScripts},  SubtagScripts{"ru", kCyrillicOnly},  SubtagScripts{"be", kCyrillicOnly},
    SubtagScripts{"uk", kCyrillicOnly},   SubtagScripts{"mk", kCyrillicOnly},  SubtagScripts{"ar", kArabicOnly},
    SubtagScripts{"fa", kArabicOnly},     SubtagScripts{"he", kHebrewOnly},    SubtagScripts{"th", kThaiOnly},
    SubtagScripts{"hi", kDevanagariOnly}, SubtagScripts{"el", kGreekOnly},     SubtagScripts{"hy", kArmenianOnly},
    SubtagScripts{"ka", kGeorgianOnly},
};

// Both codes must lie in the same pair: "zh" and "yue" match, "zh" and "id" do not. The arguments
// must already be lower case.
bool same_family(std::string_view a, std::string_view b) {
  auto in = [](std::string_view x, std::string_view f1, std::string_view f2) { return x == f1 || x == f2; };
  return (in(a, "zh", "yue") && in(b, "zh", "yue")) || (in(a, "ms", "id") && in(b, "ms", "id"));
}

}  // namespace

std::optional<Script> script_of_char(char32_t c) noexcept {
  for (const auto& range : kCharRanges) {
    if (c >= range.first && c <= range.last) return range.script;
  }
  return std::nullopt;
}

std::optional<std::span<const Script>> scripts_of_language(std::string_view tag) {
  // "zh-Hant" becomes "zh" and "EN_us" becomes "en"; a tag without a separator is kept whole,
  // since substr accepts npos as a length.
  const std::string subtag = kavrel::text::ascii_lower(tag.substr(0, tag.find_first_of("_-")));
  if (std::ranges::find(kLatinSubtags, subtag) != std::end(kLatinSubtags)) return kLatinOnly;
  for (const auto& entry : kOtherSubtags) {
    if (entry.subtag == subtag) return entry.scripts;
  }
  return std::nullopt;
}

bool script_mismatch(std::string_view text, std::string_view tag) {
  const auto scripts = scripts_of_language(tag);
  // A language without a script set cannot be judged, so the text passes.
  if (!scripts) return false;
  struct Counter {
    Script script;
    std::size_t count;
  };
  std::vector<Counter> counters;
  counters.reserve(4);
  for (std::size_t i = 0; i < text.size();) {
    const auto ch = kavrel::text::decode_utf8_at(text, i);
    // The index moves before the checks that skip a character; an undecodable byte counts as one,
    // so the loop always ends.
    i += ch ? ch->length : 1;
    if (!ch) continue;
    const auto script = script_of_char(ch->code_point);
    if (!script) continue;
    auto it = std::ranges::find(counters, *script, &Counter::script);
    // A new class goes to the end, and the tie rule below relies on this order.
    if (it == counters.end()) counters.push_back({*script, 1});
    else ++it->count;
  }
  if (counters.empty()) return false;
  // The classes are kept in order of first appearance: on a tie the later one wins.
  const Counter* dominant = &counters.front();
  // For "ok 你好", Latin and Han both have 2, so Han wins and the tag "en" gives a mismatch. For "你好
  // ok", Latin wins and "en" fits.
  for (const auto& c : counters)
    if (c.count >= dominant->count) dominant = &c;
  // Only the winning class is tested, and counts of a language's scripts are not added up. "東京タワー"
  // has 2 Han and 3 Kana, so it fits "ja" but not "zh".
  return std::ranges::find(*scripts, dominant->script) == scripts->end();
}

bool language_differs(const LanguagePin& pin, std::string_view code) {
  if (std::holds_alternative<NoPin>(pin)) return false;
  const auto* pinned = std::get_if<PinnedLanguage>(&pin);
  // NoPin has already returned, so a null pointer here means another kind of pin, which no code
  // satisfies.
  if (pinned == nullptr) return true;
  const std::string a = kavrel::text::ascii_lower(pinned->code);
  const std::string b = kavrel::text::ascii_lower(code);
  // The family test sees whole codes as well: a pin of "ZH" accepts "yue", but a pin of "zh-TW"
  // does not.
  return !(a == b || same_family(a, b));
}

}  // namespace kavrel::asr::qwen::backend
