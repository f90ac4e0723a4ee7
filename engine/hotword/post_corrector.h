#pragma once
// Recognised text corrected to the dictionaries' display forms, and the term
// pairs of a translation request that occur in a segment's text.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavrel::hotword {

class HotwordManager;

struct DisplayFormMapping {
  std::string source;  // the phrase lower-cased
  std::string target;  // the display form as written
  std::vector<std::string> languages;  // empty: every language
};

// A vocabulary word that recognised near-misses are corrected to: a name of a
// dictionary (its written form holds a capital) or any word of the player's own.
struct VocabularyTerm {
  std::string key;       // the phrase's ASCII letters and digits, lower-cased
  std::string outline;   // the key's consonant outline (see post_corrector::sound_outline)
  std::string target;    // the display form, else the phrase as written
  std::size_t words = 1; // words of the phrase
  std::vector<std::string> languages;  // empty: every language
};

class PostCorrector {
 public:
  explicit PostCorrector(std::shared_ptr<const HotwordManager> manager) : manager_(std::move(manager)) {}

  // The mappings of every entry whose display form differs from its phrase, longest source first.
  void rebuild();
  // Rebuilds when the manager's set changed; whether it did.
  bool refresh();
  // The text with every whole-word occurrence of a mapping's source (any case)
  // replaced by its target; then every run of one to a few words that is the
  // recognizer's near-miss of a vocabulary term (the same letters in another
  // case or split, a close spelling, or for longer words the same consonants)
  // replaced by the term. Gives the text and how many mappings and terms changed
  // it. Only ASCII letters and digits count as word characters.
  std::pair<std::string, std::size_t> correct(std::string_view text, std::string_view language) const;

  const std::vector<DisplayFormMapping>& mappings() const { return mappings_; }
  const std::vector<VocabularyTerm>& terms() const { return terms_; }

 private:
  std::size_t correct_near_misses(std::string& text, std::string_view language) const;

  std::vector<DisplayFormMapping> mappings_;
  std::vector<VocabularyTerm> terms_;
  std::shared_ptr<const HotwordManager> manager_;
  std::uint64_t fingerprint_ = 0;
};

namespace post_corrector {

using TermPairs = std::map<std::string, std::string>;

// The consonant outline of lower-case ASCII letters: the first letter kept, spelling
// variants of one sound merged (ph/f, ck/c/q/k, sh/ch, z/s), the vowels, y, h and w
// after it dropped and repeats collapsed ("tryndamere" and "trindamayor" give "trndmr").
std::string sound_outline(std::string_view key);

// Tokens compared for term pairs: Simplified script, accents, case and punctuation
// ignored, every CJK character a token of its own.
std::vector<std::string> term_tokens(std::string_view text);

// The pairs whose source's tokens occur as a contiguous run in the text's tokens; none when no pair does.
std::optional<TermPairs> apply_term_mappings(const TermPairs& pairs, std::string_view text);

}  // namespace post_corrector
}  // namespace kavrel::hotword
