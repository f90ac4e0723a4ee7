#pragma once
// One hotword of a dictionary or of the user's vocabulary.

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kavrel::hotword {

struct HotwordEntry {
  std::string phrase;
  float score = 1.0f;
  std::vector<std::string> languages;
  std::vector<std::string> variants;
  // Written in the table's own order, which may differ from one run to the next.
  std::unordered_map<std::string, std::string> translations;
  std::optional<std::string> context;
  std::optional<std::string> display_form;
};

// A dictionary term of one language: the entry and whether the dictionary marks it.
struct LanguageTerm {
  HotwordEntry entry;
  // The dictionary's own qualifier of the term (its kind or domain), passed to the biasing classifier.
  std::optional<std::string> qualifier;
  bool marked = false;
};

}  // namespace kavrel::hotword
