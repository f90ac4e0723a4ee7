/*
 * Compares the script a text is written in with the scripts of a language, and uses that to judge
 * results on a stream with a pinned language. A language code is reduced to its primary part and
 * looked up in a fixed table; the letters of the text are counted per script and the leading
 * script is sought in the table entry. cross_language_check combines this with the pin comparison
 * for each detected code.
 */
#include "engine/asr/stream/language_pin.h"

#include <algorithm>
#include <array>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include "core/lang/language_codes.h"
#include "core/text/ascii.h"

namespace kavrel::asr::stream {
namespace {

struct LanguageScripts {
  std::string_view code;
  std::array<UScriptCode, 3> scripts;
};

// Fills the unused slots of an entry. It never matches a counted letter, because failed script
// lookups are skipped before counting.
constexpr UScriptCode kNone = USCRIPT_INVALID_CODE;

// The scripts each language is written in; a language missing here has no
// known scripts.
constexpr std::array<LanguageScripts, 52> kLanguageScripts{{
    {"en", {USCRIPT_LATIN, kNone, kNone}},   {"de", {USCRIPT_LATIN, kNone, kNone}},
    {"es", {USCRIPT_LATIN, kNone, kNone}},   {"fr", {USCRIPT_LATIN, kNone, kNone}},
    {"it", {USCRIPT_LATIN, kNone, kNone}},   {"pt", {USCRIPT_LATIN, kNone, kNone}},
    {"nl", {USCRIPT_LATIN, kNone, kNone}},   {"pl", {USCRIPT_LATIN, kNone, kNone}},
    {"hr", {USCRIPT_LATIN, kNone, kNone}},   {"cs", {USCRIPT_LATIN, kNone, kNone}},
    {"sk", {USCRIPT_LATIN, kNone, kNone}},   {"sl", {USCRIPT_LATIN, kNone, kNone}},
    {"ro", {USCRIPT_LATIN, kNone, kNone}},   {"hu", {USCRIPT_LATIN, kNone, kNone}},
    {"sv", {USCRIPT_LATIN, kNone, kNone}},   {"da", {USCRIPT_LATIN, kNone, kNone}},
    {"no", {USCRIPT_LATIN, kNone, kNone}},   {"fi", {USCRIPT_LATIN, kNone, kNone}},
    {"tr", {USCRIPT_LATIN, kNone, kNone}},   {"vi", {USCRIPT_LATIN, kNone, kNone}},
    {"id", {USCRIPT_LATIN, kNone, kNone}},   {"ms", {USCRIPT_LATIN, kNone, kNone}},
    {"tl", {USCRIPT_LATIN, kNone, kNone}},   {"fil", {USCRIPT_LATIN, kNone, kNone}},
    {"et", {USCRIPT_LATIN, kNone, kNone}},   {"lv", {USCRIPT_LATIN, kNone, kNone}},
    {"lt", {USCRIPT_LATIN, kNone, kNone}},   {"ca", {USCRIPT_LATIN, kNone, kNone}},
    {"ru", {USCRIPT_CYRILLIC, kNone, kNone}}, {"uk", {USCRIPT_CYRILLIC, kNone, kNone}},
    {"be", {USCRIPT_CYRILLIC, kNone, kNone}}, {"bg", {USCRIPT_CYRILLIC, kNone, kNone}},
    {"sr", {USCRIPT_CYRILLIC, USCRIPT_LATIN, kNone}}, {"kk", {USCRIPT_CYRILLIC, kNone, kNone}},
    {"zh", {USCRIPT_HAN, kNone, kNone}},     {"yue", {USCRIPT_HAN, kNone, kNone}},
    {"ja", {USCRIPT_HAN, USCRIPT_HIRAGANA, USCRIPT_KATAKANA}},
    {"ko", {USCRIPT_HANGUL, USCRIPT_HAN, kNone}},
    {"ar", {USCRIPT_ARABIC, kNone, kNone}},  {"fa", {USCRIPT_ARABIC, kNone, kNone}},
    {"ur", {USCRIPT_ARABIC, kNone, kNone}},  {"he", {USCRIPT_HEBREW, kNone, kNone}},
    {"hy", {USCRIPT_ARMENIAN, kNone, kNone}}, {"ka", {USCRIPT_GEORGIAN, kNone, kNone}},
    {"el", {USCRIPT_GREEK, kNone, kNone}},   {"th", {USCRIPT_THAI, kNone, kNone}},
    {"hi", {USCRIPT_DEVANAGARI, kNone, kNone}}, {"mr", {USCRIPT_DEVANAGARI, kNone, kNone}},
    {"ne", {USCRIPT_DEVANAGARI, kNone, kNone}}, {"km", {USCRIPT_KHMER, kNone, kNone}},
    {"lo", {USCRIPT_LAO, kNone, kNone}},     {"my", {USCRIPT_MYANMAR, kNone, kNone}},
}};

// Returns the table entry for a code, or null when there is none. The code is normalized and
// lower-cased, then cut at the first hyphen or underscore, so a tag that is still "sr-latn" after
// normalizing is looked up as "sr". The pointer refers to the static table and stays valid.
const LanguageScripts* lp_scripts_of(std::string_view language) {
  std::string code = text::ascii_lower(kavrel::lang::normalize_language_code(language));
  if (auto dash = code.find_first_of("-_"); dash != std::string::npos) code.resize(dash);
  for (const auto& entry : kLanguageScripts) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

}  // namespace

bool pin_conflicts(const LanguagePin& pin, std::string_view code) { return qwen::backend::language_differs(pin, code); }

// Counts letters per script in one pass, then picks a single leading script. Counts are not added
// up over a language's scripts: with 4 Latin, 3 Han and 3 Hiragana letters the leader is Latin, so
// the text does not fit "ja".
bool text_fits_language(std::string_view text, std::string_view language) {
  const LanguageScripts* entry = lp_scripts_of(language);
  if (entry == nullptr) return true;
  struct Count {
    UScriptCode script;
    std::size_t count;
    std::size_t first;
  };
  std::vector<Count> counts;
  std::size_t letter = 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  // U8_NEXT works with 32-bit indexes, so the length is capped; bytes past INT32_MAX are not
  // looked at.
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT gives a negative value for an ill-formed sequence and still moves i forward, so bad
    // UTF-8 is skipped and the loop ends.
    if (c < 0 || !u_isalpha(c)) continue;
    UErrorCode status = U_ZERO_ERROR;
    UScriptCode script = uscript_getScript(c, &status);
    // Letters shared between scripts say nothing about the language. They are left out of the
    // counts and do not advance letter either.
    if (U_FAILURE(status) || script == USCRIPT_COMMON || script == USCRIPT_INHERITED || script == USCRIPT_UNKNOWN) {
      continue;
    }
    auto it = std::ranges::find(counts, script, &Count::script);
    if (it == counts.end()) {
      counts.push_back(Count{script, 1, letter});
    } else {
      ++it->count;
    }
    ++letter;
  }
  if (counts.empty()) return true;
  const Count* best = &counts.front();
  for (const auto& c : counts) {
    // For "Да ok" the counts are Cyrillic 2 with first 0 and Latin 2 with first 2. The counts tie
    // and 2 > 0, so Latin wins: the text fits "en" but not "ru".
    if (c.count > best->count || (c.count == best->count && c.first > best->first)) best = &c;
  }
  return std::ranges::find(entry->scripts, best->script) != entry->scripts.end();
}

CrossLanguageOutcome cross_language_check(const std::vector<std::string>& detected,
                                          const std::vector<std::string>& accepted, const LanguagePin& pin,
                                          std::string_view text) {
  // One detected code that agrees with the pin, or whose scripts do not match the text, ends the
  // check with no_objection. Past the loop, each detected code conflicts with the pin and none is
  // ruled out by the text's script.
  for (const auto& code : detected) {
    if (!pin_conflicts(pin, code) || !text_fits_language(text, code)) return {};
  }
  const auto* pinned = std::get_if<PinnedLanguage>(&pin);
  if (pinned != nullptr && std::ranges::find(accepted, pinned->code) != accepted.end()) {
    if (!text_fits_language(text, pinned->code)) {
      return CrossLanguageOutcome{CrossLanguageVerdict::keep_with_pinned, pinned->code};
    }
  }
  return CrossLanguageOutcome{CrossLanguageVerdict::neither, {}};
}

}  // namespace kavrel::asr::stream
