#pragma once
// The language pairs an on-device model folder translates, read from its config.json without
// loading the model, and the pairs this computer translates through English with two models:
// the first into English, the second out of it.
//
// A T5-family folder names its pairs by its task prefixes ("translation_de_to_en"); a folder
// that names none (MADLAD-400, told the target by a language tag) is taken to translate any
// pair, and its translator says which it cannot.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::mt::pairs {

struct Pair {
  std::string source;  // primary subtags, lower case: "de", "en"
  std::string target;
  friend bool operator==(const Pair&, const Pair&) = default;
};

// The pairs of the folder's "task_specific_params" ("translation_{source}_to_{target}"); none
// when its config.json is absent, unreadable or names no translation task (the folder is then
// taken to translate any pair).
std::optional<std::vector<Pair>> served_pairs(const std::filesystem::path& folder);

// Whether `pairs` hold `source` into `target`, codes compared by their primary subtag without
// regard to case ("de-DE" is "de"). A source of "auto" or "" is the one language every pair
// translates from, when there is one (a model out of English alone reads any text as English).
bool serves(const std::vector<Pair>& pairs, std::string_view source, std::string_view target);

// The translator into English a pair through English goes by: the pairs offered differ with it.
enum class IntoEnglish { lighter, larger };

// `larger` for a folder whose config.json gives a model as wide as FLAN-T5 large (d_model), else
// (FLAN-T5 base or smaller, or no readable config.json) `lighter`.
IntoEnglish into_english_kind(const std::filesystem::path& folder);

// The pair is offered through English: both halves have a model, and the pair's translation
// through English, with that translator into English, measured as well as the weakest direction a
// model gives directly (bench/mt). English on either side is never such a pair.
bool through_english(std::string_view source, std::string_view target, IntoEnglish into_english = IntoEnglish::lighter);

// Whether some translator into English offers the pair through English: the check to make before
// reading any model folder.
bool through_english_by_any(std::string_view source, std::string_view target);

// "de" for "de-DE", "DE", " de"; "" for "auto" and "".
std::string primary_code(std::string_view code);

}  // namespace kavrel::mt::pairs
