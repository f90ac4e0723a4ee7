#pragma once
// The merged hotword set: every loaded entry in insertion order, the names of
// the dictionaries merged into it, the entries grouped by language ("*" for
// those that list none) and a fingerprint that changes when the set does.
// The set has no lock; its owner holds it behind a readers-writer lock.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/hotword/dictionary.h"
#include "engine/hotword/entry.h"

namespace kavrel::hotword {

struct HotwordSet {
  std::vector<HotwordEntry> entries;
  std::vector<std::string> sources;
  std::map<std::string, std::vector<HotwordEntry>, std::less<>> by_language;
  std::uint64_t fingerprint = 0;

  // Merges the dictionary's gathered entries, each followed by its variants as
  // entries of their own. `keep_existing` is false for override, true for append and skip.
  void merge_dictionary(const HotwordDictionary& dictionary, bool keep_existing);
  // Adds one entry. An entry whose phrase is loaded already is dropped with
  // `keep_existing`; otherwise every loaded entry of that phrase is replaced.
  void insert(HotwordEntry entry, bool keep_existing);
  // Removes every entry `drop` holds for, with its copies in the per-language lists.
  template <class Pred>
  void erase_if(Pred drop) {
    std::erase_if(entries, drop);
    for (auto& [_, list] : by_language) std::erase_if(list, drop);
  }
  // Copies of the entries for every language, then of those of `language`.
  std::vector<HotwordEntry> for_language(std::string_view language) const;
  // SipHash-1-3 (zero key) over each entry's phrase, score and display form,
  // then the source names.
  void update_fingerprint();
};

// The keep-existing flag of a merge strategy.
constexpr bool keeps_existing(MergeStrategy strategy) { return strategy != MergeStrategy::Override; }

}  // namespace kavrel::hotword
