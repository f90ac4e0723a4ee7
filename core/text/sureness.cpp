#include "core/text/sureness.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "core/text/repeated_phrase.h"
#include "core/text/white_space.h"

namespace kavrel::text {

namespace {

// Words of profanity or sex, folded as comparable_words() folds them. A word counts when it is
// one of `kWhole` or begins with one of `kStems`; words that mean something plain in another of
// the languages ("bite", "con", "cul", "Schwanz") are left out.
constexpr std::array<std::string_view, 37> kStems = {
    "fuck",    "motherf", "shit",   "bullshit", "cunt",     "asshole", "arsehole", "bitch",   "whore",  "slut",
    "porn",    "sexual",  "sexy",   "horny",    "orgasm",   "blowjob", "dildo",    "masturb", "wank",   "scheiß",
    "scheiss", "fick",    "arschl", "schlampe", "fotze",    "nutte",   "wichs",    "putain",  "salope", "enculé",
    "baise",   "mierda",  "joder",  "follar",   "gilipoll", "pizd",    "futu"};
constexpr std::array<std::string_view, 26> kWhole = {
    "sex",   "sexe",  "sexo",   "nude",  "naked",  "nackt", "rape",  "dick",  "cock",   "pussy",  "tits",   "boobs",  "penis", "vagina",
    "hure",  "arsch", "merde",  "pute",  "puta",   "puto",  "coño",  "polla", "cabrón", "pula",   "muie",   "căcat"};

bool profane(const std::string& word) {
  if (std::ranges::find(kWhole, word) != kWhole.end()) return true;
  return std::ranges::any_of(kStems, [&](std::string_view stem) { return word.starts_with(stem); });
}

bool holds_profanity(std::string_view utf8) {
  return std::ranges::any_of(comparable_words(utf8), profane);
}

// The words a translation of `source_words` words may have before its length counts against it,
// and how fast it does past that: a callout of one word may become "Watch out behind you", not a
// sentence of twelve.
constexpr double kWordsPerSourceWord = 2.0;
constexpr double kExtraWords = 3.0;

// The decoder's mean log-probability per token (natural log) at which its share is 1 and 0.
constexpr double kCertainLogProbability = -0.15;
constexpr double kGuessLogProbability = -1.4;

}  // namespace

bool says_unsaid_profanity(std::string_view source, std::string_view translation) {
  return holds_profanity(translation) && !holds_profanity(source);
}

float text_sureness(std::string_view source, std::string_view translation) {
  if (says_unsaid_profanity(source, translation)) return 0.0F;
  if (repeats_more_than_source(source, translation)) return 0.0F;
  const auto source_words = static_cast<double>(std::max<std::size_t>(comparable_words(source).size(), 1));
  const auto words = static_cast<double>(comparable_words(translation).size());
  const double allowed = (kWordsPerSourceWord * source_words) + kExtraWords;
  if (words <= allowed) return 1.0F;
  return static_cast<float>(allowed / words);
}

float decoder_sureness(double mean_log_probability) {
  if (std::isnan(mean_log_probability)) return 0.0F;
  const double share =
      (mean_log_probability - kGuessLogProbability) / (kCertainLogProbability - kGuessLogProbability);
  return static_cast<float>(std::clamp(share, 0.0, 1.0));
}

float translation_confidence(std::string_view source, std::string_view translation,
                             std::optional<double> mean_log_probability) {
  if (is_blank(translation)) return is_blank(source) ? 1.0F : 0.0F;
  const float from_texts = text_sureness(source, translation);
  if (!mean_log_probability) return from_texts;
  return from_texts * decoder_sureness(*mean_log_probability);
}

}  // namespace kavrel::text
