/*
 * Ties the keys of the three "hotword." reply records to their struct members, so that the
 * conversions declared in the header have a table to work from. Each Describe specialisation
 * stands above the KAVREL_JSON_DEFINE of its type, because C++ wants a specialisation declared
 * before anything instantiates it.
 */
#include "core/contract/hotword_records.h"

#include <nlohmann/json.hpp>

#include "core/json/record.h"

namespace rc = kavrel::ops::records;

template <>
struct kavrel::json::Describe<rc::UserHotword> {
  using T = rc::UserHotword;
  static constexpr std::string_view name = "UserHotword";
  // The key strings are spelled out apart from the members: renaming a member leaves the JSON as
  // it is, changing a string changes the format. keep_untranslated is the one entry marked
  // defaulted.
  static constexpr auto fields = std::tuple{field("id", &T::id),
                                            field("phrase", &T::phrase),
                                            field("keep_untranslated", &T::keep_untranslated).defaulted(),
                                            field("translation", &T::translation),
                                            field("translation_lang", &T::translation_lang),
                                            field("created_at", &T::created_at),
                                            field("updated_at", &T::updated_at)};
};
KAVREL_JSON_DEFINE(rc::UserHotword);

template <>
struct kavrel::json::Describe<rc::HotwordStats> {
  using T = rc::HotwordStats;
  static constexpr std::string_view name = "HotwordStats";
  // Only the 64-bit count is marked usize(); the other entries are strings or a list of strings.
  static constexpr auto fields =
      std::tuple{field("total_entries", &T::total_entries).usize(), field("sources", &T::sources),
                 field("version_hash", &T::version_hash), field("last_updated", &T::last_updated)};
};
KAVREL_JSON_DEFINE(rc::HotwordStats);

template <>
struct kavrel::json::Describe<rc::VocabularyStatus> {
  using T = rc::VocabularyStatus;
  static constexpr std::string_view name = "VocabularyStatus";
  static constexpr auto fields =
      std::tuple{field("accurate_mode", &T::accurate_mode), field("uncovered_languages", &T::uncovered_languages),
                 field("count", &T::count).usize(), field("max", &T::max).usize()};
};
KAVREL_JSON_DEFINE(rc::VocabularyStatus);
