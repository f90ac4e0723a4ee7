#pragma once
// Language decisions about short screen text, made without a translation
// service: which language a chat line or a frame's text is in, whether a line
// is worth translating for the user, and the watch over translation outcomes
// that says once per run when the screen seems to be in the user's own
// language already.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ocr/ocr_line.h"

namespace kavrel::ocr {

namespace chat_language {

// What classify_line decides for a line.
enum class LineClass : std::uint8_t {
  NativeMixed = 1,        // Chinese mixed with Latin text while the user reads Chinese or English
  TargetLanguage = 2,     // already in the user's language
  OutsideCandidates = 3,  // in a language the user does not expect on screen
  Keep = 4,
};

// Trimmed, lower-cased, '_' read as '-'; every Chinese code gives "zh", others their first subtag.
std::string base_code(std::string_view code);

// A two-letter code for a short text, or nothing. `candidates` are the languages expected on
// screen (may be empty). Safe on any thread; repeated texts are answered from a small cache.
std::optional<std::string> guess_short_text_language(std::string_view text, std::span<const std::string> candidates);

// The guess for the lines' texts joined with line feeds; "auto" when there is none.
std::string guess_lines_language(std::span<const OcrLine> lines, std::span<const std::string> candidates);

LineClass classify_line(std::string_view text, std::span<const std::string> candidates, std::string_view target);

// Han mixed with Latin letters (and nothing else) while `base` is "zh" or "en".
bool is_mixed_han_latin(std::string_view text, std::string_view base);

// The two-letter code of a language the statistical identifier names by its ISO 639-3 code,
// for the languages that the short-text guess takes from it; nothing for every other one.
std::optional<std::string> detector_code(std::string_view iso639_3);

// The hint when there is one; otherwise a statistical guess among the languages chat is
// usually written in, given only when it stands clearly above the runner-up.
std::optional<std::string> detect_language(const std::optional<std::string>& hint, std::string_view text,
                                           std::size_t letters);

// Sets `text` to the lines' texts joined with line feeds and `confidence` to their mean
// (0 without lines).
void refresh_text(std::span<const OcrLine> lines, std::string& text, float& confidence);

}  // namespace chat_language

namespace lang_mismatch {

// The part before the first '-' or '_', ASCII letters lower-cased; not trimmed.
std::string primary_subtag(std::string_view code);

}  // namespace lang_mismatch

// What the automatic OCR loop tells the user when the screen text seems to be in the user's
// own language already.
struct MismatchNotice {
  std::string desktop;
  std::string native;
  std::string detected;
  std::string kind = "already_target";
  std::string rule = "s1";
  std::string source = "screen";
  std::uint32_t observed = 0;
  std::uint32_t same_language = 0;
  bool operator==(const MismatchNotice&) const = default;
};

// Watches the first translation outcomes of one automatic OCR run and fires at most once.
// Not thread-safe: its owner guards it.
class LangMismatchTracker {
 public:
  // Outcomes past this many counted ones are ignored.
  static constexpr std::uint32_t kCountedOutcomes = 12;
  static constexpr std::uint32_t kMinimumOutcomes = 6;

  // `desktop` empty or white space only means the desktop language is unknown.
  LangMismatchTracker(std::string native, std::string_view desktop);

  // One translation's outcome ("ok", "same_language", or another reason, not counted) and the
  // language the translation reported as detected.
  std::optional<MismatchNotice> observe(std::string_view outcome, std::string_view detected);

  const std::string& native() const { return native_; }
  const std::optional<std::string>& desktop() const { return desktop_; }
  std::uint32_t observed() const { return observed_; }
  std::uint32_t same_language() const { return same_language_; }
  std::uint32_t agreed() const { return agreed_; }
  bool fired() const { return fired_; }

 private:
  std::string native_;
  std::optional<std::string> desktop_;
  std::uint32_t observed_ = 0;
  std::uint32_t same_language_ = 0;
  std::uint32_t agreed_ = 0;
  bool fired_ = false;
};

}  // namespace kavrel::ocr
