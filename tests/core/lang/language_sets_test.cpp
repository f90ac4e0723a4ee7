#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "core/lang/language_sets.h"

namespace kavrel::language {
namespace {

struct Row {
  std::string_view code;
  bool desktop, native, extended, rescore;
};

TEST(LanguageSets, AnswerEachCode) {
  const std::vector<Row> rows = {
      {"ja", true, true, false, true},
      {"fa", true, true, false, true},
      {"en", true, true, false, false},
      {"zh", true, true, false, false},
      {"ko", true, true, false, false},    // the tier decision answers for ko itself
      {"pt", true, true, false, false},
      {"yue", true, true, true, false},    // three letters never use the rescoring model
      {"ro", true, true, true, false},
      {"YUE", true, true, false, false},   // the extended set is exact
      {" yue ", true, true, false, false},   // normalising trims too
      {"ZH-HANT", false, true, false, false},
      {"zh-Hant", false, true, false, false},
      {"he", false, true, false, false},
      {"xx", false, false, false, false},
      {"", false, false, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.code));
    EXPECT_EQ(is_supported_desktop_language(r.code), r.desktop);
    EXPECT_EQ(is_supported_native_language(r.code), r.native);
    EXPECT_EQ(in_extended_set(r.code), r.extended);
    EXPECT_EQ(uses_rescore_rnnlm(r.code), r.rescore);
  }
}

TEST(LanguageSets, TablesKeepTheirOrder) {
  EXPECT_EQ(kDesktopLanguages.front(), "zh");
  EXPECT_EQ(kDesktopLanguages.back(), "ro");
  EXPECT_EQ(kNativeLanguages[2], "zh-Hant");
  EXPECT_EQ(kNativeLanguages.back(), "mk");
  // The extended set is "yue" and the last fourteen desktop codes.
  for (std::size_t i = 1; i < kExtendedLanguages.size(); ++i) {
    EXPECT_EQ(kExtendedLanguages[i], kDesktopLanguages[kDesktopLanguages.size() - 15 + i]);
  }
}

}  // namespace
}  // namespace kavrel::language
