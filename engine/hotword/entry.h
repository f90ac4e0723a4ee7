#pragma once
// One hotword of a dictionary or of the user's vocabulary (the record is the
// contract's, shared with the application's dictionary reader).

#include <optional>
#include <string>

#include "core/contract/hotword_dictionary.h"

namespace kavrel::hotword {

using ops::records::HotwordEntry;

// A dictionary term of one language: the entry and whether the dictionary marks it.
struct LanguageTerm {
  HotwordEntry entry;
  // The dictionary's own qualifier of the term (its kind or domain), passed to the biasing classifier.
  std::optional<std::string> qualifier;
  bool marked = false;
};

}  // namespace kavrel::hotword
