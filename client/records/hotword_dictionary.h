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
// value counts as absent (a score or setting left out keeps the record's
// default); where a string is expected any scalar is taken as
// its text (a bare 1.0 is "1.0"); aliases read as copies of their anchors.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/contract/hotword_dictionary.h"

namespace kavrel::client::hotwords {

// The records are the contract's, shared with the engine: an absent score
// reads as the entry's fixed default, absent settings as the default settings.
using ops::records::DictionaryMetadata;
using ops::records::DictionarySettings;
using ops::records::HotwordEntry;
using ops::records::MergeStrategy;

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
