#pragma once
// The records of a hotword dictionary document (YAML): the words and phrases
// of a game that recognition should favour and translation treat in a fixed
// way. The engine reads, merges and writes these documents; the application
// reads one to check a hotword pack before it installs it. Each side keeps its
// own reader; both read into these records.

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kavrel::ops::records {

// How a dictionary joins the dictionaries already loaded: "override",
// "append", "skip".
enum class MergeStrategy { Override, Append, Skip };

// The score a document's entry reads with when it gives none.
inline constexpr float kEntryScoreWhenAbsent = 2.0f;

// One hotword of a dictionary or of the user's vocabulary.
struct HotwordEntry {
  std::string phrase;
  float score = 1.0f;
  std::vector<std::string> languages;
  std::vector<std::string> variants;  // other spellings or forms of the phrase
  // Written in the table's own order, which may differ from one run to the next.
  std::unordered_map<std::string, std::string> translations;
  std::optional<std::string> context;
  std::optional<std::string> display_form;
  friend bool operator==(const HotwordEntry&, const HotwordEntry&) = default;
};

struct DictionaryMetadata {
  std::string name;
  std::string version;
  std::optional<std::string> domain;
  std::vector<std::string> languages;
  std::optional<std::string> created;
  std::optional<std::string> author;
  friend bool operator==(const DictionaryMetadata&, const DictionaryMetadata&) = default;
};

// What a document without "settings" (or without one of them) reads as.
struct DictionarySettings {
  float default_score = 2.0f;
  MergeStrategy merge_strategy = MergeStrategy::Override;
  friend bool operator==(const DictionarySettings&, const DictionarySettings&) = default;
};

}  // namespace kavrel::ops::records
