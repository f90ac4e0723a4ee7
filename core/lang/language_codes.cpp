/*
 * Folds spellings of a language into short codes through one sorted table that is built and
 * checked at compile time. normalize_language_code lowers the text, fold_lowered strips
 * decorations and searches, and the display names and list text build on that result. The script,
 * subtag and equality helpers read the text as given, without folding. The tables are constant, so
 * nothing here needs a lock; a returned view points into constant text or into the caller's.
 */
#include "core/lang/language_codes.h"
#include "core/text/white_space.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <string>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>

namespace kavrel::lang {
namespace {

struct Language {
  std::string_view code;
  std::string_view name;
};

// The engine's own codes with their English display names.
constexpr std::array<Language, 35> kLanguages{{
    {"zh", "Chinese"},     {"yue", "Cantonese"},   {"en", "English"},
    {"ja", "Japanese"},    {"ko", "Korean"},       {"vi", "Vietnamese"},
    {"es", "Spanish"},     {"fr", "French"},       {"de", "German"},
    {"ru", "Russian"},     {"pt", "Portuguese"},   {"it", "Italian"},
    {"nl", "Dutch"},       {"pl", "Polish"},       {"be", "Belarusian"},
    {"uk", "Ukrainian"},   {"hr", "Croatian"},     {"hy", "Armenian"},
    {"ka", "Georgian"},    {"ar", "Arabic"},       {"fa", "Persian"},
    {"id", "Indonesian"},  {"th", "Thai"},         {"tr", "Turkish"},
    {"hi", "Hindi"},       {"ms", "Malay"},        {"sv", "Swedish"},
    {"da", "Danish"},      {"fi", "Finnish"},      {"cs", "Czech"},
    {"tl", "Filipino"},    {"el", "Greek"},        {"hu", "Hungarian"},
    {"mk", "Macedonian"},  {"ro", "Romanian"},
}};

// A key has to be lower-case, without outer blanks, "(" or a stripped ending such as " accent",
// because it is compared with text already cleaned that way. The code has to be one of kLanguages,
// or its display name is not found.
struct Alias {
  std::string_view key;
  std::string_view code;
};

// Spellings that fold into a code, besides the code itself. Only these fold:
// other regional tags (zh-hk, fr-ca, ...) stay as they are.
constexpr Alias kAliases[] = {
    // Chinese, with the regional names recognisers report.
    {"wu", "zh"}, {"cmn", "zh"}, {"zho", "zh"}, {"zh-cn", "zh"}, {"zh-tw", "zh"},
    {"zh_cn", "zh"}, {"zh_tw", "zh"}, {"chinese", "zh"}, {"mandarin", "zh"},
    {"anhui", "zh"}, {"gansu", "zh"}, {"hebei", "zh"}, {"henan", "zh"},
    {"hubei", "zh"}, {"hunan", "zh"}, {"fujian", "zh"}, {"shanxi", "zh"},
    {"yunnan", "zh"}, {"minnan", "zh"}, {"dongbei", "zh"}, {"guizhou", "zh"},
    {"jiangxi", "zh"}, {"ningxia", "zh"}, {"shaanxi", "zh"}, {"sichuan", "zh"},
    {"tianjin", "zh"}, {"hokkien", "zh"}, {"shandong", "zh"}, {"zhejiang", "zh"},
    {"sichuanese", "zh"},
    {"cantonese", "yue"},
    {"eng", "en"}, {"en-us", "en"}, {"en-gb", "en"}, {"en_us", "en"}, {"en_gb", "en"},
    {"english", "en"},
    {"jpn", "ja"}, {"ja-jp", "ja"}, {"ja_jp", "ja"}, {"japanese", "ja"},
    {"kor", "ko"}, {"ko-kr", "ko"}, {"ko_kr", "ko"}, {"korean", "ko"},
    {"vie", "vi"}, {"vi-vn", "vi"}, {"vi_vn", "vi"}, {"vietnamese", "vi"},
    {"spa", "es"}, {"es-es", "es"}, {"es-mx", "es"}, {"es_es", "es"}, {"es_mx", "es"},
    {"spanish", "es"},
    {"fra", "fr"}, {"fre", "fr"}, {"fr-fr", "fr"}, {"fr_fr", "fr"}, {"french", "fr"},
    {"deu", "de"}, {"ger", "de"}, {"de-de", "de"}, {"de_de", "de"}, {"german", "de"},
    {"rus", "ru"}, {"ru-ru", "ru"}, {"ru_ru", "ru"}, {"russian", "ru"},
    {"por", "pt"}, {"pt-br", "pt"}, {"pt-pt", "pt"}, {"pt_br", "pt"}, {"pt_pt", "pt"},
    {"portuguese", "pt"},
    {"ita", "it"}, {"it-it", "it"}, {"it_it", "it"}, {"italian", "it"},
    {"nld", "nl"}, {"dut", "nl"}, {"dutch", "nl"}, {"nl-nl", "nl"}, {"nl_nl", "nl"},
    {"pol", "pl"}, {"pl-pl", "pl"}, {"pl_pl", "pl"}, {"polish", "pl"},
    {"bel", "be"}, {"be-by", "be"}, {"be_by", "be"}, {"belarusian", "be"},
    {"ukr", "uk"}, {"uk-ua", "uk"}, {"uk_ua", "uk"}, {"ukrainian", "uk"},
    {"hrv", "hr"}, {"hr-hr", "hr"}, {"hr_hr", "hr"}, {"croatian", "hr"},
    {"hye", "hy"}, {"arm", "hy"}, {"hy-am", "hy"}, {"hy_am", "hy"}, {"armenian", "hy"},
    {"kat", "ka"}, {"geo", "ka"}, {"ka-ge", "ka"}, {"ka_ge", "ka"}, {"georgian", "ka"},
    {"ara", "ar"}, {"ar-sa", "ar"}, {"ar-eg", "ar"}, {"ar_sa", "ar"}, {"ar_eg", "ar"},
    {"arabic", "ar"},
    {"fas", "fa"}, {"per", "fa"}, {"farsi", "fa"}, {"fa-ir", "fa"}, {"fa_ir", "fa"},
    {"persian", "fa"},
    {"ind", "id"}, {"id-id", "id"}, {"id_id", "id"}, {"indonesian", "id"},
    {"tha", "th"}, {"thai", "th"}, {"th-th", "th"}, {"th_th", "th"},
    {"tur", "tr"}, {"tr-tr", "tr"}, {"tr_tr", "tr"}, {"turkish", "tr"},
    {"hin", "hi"}, {"hindi", "hi"}, {"hi-in", "hi"}, {"hi_in", "hi"},
    {"msa", "ms"}, {"may", "ms"}, {"malay", "ms"}, {"ms-my", "ms"}, {"ms_my", "ms"},
    {"swe", "sv"}, {"sv-se", "sv"}, {"sv_se", "sv"}, {"swedish", "sv"},
    {"dan", "da"}, {"da-dk", "da"}, {"da_dk", "da"}, {"danish", "da"},
    {"fin", "fi"}, {"fi-fi", "fi"}, {"fi_fi", "fi"}, {"finnish", "fi"},
    {"ces", "cs"}, {"cze", "cs"}, {"czech", "cs"}, {"cs-cz", "cs"}, {"cs_cz", "cs"},
    {"fil", "tl"}, {"tgl", "tl"}, {"tl-ph", "tl"}, {"tl_ph", "tl"}, {"tagalog", "tl"},
    {"filipino", "tl"},
    {"ell", "el"}, {"gre", "el"}, {"greek", "el"}, {"el-gr", "el"}, {"el_gr", "el"},
    {"hun", "hu"}, {"hu-hu", "hu"}, {"hu_hu", "hu"}, {"hungarian", "hu"},
    {"mkd", "mk"}, {"mac", "mk"}, {"mk-mk", "mk"}, {"mk_mk", "mk"}, {"macedonian", "mk"},
    {"ron", "ro"}, {"rum", "ro"}, {"ro-ro", "ro"}, {"ro_ro", "ro"}, {"romanian", "ro"},
};

// Counts both tables exactly: spare slots would stay as empty keys, and a missing slot would make
// the constant initialiser below fail to compile.
constexpr std::size_t kLookupSize = kLanguages.size() + std::size(kAliases);

// Every key (codes and aliases) sorted for binary search, built at compile time.
constexpr std::array<Alias, kLookupSize> kLookup = [] {
  std::array<Alias, kLookupSize> all{};
  std::size_t i = 0;
  // Each code is also a key for itself, so "en" and "english" take the same search and an already
  // folded code stays as it is.
  for (const Language& l : kLanguages) all[i++] = {l.code, l.code};
  for (const Alias& a : kAliases) all[i++] = a;
  std::sort(all.begin(), all.end(),
            [](const Alias& x, const Alias& y) { return x.key < y.key; });
  return all;
}();

// Duplicates are neighbours only because the table is sorted. Repeating a code as an alias, such
// as {"zh", "zh"}, stops the build too.
static_assert(std::adjacent_find(kLookup.begin(), kLookup.end(),
                                 [](const Alias& x, const Alias& y) { return x.key == y.key; }) ==
                  kLookup.end(),
              "a spelling may fold into one code only");

// Ten with this table, as in "vietnamese"; longer text can skip the search.
constexpr std::size_t kLongestKey = [] {
  std::size_t n = 0;
  for (const Alias& a : kLookup) n = std::max(n, a.key.size());
  return n;
}();

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_ascii(std::string_view s) {
  // Without the cast, bytes from 0x80 up are negative where char is signed and would count as
  // ASCII. Empty text counts as ASCII.
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}


// Removes every trailing repetition of `suffix`. The text is already
// lower-case, so a plain comparison is enough.
std::string_view strip_repeated(std::string_view s, std::string_view suffix) {
  while (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

// The code that a lower-cased text folds into, or an empty view.
std::string_view fold_lowered(std::string_view lowered) {
  // With no "(" the find gives npos and the whole text stays; "chinese (taiwan)" becomes "chinese
  // ", whose blank must go before the endings can match.
  std::string_view s = lowered.substr(0, lowered.find('('));
  s = text::trim_white_space(s);
  // The endings come off in this fixed order, each with its leading blank: "english language
  // accent" reaches "english", but "english accent language" stops at "english accent" and misses.
  // An ending must not be empty, or strip_repeated would never finish.
  s = strip_repeated(s, " accent");
  s = strip_repeated(s, " dialect");
  s = strip_repeated(s, " language");
  s = text::trim_white_space(s);
  if (s.empty() || s.size() > kLongestKey) return {};
  const auto* it = std::lower_bound(kLookup.begin(), kLookup.end(), s,
                                    [](const Alias& a, std::string_view key) { return a.key < key; });
  // lower_bound gives the first key not below the text, which need not be equal: "englis" lands on
  // "english" and must count as a miss.
  if (it == kLookup.end() || it->key != s) return {};
  return it->code;
}

}  // namespace

std::string_view normalize_language_code(std::string_view input) {
  // Once set, this is a view of the constant table, never of the lowered copy, so it outlives the
  // buffers below. Empty means no match, which is unambiguous because no table code is empty.
  std::string_view code;
  if (is_ascii(input)) {
    // Plain ASCII: lower-casing is byte by byte. Short inputs (all real ones)
    // are lowered on the stack; a long one may still fold ("english" padded
    // with blanks), so it is lowered on the heap.
    constexpr std::size_t kStack = 128;
    if (input.size() <= kStack) {
      std::array<char, kStack> buf;
      std::transform(input.begin(), input.end(), buf.begin(), ascii_lower);
      code = fold_lowered({buf.data(), input.size()});
    } else {
      std::string lowered(input);
      std::transform(lowered.begin(), lowered.end(), lowered.begin(), ascii_lower);
      code = fold_lowered(lowered);
    }
  } else if (input.size() <= static_cast<std::size_t>(INT32_MAX / 4)) {
    // Full Unicode lower-casing with root rules (no Turkish or Lithuanian
    // tailoring): a non-ASCII text can still fold, e.g. KELVIN SIGN + "orean".
    std::string lowered;
    // ICU lengths are int32_t, and the size bound above keeps both casts in range; a longer text
    // is returned as a miss. The size is just a first capacity, since the string can grow.
    icu::StringByteSink<std::string> sink(&lowered, static_cast<int32_t>(input.size()));
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower("", 0,
                              icu::StringPiece(input.data(), static_cast<int32_t>(input.size())),
                              sink, nullptr, status);
    // A failed conversion leaves code empty, so the caller gets the input back.
    if (U_SUCCESS(status)) code = fold_lowered(lowered);
  }
  return code.empty() ? input : code;
}

// Walks the subtags once and remembers what it saw: "zh-TW" sets traditional, while bare "zh" sets
// nothing and counts as Simplified. Unknown subtags are ignored, and empty text fails the first
// test and has no script.
std::optional<ZhScript> script_of_code(std::string_view code) {
  const std::string_view s = text::trim_white_space(code);
  // Subtags are separated by "-" or "_" and compared with ASCII letters lower-cased.
  bool first = true;
  bool hans = false;
  bool traditional = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t sep = s.find_first_of("-_", start);
    const std::string_view part = s.substr(start, sep == std::string_view::npos ? s.npos : sep - start);
    if (first) {
      if (!iequals_ascii(part, "zh")) return std::nullopt;
      first = false;
    } else if (iequals_ascii(part, "hans")) {
      hans = true;
    } else if (iequals_ascii(part, "tw") || iequals_ascii(part, "hk") || iequals_ascii(part, "mo") ||
               iequals_ascii(part, "hant")) {
      traditional = true;
    }
    if (sep == std::string_view::npos) break;
    // May equal the size, as for "zh-"; substr accepts that position and yields an empty last
    // part, which ends the loop.
    start = sep + 1;
  }
  // An explicit Hans outweighs a region in either order: "zh-Hans-HK" sets both flags and is
  // Simplified.
  if (hans || !traditional) return ZhScript::Simplified;
  return ZhScript::Traditional;
}

bool same_language(std::string_view a, std::string_view b) {
  if (iequals_ascii(a, b)) return true;
  // Only the presence of a script matters, not which one, so "zh" and "zh-TW" match while "zh" and
  // "yue" do not.
  return script_of_code(a).has_value() && script_of_code(b).has_value();
}

bool codes_equal(std::string_view a, std::string_view b) noexcept { return iequals_ascii(a, b); }

std::optional<std::string_view> primary_subtag(std::string_view code) {
  // Trimming follows the cut, so " en -US" gives "en"; "_US" leaves nothing and gives none.
  const std::string_view primary = text::trim_white_space(code.substr(0, code.find_first_of("_-")));
  if (primary.empty() || iequals_ascii(primary, "auto")) return std::nullopt;
  return primary;
}

bool same_primary_subtag(std::string_view a, std::string_view b) {
  const auto pa = primary_subtag(a);
  const auto pb = primary_subtag(b);
  return pa && pb && iequals_ascii(*pa, *pb);
}

std::string_view get_language_display_name(std::string_view code) {
  const std::string_view normalized = normalize_language_code(code);
  // The table's one three-letter code is answered here because the length test below lets only
  // two-letter codes through to the scan.
  if (normalized == "yue") return "Cantonese";
  if (normalized.size() == 2) {
    for (const Language& l : kLanguages) {
      if (l.code == normalized) return l.name;
    }
  }
  return "Unknown";
}

std::string language_list_text(std::span<const std::string> codes) {
  std::string out;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const std::string_view name = get_language_display_name(codes[i]);
    // The last separator is " and ", also for just two items: {"de", "ja", "xx"} gives "German,
    // Japanese and xx".
    if (i > 0) out += i + 1 == codes.size() ? " and " : ", ";
    out += name == "Unknown" ? std::string_view(codes[i]) : name;
  }
  return out;
}

}  // namespace kavrel::lang
