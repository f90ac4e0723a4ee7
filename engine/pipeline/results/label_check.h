#pragma once
// The language label of a recognition result, checked against the script its
// text is written in, and Chinese results put into one script.
//
// Language identification on short or mixed utterances is often wrong in a
// way the text itself shows ("en" on a text in kana, "ko" on Cyrillic). The
// result loop runs repair_label first on every result, interim or final, and
// on every finalize marker, so that every later stage sees the repaired label:
// a label that does not fit the text becomes the other language of the
// session's pair when that one fits, and is dropped otherwise. A result left
// with a Chinese label has its Han characters turned into Simplified Chinese
// (a Traditional label included); the reader's script is chosen later, when
// results are shown.

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::zh_script {
class LazyConverter;
}

namespace kavrel::pipeline::results {

// True when the language has no known scripts, when the text has no character
// of a script class, or when one of its classified characters is of a script
// the language is written in.
bool fits_script(std::string_view language, std::string_view text);

// For a list of exactly two languages: the entry whose primary subtag is not
// the label's (the label's subtag compared, ASCII case ignored, with the first
// entry's and then the second's). None for any other list, for a label that is
// neither, and for a label without a primary subtag.
std::optional<std::string> other_of_pair(std::span<const std::string> languages, std::string_view label);

struct LabelVerdict {
  bool keep = true;
  std::optional<std::string> replacement;  // with keep false; none drops the label
};

// Whether `label` fits `text`; when not, the other language of the pair (its
// primary subtag) when that one fits, else no label. An absent label is kept.
LabelVerdict check_label(const std::optional<std::string>& label, std::string_view text,
                         std::span<const std::string> languages);

// The session's recognition languages, replaced while results are checked
// against them; only a list of exactly two serves as a pair.
class RecognitionLanguages {
 public:
  void replace(std::vector<std::string> languages);
  std::vector<std::string> get() const;
  // check_label against the list, under its read lock.
  LabelVerdict check(const std::optional<std::string>& label, std::string_view text) const;

 private:
  mutable std::shared_mutex m_;
  std::vector<std::string> languages_;
};

// The fields of a recognition result the label check reads and replaces.
struct LabelledResult {
  std::uint32_t stream = 0;
  std::string& text;
  std::optional<std::string>& label;
  std::optional<std::string>& gated_text;  // held back by the confidence gate
};

// Checks the label against the text (the gated text when the text is empty),
// stores the repaired label with the info line
//   [LID] stream {n} label {old} does not fit the text's script; routing as {new}
// (labels written as None or Some("code")), then, for a Chinese label,
// converts the text and the gated text with `to_simplified`. Never fails: an
// unknown language, an empty text or a converter that cannot be built leave
// the result as it is.
void repair_label(LabelledResult result, const RecognitionLanguages& languages,
                  zh_script::LazyConverter& to_simplified);

}  // namespace kavrel::pipeline::results
