/*
 * Checks how free-form language names and codes are folded to short codes, and the helpers that
 * compare codes, name them and find their script. A table of codes, display names and spellings
 * drives the broad tests, while small case lists cover the edges. Folding lies beneath display
 * names, so an input that does not fold has no name there. The comparison and script helpers work
 * on the code as given, which is why "cmn" folds to "zh" yet is not the same language as "zh".
 */
#include "core/lang/language_codes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::lang {
namespace {

// The views point at string literals, so rows can be copied freely without owning any text.
struct Row {
  std::string_view code;
  std::string_view display_name;
  std::vector<std::string_view> spellings;  // besides the code itself
};

// The language table as the product defines it, kept apart from the
// implementation's own copy so that a slip in either shows.
const std::vector<Row>& language_table() {
  // Built on the first call and shared by the tests that loop over it; callers get a const
  // reference and must copy what they want to extend.
  static const std::vector<Row> rows = {
      {"zh", "Chinese",
       {"wu", "cmn", "zho", "zh-cn", "zh-tw", "zh_cn", "zh_tw", "chinese", "mandarin", "anhui", "gansu", "hebei",
        "henan", "hubei", "hunan", "fujian", "shanxi", "yunnan", "minnan", "dongbei", "guizhou", "jiangxi",
        "ningxia", "shaanxi", "sichuan", "tianjin", "hokkien", "shandong", "zhejiang", "sichuanese"}},
      {"yue", "Cantonese", {"cantonese"}},
      {"en", "English", {"eng", "en-us", "en-gb", "en_us", "en_gb", "english"}},
      {"ja", "Japanese", {"jpn", "ja-jp", "ja_jp", "japanese"}},
      {"ko", "Korean", {"kor", "ko-kr", "ko_kr", "korean"}},
      {"vi", "Vietnamese", {"vie", "vi-vn", "vi_vn", "vietnamese"}},
      {"es", "Spanish", {"spa", "es-es", "es-mx", "es_es", "es_mx", "spanish"}},
      {"fr", "French", {"fra", "fre", "fr-fr", "fr_fr", "french"}},
      {"de", "German", {"deu", "ger", "de-de", "de_de", "german"}},
      {"ru", "Russian", {"rus", "ru-ru", "ru_ru", "russian"}},
      {"pt", "Portuguese", {"por", "pt-br", "pt-pt", "pt_br", "pt_pt", "portuguese"}},
      {"it", "Italian", {"ita", "it-it", "it_it", "italian"}},
      {"nl", "Dutch", {"nld", "dut", "dutch", "nl-nl", "nl_nl"}},
      {"pl", "Polish", {"pol", "pl-pl", "pl_pl", "polish"}},
      {"be", "Belarusian", {"bel", "be-by", "be_by", "belarusian"}},
      {"uk", "Ukrainian", {"ukr", "uk-ua", "uk_ua", "ukrainian"}},
      {"hr", "Croatian", {"hrv", "hr-hr", "hr_hr", "croatian"}},
      {"hy", "Armenian", {"hye", "arm", "hy-am", "hy_am", "armenian"}},
      {"ka", "Georgian", {"kat", "geo", "ka-ge", "ka_ge", "georgian"}},
      {"ar", "Arabic", {"ara", "ar-sa", "ar-eg", "ar_sa", "ar_eg", "arabic"}},
      {"fa", "Persian", {"fas", "per", "farsi", "fa-ir", "fa_ir", "persian"}},
      {"id", "Indonesian", {"ind", "id-id", "id_id", "indonesian"}},
      {"th", "Thai", {"tha", "thai", "th-th", "th_th"}},
      {"tr", "Turkish", {"tur", "tr-tr", "tr_tr", "turkish"}},
      {"hi", "Hindi", {"hin", "hindi", "hi-in", "hi_in"}},
      {"ms", "Malay", {"msa", "may", "malay", "ms-my", "ms_my"}},
      {"sv", "Swedish", {"swe", "sv-se", "sv_se", "swedish"}},
      {"da", "Danish", {"dan", "da-dk", "da_dk", "danish"}},
      {"fi", "Finnish", {"fin", "fi-fi", "fi_fi", "finnish"}},
      {"cs", "Czech", {"ces", "cze", "czech", "cs-cz", "cs_cz"}},
      {"tl", "Filipino", {"fil", "tgl", "tl-ph", "tl_ph", "tagalog", "filipino"}},
      {"el", "Greek", {"ell", "gre", "greek", "el-gr", "el_gr"}},
      {"hu", "Hungarian", {"hun", "hu-hu", "hu_hu", "hungarian"}},
      {"mk", "Macedonian", {"mkd", "mac", "mk-mk", "mk_mk", "macedonian"}},
      {"ro", "Romanian", {"ron", "rum", "ro-ro", "ro_ro", "romanian"}},
  };
  return rows;
}

std::string upper(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: passing a negative char to toupper is undefined.
  // Conversion goes byte by byte, which is enough for the ASCII spellings in the table.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

TEST(NormalizeLanguageCode, EverySpellingOfTheTableFolds) {
  // Without this count, a row lost from the table would simply go untested.
  ASSERT_EQ(language_table().size(), 35u);
  for (const Row& row : language_table()) {
    // A copy, so that adding the code itself leaves the shared table unchanged.
    std::vector<std::string_view> all = row.spellings;
    all.push_back(row.code);
    for (std::string_view s : all) {
      // Each spelling as written, in capitals, padded with blanks, with a
      // parenthesised remark and with the words the folding strips.
      const std::string variants[] = {
          std::string(s),
          upper(s),
          " \t" + std::string(s) + "\n ",
          std::string(s) + " (Remark)",
          upper(s) + " Accent",
          std::string(s) + " dialect",
          std::string(s) + " language  ",
      };
      // For "zh_tw" one variant is "ZH_TW Accent": it is lower-cased, loses " accent" and is then
      // found as a spelling of "zh".
      for (const std::string& v : variants) {
        EXPECT_EQ(normalize_language_code(v), row.code) << "input: '" << v << "'";
      }
    }
  }
}

TEST(NormalizeLanguageCode, FoldsNamesAsRecognisersWriteThem) {
  struct Case {
    std::string_view input;
    std::string_view code;
  };
  // The suffixes go in the order accent, dialect, language. "English language dialect accent"
  // therefore shrinks to "english language dialect", then "english language", then "english",
  // which is in the table.
  const Case cases[] = {
      {"  Cantonese (Hong Kong)  ", "yue"},
      {"YUE", "yue"},
      {"Sichuanese", "zh"},
      {"Wu dialect", "zh"},
      {"Chinese language", "zh"},
      {"English accent accent", "en"},   // every repetition goes
      {"English dialect accent", "en"},  // " accent" goes before " dialect"
      {"English language dialect accent", "en"},
      {"English accent  ", "en"},                // trimmed before the words are stripped
      {"english (accent) dialect", "en"},        // everything from "(" on is dropped
      {"English\u00A0", "en"},                   // Unicode white space is trimmed
      {"\u3000Japanese\u3000", "ja"},
      {"\u212Aorean", "ko"},                     // KELVIN SIGN lower-cases to "k"
      {"ZH_TW", "zh"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_language_code(c.input), c.code) << "input: '" << c.input << "'";
  }
}

TEST(NormalizeLanguageCode, ReturnsAnythingElseUntouched) {
  // Regional codes fold only when listed, so "fr-CA" misses although "fr-fr" is a spelling.
  // "English accentaccent" stays because the suffix needs a blank before it, and "Chinese accent
  // language" because the accent step has already passed when " language" is removed.
  const std::string_view inputs[] = {
      "zh-HK",
      "zh-hant",
      "fr-CA",
      "pt-AO",
      "  fr-CA ",                  // neither trimmed nor lower-cased
      "Chinese accent language",   // "chinese accent" is left after the three removals
      "French accent dialect",     // "french accent"
      "English accentaccent",
      "en-",
      "Englishaccent",
      "(English)",                 // nothing before the "("
      "",
      "   ",
      "日本語",
      "\u0130talian",              // capital dotted I lower-cases to "i" + U+0307
      "\uFF25nglish",              // full-width E stays full-width when lower-cased
      "en\xFF",                    // not UTF-8
  };
  for (std::string_view input : inputs) {
    // Gives the input a buffer of its own, so that the pointer comparison below can show that the
    // result refers to it. A caller must therefore keep its text alive as long as it uses the
    // result of a miss.
    const std::string text(input);
    const std::string_view result = normalize_language_code(text);
    EXPECT_EQ(result, input) << "input: '" << input << "'";
    // A miss is the caller's own text, not a copy.
    EXPECT_EQ(result.data(), text.data()) << "input: '" << input << "'";
  }
}

TEST(NormalizeLanguageCode, AMatchIsAFixedTextThatOutlivesTheInput) {
  // Declared outside the block because it must still be readable once the input string is gone.
  std::string_view code;
  {
    std::string input = "  English (United States) ";
    code = normalize_language_code(input);
    // Overwrites the input at its full length before it is destroyed, so a result that pointed
    // into it would read as a run of "x" rather than "en".
    input.assign(input.size(), 'x');
  }
  EXPECT_EQ(code, "en");
  // Equal addresses show that two different inputs are answered with the same stored text, not
  // merely with equal characters.
  EXPECT_EQ(code.data(), normalize_language_code("EN").data());
}

TEST(NormalizeLanguageCode, FoldsLongPaddedInput) {
  // With 300 blanks on each side the input is 606 bytes long, and its length must not turn a match
  // into a miss.
  const std::string padded = std::string(300, ' ') + "German" + std::string(300, '\t');
  EXPECT_EQ(normalize_language_code(padded), "de");
  // The no-break space sits between the name and the ASCII blanks, so trimming has to carry on
  // across both kinds.
  const std::string padded_unicode = std::string(300, ' ') + "German\u00A0" + std::string(300, ' ');
  EXPECT_EQ(normalize_language_code(padded_unicode), "de");
}

TEST(ScriptOfCode, TellsChineseScripts) {
  struct Case {
    std::string_view code;
    std::optional<ZhScript> script;
  };
  // A code counts as Chinese only if its first subtag is exactly "zh" in any case, so "zhx-tw" and
  // "cmn" give nothing. Simplified is the answer unless a later subtag is tw, hk, mo or hant, and
  // "hans" overrides those: "zh-TW-Hans" is Simplified.
  const Case cases[] = {
      {"zh", ZhScript::Simplified},
      {" ZH ", ZhScript::Simplified},
      {"zh-CN", ZhScript::Simplified},
      {"zh-SG", ZhScript::Simplified},
      {"zh-x", ZhScript::Simplified},
      {"zh-", ZhScript::Simplified},
      {"zh_TW", ZhScript::Traditional},
      {"ZH-Hant", ZhScript::Traditional},
      {"zh-hk", ZhScript::Traditional},
      {"zh-MO", ZhScript::Traditional},
      {"zh-Hant-TW", ZhScript::Traditional},
      {"zh-Hant-hans", ZhScript::Simplified},  // "hans" wins wherever it stands
      {"zh-TW-Hans", ZhScript::Simplified},
      {"zh-hantx", ZhScript::Simplified},      // subtags compare whole
      {"yue", std::nullopt},
      {"cmn", std::nullopt},
      {"chinese", std::nullopt},
      {"zho", std::nullopt},
      {"zhx-tw", std::nullopt},
      {"z", std::nullopt},
      {"", std::nullopt},
      {"en-TW", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(script_of_code(c.code), c.script) << "code: '" << c.code << "'";
  }
}

TEST(SameLanguage, ComparesCodesWithoutFolding) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool same;
  };
  // Apart from the Chinese codes, the whole code is compared without regard to case. "pt-BR"
  // equals "PT-br", but "en" differs from "en-US" because the region counts.
  const Case cases[] = {
      {"zh-TW", "zh", true},     // two Chinese codes, any script
      {"zh-Hans", "zh_HK", true},
      {"EN", "en", true},
      {"pt-BR", "PT-br", true},
      {"", "", true},
      {"yue", "zh", false},
      {"en", "english", false},  // no folding first
      {"en", "en-US", false},
      {"cmn", "zh", false},
      {"ja", "jp", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_language(c.a, c.b), c.same) << c.a << " vs " << c.b;
    // The swapped call checks that the order of the arguments makes no difference.
    EXPECT_EQ(same_language(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

TEST(GetLanguageDisplayName, NamesEveryCodeOfTheTable) {
  for (const Row& row : language_table()) {
    EXPECT_EQ(get_language_display_name(row.code), row.display_name) << row.code;
  }
}

TEST(GetLanguageDisplayName, FoldsFirstAndNamesTheRestUnknown) {
  struct Case {
    std::string_view input;
    std::string_view name;
  };
  // "pt-BR" folds to "pt" and gets its name, while "fr-CA" is left unfolded and so ends as
  // "Unknown", even though French is in the table.
  const Case cases[] = {
      {"pt-BR", "Portuguese"},
      {"Filipino", "Filipino"},
      {"Cantonese (Hong Kong)", "Cantonese"},
      {"ZHO", "Chinese"},
      {"fr-CA", "Unknown"},
      {"", "Unknown"},
      {"xx", "Unknown"},
      {"Klingon", "Unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get_language_display_name(c.input), c.name) << "input: '" << c.input << "'";
  }
}

// Commas separate all names but the last two, which are joined by "and" with no comma before it. A
// code without a name appears as itself, so "xx" stays "xx" instead of becoming "Unknown".
TEST(LanguageListText, NamesJoinedAsASentenceReadsThem) {
  struct Case {
    std::vector<std::string> codes;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{"de"}, "German"},
      {{"de", "ja"}, "German and Japanese"},
      {{"de", "ja", "ko"}, "German, Japanese and Korean"},
      {{"xx", "en"}, "xx and English"},
  };
  for (const Case& c : cases) EXPECT_EQ(language_list_text(c.codes), c.text) << c.text;
}

// Blanks around the subtag are dropped, so " ko -KR" gives "ko", and the ideographic space before
// "ja" goes too. An empty first part gives no subtag, and neither does "auto" in any case, even
// with something after it.
TEST(PrimarySubtag, TextBeforeTheFirstSeparatorTrimmed) {
  struct Case {
    std::string_view code;
    std::optional<std::string_view> primary;
  } cases[] = {
      {"en", "en"},          {"zh-Hant-TW", "zh"}, {"pt_BR", "pt"},      {" ko -KR", "ko"},
      {"AUTO", std::nullopt}, {"auto-x", std::nullopt}, {"", std::nullopt}, {"-US", std::nullopt},
      {"\u3000ja", "ja"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(primary_subtag(c.code), c.primary);
  }
  // Both sides reduce to "en", so the differing regions and separators do not matter.
  EXPECT_TRUE(same_primary_subtag("EN-us", "en_GB"));
  // Two codes without a primary subtag do not count as a match. This is unlike same_language,
  // which holds two empty codes to be equal.
  EXPECT_FALSE(same_primary_subtag("auto", "AUTO"));
  EXPECT_FALSE(same_primary_subtag("", ""));
  // Here the whole code must agree, ignoring case only.
  EXPECT_TRUE(codes_equal("zh-TW", "ZH-tw"));
  EXPECT_FALSE(codes_equal("en", "en-US"));
}

}  // namespace
}  // namespace kavrel::lang
