#pragma once
// Reply records of the user-vocabulary ("hotword.") operations.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/io.h"

namespace kavrel::ops::records {

// One entry of the user vocabulary.
struct UserHotword {
  std::string id;
  std::string phrase;
  bool keep_untranslated = false;
  std::optional<std::string> translation;
  std::optional<std::string> translation_lang;
  std::string created_at;
  std::string updated_at;
};

// The state of the loaded dictionaries.
struct HotwordStats {
  std::uint64_t total_entries = 0;
  std::vector<std::string> sources;
  std::string version_hash;
  std::string last_updated;
};

// A summary of the user vocabulary.
struct VocabularyStatus {
  bool accurate_mode = false;
  std::vector<std::string> uncovered_languages;
  std::uint64_t count = 0;
  std::uint64_t max = 0;
};

}  // namespace kavrel::ops::records

KAVREL_JSON_DECLARE(kavrel::ops::records::UserHotword);
KAVREL_JSON_DECLARE(kavrel::ops::records::HotwordStats);
KAVREL_JSON_DECLARE(kavrel::ops::records::VocabularyStatus);
