#pragma once
// A hotword dictionary document (YAML) as the application reads it before it
// installs a hotword pack: the words and phrases of a game that recognition
// should favour and translation treat in a fixed way. Read only, never
// written.
//
// The rules: the bytes are UTF-8 and hold exactly one YAML document; every
// record is a mapping; unknown keys are skipped at every level; a key given
// twice in one mapping, a missing required key, a value of the wrong kind or
// an unknown merge strategy fails the whole document with the record layer's
// texts ("duplicate field `phrase`", "missing field `version`", ...) and the
// line of the fault. A YAML null ("~", "null", an empty value) of an optional
// value counts as absent; where a string is expected any scalar is taken as
// its text (a bare 1.0 is "1.0"); aliases read as copies of their anchors.

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::client::hotwords {

// How the dictionary joins the dictionaries already loaded.
enum class MergeStrategy { Override, Append, Skip };

struct HotwordEntry {
  std::string phrase;
  std::optional<float> score;  // none: the dictionary's default score
  std::vector<std::string> languages;
  std::vector<std::string> variants;  // other spellings or forms of the phrase
  std::map<std::string, std::string> translations;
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

// Both none when the document has no "settings".
struct DictionarySettings {
  std::optional<float> default_score;
  std::optional<MergeStrategy> merge_strategy;
  friend bool operator==(const DictionarySettings&, const DictionarySettings&) = default;
};

struct Dictionary {
  DictionaryMetadata metadata;
  DictionarySettings settings;
  std::vector<HotwordEntry> hotwords;  // for every language
  std::vector<HotwordEntry> chinese_specific;
  std::vector<HotwordEntry> japanese_specific;
  std::vector<HotwordEntry> korean_specific;
  friend bool operator==(const Dictionary&, const Dictionary&) = default;
};

struct DictionaryError {
  std::string message;   // the cause, e.g. "missing field `version`"
  std::size_t line = 0;  // 1-based line of the fault; 0 when the bytes are not UTF-8
  // The message, followed by " at line L" when there is a line.
  std::string text() const;
};

std::expected<Dictionary, DictionaryError> read_dictionary(std::string_view bytes);

}  // namespace kavrel::client::hotwords
