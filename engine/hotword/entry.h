#pragma once
// One hotword of a dictionary or of the user's vocabulary.

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kavrel::ops::records {
struct UserHotword;
}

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

  // The dictionary entry of a user hotword: score 4.5, "*" -> the phrase when it stays
  // untranslated, the trimmed translation under its lower-cased language, and the
  // hotword's identity in the context as "user:" + {"created_at","id","updated_at"}.
  static HotwordEntry from_user_request(const ops::records::UserHotword& hotword);
  // The user hotword of an entry of the user vocabulary; an entry without a readable
  // identity gets a fresh one (keeping the id of the older "user:ID[:...]" form).
  ops::records::UserHotword to_user_hotword() const;

  friend bool operator==(const HotwordEntry&, const HotwordEntry&) = default;
};

// A dictionary term of one language: the entry and whether the dictionary marks it.
struct LanguageTerm {
  HotwordEntry entry;
  // The dictionary's own qualifier of the term (its kind or domain), passed to the biasing classifier.
  std::optional<std::string> qualifier;
  bool marked = false;
};

}  // namespace kavrel::hotword
