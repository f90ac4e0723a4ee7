#pragma once
// A hotword dictionary document (YAML): its records, reading, the validity
// check of its entries and writing.
//
// Reading takes the whole document or nothing: a missing required key
// (metadata, its name and version, an entry's phrase), a key given twice, a
// value of the wrong kind or an unknown merge strategy refuses it. Keys the
// format does not define are skipped with their values. Documents are bounded
// in size, in nesting (the reader's own depth limit) and in the number of
// values they expand to, so a document of aliases cannot make reading run away.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/hotword/entry.h"

namespace kavrel::hotword {

using ops::records::DictionaryMetadata;
using ops::records::DictionarySettings;
using ops::records::MergeStrategy;

struct HotwordDictionary {
  DictionaryMetadata metadata;
  DictionarySettings settings;
  std::vector<HotwordEntry> hotwords;
  std::vector<HotwordEntry> chinese_specific;
  std::vector<HotwordEntry> japanese_specific;
  std::vector<HotwordEntry> korean_specific;

  // The entries of the four lists in list order, each normalised for its
  // section ("hotwords" with `language`, then "zh", "ja", "ko").
  std::vector<HotwordEntry> collect_entries(std::optional<std::string_view> language = std::nullopt) const;
};

// Limits of a document read from outside.
inline constexpr std::size_t kMaxDictionaryBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxDictionaryValues = 1'000'000;

// "override", "append", "skip".
std::string_view merge_strategy_text(MergeStrategy strategy);

// The document read into its records, or the reader's message. No validity check.
std::expected<HotwordDictionary, std::string> parse_dictionary(std::string_view yaml);

// The validity check of the entries, list by list in document order; the
// message of the first failing entry.
std::expected<void, std::string> validate_dictionary(const HotwordDictionary& dictionary);

// The document as YAML: every key of every record in order, absent values as null.
std::expected<std::string, std::string> write_dictionary(const HotwordDictionary& dictionary);

// The user vocabulary document holding `entries` with its fixed metadata and settings.
HotwordDictionary user_vocabulary_dictionary(std::vector<HotwordEntry> entries);

}  // namespace kavrel::hotword
