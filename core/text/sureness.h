#pragma once
// How sure a translator is of one translation: a number from 0 to 1, where under kSureEnough the
// translator does not stand behind it and the line shows the words heard, typed or read instead.
//
// The signals, as measured on misheard callouts and gamer talk (bench/mt/sureness):
// - the decoder's mean log-probability of the tokens it chose (a translator that guessed spreads
//   its probability: a fluent sentence made up for a misheard word scores low);
// - the translation's length against its source's (a one-word callout does not become a sentence
//   of ten words);
// - a phrase said again and again (the rule of repeated_phrase.h, more often than the source);
// - words of profanity or sex that the source does not say: such a translation is never stood
//   behind, whatever the rest says.
// The on-device translators and the stand-in's compute it here; the engine takes the least of
// the translator's own figure and the one it computes from the two texts.

#include <optional>
#include <string_view>

namespace kavrel::text {

// Under this the translator does not stand behind a translation.
inline constexpr float kSureEnough = 0.5F;

// The words of the method that computed a confidence, as collection metadata names it.
inline constexpr std::string_view kSurenessMethod = "decoder_logprob+length+repeats+unsaid_profanity";
// The method of a confidence from the two texts alone (a translator that gave none).
inline constexpr std::string_view kTextSurenessMethod = "length+repeats+unsaid_profanity";

// Whether `translation` holds a word of profanity or sex (in English, German, French, Spanish or
// Romanian) while `source` holds none.
bool says_unsaid_profanity(std::string_view source, std::string_view translation);

// The share of the confidence that the two texts give: 0 for unsaid profanity or a runaway
// repetition, less than 1 for a translation far longer than its source, else 1.
float text_sureness(std::string_view source, std::string_view translation);

// The share that the decoder's mean log-probability per chosen token gives (0 for none, 1 for
// certainty).
float decoder_sureness(double mean_log_probability);

// The confidence of a translation: text_sureness() times decoder_sureness() of
// `mean_log_probability` when the decoder measured one. A blank translation of a blank source is
// sure (there was nothing to translate).
float translation_confidence(std::string_view source, std::string_view translation,
                             std::optional<double> mean_log_probability);

}  // namespace kavrel::text
