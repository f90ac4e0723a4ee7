#pragma once
// Screen text on its way to translation and back: weak lines dropped and the
// language filled in, the likely language named from the scripts, the text
// cut into chunks the translation service takes, one chunk translated, and
// the source language of a finished "auto" translation settled.
//
// Lengths are counted in Unicode scalar values; white space is Unicode
// White_Space.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/mt/cloud_port.h"

namespace kavrel::ocr {
struct OcrResult;
}  // namespace kavrel::ocr
namespace kavrel::auto_ocr {
struct PipelineResult;
}  // namespace kavrel::auto_ocr

namespace kavrel::ocr::translate {

// The lowest confidence a line of the PaddleOCR engine ("paddle") keeps.
inline constexpr float kMinPaddleConfidence = 0.7F;

// For a "paddle" result: keeps the lines of finite confidence at least 0.7,
// in order, and recomputes the text and the mean confidence (also when no line
// went). For every engine: an absent language of a result with lines becomes
// the guess of its lines ("auto" when nothing is guessed).
void drop_low_confidence(OcrResult& result);

// The language the scripts of `text` suggest: "ja" with any kana; "ko" when
// Hangul outnumbers both Han and ASCII letters; "zh" when Han outnumbers
// ASCII letters; "auto" with any accented Latin or other letter; else "en"
// (also for an empty text).
std::string script_histogram(std::string_view text);

struct TextChunk {
  enum class Kind : std::uint8_t { Text, Break };
  Kind kind = Kind::Text;
  std::string text;  // empty for a break (a blank line of the source)
  friend bool operator==(const TextChunk&, const TextChunk&) = default;
};

// The text as chunks of whole trimmed lines joined with "\n", each at most
// `limit` characters (raised to 16); a line longer than the limit is cut
// after the last break character (white space or punctuation) in the second
// half of each window, or hard at the limit. Blank lines close the chunk and
// give one break each once a chunk exists.
std::vector<TextChunk> split_into_chunks(std::string_view text, std::size_t limit);

// One chunk's translation, or the chunk back untranslated.
struct ChunkTranslation {
  bool translated = false;
  std::string text;  // the translation, or the chunk's own text when it failed
  std::optional<std::string> processing_mode;
  std::optional<std::string> domain_used;
  // The source language the service detected, when it named one.
  std::optional<std::string> detected_source;
  // Failed only: true unless the service refused because the allowance is spent.
  bool not_quota = true;
  // Failed only: the translation was refused for saying a phrase over and over.
  bool repeated = false;
  // The translator did not stand behind its translation (mt::kNotSureText).
  bool unsure = false;
};

// A break chunk is answered at once with its (empty) text in the target's
// script; a text chunk goes to `client` with source "auto" when `auto_source`,
// else the chunk's guessed language or `fallback_source`. A translation into
// Traditional Chinese that is not detected as Traditional is converted.
// `domain` and `modality` are handed to the client unchanged.
boost::asio::awaitable<ChunkTranslation> translate_chunk(TextChunk chunk, std::string target,
                                                         std::string fallback_source, bool auto_source,
                                                         mt::CloudTranslator& client,
                                                         std::optional<mt::TranslationDomain> domain,
                                                         mt::CloudModality modality);

// For a record translated with status "ok" from source "auto": the detected
// language `detected` takes its place; a source that is the target's language
// gets the recognised text in the target's script as its translation (status
// "same_language" when that is the text unchanged). Returns whether the text
// is foreign: in the other players' language `theirs`, or in none of the
// `candidates` (two Chinese codes count as one). Nothing changes, and false
// is returned, when `detected` is empty or the record was not an "ok" "auto"
// translation.
bool resolve_source_language(auto_ocr::PipelineResult& record, std::string_view detected,
                             const std::vector<std::string>& candidates, std::string_view theirs);

}  // namespace kavrel::ocr::translate
